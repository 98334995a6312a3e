#pragma once

// The particle-pair queries of the particle trees: every pair of particles closer than a radius, inside one
// tree or between two trees. Candidate pairs are narrowed by a simultaneous descent of the two trees with boxes
// widened by the radius; the particles of each pair of leaves are then compared four at a time. What happens to a
// pair is the reporter's business, so each reporter type makes its own instance of the templates; nothing here
// allocates or makes a virtual call per pair.
//
// A reporter is called for one particle a and one block of up to four other particles:
//   reporter(a, firstOfBlock, validLanes, squaredDistances, aBroadcast, blockPositions)
// A node-pair reporter is called with (leaf of the first tree, leaf of the second tree) for every pair of leaves
// the descent reaches, before their particles are compared.

#include "core/utility/aabb.h"
#include "core/utility/bvh/bvh_node.h"
#include "core/utility/math/lane_width.h"
#include "core/utility/math/simd_float4.h"
#include "core/utility/math/simd_float8.h"
#include "core/utility/math/vec.h"

#include <xmmintrin.h>

#include <algorithm>
#include <cstdint>

namespace Merix::Core::ParticleBVHQueries {

using float4 = Math::simd_float4;
using vec3f4 = Math::vec<3, Math::simd_float4>;

/// The coordinate of the lanes that fill a block past the end of a leaf; such lanes are never reported.
inline constexpr float kFillerCoordinate = 9999999.0f;
/// Blocks of the second leaf transposed at a time: a leaf of the collider's trees holds at most 24 particles, so
/// it takes one batch; larger leaves (a container with a larger leaf size) take several.
inline constexpr std::uint32_t kScratchBlocks = 6;

/// Lane mask (bit k for lane k) of a four-lane comparison result.
inline unsigned laneMask(float4 comparison)
{
    return static_cast<unsigned>(_mm_movemask_ps(comparison.m_Value));
}

/// Bits of the first `lanes` lanes.
inline unsigned validLanes(std::uint32_t lanes)
{
    return (1u << lanes) - 1u;
}

/// The box overlap of the descent, widened by `margin`, tested in the order x, y, z and stopping at the first
/// failure; equality passes and a NaN fails.
inline bool overlapsWithMargin(const AABB& a, const AABB& b, float margin)
{
    for (int axis = 0; axis < 3; ++axis) {
        if (!(a.max()[axis] + margin >= b.min()[axis]))
            return false;
        if (!(b.max()[axis] >= a.min()[axis] - margin))
            return false;
    }
    return true;
}

/// (max.x − min.x)·(max.y − min.y)·(max.z − min.z), multiplied in that order.
inline float boxVolume(const AABB& box)
{
    const Math::vec3f extent = box.max() - box.min();
    return extent[0] * extent[1] * extent[2];
}

/// Per lane, the squared distance of the lane's point to the lane's box: the three terms below the box (x, y, z),
/// then the three above it, added from 0; 0 inside or on the box. L is the lane type (four or eight lanes).
template <class L>
[[gnu::always_inline]] inline L pointAABBDist2(
    const Math::vec<3, L>& boxMin, const Math::vec<3, L>& boxMax, const Math::vec<3, L>& points)
{
    const L zero;
    L sum;
    for (int axis = 0; axis < 3; ++axis) {
        const L d = points[axis] - boxMin[axis];
        sum += select(d < zero, d * d, zero);
    }
    for (int axis = 0; axis < 3; ++axis) {
        const L e = points[axis] - boxMax[axis];
        sum += select(e > zero, e * e, zero);
    }
    return sum;
}

/// A position broadcast to four lanes.
inline vec3f4 broadcast(const Math::vec3f& p)
{
    return vec3f4(float4(p[0]), float4(p[1]), float4(p[2]));
}

/// Positions first … first + lanes − 1 as a block (lanes 1 to 4); missing lanes hold the filler point. Reads
/// nothing past the last of them.
inline vec3f4 loadBlock(const Math::vec3f* first, std::uint32_t lanes)
{
    if (lanes == 4) {
        // Twelve consecutive floats x0 y0 z0 x1 | y1 z1 x2 y2 | z2 x3 y3 z3, transposed in registers.
        const float* f = first->data();
        const __m128 a = _mm_loadu_ps(f);
        const __m128 b = _mm_loadu_ps(f + 4);
        const __m128 c = _mm_loadu_ps(f + 8);
        const __m128 bc = _mm_shuffle_ps(b, c, _MM_SHUFFLE(1, 1, 2, 2));
        const __m128 x = _mm_shuffle_ps(a, bc, _MM_SHUFFLE(2, 0, 3, 0));
        const __m128 ab = _mm_shuffle_ps(a, b, _MM_SHUFFLE(0, 0, 1, 1));
        const __m128 bc2 = _mm_shuffle_ps(b, c, _MM_SHUFFLE(2, 2, 3, 3));
        const __m128 y = _mm_shuffle_ps(ab, bc2, _MM_SHUFFLE(2, 0, 2, 0));
        const __m128 ab2 = _mm_shuffle_ps(a, b, _MM_SHUFFLE(1, 1, 2, 2));
        const __m128 z = _mm_shuffle_ps(ab2, c, _MM_SHUFFLE(3, 0, 2, 0));
        return vec3f4(float4(x), float4(y), float4(z));
    }
    alignas(16) float coordinates[3][4];
    for (int axis = 0; axis < 3; ++axis)
        for (std::uint32_t k = 0; k < 4; ++k)
            coordinates[axis][k] = k < lanes ? first[k][axis] : kFillerCoordinate;
    return vec3f4(
        float4(_mm_load_ps(coordinates[0])), float4(_mm_load_ps(coordinates[1])), float4(_mm_load_ps(coordinates[2])));
}

/// Per lane (dx·dx + dy·dy) + dz·dz, the sum in exactly this order.
template <class L>
[[gnu::always_inline]] inline L squaredDistances(const Math::vec<3, L>& a, const Math::vec<3, L>& b)
{
    const L dx = a[0] - b[0];
    const L dy = a[1] - b[1];
    const L dz = a[2] - b[2];
    return (dx * dx + dy * dy) + dz * dz;
}

/// Turns blocks into one call of `Callback(i, j, squaredDistance)` per valid lane strictly inside its squared
/// radius, in lane order.
template <class Callback>
struct DefaultSimdPairReporter
{
    Callback m_callback;
    float m_radius2;

    void operator()(
        std::uint32_t a, std::uint32_t first, std::uint32_t lanes, float4 d2, const vec3f4&, const vec3f4&) const
    {
        unsigned mask = laneMask(d2 < float4(m_radius2)) & validLanes(lanes);
        if (mask == 0)
            return;
        alignas(16) float distances[4];
        _mm_store_ps(distances, d2.m_Value);
        while (mask != 0) {
            const int k = __builtin_ctz(mask);
            m_callback(a, first + static_cast<std::uint32_t>(k), distances[k]);
            mask &= mask - 1;
        }
    }
};

template <class Callback>
DefaultSimdPairReporter<Callback> makeSimdPairReporter(Callback callback, float radius2)
{
    return DefaultSimdPairReporter<Callback> { callback, radius2 };
}

/// The node-pair reporter that does nothing.
struct DefaultNodePairReporter
{
    void operator()(const BVHNode*, const BVHNode*) const { }
};

/// All pairs inside one leaf: particle i against i + 1 … end − 1 in blocks of four; every block is handed to the
/// reporter. Adds n(n − 1)/2 to `tested` for a leaf of n particles.
template <class Reporter>
void findCollisionInLeaf_Simd(
    const BVHNode* leaf, const Math::vec3f* positions, std::uint64_t& tested, const Reporter& reporter)
{
    const std::uint32_t end = leaf->m_end;
    for (std::uint32_t i = leaf->m_begin; i < end; ++i) {
        const vec3f4 a = broadcast(positions[i]);
        for (std::uint32_t j = i + 1; j < end; j += 4) {
            const std::uint32_t lanes = std::min<std::uint32_t>(4, end - j);
            const vec3f4 block = loadBlock(positions + j, lanes);
            reporter(i, j, lanes, squaredDistances(a, block), a, block);
        }
        tested += end - i - 1;
    }
}

/// The second leaf's particles [batch, batchEnd) as blocks of `scratch` (loadBlock) with their lane counts; returns
/// the number of blocks (at most kScratchBlocks).
[[gnu::always_inline]] inline std::uint32_t loadScratch(const Math::vec3f* positions, std::uint32_t batch,
    std::uint32_t batchEnd, vec3f4 (&scratch)[kScratchBlocks], std::uint32_t (&lanes)[kScratchBlocks])
{
    std::uint32_t numBlocks = 0;
    for (std::uint32_t j = batch; j < batchEnd; j += 4, ++numBlocks) {
        lanes[numBlocks] = std::min<std::uint32_t>(4, batchEnd - j);
        scratch[numBlocks] = loadBlock(positions + j, lanes[numBlocks]);
    }
    return numBlocks;
}

// Forced inline: the width is chosen once per leaf pair, and the four-lane step must cost what it cost without it.
template <class Reporter>
[[gnu::always_inline]] inline void findCollisionInLeafPairFour(const BVHNode* leafA, const BVHNode* leafB,
    const Math::vec3f* positionsA, const Math::vec3f* positionsB, float r2, std::uint64_t& tested,
    const Reporter& reporter)
{
    const float4 radius2(r2);
    const AABB& box = leafB->m_aabb;
    const vec3f4 boxMin = broadcast(box.min());
    const vec3f4 boxMax = broadcast(box.max());
    const std::uint32_t endA = leafA->m_end;
    const std::uint32_t endB = leafB->m_end;
    constexpr std::uint32_t kBatch = 4 * kScratchBlocks;

    for (std::uint32_t batch = leafB->m_begin; batch < endB; batch += kBatch) {
        vec3f4 scratch[kScratchBlocks];
        std::uint32_t lanes[kScratchBlocks];
        const std::uint32_t numBlocks = loadScratch(positionsB, batch, std::min(endB, batch + kBatch), scratch, lanes);

        for (std::uint32_t group = leafA->m_begin; group < endA; group += 4) {
            const std::uint32_t groupLanes = std::min<std::uint32_t>(4, endA - group);
            const vec3f4 points = loadBlock(positionsA + group, groupLanes);
            unsigned mask = laneMask(pointAABBDist2(boxMin, boxMax, points) < radius2) & validLanes(groupLanes);
            while (mask != 0) {
                const auto a = group + static_cast<std::uint32_t>(__builtin_ctz(mask));
                mask &= mask - 1;
                const vec3f4 pa = broadcast(positionsA[a]);
                for (std::uint32_t l = 0; l < numBlocks; ++l) {
                    const float4 d2 = squaredDistances(pa, scratch[l]);
                    if (laneMask(d2 < radius2) != 0)
                        reporter(a, batch + 4 * l, lanes[l], d2, pa, scratch[l]);
                }
                tested += 4u * numBlocks;
            }
        }
    }
}

/// Two four-lane blocks side by side. Built axis by axis: vec's constructor takes its components by value and need
/// not be inlined, and a 32-byte value passed to a function not compiled for AVX2 arrives in memory, not in the
/// register the caller filled (this template is instantiated in any unit that runs a pair query).
[[gnu::always_inline]] inline Math::vec<3, Math::simd_float8> joinBlocks(const vec3f4& low, const vec3f4& high)
{
    Math::vec<3, Math::simd_float8> joined;
    for (int axis = 0; axis < 3; ++axis)
        joined[axis] = Math::simd_float8(low[axis], high[axis]);
    return joined;
}

template <class Reporter>
MERIX_EIGHT_LANES void findCollisionInLeafPairEight(const BVHNode* leafA, const BVHNode* leafB,
    const Math::vec3f* positionsA, const Math::vec3f* positionsB, float r2, std::uint64_t& tested,
    const Reporter& reporter)
{
    using float8 = Math::simd_float8;
    using vec3f8 = Math::vec<3, float8>;
    const float8 radius2(r2);
    const AABB& box = leafB->m_aabb;
    const vec3f8 boxMin = joinBlocks(broadcast(box.min()), broadcast(box.min()));
    const vec3f8 boxMax = joinBlocks(broadcast(box.max()), broadcast(box.max()));
    const vec3f4 filler = broadcast(Math::vec3f(kFillerCoordinate, kFillerCoordinate, kFillerCoordinate));
    const std::uint32_t endA = leafA->m_end;
    const std::uint32_t endB = leafB->m_end;
    constexpr std::uint32_t kBatch = 4 * kScratchBlocks;

    for (std::uint32_t batch = leafB->m_begin; batch < endB; batch += kBatch) {
        vec3f4 scratch[kScratchBlocks];
        std::uint32_t lanes[kScratchBlocks];
        const std::uint32_t numBlocks = loadScratch(positionsB, batch, std::min(endB, batch + kBatch), scratch, lanes);
        // Blocks 2k and 2k + 1 side by side; an odd last block is joined with a filler block, never reported.
        vec3f8 pairs[kScratchBlocks / 2];
        const std::uint32_t numPairs = (numBlocks + 1) / 2;
        for (std::uint32_t k = 0; k < numPairs; ++k)
            pairs[k] = joinBlocks(scratch[2 * k], 2 * k + 1 < numBlocks ? scratch[2 * k + 1] : filler);

        for (std::uint32_t group = leafA->m_begin; group < endA; group += 8) {
            const std::uint32_t lowLanes = std::min<std::uint32_t>(4, endA - group);
            const std::uint32_t highLanes = endA - group > 4 ? std::min<std::uint32_t>(4, endA - group - 4) : 0;
            const vec3f8 points = joinBlocks(loadBlock(positionsA + group, lowLanes),
                highLanes > 0 ? loadBlock(positionsA + group + 4, highLanes) : filler);
            unsigned mask = Math::laneBits(pointAABBDist2(boxMin, boxMax, points) < radius2)
                & (validLanes(lowLanes) | (validLanes(highLanes) << 4));
            while (mask != 0) {
                const auto a = group + static_cast<std::uint32_t>(__builtin_ctz(mask));
                mask &= mask - 1;
                const vec3f4 pa = broadcast(positionsA[a]);
                const vec3f8 pa8 = joinBlocks(pa, pa);
                for (std::uint32_t k = 0; k < numPairs; ++k) {
                    const float8 d2 = squaredDistances(pa8, pairs[k]);
                    const unsigned inside = Math::laneBits(d2 < radius2);
                    if ((inside & 0xFu) != 0)
                        reporter(a, batch + 8 * k, lanes[2 * k], d2.low(), pa, scratch[2 * k]);
                    if ((inside >> 4) != 0 && 2 * k + 1 < numBlocks)
                        reporter(a, batch + 8 * k + 4, lanes[2 * k + 1], d2.high(), pa, scratch[2 * k + 1]);
                }
                tested += 4u * numBlocks;
            }
        }
    }
}

/// All pairs (a in leafA, b in leafB) closer than √r2. The second leaf is transposed into a stack scratch of six
/// blocks at a time; first-leaf particles are filtered four at a time by their distance to the second leaf's box.
/// A block goes to the reporter when one of its lanes is inside the radius. Every first-leaf particle that passes
/// the box test adds four per block of the second leaf to `tested` (filler lanes included). In the loops' lane
/// width (lane_width.h): the eight-lane form tests two blocks (and two groups of first-leaf particles) side by side
/// and makes the same reporter calls in the same order.
template <class Reporter>
void findCollisionInLeafPair_Simd(const BVHNode* leafA, const BVHNode* leafB, const Math::vec3f* positionsA,
    const Math::vec3f* positionsB, float r2, std::uint64_t& tested, const Reporter& reporter)
{
    if (Math::eightLaneLoops())
        findCollisionInLeafPairEight(leafA, leafB, positionsA, positionsB, r2, tested, reporter);
    else
        findCollisionInLeafPairFour(leafA, leafB, positionsA, positionsB, r2, tested, reporter);
}

/// Depth-first walk of a particle tree, left before right: `enter(node)` decides whether a node is looked at,
/// `leaf(node)` gets every entered leaf. Particle trees stay far below the stack's depth; a deeper one goes on by
/// recursion in the same order, so no subtree is ever left out.
template <class Enter, class Leaf>
void forEachEnteredLeaf(const BVHNode* root, const Enter& enter, const Leaf& leaf)
{
    constexpr int kStackDepth = 128;
    const BVHNode* stack[kStackDepth];
    int top = 0;
    stack[top++] = root;
    while (top > 0) {
        const BVHNode* node = stack[--top];
        if (!enter(node))
            continue;
        if (!node->isInner()) {
            leaf(node);
        } else if (top + 2 > kStackDepth) {
            forEachEnteredLeaf(node->m_left, enter, leaf);
            forEachEnteredLeaf(node->m_right, enter, leaf);
        } else {
            stack[top++] = node->m_right;
            stack[top++] = node->m_left;
        }
    }
}

/// The simultaneous descent of the subtrees of x and y with margin `margin` down to pairs of leaves: a pair that
/// does not overlap, or that `veto(x, y)` refuses, ends there; `leafAction(x, y)` runs for each pair of leaves.
/// Sub-pairs go (left, left), (left, right), (right, left), (right, right), which fixes the report order.
template <class Veto, class LeafAction>
void findCollidingLeaves(
    const BVHNode* x, const BVHNode* y, float margin, const Veto& veto, const LeafAction& leafAction)
{
    for (;;) {
        if (!overlapsWithMargin(x->m_aabb, y->m_aabb, margin))
            return;
        if (veto(x, y))
            return;
        const int code = (y->isInner() ? 0 : 2) + (x->isInner() ? 0 : 1);
        switch (code) {
        case 3:
            leafAction(x, y);
            return;
        case 2:
            findCollidingLeaves(x->m_left, y, margin, veto, leafAction);
            x = x->m_right;
            break;
        case 1:
            findCollidingLeaves(x, y->m_left, margin, veto, leafAction);
            y = y->m_right;
            break;
        default:
            findCollidingLeaves(x->m_left, y->m_left, margin, veto, leafAction);
            findCollidingLeaves(x->m_left, y->m_right, margin, veto, leafAction);
            findCollidingLeaves(x->m_right, y->m_left, margin, veto, leafAction);
            x = x->m_right;
            y = y->m_right;
            break;
        }
    }
}

namespace Detail {

struct NoVeto
{
    bool operator()(const BVHNode*, const BVHNode*) const { return false; }
};

template <class Reporter>
void selfCollide(
    const BVHNode* node, const Math::vec3f* positions, float r, std::uint64_t& tested, const Reporter& reporter)
{
    const float r2 = r * r;
    while (node->isInner()) {
        selfCollide(node->m_left, positions, r, tested, reporter);
        findCollidingLeaves(node->m_left, node->m_right, r, NoVeto {}, [&](const BVHNode* x, const BVHNode* y) {
            findCollisionInLeafPair_Simd(x, y, positions, positions, r2, tested, reporter);
        });
        node = node->m_right;
    }
    findCollisionInLeaf_Simd(node, positions, tested, reporter);
}

/// The walk of the big side: nodes near the small node are descended until their volume falls below the
/// threshold; `visit(n)` runs at each node where the walk stops. With `excluded`, that node (the first root, when
/// the big side is the second tree) is never descended.
template <class Visit>
void walkBigSide(
    const BVHNode* node, const BVHNode* small, float r, float threshold, const BVHNode* excluded, const Visit& visit)
{
    for (;;) {
        if (!overlapsWithMargin(node->m_aabb, small->m_aabb, r))
            return;
        if (boxVolume(node->m_aabb) < threshold) {
            visit(node);
            return;
        }
        if (node == excluded)
            return;
        if (!node->isInner()) {
            visit(node);
            return;
        }
        walkBigSide(node->m_left, small, r, threshold, excluded, visit);
        node = node->m_right;
    }
}

} // namespace Detail

/// Every pair (i, j) among the particles below `root`, i ≠ j, with squared distance strictly below r·r, each once:
/// the pairs of a left subtree, then those between left and right, then those of the right subtree. Returns the
/// number of particle distances evaluated.
template <class Reporter>
std::uint64_t findSelfCollidingParticles_Simd(
    const BVHNode* root, const Math::vec3f* positions, float r, const Reporter& reporter)
{
    std::uint64_t tested = 0;
    Detail::selfCollide(root, positions, r, tested, reporter);
    return tested;
}

/// Every pair (i below a, j below b) with squared distance strictly below r·r, i always the particle of the first
/// tree; when a lies in b's tree, no pair takes its j below a. The smaller box (by volume; the first on a tie)
/// is kept whole and the other tree is walked down to nodes below 1.2 times its volume, each then descended
/// together with it. Returns the number of particle distances evaluated.
template <class Reporter, class NodePairReporter = DefaultNodePairReporter>
std::uint64_t findCollidingParticles_Simd(const BVHNode* a, const Math::vec3f* positionsA, const BVHNode* b,
    const Math::vec3f* positionsB, float r, const Reporter& reporter,
    const NodePairReporter& nodeReporter = NodePairReporter {})
{
    std::uint64_t tested = 0;
    const float r2 = r * r;
    const auto veto = [a](const BVHNode*, const BVHNode* y) { return y == a; };
    const auto leafAction = [&](const BVHNode* x, const BVHNode* y) {
        nodeReporter(x, y);
        findCollisionInLeafPair_Simd(x, y, positionsA, positionsB, r2, tested, reporter);
    };
    const auto descend = [&](const BVHNode* x, const BVHNode* y) {
        if (!overlapsWithMargin(x->m_aabb, y->m_aabb, r) || y == a)
            return;
        findCollidingLeaves(x, y, r, veto, leafAction);
    };

    const float volumeA = boxVolume(a->m_aabb);
    const float volumeB = boxVolume(b->m_aabb);
    constexpr float kThresholdFactor = 1.2f;
    if (volumeA <= volumeB) {
        // Small versus big: the second tree is walked.
        Detail::walkBigSide(b, a, r, kThresholdFactor * volumeA, a, [&](const BVHNode* n) { descend(a, n); });
    } else {
        // Big versus small: the first tree is walked.
        Detail::walkBigSide(a, b, r, kThresholdFactor * volumeB, nullptr, [&](const BVHNode* n) { descend(n, b); });
    }
    return tested;
}

} // namespace Merix::Core::ParticleBVHQueries
