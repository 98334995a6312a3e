#include "common/max_threads_guard.h"
#include "core/parallel/omp_wrappers.h"
#include "core/volumes/blocked_grid_sample_tree.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <vector>

using namespace Merix::Core;
using Merix::Math::vec3f;
using Merix::Test::MaxThreadsGuard;

namespace {

using PointSample = BlockedGrid<vec3f, 3>::PointSample;

/// Samples over the given positions and a tree built over them as the grid builds it (radius 0, leaf size 20).
class SampleTreeFixture : public ::testing::Test
{
protected:
    void build(const std::vector<vec3f>& positions)
    {
        points.clear();
        for (const vec3f& p : positions)
            points.push_back({ p, vec3f(0.0f, 0.0f, 0.0f) });
        samples.assign(points.size(), BlockedGridSample {});
        for (std::size_t i = 0; i < points.size(); ++i)
            samples[i].m_sample = &points[i];
        tree = std::make_unique<BlockedGridSampleTree>();
        for (const BlockedGridSample& s : samples)
            tree->m_container.m_elements.push_back(&s);
        tree->m_container.m_maxLeafSize = 20;
        tree->buildBVH(BlockedGridSampleTree::ThreadedBuildInterface());
    }

    void buildRandom(std::size_t count, unsigned seed)
    {
        std::mt19937 random(seed);
        std::uniform_real_distribution<float> u(-1.0f, 1.0f);
        std::vector<vec3f> positions;
        for (std::size_t i = 0; i < count; ++i)
            positions.emplace_back(u(random), u(random), u(random));
        build(positions);
    }

    std::size_t elementOf(const BlockedGridSample* s) const
    {
        const auto& e = tree->m_container.m_elements;
        return static_cast<std::size_t>(std::find(e.begin(), e.end(), s) - e.begin());
    }

    std::vector<PointSample> points;
    std::vector<BlockedGridSample> samples;
    std::unique_ptr<BlockedGridSampleTree> tree;
};

TEST_F(SampleTreeFixture, NearestOtherSampleMatchesAScanAndSkipsOnlyTheExcludedPointer)
{
    buildRandom(3000, 3);
    for (std::size_t k = 0; k < samples.size(); k += 37) {
        const vec3f& p = points[k].first;
        ClosestLeafResult result(4.0f);
        tree->getClosestLeaf(tree->root(), p, result, &samples[k]);
        float best = 4.0f;
        for (std::size_t j = 0; j < samples.size(); ++j)
            if (j != k)
                best = std::min(best, (points[j].first - p).squaredLength());
        EXPECT_EQ(result.m_squaredDistance, best);
        ASSERT_NE(result.m_index, ClosestLeafResult::kNoIndex);
        EXPECT_NE(tree->m_container.m_elements[result.m_index], &samples[k]);
    }

    // Twins: the other one is found at distance 0, by identity, not by position.
    build({ vec3f(0.5f, 0.5f, 0.5f), vec3f(0.5f, 0.5f, 0.5f), vec3f(0.0f, 0.0f, 0.0f) });
    ClosestLeafResult twin(10.0f);
    tree->getClosestLeaf(tree->root(), points[0].first, twin, &samples[0]);
    EXPECT_EQ(twin.m_squaredDistance, 0.0f);
    EXPECT_EQ(twin.m_index, elementOf(&samples[1]));
}

TEST_F(SampleTreeFixture, NearestSearchKeepsTheFirstOfEqualDistancesAndAnUnbeatenSeed)
{
    // A leaf root: the elements are met in their order.
    build({ vec3f(1.0f, 0.0f, 0.0f), vec3f(-1.0f, 0.0f, 0.0f), vec3f(0.0f, 1.0f, 0.0f) });
    ClosestLeafResult tie(10.0f);
    tie.m_position = vec3f(7.0f, 7.0f, 7.0f);
    tree->getClosestLeaf(tree->root(), vec3f(0.0f, 0.0f, 0.0f), tie, static_cast<const BlockedGridSample*>(nullptr));
    EXPECT_EQ(tie.m_squaredDistance, 1.0f);
    EXPECT_EQ(tie.m_index, 0u);
    EXPECT_EQ(tie.m_position, vec3f(7.0f, 7.0f, 7.0f)); // only distance and index are written

    // A seed equal to the nearest distance is not beaten: distance and index come back as seeded.
    ClosestLeafResult seed(1.0f);
    seed.m_index = 42;
    tree->getClosestLeaf(tree->root(), vec3f(0.0f, 0.0f, 0.0f), seed, static_cast<const BlockedGridSample*>(nullptr));
    EXPECT_EQ(seed.m_squaredDistance, 1.0f);
    EXPECT_EQ(seed.m_index, 42u);
}

TEST_F(SampleTreeFixture, SampleReachesABoxOnlyWhenItsDistanceIsStrictlyBelowItsRadius)
{
    build({ vec3f(0.0f, 0.0f, 0.0f) });
    const AABB around(vec3f(-1.0f, -1.0f, -1.0f), vec3f(1.0f, 1.0f, 1.0f));
    const AABB beside(vec3f(0.5f, -1.0f, -1.0f), vec3f(1.0f, 1.0f, 1.0f));
    struct Case
    {
        float radius;
        const AABB* box;
        bool reaches;
    };
    const Case cases[] = {
        { 0.0f, &around, false }, // radius 0 reaches nothing, not even a box holding it
        { 0.5f, &beside, false }, // distance exactly r
        { 0.5001f, &beside, true },
        { -1.0f, &around, false },
        { std::numeric_limits<float>::quiet_NaN(), &around, false },
    };
    for (const Case& c : cases) {
        samples[0].m_radius = c.radius;
        tree->recomputeBoundingVolumes();
        EXPECT_EQ(tree->intersectsAABB(tree->root(), *c.box), c.reaches) << "radius " << c.radius;
    }
}

TEST_F(SampleTreeFixture, BoxesTakeTheRadiiOnlyAfterTheRefit)
{
    buildRandom(6000, 5);
    const AABB positions = tree->root()->m_aabb;
    AABB expected;
    for (const PointSample& p : points)
        expected.insertPoint(p.first);
    EXPECT_EQ(positions, expected);
    EXPECT_FALSE(tree->intersectsAABB(tree->root(), AABB(vec3f(1.2f, -1.0f, -1.0f), vec3f(2.0f, 1.0f, 1.0f))));

    for (BlockedGridSample& s : samples)
        s.m_radius = 0.25f;
    samples[0].m_radius = -1.0f; // an invalid cube adds nothing
    EXPECT_EQ(tree->root()->m_aabb, positions);
    tree->recomputeBoundingVolumes();

    AABB grown;
    for (std::size_t i = 1; i < points.size(); ++i) {
        grown.insertPoint(points[i].first - vec3f::filled(0.25f));
        grown.insertPoint(points[i].first + vec3f::filled(0.25f));
    }
    EXPECT_EQ(tree->root()->m_aabb, grown);
    // Every leaf box holds the valid cubes of its samples.
    BlockedGridSampleTree::traverseLeaves(
        tree->root(),
        [&](const BVHNode* leaf) {
            for (std::uint32_t i = leaf->m_begin; i < leaf->m_end; ++i) {
                const BlockedGridSample* s = tree->m_container.m_elements[i];
                if (s->m_radius >= 0.0f) {
                    EXPECT_TRUE(leaf->m_aabb.isInside(s->m_sample->first + vec3f::filled(s->m_radius)));
                    EXPECT_TRUE(leaf->m_aabb.isInside(s->m_sample->first - vec3f::filled(s->m_radius)));
                }
            }
        },
        [](const BVHNode* n) { return n->isInner(); });
}

TEST_F(SampleTreeFixture, RefitCutsTenChunksPerThreadOnceAndReusesThem)
{
    MaxThreadsGuard threads(4);
    buildRandom(6000, 9);
    EXPECT_EQ(tree->m_nodeChunkSize, -1);
    for (BlockedGridSample& s : samples)
        s.m_radius = 0.01f;
    tree->recomputeBoundingVolumes();
    EXPECT_EQ(tree->m_nodeChunkSize, 6000 / 40);
    const std::vector<BVHNode*> chunks = tree->m_nodeChunks;
    std::uint32_t covered = 0;
    for (const BVHNode* chunk : chunks) {
        covered += chunk->numElements();
        EXPECT_TRUE(!chunk->isInner() || chunk->numElements() < 150u);
    }
    EXPECT_EQ(covered, 6000u);

    // A second refit keeps the list even with another thread count; a new build drops it.
    MaxThreadsGuard moreThreads(2);
    for (BlockedGridSample& s : samples)
        s.m_radius = 0.02f;
    tree->recomputeBoundingVolumes();
    EXPECT_EQ(tree->m_nodeChunks, chunks);
    EXPECT_EQ(tree->m_nodeChunkSize, 150);
    tree->buildBVH(BlockedGridSampleTree::ThreadedBuildInterface());
    EXPECT_EQ(tree->m_nodeChunkSize, -1);
}

TEST_F(SampleTreeFixture, EmptyTreeReachesNoBox)
{
    build({});
    EXPECT_FALSE(tree->root()->m_aabb.isValid());
    EXPECT_FALSE(tree->intersectsAABB(tree->root(), AABB(vec3f(-1e30f, -1e30f, -1e30f), vec3f(1e30f, 1e30f, 1e30f))));
}

} // namespace
