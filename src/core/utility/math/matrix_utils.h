#pragma once

#include "core/utility/math/matrix.h"
#include "core/utility/math/vec.h"

namespace Merix::Math {

template <typename T>
class quat;

/// Builders and numeric helpers on matrices. Builders that take a matrix pointer change it in place
/// and multiply on the right (M ← M·X), so the newest transform acts first on a point. Angles are in
/// degrees.
namespace MatrixUtils {

/// M ← M·T(t): column 3 becomes M·(t, 1). Float and double.
template <typename T>
void translate(matrix<4, 4, T>* m, const vec<3, T>& t);

/// M ← M·S(s): columns 0, 1, 2 multiplied by s.x, s.y, s.z. Float and double.
template <typename T>
void scale(matrix<4, 4, T>* m, const vec<3, T>& s);

/// M ← M·R(angle, axis), right-handed, angle in degrees. Exact sine and cosine at multiples of 90°,
/// the plain coordinate rotation when exactly one axis component is non-zero; a zero axis gives
/// c·I in the rotation block; an angle of exactly 0 leaves M untouched whatever the axis.
void rotate(matrix44d* m, double angle, double x, double y, double z);

/// M ← M·R(q) with R(q) completed to 4×4; q is not normalised. Float and double.
template <typename T>
void rotate(matrix<4, 4, T>* m, const quat<T>& q);

matrix44d makeRotation(double angle, const vec3d& axis);

/// The 4×4 rotation matrix of q (not normalised).
matrix44d makeRotation(const quat<double>& q);

/// The 3×3 rotation matrix of q (not normalised). Float and double.
template <typename T>
matrix<3, 3, T> fromQuaternion(const quat<T>& q);

/// Projections of the OpenGL conventions (eye space looking down −z, depth from −1 to 1). Equal
/// left/right, bottom/top or near/far give the identity.
matrix44d makeOrtho(double left, double right, double bottom, double top, double nearPlane, double farPlane);
matrix44d makeFrustum(double left, double right, double bottom, double top, double nearPlane, double farPlane);

/// Transpose of the inverse of the upper-left 3×3 of M, computed in double; identity when singular.
matrix33d makeNormalMatrix(const matrix44d& m);

/// Inverse of the upper-left N×N block (N = 3), computed in double whatever T is and converted
/// back to T. A determinant below the double zero tolerance gives the identity, also for float.
template <int R, int C, typename T, int N = 3>
matrix<N, N, T> invertHighPrecision(const matrix<R, C, T>& m);

/// The rotation R of a transform T·R·S with a positive diagonal scale: each column of the
/// upper-left block divided by the length of the whole column; columns shorter than 1e-6 are
/// copied unchanged.
matrix33d extractRotationMatrix(const matrix44d& m);

/// One Jacobi rotation zeroing A(p, q) of the symmetric A, accumulated into the rows of R. A zero
/// A(p, q) leaves both matrices unchanged.
void jacobiRotate(matrix33f* a, matrix33f* r, int p, int q);

/// Power iteration for the magnitude of the dominant eigenvalue of A, starting from its diagonal,
/// at most 20 products. False when a product vanishes (below 1e-6); true on convergence (change of
/// the value below 0.001) or when the iterations run out.
template <PlainScalar T>
bool computeMaxEigenValue(const matrix<3, 3, T>& a, T& value, vec<3, T>& vector);

/// Lane-wise power iteration over four matrices at once: exactly 20 products; lanes whose product
/// vanishes get the zero vector.
template <typename T>
requires is_simd_scalar_v<T>
void computeMaxEigenValue(const matrix<3, 3, T>& a, T& value, vec<3, T>& vector);

/// As the lane-wise form, but stops early when every lane's product vanishes or every lane has
/// converged (change below 0.001).
template <typename T>
requires is_simd_scalar_v<T>
void computeMaxEigenValue_Adaptive(const matrix<3, 3, T>& a, T& value, vec<3, T>& vector);

/// T(position)·R(rotation)·S(scale)·T(offset) when `scaleOffset` is set, else
/// T(position)·R(rotation)·T(offset)·S(scale): the flag decides whether the pivot shift is scaled
/// together with the object. Float and double.
template <typename T>
matrix<4, 4, T> worldTransform(const vec<3, T>& position, const quat<T>& rotation, const vec<3, T>& scale,
    const vec<3, T>& offset, bool scaleOffset);

/// T(position)·R(rotation)·S(scale).
matrix44d worldTransform(const vec3d& position, const quat<double>& rotation, const vec3d& scale);

} // namespace MatrixUtils
} // namespace Merix::Math

/// (I − J)ᵀ·g: component i is g_i − Σ_k J(k, i)·g_k. J is the Jacobian of the weighted mean
/// particle position, g a surface gradient.
template <typename T>
Merix::Math::vec<3, T> computeZhouBridsonNormal(const Merix::Math::vec<3, T>& g, const Merix::Math::matrix<3, 3, T>& j);

#define MERIX_MATRIX_UTILS_PARTS
#include "core/utility/math/matrix_utils_impl.h"
