// Node chunks, the box and closest-particle queries and the bottom-up refit of the particle tree, checked
// against brute force over the elements.

#include "common/expect_critical.h"
#include "common/max_threads_guard.h"
#include "core/parallel/op_list.h"
#include "core/spatial/particle_bvh.h"
#include "spatial/particle_cloud.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

namespace {

using Merix::Core::AABB;
using Merix::Core::BVHNode;
using Merix::Core::ClosestLeafResult;
using Merix::Core::ParticleBVH;
using Merix::Math::vec3f;
using Merix::Test::MaxThreadsGuard;
using Merix::Test::ParticleCloud;

/// The leaves of `tree`, left to right.
std::vector<BVHNode*> leaves(ParticleBVH& tree)
{
    std::vector<BVHNode*> out;
    ParticleBVH::traverseLeaves(
        tree.root(), [&out](BVHNode* node) { out.push_back(node); },
        [](const BVHNode* node) { return node->isInner(); });
    return out;
}

/// Chunks cover the root's range once, in ascending order; non-leaf chunks are smaller than the chunk size.
void expectChunksPartition(const ParticleBVH& tree)
{
    std::uint32_t next = tree.root()->m_begin;
    for (const BVHNode* chunk : tree.nodeChunks()) {
        EXPECT_EQ(chunk->m_begin, next);
        next = chunk->m_end;
        if (chunk->isInner()) {
            EXPECT_LT(chunk->numElements(), static_cast<std::uint32_t>(tree.m_nodeChunkSize));
        }
    }
    EXPECT_EQ(next, tree.root()->m_end);
}

/// Expects every node box to be the union of its elements' positions (on the axes that are not NaN).
void expectBoxesEqualElements(ParticleBVH& tree, const vec3f* positions)
{
    ParticleBVH::postOrderTraversal(
        tree.root(),
        [positions](BVHNode* node) {
            AABB expected;
            for (std::uint32_t i = node->m_begin; i < node->m_end; ++i)
                expected.insertPoint(positions[i]);
            ASSERT_EQ(node->m_aabb, expected) << "node [" << node->m_begin << ", " << node->m_end << ")";
        },
        [](const BVHNode*) { return true; });
}

class ParticleTreeQueries : public testing::Test
{
protected:
    static constexpr std::size_t kCount = 10000;

    void build(std::size_t count, unsigned seed = 3)
    {
        m_cloud.assign(Merix::Test::randomPositions(count, seed));
        m_cloud.attach(m_tree.m_container);
        m_tree.buildBVH(ParticleBVH::ThreadedBuildInterface(4096, 512));
    }

    vec3f* positions() { return const_cast<vec3f*>(m_cloud.positions()); }

    ParticleCloud m_cloud;
    ParticleBVH m_tree;
};

TEST_F(ParticleTreeQueries, ChunksAreRefusedBeforeTheCacheIsSetUp)
{
    build(1000);
    Merix::Test::expectCriticalThrow<std::runtime_error>(
        [this] { (void)m_tree.nodeChunks(); }, "Chunk nodes were not initialized, forgot to call setupNodeChunkCache?");
    EXPECT_EQ(m_tree.m_nodeChunkSize, -1);
    m_tree.setupNodeChunkCache(10.0f, 0);
    build(1000);
    // A build drops the cache.
    Merix::Test::expectCriticalThrow<std::runtime_error>(
        [this] { (void)m_tree.nodeChunks(); }, "Chunk nodes were not initialized, forgot to call setupNodeChunkCache?");
}

TEST_F(ParticleTreeQueries, ChunkSizeFollowsThreadsAndRatio)
{
    MaxThreadsGuard threads(4);
    build(kCount);
    const std::uint32_t n = kCount;
    struct Case
    {
        float ratio;
        int minSize;
        std::int32_t size;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const Case cases[] = {
        { 10.0f, 0, static_cast<std::int32_t>(n / 40) },
        { 2.6f, 0, static_cast<std::int32_t>(n / 10) }, // 4 x 2.6 = 10.4 truncates to 10
        { 10.0f, -1, static_cast<std::int32_t>(n / 40) },
        { 0.1f, 0, static_cast<std::int32_t>(n) }, // fewer than one chunk: one
        { 10.0f, 5000, 5000 },
        // Ratios read unchecked from a scene: no undefined conversion, no unbounded reservation.
        { nan, 0, static_cast<std::int32_t>(n) }, { -3.0f, 0, static_cast<std::int32_t>(n) }, { 1e30f, 0, 0 },
        { inf, 0, 0 }, { 2500.0f, 0, 1 }, // 10000 chunks
        { 2500.25f, 0, 0 }, // 10001 chunks: as many as count + 1
    };
    for (const Case& c : cases) {
        m_tree.setupNodeChunkCache(c.ratio, c.minSize);
        EXPECT_EQ(m_tree.m_nodeChunkSize, c.size) << "ratio " << c.ratio << ", minimum " << c.minSize;
        EXPECT_LE(m_tree.m_nodeChunks.capacity(), std::size_t { n } + 1 + 64);
        expectChunksPartition(m_tree);
    }
}

TEST_F(ParticleTreeQueries, SmallTreesAreCutIntoTheirLeaves)
{
    build(200);
    m_tree.setupNodeChunkCache(1000.0f, 0);
    EXPECT_EQ(m_tree.m_nodeChunkSize, 0);
    EXPECT_EQ(m_tree.nodeChunks(), leaves(m_tree));
}

TEST_F(ParticleTreeQueries, UnchangedChunkSizeKeepsTheList)
{
    MaxThreadsGuard threads(2);
    build(kCount);
    m_tree.setupNodeChunkCache(10.0f, 0); // 20 chunks: size 500
    // A marker that only a new walk would remove.
    m_tree.m_nodeChunks.push_back(nullptr);
    m_tree.setupNodeChunkCache(10.02f, 0); // 20.04 truncates to 20 again
    ASSERT_FALSE(m_tree.m_nodeChunks.empty());
    EXPECT_EQ(m_tree.m_nodeChunks.back(), nullptr);
    m_tree.setupNodeChunkCache(5.0f, 0);
    EXPECT_NE(m_tree.m_nodeChunks.back(), nullptr);
}

TEST_F(ParticleTreeQueries, MinimumSizeDecidesWhetherTheRootIsSplit)
{
    build(kCount);
    m_tree.setupNodeChunkCache(10.0f, kCount + 1);
    EXPECT_EQ(m_tree.nodeChunks(), std::vector<BVHNode*> { m_tree.root() });
    m_tree.setupNodeChunkCache(10.0f, kCount);
    EXPECT_EQ(m_tree.nodeChunks(), (std::vector<BVHNode*> { m_tree.root()->m_left, m_tree.root()->m_right }))
        << "a minimum equal to the count splits an inner root once";
}

TEST_F(ParticleTreeQueries, EmptyTreeIsOneChunkWithTheEmptyBox)
{
    build(0);
    m_tree.root()->m_aabb = AABB(vec3f(0, 0, 0), vec3f(1, 1, 1));
    m_tree.recomputeBoundingVolumes();
    EXPECT_EQ(m_tree.root()->m_aabb, AABB());
    EXPECT_EQ(m_tree.m_nodeChunkSize, 0);
    EXPECT_EQ(m_tree.nodeChunks(), std::vector<BVHNode*> { m_tree.root() });
    EXPECT_FALSE(m_tree.intersectsAABB(m_tree.root(), AABB(vec3f(-1e4f, -1e4f, -1e4f), vec3f(1e4f, 1e4f, 1e4f))));
    ClosestLeafResult result(1e30f);
    m_tree.getClosestLeaf(m_tree.root(), vec3f(0, 0, 0), result, ClosestLeafResult::kNoIndex);
    EXPECT_FALSE(result.found());
}

TEST_F(ParticleTreeQueries, QueriesAgreeWithBruteForce)
{
    build(kCount);
    m_tree.recomputeBoundingVolumes();
    const vec3f* p = m_cloud.positions();
    std::mt19937 random(17);
    std::uniform_real_distribution<float> coordinate(-0.1f, 1.1f);
    std::uniform_real_distribution<float> extent(0.0f, 0.02f);
    std::uniform_int_distribution<std::uint32_t> element(0, kCount - 1);
    int hits = 0;
    for (int q = 0; q < 1000; ++q) {
        // Every fourth box only touches one particle at its minimum corner.
        const bool touching = q % 4 == 0;
        const vec3f lo
            = touching ? p[element(random)] : vec3f(coordinate(random), coordinate(random), coordinate(random));
        const AABB box(lo, lo + vec3f(extent(random), extent(random), extent(random)));
        bool expected = false;
        for (std::size_t i = 0; i < kCount && !expected; ++i)
            expected = box.isInside(p[i]);
        ASSERT_EQ(m_tree.intersectsAABB(m_tree.root(), box), expected) << "box query " << q;
        hits += expected;

        const vec3f point(coordinate(random), coordinate(random), coordinate(random));
        const std::uint32_t excluded = q % 2 == 0 ? element(random) : ClosestLeafResult::kNoIndex;
        const float radius2 = q % 3 == 0 ? 0.0004f : 1e30f;
        ClosestLeafResult best(radius2);
        for (std::uint32_t i = 0; i < kCount; ++i) {
            const float d = (p[i] - point).squaredLength();
            if (i != excluded && best.m_squaredDistance > d) {
                best.m_squaredDistance = d;
                best.m_index = i;
            }
        }
        ClosestLeafResult result(radius2);
        m_tree.getClosestLeaf(m_tree.root(), point, result, excluded);
        ASSERT_EQ(result.m_index, best.m_index) << "closest query " << q;
        ASSERT_EQ(result.m_squaredDistance, best.m_squaredDistance);
        if (result.found()) {
            EXPECT_EQ(result.m_position, p[result.m_index]);
        }
    }
    EXPECT_GT(hits, 250) << "the touching boxes alone hit";
}

TEST_F(ParticleTreeQueries, ExcludedIndexIsNeverReported)
{
    build(kCount);
    m_tree.recomputeBoundingVolumes();
    const vec3f point = m_cloud.positions()[1234];
    ClosestLeafResult result(1e-12f);
    m_tree.getClosestLeaf(m_tree.root(), point, result, 1234u);
    EXPECT_FALSE(result.found()) << "the only particle in the radius is excluded";
    ClosestLeafResult own(1e-12f);
    m_tree.getClosestLeaf(m_tree.root(), point, own, ClosestLeafResult::kNoIndex);
    EXPECT_EQ(own.m_index, 1234u);
}

TEST_F(ParticleTreeQueries, RadiusBelowTheRootDistanceLeavesTheResultUntouched)
{
    build(kCount);
    m_tree.recomputeBoundingVolumes();
    ClosestLeafResult result(0.81f); // root box within [0, 1]^3, the point 1 away on x
    result.m_position = vec3f(7, 7, 7);
    m_tree.getClosestLeaf(m_tree.root(), vec3f(2, 0.5f, 0.5f), result, ClosestLeafResult::kNoIndex);
    EXPECT_EQ(result.m_index, ClosestLeafResult::kNoIndex);
    EXPECT_EQ(result.m_squaredDistance, 0.81f);
    EXPECT_EQ(result.m_position, vec3f(7, 7, 7));
}

TEST_F(ParticleTreeQueries, EqualChildDistancesSearchTheRightChildFirst)
{
    // Two one-particle leaves equally far from the query: the right one is found, the left one is not closer.
    m_cloud.assign({ vec3f(0.25f, 0.5f, 0.5f), vec3f(8.25f, 0.5f, 0.5f) }, 0.5f);
    m_cloud.attach(m_tree.m_container);
    m_tree.m_container.m_leafSize = 1;
    m_tree.buildBVH(ParticleBVH::SingleThreadedBuildInterface());
    m_tree.recomputeBoundingVolumes();
    ASSERT_TRUE(m_tree.root()->isInner());
    ASSERT_EQ(m_tree.root()->m_left->m_aabb.min()[0], 0.25f);
    ClosestLeafResult result;
    m_tree.getClosestLeaf(m_tree.root(), vec3f(4.25f, 0.5f, 0.5f), result, ClosestLeafResult::kNoIndex);
    EXPECT_EQ(result.m_index, 1u);
    EXPECT_EQ(result.m_squaredDistance, 16.0f);
}

TEST_F(ParticleTreeQueries, NearestFirstWalkVisitsEveryEnteredLeafOnceNearestFirst)
{
    build(kCount);
    m_tree.recomputeBoundingVolumes();
    const vec3f point = m_cloud.positions()[777];
    std::vector<const BVHNode*> visited;
    ParticleBVH::traverseBucketsOrderedByDistance(
        m_tree.root(), point, [&visited](const BVHNode* leaf) { visited.push_back(leaf); },
        [](const BVHNode*) { return true; });
    std::vector<BVHNode*> all = leaves(m_tree);
    ASSERT_EQ(visited.size(), all.size());
    EXPECT_TRUE(std::is_permutation(visited.begin(), visited.end(), all.begin()));
    EXPECT_EQ(ParticleBVH::squaredDistance(visited.front()->m_aabb, point), 0.0f);
    EXPECT_TRUE(visited.front()->m_begin <= 777u && 777u < visited.front()->m_end);

    // Entering only boxes within a radius reaches exactly the leaves within it.
    visited.clear();
    const float radius2 = 0.001f;
    ParticleBVH::traverseBucketsOrderedByDistance(
        m_tree.root(), point, [&visited](const BVHNode* leaf) { visited.push_back(leaf); },
        [&](const BVHNode* node) { return radius2 > ParticleBVH::squaredDistance(node->m_aabb, point); });
    const auto near = std::count_if(all.begin(), all.end(),
        [&](const BVHNode* leaf) { return radius2 > ParticleBVH::squaredDistance(leaf->m_aabb, point); });
    EXPECT_EQ(static_cast<std::ptrdiff_t>(visited.size()), near);
}

TEST_F(ParticleTreeQueries, RefitFollowsMovedParticles)
{
    for (const int threads : { 1, 4 }) {
        MaxThreadsGuard guard(threads);
        build(kCount);
        m_tree.recomputeBoundingVolumes();
        expectBoxesEqualElements(m_tree, m_cloud.positions());
        // Move everything without a rebuild: the order and shape stay, the boxes follow.
        std::mt19937 random(threads);
        std::uniform_real_distribution<float> step(-0.05f, 0.05f);
        vec3f* p = positions();
        for (std::size_t i = 0; i < kCount; ++i)
            p[i] += vec3f(step(random), step(random), step(random));
        // A stale box misses a moved particle.
        m_tree.recomputeBoundingVolumes();
        expectBoxesEqualElements(m_tree, p);
        expectChunksPartition(m_tree);
    }
}

TEST_F(ParticleTreeQueries, QueuedRefitRunsWhenTheQueueRuns)
{
    MaxThreadsGuard guard(4);
    build(kCount);
    m_tree.recomputeBoundingVolumes();
    vec3f* p = positions();
    for (std::size_t i = 0; i < kCount; ++i)
        p[i] = p[i] * 2.0f + vec3f(1, 0, 0);
    ParallelUtils::OpList<unsigned char, ParallelUtils::NoThreadLocalData> list(4);
    m_tree.recomputeBoundingVolumes(&list);
    EXPECT_LE(m_tree.root()->m_aabb.max()[0], 1.0f) << "nothing is recomputed before the queue runs";
    list.execute();
    expectBoxesEqualElements(m_tree, p);
}

TEST_F(ParticleTreeQueries, RefitKeepsACacheOfAnotherRatio)
{
    MaxThreadsGuard guard(4);
    build(kCount);
    m_tree.setupNodeChunkCache(0.5f, 0);
    const std::vector<BVHNode*> chunks = m_tree.nodeChunks();
    m_tree.recomputeBoundingVolumes();
    EXPECT_EQ(m_tree.m_nodeChunkSize, static_cast<std::int32_t>(kCount / 2));
    EXPECT_EQ(m_tree.nodeChunks(), chunks);
    expectBoxesEqualElements(m_tree, m_cloud.positions());
}

TEST_F(ParticleTreeQueries, NaNWithoutRadiiKeepsTheOtherAxes)
{
    build(kCount);
    vec3f* p = positions();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    p[42][1] = nan;
    m_tree.recomputeBoundingVolumes();
    expectBoxesEqualElements(m_tree, p);
    // The particle's x and z still count.
    AABB expected;
    for (std::uint32_t i = 0; i < kCount; ++i)
        expected.insertPoint(p[i]);
    EXPECT_EQ(m_tree.root()->m_aabb, expected);
    EXPECT_FALSE(std::isnan(m_tree.root()->m_aabb.min()[1]));
}

} // namespace
