// The four-lane particle-pair queries: leaf steps, the simultaneous descent and the size-adaptive pair query,
// checked against brute force.

#include "common/lane_width_scope.h"
#include "core/spatial/particle_bvh.h"
#include "core/spatial/particle_bvh_queries.h"
#include "core/utility/math/cpu_features.h"
#include "core/utility/math/lane_width.h"
#include "particle_cloud.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <set>
#include <utility>
#include <vector>

using namespace Merix::Core;
using Merix::Math::vec3f;
using Merix::Test::leafOver;
using Merix::Test::ParticleCloud;
using Merix::Test::randomPositions;
namespace Queries = Merix::Core::ParticleBVHQueries;

namespace {

using Pair = std::pair<std::uint32_t, std::uint32_t>;

float pairDistance2(const vec3f& a, const vec3f& b)
{
    const vec3f d = a - b;
    return (d[0] * d[0] + d[1] * d[1]) + d[2] * d[2];
}

/// A reporter that records every pair it is handed, in order.
struct Recorder
{
    std::vector<Pair> pairs;
    auto reporter(float r)
    {
        return Queries::makeSimdPairReporter(
            [this](std::uint32_t i, std::uint32_t j, float) { pairs.emplace_back(i, j); }, r * r);
    }
};

/// A particle tree over a cloud, with a settable leaf size.
struct Tree
{
    Tree(const std::vector<vec3f>& points, std::uint32_t leafSize = 4)
    {
        cloud.assign(points);
        cloud.attach(tree.m_container);
        tree.m_container.m_leafSize = leafSize;
        tree.buildBVH(ParticleBVH::SingleThreadedBuildInterface());
        tree.recomputeBoundingVolumes();
    }
    const vec3f* positions() { return cloud.positions(); }
    std::uint32_t size() { return static_cast<std::uint32_t>(cloud.keys().size()); }

    ParticleCloud cloud;
    ParticleBVH tree;
};

TEST(PairQuery, LeafOfFiveTestsTenPairsAndReportsEachOnceInOrder)
{
    // Two far particles among five close ones: four pairs inside the radius.
    const std::vector<vec3f> points { vec3f(0, 0, 0), vec3f(0.1f, 0, 0), vec3f(0, 0.1f, 0), vec3f(5, 0, 0),
        vec3f(0.1f, 0.1f, 0) };
    const BVHNode node = leafOver(points, 0, 5);
    Recorder recorder;
    const std::uint64_t tested
        = Queries::findSelfCollidingParticles_Simd(&node, points.data(), 0.5f, recorder.reporter(0.5f));
    EXPECT_EQ(tested, 10u);
    EXPECT_EQ(recorder.pairs, (std::vector<Pair> { { 0, 1 }, { 0, 2 }, { 0, 4 }, { 1, 2 }, { 1, 4 }, { 2, 4 } }));

    const BVHNode single = leafOver(points, 3, 4);
    EXPECT_EQ(Queries::findSelfCollidingParticles_Simd(&single, points.data(), 0.5f, recorder.reporter(0.5f)), 0u);
}

TEST(PairQuery, PairAtExactlyTheRadiusIsNotReported)
{
    const std::vector<vec3f> points { vec3f(0, 0, 0), vec3f(1, 0, 0), vec3f(0, 0.999f, 0) };
    const BVHNode a = leafOver(points, 0, 1);
    const BVHNode b = leafOver(points, 1, 3);
    Recorder recorder;
    std::uint64_t tested = 0;
    Queries::findCollisionInLeafPair_Simd(&a, &b, points.data(), points.data(), 1.0f, tested, recorder.reporter(1.0f));
    EXPECT_EQ(recorder.pairs, (std::vector<Pair> { { 0, 2 } }));
    // One block of two real lanes and two filler lanes.
    EXPECT_EQ(tested, 4u);
}

TEST(PairQuery, SecondLeafAboveTwentyFourParticlesIsProcessedWhole)
{
    // A second leaf of 30 particles (eight blocks): more than the six blocks of one scratch batch.
    std::vector<vec3f> points = randomPositions(35, 11, 1.0f);
    points[34] = vec3f(50, 50, 50);
    const BVHNode a = leafOver(points, 30, 35);
    const BVHNode b = leafOver(points, 0, 30);
    Recorder recorder;
    std::uint64_t tested = 0;
    const float r = 0.6f;
    Queries::findCollisionInLeafPair_Simd(&a, &b, points.data(), points.data(), r * r, tested, recorder.reporter(r));

    std::set<Pair> expected;
    for (std::uint32_t i = 30; i < 35; ++i)
        for (std::uint32_t j = 0; j < 30; ++j)
            if (pairDistance2(points[i], points[j]) < r * r)
                expected.emplace(i, j);
    EXPECT_EQ(std::set<Pair>(recorder.pairs.begin(), recorder.pairs.end()), expected);
    EXPECT_EQ(recorder.pairs.size(), expected.size());
    // The four particles near the leaf count 4 x 8 each; the far one is not compared.
    EXPECT_EQ(tested, 4u * 4u * 8u);
}

TEST(PairQuery, PointAABBDist2PerLane)
{
    const Queries::vec3f4 boxMin = Queries::broadcast(vec3f(0, 0, 0));
    const Queries::vec3f4 boxMax = Queries::broadcast(vec3f(1, 1, 1));
    const Queries::vec3f4 points(Queries::float4(1.0f, 2.0f, -1.0f, 0.5f), Queries::float4(1.0f, 3.0f, 0.5f, 0.0f),
        Queries::float4(1.0f, 4.0f, 0.5f, 1.0f));
    const Queries::float4 d2 = Queries::pointAABBDist2(boxMin, boxMax, points);
    EXPECT_EQ(d2.lane(0), 0.0f);
    EXPECT_EQ(d2.lane(1), 14.0f);
    EXPECT_EQ(d2.lane(2), 1.0f);
    EXPECT_EQ(d2.lane(3), 0.0f);
}

/// Every call a leaf-pair step makes of its reporter, with the bits of what it hands over.
struct CallRecorder
{
    struct Call
    {
        std::uint32_t a, first, lanes;
        float values[4 + 3 * 4 + 3 * 4];
        bool operator==(const Call& o) const
        {
            return a == o.a && first == o.first && lanes == o.lanes
                && std::memcmp(values, o.values, sizeof(values)) == 0;
        }
    };
    // The step takes its reporter by const reference, as the neighbour search's reporters are.
    mutable std::vector<Call> calls;
    void operator()(std::uint32_t a, std::uint32_t first, std::uint32_t lanes, Queries::float4 d2,
        const Queries::vec3f4& pa, const Queries::vec3f4& block) const
    {
        Call call { a, first, lanes, {} };
        for (int k = 0; k < 4; ++k) {
            call.values[k] = d2.lane(k);
            for (int axis = 0; axis < 3; ++axis) {
                call.values[4 + 4 * axis + k] = pa[axis].lane(k);
                call.values[16 + 4 * axis + k] = block[axis].lane(k);
            }
        }
        calls.push_back(call);
    }
};

TEST(PairQuery, EightLanesMakeTheFourLanesReporterCallsInTheirOrder)
{
    // The eight-lane leaf-pair step tests two blocks of the second leaf (and two groups of the first leaf against
    // its box) side by side: it must hand the reporter the very blocks, distances and positions of the four-lane
    // step, in the same order, and count the same tested pairs, whatever the lengths of the two leaves.
    if (!Merix::Math::processorRunsAvx2())
        GTEST_SKIP() << "the processor has no AVX2: only the four-lane forms run here";
    std::vector<vec3f> points = randomPositions(80, 5, 1.0f);
    points[7][1] = std::numeric_limits<float>::quiet_NaN();
    const std::uint32_t firstSizes[] = { 1, 3, 4, 5, 8, 9, 13, 24, 30 };
    const std::uint32_t secondSizes[] = { 1, 2, 4, 6, 7, 8, 12, 21, 24, 30 };
    const float r = 0.45f;
    std::size_t reported = 0;
    for (const std::uint32_t m : firstSizes)
        for (const std::uint32_t n : secondSizes) {
            SCOPED_TRACE(testing::Message() << m << " against " << n);
            const BVHNode a = leafOver(points, 0, m);
            const BVHNode b = leafOver(points, 40, 40 + n);
            CallRecorder calls[2];
            std::uint64_t tested[2] = { 0, 0 };
            for (int run = 0; run < 2; ++run) {
                const Merix::Test::LaneWidthScope lanes(
                    run == 0 ? Merix::Math::LaneWidth::Four : Merix::Math::LaneWidth::Eight);
                Queries::findCollisionInLeafPair_Simd(
                    &a, &b, points.data(), points.data(), r * r, tested[run], calls[run]);
            }
            EXPECT_EQ(tested[0], tested[1]);
            EXPECT_TRUE(calls[0].calls == calls[1].calls) << calls[0].calls.size() << " and " << calls[1].calls.size();
            reported += calls[0].calls.size();
        }
    EXPECT_GT(reported, 100u);
}

/// Self queries over whole trees, with leaves of the collider's size and with leaves up to 48 particles.
class SelfQuery : public testing::TestWithParam<std::uint32_t>
{ };

TEST_P(SelfQuery, ReportsEveryCloseUnorderedPairOnce)
{
    const std::vector<vec3f> points = randomPositions(700, 5, 1.0f);
    Tree tree(points, GetParam());
    const float r = 0.12f;
    Recorder recorder;
    Queries::findSelfCollidingParticles_Simd(tree.tree.root(), tree.positions(), r, recorder.reporter(r));

    std::set<Pair> found;
    for (const auto& [i, j] : recorder.pairs) {
        ASSERT_NE(i, j);
        EXPECT_TRUE(found.emplace(std::min(i, j), std::max(i, j)).second) << i << " " << j;
    }
    std::set<Pair> expected;
    const vec3f* p = tree.positions();
    for (std::uint32_t i = 0; i < tree.size(); ++i)
        for (std::uint32_t j = i + 1; j < tree.size(); ++j)
            if (pairDistance2(p[i], p[j]) < r * r)
                expected.emplace(i, j);
    EXPECT_EQ(found, expected);
}

INSTANTIATE_TEST_SUITE_P(LeafSizes, SelfQuery, testing::Values(4u, 48u));

TEST(PairQuery, NodeAgainstItselfReportsNothing)
{
    Tree tree(randomPositions(300, 3, 1.0f));
    Recorder recorder;
    const BVHNode* root = tree.tree.root();
    Queries::findCollidingParticles_Simd(root, tree.positions(), root, tree.positions(), 0.3f, recorder.reporter(0.3f));
    EXPECT_TRUE(recorder.pairs.empty());
    const BVHNode* left = root->m_left;
    Queries::findCollidingParticles_Simd(left, tree.positions(), left, tree.positions(), 0.3f, recorder.reporter(0.3f));
    EXPECT_TRUE(recorder.pairs.empty());
}

TEST(PairQuery, ChunkAgainstRootReportsEachOutsidePairOnceChunkParticleFirst)
{
    for (const std::uint32_t leafSize : { 4u, 40u }) {
        Tree tree(randomPositions(900, 9, 1.0f), leafSize);
        tree.tree.setupNodeChunkCache(4.0f, 0);
        const float r = 0.1f;
        const vec3f* p = tree.positions();
        for (const BVHNode* chunk : tree.tree.nodeChunks()) {
            Recorder recorder;
            Queries::findCollidingParticles_Simd(
                chunk, p, tree.tree.root(), p, r, recorder.reporter(r), Queries::DefaultNodePairReporter {});
            std::set<Pair> expected;
            for (std::uint32_t i = chunk->m_begin; i < chunk->m_end; ++i)
                for (std::uint32_t j = 0; j < tree.size(); ++j)
                    if ((j < chunk->m_begin || j >= chunk->m_end) && pairDistance2(p[i], p[j]) < r * r)
                        expected.emplace(i, j);
            EXPECT_EQ(std::set<Pair>(recorder.pairs.begin(), recorder.pairs.end()), expected) << leafSize;
            EXPECT_EQ(recorder.pairs.size(), expected.size()) << leafSize;
        }
    }
}

TEST(PairQuery, TwoTreesEitherWayMatchBruteForceAndNodePairsPrecedeTheirParticles)
{
    // A small tree against a big one and the reverse take the two walks; i is always of the first tree.
    Tree small(randomPositions(60, 21, 0.3f));
    Tree big(randomPositions(800, 22, 1.0f));
    const float r = 0.08f;
    for (const bool smallFirst : { true, false }) {
        Tree& first = smallFirst ? small : big;
        Tree& second = smallFirst ? big : small;
        Recorder recorder;
        std::set<const BVHNode*> openedLeaves;
        bool reportedBeforeOpen = false;
        const auto reporter = Queries::makeSimdPairReporter(
            [&](std::uint32_t i, std::uint32_t j, float) {
                recorder.pairs.emplace_back(i, j);
                reportedBeforeOpen = reportedBeforeOpen || openedLeaves.empty();
            },
            r * r);
        Queries::findCollidingParticles_Simd(first.tree.root(), first.positions(), second.tree.root(),
            second.positions(), r, reporter, [&](const BVHNode* a, const BVHNode*) { openedLeaves.insert(a); });
        std::set<Pair> expected;
        for (std::uint32_t i = 0; i < first.size(); ++i)
            for (std::uint32_t j = 0; j < second.size(); ++j)
                if (pairDistance2(first.positions()[i], second.positions()[j]) < r * r)
                    expected.emplace(i, j);
        EXPECT_FALSE(expected.empty());
        EXPECT_EQ(std::set<Pair>(recorder.pairs.begin(), recorder.pairs.end()), expected) << smallFirst;
        EXPECT_EQ(recorder.pairs.size(), expected.size()) << smallFirst;
        EXPECT_FALSE(reportedBeforeOpen);
    }
}

TEST(PairQuery, NaNPositionsAreNeverReported)
{
    std::vector<vec3f> points = randomPositions(40, 2, 0.2f);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    points[3] = vec3f(nan, 0.1f, 0.1f);
    points[25] = vec3f(0.1f, 0.1f, nan);
    // Hand-made leaves with finite boxes, so that the NaN particles reach the lane tests.
    std::vector<vec3f> finite = points;
    finite[3] = finite[25] = vec3f(0.1f, 0.1f, 0.1f);
    BVHNode a = leafOver(finite, 0, 20);
    BVHNode b = leafOver(finite, 20, 40);
    Recorder recorder;
    std::uint64_t tested = 0;
    Queries::findCollisionInLeafPair_Simd(&a, &b, points.data(), points.data(), 1.0f, tested, recorder.reporter(1.0f));
    Queries::findCollisionInLeaf_Simd(&a, points.data(), tested, recorder.reporter(1.0f));
    EXPECT_FALSE(recorder.pairs.empty());
    for (const auto& [i, j] : recorder.pairs) {
        EXPECT_NE(i, 3u);
        EXPECT_NE(j, 3u);
        EXPECT_NE(i, 25u);
        EXPECT_NE(j, 25u);
    }
}

TEST(PairQuery, TheLeafWalkVisitsEveryEnteredLeafLeftFirstAlsoBeyondItsStack)
{
    // A chain far deeper than the walk's stack: each inner node holds a leaf on the left and the rest on the
    // right; every third leaf is not entered.
    constexpr std::uint32_t depth = 300;
    std::vector<BVHNode> inner(depth), leaves(depth + 1);
    for (std::uint32_t k = 0; k <= depth; ++k) {
        leaves[k].m_type = BVHNode::kTypeLeaf;
        leaves[k].m_begin = k;
        leaves[k].m_end = k + 1;
    }
    for (std::uint32_t k = 0; k < depth; ++k) {
        inner[k].m_type = BVHNode::kTypeInner;
        inner[k].m_left = &leaves[k];
        inner[k].m_right = k + 1 < depth ? &inner[k + 1] : &leaves[depth];
    }
    std::vector<std::uint32_t> visited;
    Queries::forEachEnteredLeaf(
        &inner[0], [](const BVHNode* node) { return node->isInner() || node->m_begin % 3 != 1; },
        [&](const BVHNode* node) { visited.push_back(node->m_begin); });
    std::vector<std::uint32_t> expected;
    for (std::uint32_t k = 0; k <= depth; ++k)
        if (k % 3 != 1)
            expected.push_back(k);
    EXPECT_EQ(visited, expected);
}

} // namespace
