#pragma once

// Lane helpers shared by the pressure system's assembly and its per-particle iteration: sums, broadcasts and
// gathers of four neighbours in single-precision lanes.

#include "core/utility/math/simd_float4.h"
#include "core/utility/math/vec.h"

#include <cstdint>
#include <xmmintrin.h>

namespace Merix::Core::PressureLanes {

/// The sum of the four lanes, paired as (0 + 1) + (2 + 3).
inline float laneSum(Math::simd_float4 v)
{
    return (v.lane(0) + v.lane(1)) + (v.lane(2) + v.lane(3));
}

/// The vector in every lane.
inline Math::vec3s broadcast(const Math::vec3f& v)
{
    return Math::vec3s(Math::simd_float4(v[0]), Math::simd_float4(v[1]), Math::simd_float4(v[2]));
}

// Forced inline like the kernels: they run once per neighbour pair in the pressure, force and colour-gradient
// loops, and the size of a loop's translation unit must not decide whether they are inlined.

/// The dot products of four vector pairs, one per lane.
[[gnu::always_inline]] inline Math::simd_float4 laneDot(const Math::vec3s& a, const Math::vec3s& b)
{
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

/// Four items of a vec3f column in x, y and z lanes. Each item is read as four floats (its three and the next
/// item's first) and the four rows are transposed; the read past the last item stays inside the column, as the
/// particle set keeps spare items beyond its count in every column.
[[gnu::always_inline]] inline Math::vec3s gatherVec(const Math::vec3f* data, const std::uint32_t (&j)[4])
{
    __m128 a = _mm_loadu_ps(data[j[0]].data());
    __m128 b = _mm_loadu_ps(data[j[1]].data());
    __m128 c = _mm_loadu_ps(data[j[2]].data());
    __m128 d = _mm_loadu_ps(data[j[3]].data());
    _MM_TRANSPOSE4_PS(a, b, c, d);
    return Math::vec3s(Math::simd_float4(a), Math::simd_float4(b), Math::simd_float4(c));
}

/// Four items of a float column in lanes.
[[gnu::always_inline]] inline Math::simd_float4 gatherFloat(const float* data, const std::uint32_t (&j)[4])
{
    return Math::simd_float4(data[j[0]], data[j[1]], data[j[2]], data[j[3]]);
}

} // namespace Merix::Core::PressureLanes
