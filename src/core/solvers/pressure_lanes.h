#pragma once

// Lane helpers shared by the pressure system's assembly and its per-particle iteration: sums, broadcasts and
// gathers of four neighbours in single-precision lanes, and their eight-lane forms, which hold two groups of four
// neighbours side by side (lanes 0 to 3 the earlier group, 4 to 7 the next).

#include "core/utility/math/simd_float4.h"
#include "core/utility/math/simd_float8.h"
#include "core/utility/math/vec.h"

#include <bit>
#include <cstddef>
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
template <class L>
[[gnu::always_inline]] inline L laneDot(const Math::vec<3, L>& a, const Math::vec<3, L>& b)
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

// Lane forms over the lane type L: simd_float4 (one group of four neighbours) or simd_float8 (two groups).

/// Neighbours per step of lane type L.
template <class L>
inline constexpr std::size_t kLaneCount = sizeof(L) / sizeof(float);

/// The vector in every lane of L.
template <class L>
[[gnu::always_inline]] inline Math::vec<3, L> broadcastLanes(const Math::vec3f& v)
{
    return Math::vec<3, L>(L(v[0]), L(v[1]), L(v[2]));
}

/// Items j[0 … n) of a vec3f column in x, y and z lanes of L (as gatherVec: four floats read per item). Eight
/// items are paired into the halves of four registers first, so that one transposition serves both groups.
template <class L>
[[gnu::always_inline]] inline Math::vec<3, L> gatherVecLanes(
    const Math::vec3f* data, const std::uint32_t (&j)[kLaneCount<L>])
{
    if constexpr (kLaneCount<L> == 4) {
        return gatherVec(data, j);
    } else {
        using W = Math::simd_float8::Lanes;
        const auto pair = [data, &j](int k) -> W {
            return __builtin_shufflevector(
                _mm_loadu_ps(data[j[k]].data()), _mm_loadu_ps(data[j[k + 4]].data()), 0, 1, 2, 3, 4, 5, 6, 7);
        };
        const W a = pair(0);
        const W b = pair(1);
        const W c = pair(2);
        const W d = pair(3);
        // The four-by-four transposition of _MM_TRANSPOSE4_PS in each half.
        const W ab0 = __builtin_shufflevector(a, b, 0, 8, 1, 9, 4, 12, 5, 13);
        const W cd0 = __builtin_shufflevector(c, d, 0, 8, 1, 9, 4, 12, 5, 13);
        const W ab1 = __builtin_shufflevector(a, b, 2, 10, 3, 11, 6, 14, 7, 15);
        const W cd1 = __builtin_shufflevector(c, d, 2, 10, 3, 11, 6, 14, 7, 15);
        const W x = __builtin_shufflevector(ab0, cd0, 0, 1, 8, 9, 4, 5, 12, 13);
        const W y = __builtin_shufflevector(ab0, cd0, 2, 3, 10, 11, 6, 7, 14, 15);
        const W z = __builtin_shufflevector(ab1, cd1, 0, 1, 8, 9, 4, 5, 12, 13);
        return Math::vec<3, L>(L(x), L(y), L(z));
    }
}

/// Items j[0 … n) of a float column in the lanes of L.
template <class L>
[[gnu::always_inline]] inline L gatherFloatLanes(const float* data, const std::uint32_t (&j)[kLaneCount<L>])
{
    if constexpr (kLaneCount<L> == 4)
        return gatherFloat(data, j);
    else
        return Math::simd_float8::Lanes { data[j[0]], data[j[1]], data[j[2]], data[j[3]], data[j[4]], data[j[5]],
            data[j[6]], data[j[7]] };
}

/// sum += term, one group of four at a time in group order: for eight lanes the low half, then (when `groups` is
/// 2) the high half, so that the four-lane sums see the very additions of the four-lane loop.
[[gnu::always_inline]] inline void addGroups(Math::simd_float4& sum, Math::simd_float4 term, int)
{
    sum += term;
}
[[gnu::always_inline]] inline void addGroups(Math::simd_float4& sum, Math::simd_float8 term, int groups)
{
    sum += term.low();
    if (groups == 2)
        sum += term.high();
}

/// sum −= term, group by group as addGroups.
[[gnu::always_inline]] inline void subtractGroups(Math::simd_float4& sum, Math::simd_float4 term, int)
{
    sum -= term;
}
[[gnu::always_inline]] inline void subtractGroups(Math::simd_float4& sum, Math::simd_float8 term, int groups)
{
    sum -= term.low();
    if (groups == 2)
        sum -= term.high();
}

/// Calls `full(j)` for each step of kLaneCount<L> entries of `list` and `tail(j, valid, groups)` for the rest: each
/// group of four entries of the rest that is not full is filled with its first entry and `valid` marks the real
/// lanes; `groups` is the number of groups of four in the call (1, or 2 for eight lanes when the rest holds more
/// than four). Lanes of an absent second group repeat the first entry.
template <class L, class List, class Full, class Tail>
[[gnu::always_inline]] inline void forEachLaneStep(const List& list, Full&& full, Tail&& tail)
{
    constexpr std::size_t n = kLaneCount<L>;
    const std::size_t count = list.size();
    std::size_t k = 0;
    for (; k + n <= count; k += n) {
        std::uint32_t j[n];
        for (std::size_t lane = 0; lane < n; ++lane)
            j[lane] = list[k + lane];
        full(j);
    }
    if (k == count)
        return;
    const std::size_t rest = count - k;
    const float on = std::bit_cast<float>(0xFFFFFFFFu);
    std::uint32_t j[n];
    float valid[n];
    for (std::size_t group = 0; group < n; group += 4) {
        const std::uint32_t first = list[k + (group < rest ? group : 0)];
        for (std::size_t lane = group; lane < group + 4; ++lane) {
            j[lane] = lane < rest ? list[k + lane] : first;
            valid[lane] = lane < rest ? on : 0.0f;
        }
    }
    const int groups = rest > 4 ? 2 : 1;
    if constexpr (n == 4)
        tail(j, Math::simd_float4(valid[0], valid[1], valid[2], valid[3]), groups);
    else
        tail(j,
            L(Math::simd_float8::Lanes {
                valid[0], valid[1], valid[2], valid[3], valid[4], valid[5], valid[6], valid[7] }),
            groups);
}

} // namespace Merix::Core::PressureLanes
