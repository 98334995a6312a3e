#include "core/utility/math/matrix_utils.h"

#include "core/utility/math/quat.h"

#include <cmath>

namespace Merix::Math::MatrixUtils {

namespace {

/// M ← M·R with R a rotation block completed to 4×4: only columns 0 to 2 change.
template <typename T>
void multiplyRotationOnRight(matrix<4, 4, T>* m, const matrix<3, 3, T>& r)
{
    matrix<4, 4, T>& target = *m;
    for (int row = 0; row < 4; ++row) {
        const T a0 = target(row, 0);
        const T a1 = target(row, 1);
        const T a2 = target(row, 2);
        for (int j = 0; j < 3; ++j)
            target(row, j) = a0 * r(0, j) + a1 * r(1, j) + a2 * r(2, j);
    }
}

} // namespace

template <typename T>
void translate(matrix<4, 4, T>* m, const vec<3, T>& t)
{
    matrix<4, 4, T>& target = *m;
    for (int row = 0; row < 4; ++row)
        target(row, 3) = target(row, 0) * t[0] + target(row, 1) * t[1] + target(row, 2) * t[2] + target(row, 3);
}

template <typename T>
void scale(matrix<4, 4, T>* m, const vec<3, T>& s)
{
    matrix<4, 4, T>& target = *m;
    for (int column = 0; column < 3; ++column)
        for (int row = 0; row < 4; ++row)
            target(row, column) *= s[column];
}

void rotate(matrix44d* m, double angle, double x, double y, double z)
{
    if (angle == 0.0)
        return;

    // Multiples of 90° get exact values, so axis-aligned rotations map axes onto axes exactly.
    double s;
    double c;
    if (angle == 90.0 || angle == -270.0) {
        s = 1.0;
        c = 0.0;
    } else if (angle == -90.0 || angle == 270.0) {
        s = -1.0;
        c = 0.0;
    } else if (angle == 180.0 || angle == -180.0) {
        s = 0.0;
        c = -1.0;
    } else {
        const double radians = angle * kDegreesToRadians;
        s = std::sin(radians);
        c = std::cos(radians);
    }

    const bool alongX = x != 0.0 && y == 0.0 && z == 0.0;
    const bool alongY = x == 0.0 && y != 0.0 && z == 0.0;
    const bool alongZ = x == 0.0 && y == 0.0 && z != 0.0;
    matrix33d r;
    if (alongX) {
        if (x < 0.0)
            s = -s;
        r = { 1, 0, 0, 0, c, -s, 0, s, c };
    } else if (alongY) {
        if (y < 0.0)
            s = -s;
        r = { c, 0, s, 0, 1, 0, -s, 0, c };
    } else if (alongZ) {
        if (z < 0.0)
            s = -s;
        r = { c, -s, 0, s, c, 0, 0, 0, 1 };
    } else {
        const double lengthSquared = x * x + y * y + z * z;
        if (std::abs(lengthSquared - 1.0) >= zeroTolerance<double>() && lengthSquared >= zeroTolerance<double>()) {
            const double length = std::sqrt(lengthSquared);
            x /= length;
            y /= length;
            z /= length;
        }
        const double d = 1.0 - c;
        // clang-format off
        r = { x * x * d + c,     x * y * d - z * s, x * z * d + y * s,
              x * y * d + z * s, y * y * d + c,     y * z * d - x * s,
              x * z * d - y * s, y * z * d + x * s, z * z * d + c };
        // clang-format on
    }
    multiplyRotationOnRight(m, r);
}

template <typename T>
void rotate(matrix<4, 4, T>* m, const quat<T>& q)
{
    multiplyRotationOnRight(m, fromQuaternion(q));
}

matrix44d makeRotation(double angle, const vec3d& axis)
{
    matrix44d m;
    rotate(&m, angle, axis.x(), axis.y(), axis.z());
    return m;
}

matrix44d makeRotation(const quat<double>& q)
{
    matrix44d m;
    rotate(&m, q);
    return m;
}

template <typename T>
matrix<3, 3, T> fromQuaternion(const quat<T>& q)
{
    const T w = q.w();
    const T x = q.x();
    const T y = q.y();
    const T z = q.z();
    matrix<3, 3, T> r;
    r(0, 0) = T(1) - T(2) * (y * y + z * z);
    r(0, 1) = T(2) * (x * y - w * z);
    r(0, 2) = T(2) * (x * z + w * y);
    r(1, 0) = T(2) * (x * y + w * z);
    r(1, 1) = T(1) - T(2) * (x * x + z * z);
    r(1, 2) = T(2) * (y * z - w * x);
    r(2, 0) = T(2) * (x * z - w * y);
    r(2, 1) = T(2) * (y * z + w * x);
    r(2, 2) = T(1) - T(2) * (x * x + y * y);
    return r;
}

matrix44d makeOrtho(double left, double right, double bottom, double top, double nearPlane, double farPlane)
{
    if (left == right || bottom == top || nearPlane == farPlane)
        return matrix44d();
    matrix44d m = matrix44d::zero();
    m(0, 0) = 2.0 / (right - left);
    m(1, 1) = 2.0 / (top - bottom);
    m(2, 2) = -2.0 / (farPlane - nearPlane);
    m(0, 3) = -(right + left) / (right - left);
    m(1, 3) = -(top + bottom) / (top - bottom);
    m(2, 3) = -(farPlane + nearPlane) / (farPlane - nearPlane);
    m(3, 3) = 1.0;
    return m;
}

matrix44d makeFrustum(double left, double right, double bottom, double top, double nearPlane, double farPlane)
{
    if (left == right || bottom == top || nearPlane == farPlane)
        return matrix44d();
    matrix44d m = matrix44d::zero();
    m(0, 0) = 2.0 * nearPlane / (right - left);
    m(1, 1) = 2.0 * nearPlane / (top - bottom);
    m(2, 2) = -(farPlane + nearPlane) / (farPlane - nearPlane);
    m(0, 2) = (right + left) / (right - left);
    m(1, 2) = (top + bottom) / (top - bottom);
    m(2, 3) = -2.0 * farPlane * nearPlane / (farPlane - nearPlane);
    m(3, 2) = -1.0;
    return m;
}

matrix33d makeNormalMatrix(const matrix44d& m)
{
    return invertHighPrecision(m).transposed();
}

matrix33d extractRotationMatrix(const matrix44d& m)
{
    matrix33d result;
    for (int j = 0; j < 3; ++j) {
        const float length = static_cast<float>(m.column(j).length());
        for (int row = 0; row < 3; ++row)
            result(row, j) = length < 1e-6f ? m(row, j) : m(row, j) / static_cast<double>(length);
    }
    return result;
}

void jacobiRotate(matrix33f* a, matrix33f* r, int p, int q)
{
    matrix33f& A = *a;
    matrix33f& R = *r;
    const float apq = A(q, p);
    // Nothing to rotate; with equal diagonal elements the formulas below would compute 0/0 and
    // spread NaN through A and R.
    if (apq == 0.0f)
        return;

    const float difference = A(p, p) - A(q, q);
    const float theta = static_cast<float>(static_cast<double>(difference) / (2.0 * static_cast<double>(apq)));
    const float thetaSquared = theta * theta;
    float t = static_cast<float>(
        1.0 / (std::abs(static_cast<double>(theta)) + std::sqrt(static_cast<double>(thetaSquared) + 1.0)));
    if (theta < 0.0f)
        t = -t;
    const float c = 1.0f / std::sqrt(t * t + 1.0f);
    const float s = t * c;

    A(p, p) += t * apq;
    A(q, q) -= t * apq;
    A(p, q) = A(q, p) = 0.0f;

    const int k = 3 - p - q;
    const float akp = A(k, p);
    const float akq = A(k, q);
    A(k, p) = A(p, k) = c * akp + s * akq;
    A(k, q) = A(q, k) = c * akq - s * akp;

    for (int j = 0; j < 3; ++j) {
        const float rp = R(p, j);
        const float rq = R(q, j);
        R(p, j) = c * rp + s * rq;
        R(q, j) = c * rq - s * rp;
    }
}

template <typename T>
matrix<4, 4, T> worldTransform(const vec<3, T>& position, const quat<T>& rotation, const vec<3, T>& scaling,
    const vec<3, T>& offset, bool scaleOffset)
{
    matrix<4, 4, T> m;
    translate(&m, position);
    rotate(&m, rotation);
    if (scaleOffset) {
        scale(&m, scaling);
        translate(&m, offset);
    } else {
        translate(&m, offset);
        scale(&m, scaling);
    }
    return m;
}

matrix44d worldTransform(const vec3d& position, const quat<double>& rotation, const vec3d& scaling)
{
    matrix44d m;
    translate(&m, position);
    m = m * makeRotation(rotation);
    scale(&m, scaling);
    return m;
}

template void translate(matrix<4, 4, float>*, const vec<3, float>&);
template void translate(matrix<4, 4, double>*, const vec<3, double>&);
template void scale(matrix<4, 4, float>*, const vec<3, float>&);
template void scale(matrix<4, 4, double>*, const vec<3, double>&);
template void rotate(matrix<4, 4, float>*, const quat<float>&);
template void rotate(matrix<4, 4, double>*, const quat<double>&);
template matrix<3, 3, float> fromQuaternion(const quat<float>&);
template matrix<3, 3, double> fromQuaternion(const quat<double>&);
template matrix<4, 4, float> worldTransform(
    const vec<3, float>&, const quat<float>&, const vec<3, float>&, const vec<3, float>&, bool);
template matrix<4, 4, double> worldTransform(
    const vec<3, double>&, const quat<double>&, const vec<3, double>&, const vec<3, double>&, bool);

} // namespace Merix::Math::MatrixUtils
