#pragma once

// Eight single-precision lanes for the wide forms of the particle loops. The type is built on the compiler's
// generic vectors, not on AVX intrinsics, so that the loop templates written over a lane type compile for it in any
// function: inside a function compiled for AVX2 (see lane_width.h) every operation is one 256-bit instruction,
// elsewhere it is split into two SSE halves. Each lane computes exactly what the same operation of simd_float4
// computes (the same IEEE operation, no contraction: the wide units are compiled with -ffp-contract=off and the
// wide target leaves out FMA), so a loop gives the same bits in eight lanes as in two sets of four.

#include "core/utility/math/simd_float4.h"

#include <cstdint>
#include <type_traits>

#include <xmmintrin.h>

namespace Merix::Math {

struct simd_float8
{
    using Lanes = float __attribute__((vector_size(32)));
    using Bits = std::int32_t __attribute__((vector_size(32)));
    static constexpr int kLanes = 8;

    Lanes m_Value;

    [[gnu::always_inline]] simd_float8()
        : m_Value {}
    { }
    [[gnu::always_inline]] simd_float8(float broadcast)
        : m_Value { broadcast, broadcast, broadcast, broadcast, broadcast, broadcast, broadcast, broadcast }
    { }
    [[gnu::always_inline]] simd_float8(Lanes value)
        : m_Value(value)
    { }
    /// Lanes 0 to 3 from `low`, 4 to 7 from `high`.
    [[gnu::always_inline]] simd_float8(simd_float4 low, simd_float4 high)
        : m_Value(__builtin_shufflevector(low.m_Value, high.m_Value, 0, 1, 2, 3, 4, 5, 6, 7))
    { }

    [[gnu::always_inline]] simd_float4 low() const { return __builtin_shufflevector(m_Value, m_Value, 0, 1, 2, 3); }
    [[gnu::always_inline]] simd_float4 high() const { return __builtin_shufflevector(m_Value, m_Value, 4, 5, 6, 7); }
    float lane(int i) const { return m_Value[i]; }

    [[gnu::always_inline]] simd_float8& operator+=(simd_float8 o)
    {
        m_Value += o.m_Value;
        return *this;
    }
    [[gnu::always_inline]] simd_float8& operator-=(simd_float8 o)
    {
        m_Value -= o.m_Value;
        return *this;
    }
    [[gnu::always_inline]] simd_float8& operator*=(simd_float8 o)
    {
        m_Value *= o.m_Value;
        return *this;
    }
    [[gnu::always_inline]] simd_float8& operator/=(simd_float8 o)
    {
        m_Value /= o.m_Value;
        return *this;
    }
};

[[gnu::always_inline]] inline simd_float8 operator+(simd_float8 a, simd_float8 b)
{
    return a.m_Value + b.m_Value;
}
[[gnu::always_inline]] inline simd_float8 operator-(simd_float8 a, simd_float8 b)
{
    return a.m_Value - b.m_Value;
}
[[gnu::always_inline]] inline simd_float8 operator*(simd_float8 a, simd_float8 b)
{
    return a.m_Value * b.m_Value;
}
[[gnu::always_inline]] inline simd_float8 operator/(simd_float8 a, simd_float8 b)
{
    return a.m_Value / b.m_Value;
}
// 0 − a, as simd_float4 negates (so that −0 becomes +0 alike).
[[gnu::always_inline]] inline simd_float8 operator-(simd_float8 a)
{
    return simd_float8() - a;
}

namespace Detail8 {
[[gnu::always_inline]] inline simd_float8 mask(simd_float8::Bits bits)
{
    return reinterpret_cast<simd_float8::Lanes>(bits);
}
[[gnu::always_inline]] inline simd_float8::Bits bits(simd_float8 v)
{
    return reinterpret_cast<simd_float8::Bits>(v.m_Value);
}
} // namespace Detail8

// Ordered comparisons: all bits set where true, a lane with NaN compares false.
[[gnu::always_inline]] inline simd_float8 operator<(simd_float8 a, simd_float8 b)
{
    return Detail8::mask(a.m_Value < b.m_Value);
}
[[gnu::always_inline]] inline simd_float8 operator<=(simd_float8 a, simd_float8 b)
{
    return Detail8::mask(a.m_Value <= b.m_Value);
}
[[gnu::always_inline]] inline simd_float8 operator>(simd_float8 a, simd_float8 b)
{
    return Detail8::mask(a.m_Value > b.m_Value);
}
[[gnu::always_inline]] inline simd_float8 operator>=(simd_float8 a, simd_float8 b)
{
    return Detail8::mask(a.m_Value >= b.m_Value);
}
[[gnu::always_inline]] inline simd_float8 operator==(simd_float8 a, simd_float8 b)
{
    return Detail8::mask(a.m_Value == b.m_Value);
}

[[gnu::always_inline]] inline simd_float8 operator&(simd_float8 a, simd_float8 b)
{
    return Detail8::mask(Detail8::bits(a) & Detail8::bits(b));
}
[[gnu::always_inline]] inline simd_float8 operator|(simd_float8 a, simd_float8 b)
{
    return Detail8::mask(Detail8::bits(a) | Detail8::bits(b));
}

/// Per lane: `ifTrue` where `mask` is set, `ifFalse` elsewhere (bitwise, as simd_float4's select).
[[gnu::always_inline]] inline simd_float8 select(simd_float8 mask, simd_float8 ifTrue, simd_float8 ifFalse)
{
    const simd_float8::Bits m = Detail8::bits(mask);
    return Detail8::mask((m & Detail8::bits(ifTrue)) | (~m & Detail8::bits(ifFalse)));
}

// The square root has no generic form: each half takes the SSE instruction, which is the same IEEE operation.
[[gnu::always_inline]] inline simd_float8 sqrt(simd_float8 a)
{
    return simd_float8(_mm_sqrt_ps(a.low().m_Value), _mm_sqrt_ps(a.high().m_Value));
}
[[gnu::always_inline]] inline simd_float8 abs(simd_float8 a)
{
    return Detail8::mask(Detail8::bits(a) & 0x7FFFFFFF);
}
// As minps and maxps: the second operand where the comparison fails (a NaN, or equal values).
[[gnu::always_inline]] inline simd_float8 min(simd_float8 a, simd_float8 b)
{
    return select(a < b, a, b);
}
[[gnu::always_inline]] inline simd_float8 max(simd_float8 a, simd_float8 b)
{
    return select(a > b, a, b);
}

/// Bit k set where lane k of the mask is set.
[[gnu::always_inline]] inline unsigned laneBits(simd_float8 mask)
{
    return static_cast<unsigned>(_mm_movemask_ps(mask.low().m_Value))
        | (static_cast<unsigned>(_mm_movemask_ps(mask.high().m_Value)) << 4);
}
[[gnu::always_inline]] inline bool allLanes(simd_float8 mask)
{
    return laneBits(mask) == 0xFF;
}
[[gnu::always_inline]] inline bool anyLane(simd_float8 mask)
{
    return laneBits(mask) != 0;
}

template <>
struct is_simd_scalar<simd_float8> : std::true_type
{ };

} // namespace Merix::Math
