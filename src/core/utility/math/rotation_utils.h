#pragma once

#include "core/utility/math/euler.h"
#include "core/utility/math/matrix.h"
#include "core/utility/math/quat.h"
#include "core/utility/math/vec.h"

/// Conversions between Euler angles (degrees, Rz·Ry·Rx), quaternions and rotation matrices. A
/// quaternion, its matrix and its Euler angles describe the same active right-handed rotation.
namespace Merix::Math::RotationUtils {

/// (qz·qy)·qx of the three axis rotations, each normalised; the result is not normalised again.
quatd quaternionsFromEulerAngles(const eulerd& angles);

/// Euler angles of the normalised quaternion: phi and psi in [−180, 180], theta in [−90, 90]. At
/// gimbal lock (theta at ±90°) psi is 0 and phi carries the whole remaining rotation.
eulerd eulerAnglesFromQuaternion(const quatd& q);

/// Computed in double, angles rounded to float.
eulerf eulerAnglesFromQuaternion(const quatf& q);

/// Rz(psi)·Ry(theta)·Rx(phi).
matrix33d matrixFromEulerAngle(const eulerd& angles);

/// The rotation matrix of q/|q|. A zero quaternion is not checked and gives non-finite elements.
matrix33d matrixFromQuaternions(const quatd& q);

/// The world-frame angular velocity that turns `earlier` into `later` over `dt`: the axial vector of
/// dR/dt·Rᵀ with dR/dt = (later − earlier) / dt, so that ω × r is the velocity of the point r. Keyed, cached
/// and imported turns all take it from here.
vec3d angularVelocity(const matrix33d& earlier, const matrix33d& later, double dt);

} // namespace Merix::Math::RotationUtils
