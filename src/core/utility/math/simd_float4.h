#pragma once

#include "core/utility/host_build_check.h"

#include <type_traits>

#include <xmmintrin.h>

namespace Merix::Math {

/// Four single-precision lanes in one SSE register. Used as the element type of vectors and
/// matrices so that the renderer's surface kernels process four items at once. Comparisons
/// return lane masks (all bits set where true) that `select` consumes.
struct simd_float4
{
    __m128 m_Value;

    simd_float4() : m_Value(_mm_setzero_ps()) {}
    simd_float4(float broadcast) : m_Value(_mm_set1_ps(broadcast)) {}
    simd_float4(__m128 value) : m_Value(value) {}
    simd_float4(float a, float b, float c, float d) : m_Value(_mm_setr_ps(a, b, c, d)) {}

    float lane(int i) const
    {
        alignas(16) float values[4];
        _mm_store_ps(values, m_Value);
        return values[i];
    }

    simd_float4& operator+=(simd_float4 o) { m_Value = _mm_add_ps(m_Value, o.m_Value); return *this; }
    simd_float4& operator-=(simd_float4 o) { m_Value = _mm_sub_ps(m_Value, o.m_Value); return *this; }
    simd_float4& operator*=(simd_float4 o) { m_Value = _mm_mul_ps(m_Value, o.m_Value); return *this; }
    simd_float4& operator/=(simd_float4 o) { m_Value = _mm_div_ps(m_Value, o.m_Value); return *this; }
};

inline simd_float4 operator+(simd_float4 a, simd_float4 b) { return _mm_add_ps(a.m_Value, b.m_Value); }
inline simd_float4 operator-(simd_float4 a, simd_float4 b) { return _mm_sub_ps(a.m_Value, b.m_Value); }
inline simd_float4 operator*(simd_float4 a, simd_float4 b) { return _mm_mul_ps(a.m_Value, b.m_Value); }
inline simd_float4 operator/(simd_float4 a, simd_float4 b) { return _mm_div_ps(a.m_Value, b.m_Value); }
inline simd_float4 operator-(simd_float4 a) { return _mm_sub_ps(_mm_setzero_ps(), a.m_Value); }

// Ordered comparisons: a lane with NaN compares false.
inline simd_float4 operator<(simd_float4 a, simd_float4 b) { return _mm_cmplt_ps(a.m_Value, b.m_Value); }
inline simd_float4 operator<=(simd_float4 a, simd_float4 b) { return _mm_cmple_ps(a.m_Value, b.m_Value); }
inline simd_float4 operator>(simd_float4 a, simd_float4 b) { return _mm_cmpgt_ps(a.m_Value, b.m_Value); }
inline simd_float4 operator>=(simd_float4 a, simd_float4 b) { return _mm_cmpge_ps(a.m_Value, b.m_Value); }
inline simd_float4 operator==(simd_float4 a, simd_float4 b) { return _mm_cmpeq_ps(a.m_Value, b.m_Value); }

inline simd_float4 operator&(simd_float4 a, simd_float4 b) { return _mm_and_ps(a.m_Value, b.m_Value); }
inline simd_float4 operator|(simd_float4 a, simd_float4 b) { return _mm_or_ps(a.m_Value, b.m_Value); }

/// Per lane: `ifTrue` where `mask` is set, `ifFalse` elsewhere.
inline simd_float4 select(simd_float4 mask, simd_float4 ifTrue, simd_float4 ifFalse)
{
    return _mm_or_ps(_mm_and_ps(mask.m_Value, ifTrue.m_Value), _mm_andnot_ps(mask.m_Value, ifFalse.m_Value));
}

inline simd_float4 sqrt(simd_float4 a) { return _mm_sqrt_ps(a.m_Value); }
inline simd_float4 abs(simd_float4 a) { return _mm_andnot_ps(_mm_set1_ps(-0.0f), a.m_Value); }
inline simd_float4 min(simd_float4 a, simd_float4 b) { return _mm_min_ps(a.m_Value, b.m_Value); }
inline simd_float4 max(simd_float4 a, simd_float4 b) { return _mm_max_ps(a.m_Value, b.m_Value); }

/// True when every lane of the mask is set.
inline bool allLanes(simd_float4 mask) { return _mm_movemask_ps(mask.m_Value) == 0xF; }
/// True when some lane of the mask is set.
inline bool anyLane(simd_float4 mask) { return _mm_movemask_ps(mask.m_Value) != 0; }

template <typename T>
struct is_simd_scalar : std::false_type
{};
template <>
struct is_simd_scalar<simd_float4> : std::true_type
{};
template <typename T>
inline constexpr bool is_simd_scalar_v = is_simd_scalar<T>::value;

/// A plain arithmetic scalar (the scalar overloads of branching operations take these).
template <typename T>
concept PlainScalar = std::is_arithmetic_v<T>;

} // namespace Merix::Math
