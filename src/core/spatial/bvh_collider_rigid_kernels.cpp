// The leaf-pair sums of the boundary-volume pass in four and in eight lanes. Both forms evaluate every lane with
// the same float operations in the same order (no fused multiply-add: the wide form is compiled for AVX only), add
// each block's lanes as (l0 + l1) + (l2 + l3) and the blocks to a particle's sum in the second leaf's order, so the
// sums agree bit for bit; the wide one just tests and weighs two blocks per instruction.

#include "core/spatial/bvh_collider_rigid_kernels.h"

#include "core/spatial/particle_bvh_queries.h"
#include "core/utility/math/cpu_features.h"

#include <immintrin.h>

#include <algorithm>

namespace Merix::Core::RigidDensityKernels {

namespace {

namespace Queries = ParticleBVHQueries;

/// (l0 + l1) + (l2 + l3) in registers.
inline float pairwiseLaneSum(float4 v)
{
    const __m128 swapped = _mm_shuffle_ps(v.m_Value, v.m_Value, _MM_SHUFFLE(2, 3, 0, 1));
    const __m128 pairs = _mm_add_ps(v.m_Value, swapped);
    return _mm_cvtss_f32(_mm_add_ss(pairs, _mm_movehl_ps(pairs, pairs)));
}

} // namespace

void addLeafPairSumsNarrow(const BVHNode* leafA, const BVHNode* leafB, const Math::vec3f* positionsA,
    const Math::vec3f* positionsB, float r2, const LeafPairSums& terms)
{
    const float4 radius2(r2);
    const AABB& box = leafB->m_aabb;
    const Queries::vec3f4 boxMin = Queries::broadcast(box.min());
    const Queries::vec3f4 boxMax = Queries::broadcast(box.max());
    const std::uint32_t endA = leafA->m_end;
    const std::uint32_t endB = leafB->m_end;
    constexpr std::uint32_t kBatch = 4 * Queries::kScratchBlocks;
    const float4 invSupport(terms.m_invSupport);
    const float4 norm(terms.m_norm);
    const float4 ratio(terms.m_ratio);
    float* sums = terms.m_sums;

    for (std::uint32_t batch = leafB->m_begin; batch < endB; batch += kBatch) {
        // Transposed only once a particle of the first leaf comes near the second leaf's box.
        __m128 blockX[Queries::kScratchBlocks];
        __m128 blockY[Queries::kScratchBlocks];
        __m128 blockZ[Queries::kScratchBlocks];
        std::uint32_t numBlocks = 0;
        for (std::uint32_t group = leafA->m_begin; group < endA; group += 4) {
            const std::uint32_t groupLanes = std::min<std::uint32_t>(4, endA - group);
            const Queries::vec3f4 points = Queries::loadBlock(positionsA + group, groupLanes);
            unsigned mask = Queries::laneMask(Queries::pointAABBDist2(boxMin, boxMax, points) < radius2)
                & Queries::validLanes(groupLanes);
            if (mask != 0 && numBlocks == 0) {
                const std::uint32_t batchEnd = std::min(endB, batch + kBatch);
                for (std::uint32_t j = batch; j < batchEnd; j += 4, ++numBlocks) {
                    const Queries::vec3f4 block
                        = Queries::loadBlock(positionsB + j, std::min<std::uint32_t>(4, batchEnd - j));
                    blockX[numBlocks] = block[0].m_Value;
                    blockY[numBlocks] = block[1].m_Value;
                    blockZ[numBlocks] = block[2].m_Value;
                }
            }
            while (mask != 0) {
                const auto a = group + static_cast<std::uint32_t>(__builtin_ctz(mask));
                mask &= mask - 1;
                const Queries::vec3f4 pa = Queries::broadcast(positionsA[a]);
                float sum = sums[a];
                for (std::uint32_t l = 0; l < numBlocks; ++l) {
                    const float4 dx = pa[0] - float4(blockX[l]);
                    const float4 dy = pa[1] - float4(blockY[l]);
                    const float4 dz = pa[2] - float4(blockZ[l]);
                    const float4 d2 = (dx * dx + dy * dy) + dz * dz;
                    if (Queries::laneMask(d2 < radius2) != 0)
                        sum += pairwiseLaneSum((kernelValue4(sqrt(d2) * invSupport) * norm) * ratio);
                }
                sums[a] = sum;
            }
        }
    }
}

namespace {

/// Blocks of the second leaf held as pairs at a time: a leaf of the collider's trees holds at most 24 particles.
constexpr std::uint32_t kWidePairs = 4;

__attribute__((target("avx"))) inline __m256 joinHalves(__m128 low, __m128 high)
{
    return _mm256_insertf128_ps(_mm256_castps128_ps256(low), high, 1);
}

/// Blocks `first` and `first + 4` of up to eight positions from `first` (lanes 0 to 8); missing lanes hold the
/// filler point.
__attribute__((target("avx"))) inline void loadBlockPair(
    const Math::vec3f* first, std::uint32_t lanes, __m256& x, __m256& y, __m256& z)
{
    const Queries::vec3f4 low = Queries::loadBlock(first, std::min<std::uint32_t>(lanes, 4));
    const Queries::vec3f4 high = lanes > 4 ? Queries::loadBlock(first + 4, lanes - 4)
                                           : Queries::vec3f4(float4(Queries::kFillerCoordinate),
                                               float4(Queries::kFillerCoordinate), float4(Queries::kFillerCoordinate));
    x = joinHalves(low[0].m_Value, high[0].m_Value);
    y = joinHalves(low[1].m_Value, high[1].m_Value);
    z = joinHalves(low[2].m_Value, high[2].m_Value);
}

/// ParticleBVHQueries::pointAABBDist2 in eight lanes: the terms below the box (x, y, z), then above it, from 0.
__attribute__((target("avx"))) inline __m256 pointAABBDist2Wide(
    const __m256* boxMin, const __m256* boxMax, const __m256* points)
{
    const __m256 zero = _mm256_setzero_ps();
    __m256 sum = zero;
    for (int axis = 0; axis < 3; ++axis) {
        const __m256 d = _mm256_sub_ps(points[axis], boxMin[axis]);
        sum = _mm256_add_ps(sum, _mm256_and_ps(_mm256_cmp_ps(d, zero, _CMP_LT_OQ), _mm256_mul_ps(d, d)));
    }
    for (int axis = 0; axis < 3; ++axis) {
        const __m256 e = _mm256_sub_ps(points[axis], boxMax[axis]);
        sum = _mm256_add_ps(sum, _mm256_and_ps(_mm256_cmp_ps(e, zero, _CMP_GT_OQ), _mm256_mul_ps(e, e)));
    }
    return sum;
}

/// kernelValue4 in eight lanes.
__attribute__((target("avx"))) inline __m256 kernelValueWide(__m256 q)
{
    const __m256 one = _mm256_set1_ps(1.0f);
    const __m256 q2 = _mm256_mul_ps(q, q);
    const __m256 inner
        = _mm256_add_ps(_mm256_mul_ps(_mm256_sub_ps(_mm256_mul_ps(q, q2), q2), _mm256_set1_ps(6.0f)), one);
    const __m256 a = _mm256_sub_ps(one, q);
    const __m256 outer = _mm256_mul_ps(_mm256_mul_ps(_mm256_add_ps(a, a), a), a);
    const __m256 below = _mm256_cmp_ps(q, _mm256_set1_ps(0.5f), _CMP_LT_OQ);
    const __m256 value = _mm256_or_ps(_mm256_and_ps(below, inner), _mm256_andnot_ps(below, outer));
    return _mm256_and_ps(_mm256_cmp_ps(q, one, _CMP_LT_OQ), value);
}

} // namespace

__attribute__((target("avx"))) void addLeafPairSumsWide(const BVHNode* leafA, const BVHNode* leafB,
    const Math::vec3f* positionsA, const Math::vec3f* positionsB, float r2, const LeafPairSums& terms)
{
    const __m256 radius2 = _mm256_set1_ps(r2);
    const AABB& box = leafB->m_aabb;
    const __m256 boxMin[3]
        = { _mm256_set1_ps(box.min()[0]), _mm256_set1_ps(box.min()[1]), _mm256_set1_ps(box.min()[2]) };
    const __m256 boxMax[3]
        = { _mm256_set1_ps(box.max()[0]), _mm256_set1_ps(box.max()[1]), _mm256_set1_ps(box.max()[2]) };
    const std::uint32_t endA = leafA->m_end;
    const std::uint32_t endB = leafB->m_end;
    constexpr std::uint32_t kBatch = 8 * kWidePairs;
    const __m256 invSupport = _mm256_set1_ps(terms.m_invSupport);
    const __m256 norm = _mm256_set1_ps(terms.m_norm);
    const __m256 ratio = _mm256_set1_ps(terms.m_ratio);
    float* sums = terms.m_sums;

    for (std::uint32_t batch = leafB->m_begin; batch < endB; batch += kBatch) {
        __m256 pairX[kWidePairs];
        __m256 pairY[kWidePairs];
        __m256 pairZ[kWidePairs];
        std::uint32_t numPairs = 0;
        for (std::uint32_t group = leafA->m_begin; group < endA; group += 8) {
            const std::uint32_t groupLanes = std::min<std::uint32_t>(8, endA - group);
            __m256 points[3];
            loadBlockPair(positionsA + group, groupLanes, points[0], points[1], points[2]);
            auto mask = static_cast<unsigned>(_mm256_movemask_ps(
                            _mm256_cmp_ps(pointAABBDist2Wide(boxMin, boxMax, points), radius2, _CMP_LT_OQ)))
                & ((1u << groupLanes) - 1u);
            if (mask != 0 && numPairs == 0) {
                const std::uint32_t batchEnd = std::min(endB, batch + kBatch);
                for (std::uint32_t j = batch; j < batchEnd; j += 8, ++numPairs)
                    loadBlockPair(positionsB + j, std::min<std::uint32_t>(8, batchEnd - j), pairX[numPairs],
                        pairY[numPairs], pairZ[numPairs]);
            }
            while (mask != 0) {
                const auto a = group + static_cast<std::uint32_t>(__builtin_ctz(mask));
                mask &= mask - 1;
                const __m256 ax = _mm256_set1_ps(positionsA[a][0]);
                const __m256 ay = _mm256_set1_ps(positionsA[a][1]);
                const __m256 az = _mm256_set1_ps(positionsA[a][2]);
                float sum = sums[a];
                for (std::uint32_t p = 0; p < numPairs; ++p) {
                    const __m256 dx = _mm256_sub_ps(ax, pairX[p]);
                    const __m256 dy = _mm256_sub_ps(ay, pairY[p]);
                    const __m256 dz = _mm256_sub_ps(az, pairZ[p]);
                    const __m256 d2 = _mm256_add_ps(
                        _mm256_add_ps(_mm256_mul_ps(dx, dx), _mm256_mul_ps(dy, dy)), _mm256_mul_ps(dz, dz));
                    const auto inside
                        = static_cast<unsigned>(_mm256_movemask_ps(_mm256_cmp_ps(d2, radius2, _CMP_LT_OQ)));
                    if (inside == 0)
                        continue;
                    const __m256 w = _mm256_mul_ps(
                        _mm256_mul_ps(kernelValueWide(_mm256_mul_ps(_mm256_sqrt_ps(d2), invSupport)), norm), ratio);
                    // Per half: lane 0 gets (l0 + l1) + (l2 + l3).
                    const __m256 pairs = _mm256_add_ps(w, _mm256_shuffle_ps(w, w, _MM_SHUFFLE(2, 3, 0, 1)));
                    const __m256 blocks
                        = _mm256_add_ps(pairs, _mm256_shuffle_ps(pairs, pairs, _MM_SHUFFLE(1, 0, 3, 2)));
                    // The first block before the second; a block with no lane inside adds nothing.
                    if ((inside & 0x0Fu) != 0)
                        sum += _mm256_cvtss_f32(blocks);
                    if ((inside & 0xF0u) != 0)
                        sum += _mm_cvtss_f32(_mm256_extractf128_ps(blocks, 1));
                }
                sums[a] = sum;
            }
        }
    }
}

bool hasWideLeafPairs()
{
    return Math::processorRunsAvx();
}

} // namespace Merix::Core::RigidDensityKernels
