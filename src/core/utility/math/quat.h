#pragma once

#include "core/utility/error_reporting.h"
#include "core/utility/math/tolerances.h"
#include "core/utility/math/vec.h"
#include "core/utility/meta_type_declaration.h"

#include <cmath>
#include <stdexcept>
#include <type_traits>

namespace Merix::Math {

/// Rotation quaternion (w, x, y, z), w the scalar part. 16-byte aligned so the float form fills one
/// SIMD register. Default (1, 0, 0, 0), the identity rotation.
template <typename T>
class alignas(16) quat
{
public:
    using value_type = T;

    constexpr quat()
        : m_Data { T(1), T(0), T(0), T(0) }
    { }
    constexpr quat(T w, T x, T y, T z)
        : m_Data { w, x, y, z }
    { }
    constexpr quat(T w, const vec<3, T>& xyz)
        : m_Data { w, xyz[0], xyz[1], xyz[2] }
    { }

    /// (cos(angle/2), axis·sin(angle/2)), normalised; the angle in radians.
    static quat fromAngleAxis(T angleRadians, const vec<3, T>& axis)
    {
        const T half = angleRadians * T(0.5);
        quat q(std::cos(half), std::sin(half) * axis);
        q.normalize();
        return q;
    }

    /// The rotation that turns direction `from` into direction `to`; `tolerance` bounds the sine of
    /// the angle below which the two count as parallel or opposite. Both must be unit vectors.
    static quat rotationBetween(
        const vec<3, double>& from, const vec<3, float>& to, double tolerance) requires std::is_same_v<T, double>;

    constexpr T& w() { return m_Data[0]; }
    constexpr T& x() { return m_Data[1]; }
    constexpr T& y() { return m_Data[2]; }
    constexpr T& z() { return m_Data[3]; }
    constexpr const T& w() const { return m_Data[0]; }
    constexpr const T& x() const { return m_Data[1]; }
    constexpr const T& y() const { return m_Data[2]; }
    constexpr const T& z() const { return m_Data[3]; }

    /// Component i in the order w, x, y, z.
    constexpr T& operator[](int i) { return m_Data[i]; }
    constexpr const T& operator[](int i) const { return m_Data[i]; }

    constexpr vec<3, T> vectorPart() const { return vec<3, T>(m_Data[1], m_Data[2], m_Data[3]); }

    constexpr T squaredLength() const
    {
        return m_Data[0] * m_Data[0] + m_Data[1] * m_Data[1] + m_Data[2] * m_Data[2] + m_Data[3] * m_Data[3];
    }

    T length() const { return std::sqrt(squaredLength()); }

    constexpr quat conjugated() const { return quat(m_Data[0], -m_Data[1], -m_Data[2], -m_Data[3]); }

    /// Divides by the length. A length below the zero tolerance of T fails with a critical message
    /// and std::runtime_error; a length within the tolerance of 1 leaves the quaternion exactly as
    /// it is.
    void normalize()
    {
        const T len = length();
        if (std::abs(len) < zeroTolerance<T>())
            Core::throwCritical<std::runtime_error>("Cannot normalize a zero quaternion!");
        if (std::abs(len - T(1)) < zeroTolerance<T>())
            return;
        for (T& component : m_Data)
            component /= len;
    }

    quat normalized() const
    {
        quat copy = *this;
        copy.normalize();
        return copy;
    }

    /// The vector part of q·(0, v)·q̄. The conjugate, not the inverse, is used, so for a quaternion
    /// that is not a unit one the result is also scaled by |q|².
    constexpr vec<3, T> rotatedVector(const vec<3, T>& v) const
    {
        const vec<3, T> u = vectorPart();
        const T w = m_Data[0];
        return (w * w - u.dot(u)) * v + (T(2) * u.dot(v)) * u + (T(2) * w) * vec<3, T>::crossProduct(u, v);
    }

private:
    T m_Data[4];
};

/// Hamilton product: a applied after b.
template <typename A, typename B, typename Result = std::common_type_t<A, B>>
constexpr quat<Result> operator*(const quat<A>& a, const quat<B>& b)
{
    return quat<Result>(a.w() * b.w() - a.x() * b.x() - a.y() * b.y() - a.z() * b.z(),
        a.w() * b.x() + a.x() * b.w() + a.y() * b.z() - a.z() * b.y(),
        a.w() * b.y() - a.x() * b.z() + a.y() * b.w() + a.z() * b.x(),
        a.w() * b.z() + a.x() * b.y() - a.y() * b.x() + a.z() * b.w());
}

template <typename T>
constexpr bool operator==(const quat<T>& a, const quat<T>& b)
{
    return a.w() == b.w() && a.x() == b.x() && a.y() == b.y() && a.z() == b.z();
}

using quatf = quat<float>;
using quatd = quat<double>;

static_assert(alignof(quatf) == 16 && sizeof(quatf) == 16);
static_assert(alignof(quatd) == 16 && sizeof(quatd) == 32);
static_assert(std::is_trivially_copyable_v<quatd>);

extern template class quat<float>;
extern template class quat<double>;

} // namespace Merix::Math

MERIX_DECLARE_NAMED_METATYPE(Merix::Math::quatf, "quatf")
MERIX_DECLARE_NAMED_METATYPE(Merix::Math::quatd, "quatd")
