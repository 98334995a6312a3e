#include "core/utility/math/rotation_utils.h"

#include <cmath>

namespace Merix::Math::RotationUtils {

namespace {

constexpr double kHalfDegreesToRadians = kDegreesToRadians * 0.5;

quatd axisRotation(double halfAngle, int axis)
{
    vec3d vectorPart;
    vectorPart[axis] = std::sin(halfAngle);
    quatd q(std::cos(halfAngle), vectorPart);
    q.normalize();
    return q;
}

} // namespace

quatd quaternionsFromEulerAngles(const eulerd& angles)
{
    const quatd qx = axisRotation(angles.phi() * kHalfDegreesToRadians, 0);
    const quatd qy = axisRotation(angles.theta() * kHalfDegreesToRadians, 1);
    const quatd qz = axisRotation(angles.psi() * kHalfDegreesToRadians, 2);
    return (qz * qy) * qx;
}

eulerd eulerAnglesFromQuaternion(const quatd& q)
{
    const matrix33d m = matrixFromQuaternions(q);
    const double d = std::sqrt(m(0, 0) * m(0, 0) + m(1, 0) * m(1, 0));
    // The single-precision threshold widened to double, as the angles were always judged by it.
    constexpr double kGimbalLockThreshold = static_cast<double>(1e-6f);
    double phi;
    double psi;
    if (d > kGimbalLockThreshold) {
        phi = std::atan2(m(2, 1), m(2, 2));
        psi = std::atan2(m(1, 0), m(0, 0));
    } else {
        phi = std::atan2(-m(1, 2), m(1, 1));
        psi = 0.0;
    }
    const double theta = std::atan2(-m(2, 0), d);
    // Adding +0 turns the -0 that atan2 gives for a negative zero term into 0: an unturned axis reads 0, as
    // the default angles are, so a saved pose loads back as the same text.
    return eulerd(phi * kRadiansToDegrees + 0.0, theta * kRadiansToDegrees + 0.0, psi * kRadiansToDegrees + 0.0);
}

eulerf eulerAnglesFromQuaternion(const quatf& q)
{
    const eulerd angles = eulerAnglesFromQuaternion(quatd(q.w(), q.x(), q.y(), q.z()));
    return eulerf(
        static_cast<float>(angles.phi()), static_cast<float>(angles.theta()), static_cast<float>(angles.psi()));
}

matrix33d matrixFromEulerAngle(const eulerd& angles)
{
    const double phi = angles.phi() * kDegreesToRadians;
    const double theta = angles.theta() * kDegreesToRadians;
    const double psi = angles.psi() * kDegreesToRadians;
    const double cx = std::cos(phi), sx = std::sin(phi);
    const double cy = std::cos(theta), sy = std::sin(theta);
    const double cz = std::cos(psi), sz = std::sin(psi);
    const matrix33d rx { 1, 0, 0, 0, cx, -sx, 0, sx, cx };
    const matrix33d ry { cy, 0, sy, 0, 1, 0, -sy, 0, cy };
    const matrix33d rz { cz, -sz, 0, sz, cz, 0, 0, 0, 1 };
    return rz * ry * rx;
}

matrix33d matrixFromQuaternions(const quatd& q)
{
    const double length = q.length();
    const double w = q.w() / length;
    const double x = q.x() / length;
    const double y = q.y() / length;
    const double z = q.z() / length;
    // clang-format off
    return matrix33d { 1 - 2 * (y * y + z * z), 2 * (x * y - w * z),     2 * (x * z + w * y),
                       2 * (x * y + w * z),     1 - 2 * (x * x + z * z), 2 * (y * z - w * x),
                       2 * (x * z - w * y),     2 * (y * z + w * x),     1 - 2 * (x * x + y * y) };
    // clang-format on
}

vec3d angularVelocity(const matrix33d& earlier, const matrix33d& later, double dt)
{
    // Summing over the first index instead (Rᵀ·dR/dt) would give the body-frame vector with the opposite sign.
    vec3d omega(0.0, 0.0, 0.0);
    for (int k = 0; k < 3; ++k) {
        omega[0] += (later(2, k) - earlier(2, k)) / dt * earlier(1, k);
        omega[1] += (later(0, k) - earlier(0, k)) / dt * earlier(2, k);
        omega[2] += (later(1, k) - earlier(1, k)) / dt * earlier(0, k);
    }
    return omega;
}

} // namespace Merix::Math::RotationUtils
