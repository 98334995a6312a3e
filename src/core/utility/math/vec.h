#pragma once

#include "core/utility/error_reporting.h"
#include "core/utility/math/simd_float4.h"
#include "core/utility/math/tolerances.h"
#include "core/utility/meta_type_declaration.h"

#include <QtCore/qglobal.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <stdexcept>
#include <type_traits>

class QDebug;

namespace Merix::Math {

/// Fixed-size vector value type: exactly N packed components, nothing else, so an array of
/// vec<3, float> is a plain array of 3·n floats. A default-constructed vector is zero.
template <int N, typename T>
class vec
{
    static_assert(N >= 1, "a vector has at least one component");

public:
    using value_type = T;
    static constexpr int kDimension = N;

    constexpr vec() : m_Data{} {}

    template <typename... Args>
        requires(sizeof...(Args) == N && (std::is_convertible_v<Args, T> && ...))
    constexpr explicit(N == 1) vec(Args... components) : m_Data{static_cast<T>(components)...}
    {}

    /// Every component set to `value`.
    static constexpr vec filled(T value)
    {
        vec result;
        for (int i = 0; i < N; ++i)
            result.m_Data[i] = value;
        return result;
    }

    constexpr T& operator[](int i) { return m_Data[i]; }
    constexpr const T& operator[](int i) const { return m_Data[i]; }

    constexpr T* data() { return m_Data; }
    constexpr const T* data() const { return m_Data; }
    static constexpr int size() { return N; }

    constexpr T& x() { return m_Data[0]; }
    constexpr const T& x() const { return m_Data[0]; }
    constexpr T& y() requires(N >= 2) { return m_Data[1]; }
    constexpr const T& y() const requires(N >= 2) { return m_Data[1]; }
    constexpr T& z() requires(N >= 3) { return m_Data[2]; }
    constexpr const T& z() const requires(N >= 3) { return m_Data[2]; }
    constexpr T& w() requires(N >= 4) { return m_Data[3]; }
    constexpr const T& w() const requires(N >= 4) { return m_Data[3]; }

    constexpr T dot(const vec& other) const
    {
        T sum = m_Data[0] * other.m_Data[0];
        for (int i = 1; i < N; ++i)
            sum += m_Data[i] * other.m_Data[i];
        return sum;
    }

    constexpr T squaredLength() const { return dot(*this); }

    T length() const
    {
        using std::sqrt;
        return sqrt(squaredLength());
    }

    /// Divides by the length. A length below the zero tolerance of T leaves the vector unchanged
    /// and fails with a critical message and std::domain_error.
    void normalize() requires PlainScalar<T>
    {
        const T len = length();
        if (std::abs(len) < zeroTolerance<T>())
            Core::throwCritical<std::domain_error>("Normalizing a zero vector is undefined");
        for (int i = 0; i < N; ++i)
            m_Data[i] /= len;
    }

    /// Lane-wise normalisation: lanes with a positive length are divided by it, every other lane
    /// (zero or NaN length) becomes the zero vector. Never fails.
    void normalize() requires is_simd_scalar_v<T>
    {
        const T len = length();
        const T positive = len > T(0.0f);
        for (int i = 0; i < N; ++i)
            m_Data[i] = select(positive, m_Data[i] / len, T(0.0f));
    }

    /// Divides by the length only when it is positive; zero and NaN vectors stay as they are.
    void pseudoNormalize() requires PlainScalar<T>
    {
        const T len = length();
        if (len > T(0))
            for (int i = 0; i < N; ++i)
                m_Data[i] /= len;
    }

    void pseudoNormalize() requires is_simd_scalar_v<T>
    {
        const T len = length();
        const T positive = len > T(0.0f);
        for (int i = 0; i < N; ++i)
            m_Data[i] = select(positive, m_Data[i] / len, m_Data[i]);
    }

    vec normalized() const
    {
        vec copy = *this;
        copy.normalize();
        return copy;
    }

    /// Right-handed cross product a × b; b may have another element type.
    template <typename U>
    static constexpr vec crossProduct(const vec& a, const vec<3, U>& b) requires(N == 3)
    {
        return vec(a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]);
    }

    static vec abs(const vec& v)
    {
        using std::abs;
        vec result;
        for (int i = 0; i < N; ++i)
            result.m_Data[i] = abs(v.m_Data[i]);
        return result;
    }

    constexpr vec& operator+=(const vec& o)
    {
        for (int i = 0; i < N; ++i)
            m_Data[i] += o.m_Data[i];
        return *this;
    }
    constexpr vec& operator-=(const vec& o)
    {
        for (int i = 0; i < N; ++i)
            m_Data[i] -= o.m_Data[i];
        return *this;
    }
    template <typename S>
    constexpr vec& operator*=(S s)
    {
        for (int i = 0; i < N; ++i)
            m_Data[i] = static_cast<T>(m_Data[i] * s);
        return *this;
    }
    template <typename S>
    constexpr vec& operator/=(S s)
    {
        for (int i = 0; i < N; ++i)
            m_Data[i] = static_cast<T>(m_Data[i] / s);
        return *this;
    }

private:
    T m_Data[N];
};

template <int N, typename T>
constexpr vec<N, T> operator+(vec<N, T> a, const vec<N, T>& b)
{
    return a += b;
}

template <int N, typename T>
constexpr vec<N, T> operator-(vec<N, T> a, const vec<N, T>& b)
{
    return a -= b;
}

template <int N, typename T>
constexpr vec<N, T> operator-(const vec<N, T>& v)
{
    vec<N, T> result;
    for (int i = 0; i < N; ++i)
        result[i] = -v[i];
    return result;
}

template <typename S>
concept VecScalar = std::is_arithmetic_v<S> || is_simd_scalar_v<S>;

/// Scalar times vector; the result keeps the vector's element type.
template <int N, typename T, VecScalar S>
constexpr vec<N, T> operator*(S s, vec<N, T> v)
{
    for (int i = 0; i < N; ++i)
        v[i] = static_cast<T>(s * v[i]);
    return v;
}

template <int N, typename T, VecScalar S>
constexpr vec<N, T> operator*(vec<N, T> v, S s)
{
    return v *= s;
}

/// A true division per component, not a multiplication by 1/s.
template <int N, typename T, VecScalar S>
constexpr vec<N, T> operator/(vec<N, T> v, S s)
{
    return v /= s;
}

template <int N, typename T>
constexpr bool operator==(const vec<N, T>& a, const vec<N, T>& b) requires PlainScalar<T>
{
    for (int i = 0; i < N; ++i)
        if (!(a[i] == b[i]))
            return false;
    return true;
}

template <int N, typename T>
constexpr T dot(const vec<N, T>& a, const vec<N, T>& b)
{
    return a.dot(b);
}

template <int N, typename T>
constexpr vec<N, T> cwiseProduct(vec<N, T> a, const vec<N, T>& b)
{
    for (int i = 0; i < N; ++i)
        a[i] *= b[i];
    return a;
}

template <int N, typename T>
constexpr vec<N, T> cwiseMin(vec<N, T> a, const vec<N, T>& b)
{
    for (int i = 0; i < N; ++i)
        a[i] = b[i] < a[i] ? b[i] : a[i];
    return a;
}

template <int N, typename T>
constexpr vec<N, T> cwiseMax(vec<N, T> a, const vec<N, T>& b)
{
    for (int i = 0; i < N; ++i)
        a[i] = a[i] < b[i] ? b[i] : a[i];
    return a;
}

/// Element-wise numeric conversion (double to float rounds to nearest).
template <typename To, typename From, int N>
constexpr vec<N, To> cast(const vec<N, From>& v)
{
    vec<N, To> result;
    for (int i = 0; i < N; ++i)
        result[i] = static_cast<To>(v[i]);
    return result;
}

using vec1d = vec<1, double>;
using vec2f = vec<2, float>;
using vec2d = vec<2, double>;
using vec2i = vec<2, int>;
using vec2ul = vec<2, std::uint64_t>;
using vec3f = vec<3, float>;
using vec3d = vec<3, double>;
using vec3i = vec<3, int>;
using vec3ui = vec<3, std::uint32_t>;
using vec4f = vec<4, float>;
using vec4d = vec<4, double>;
using vec4ub = vec<4, std::uint8_t>;
using vec3s = vec<3, simd_float4>;

// Text forms. The QDebug form prints "vec3(1, 2.5, -3) " in Qt's number format. The std::ostream
// form always formats with a fresh stream's defaults ("(x, y, z)"); the std::stringstream form
// writes straight into the given stream, honouring its precision and flags, and is the overload
// chosen for string-stream arguments. Defined for the vector types listed in vec.cpp.
template <int N, typename T>
QDebug operator<<(QDebug debug, const vec<N, T>& v);

template <int N, typename T>
std::ostream& operator<<(std::ostream& stream, const vec<N, T>& v);

template <int N, typename T>
std::stringstream& operator<<(std::stringstream& stream, const vec<N, T>& v);

static_assert(sizeof(vec3f) == 3 * sizeof(float) && alignof(vec3f) == alignof(float));
static_assert(sizeof(vec3d) == 3 * sizeof(double));
static_assert(sizeof(vec4ub) == 4);
static_assert(std::is_trivially_copyable_v<vec3f> && std::is_standard_layout_v<vec3f>);

} // namespace Merix::Math

/// Qt's fuzzy comparison on every component pair: |a_i − b_i| × 100000 ≤ min(|a_i|, |b_i|) for
/// floats. Two zero vectors compare equal; a zero component never equals a non-zero one.
template <int N, typename T>
bool qFuzzyCompare(const Merix::Math::vec<N, T>& a, const Merix::Math::vec<N, T>& b)
{
    for (int i = 0; i < N; ++i)
        if (!qFuzzyCompare(a[i], b[i]))
            return false;
    return true;
}

// Property value types, known to Qt under their short names (registered at start-up by
// MerixCore::registerCustomQVariantTypes).
MERIX_DECLARE_NAMED_METATYPE(Merix::Math::vec2f, "vec2f")
MERIX_DECLARE_NAMED_METATYPE(Merix::Math::vec2d, "vec2d")
MERIX_DECLARE_NAMED_METATYPE(Merix::Math::vec3f, "vec3f")
MERIX_DECLARE_NAMED_METATYPE(Merix::Math::vec3d, "vec3d")
MERIX_DECLARE_NAMED_METATYPE(Merix::Math::vec4f, "vec4f")
MERIX_DECLARE_NAMED_METATYPE(Merix::Math::vec4d, "vec4d")

/// Hash of integer lattice points (cube offsets, edge midpoints): each component widened to 64 bits,
/// multiplied by its prime and the three products combined by XOR, wrapping modulo 2^64.
template <>
struct std::hash<Merix::Math::vec<3, int>>
{
    std::size_t operator()(const Merix::Math::vec<3, int>& v) const noexcept
    {
        const auto widened = [](int c, std::uint64_t prime) {
            return static_cast<std::uint64_t>(static_cast<std::int64_t>(c)) * prime;
        };
        return static_cast<std::size_t>(widened(v[0], 73856093u) ^ widened(v[1], 19349663u) ^ widened(v[2], 83492791u));
    }
};
