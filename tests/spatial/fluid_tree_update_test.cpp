#include "common/message_capture.h"
#include "core/spatial/bvh_collider.h"
#include "core/spatial/collider_object.h"
#include "core/spatial/particle_bvh_factory.h"
#include "solvers/test_particle_solver.h"

#include <gtest/gtest.h>

#include <QtCore/QRegularExpression>

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <random>
#include <vector>

using namespace Merix::Core;
using Merix::Math::vec3f;
using Merix::Test::MessageCapture;
using Merix::Test::TestParticleSolver;

namespace {

constexpr float kFluidSpacing = 0.1f;

/// The collider with the state of its fluid trees open to the tests.
class FluidTreeCollider : public BVHCollider
{
public:
    using BVHCollider::BVHCollider;
    using BVHCollider::m_fluidObjects;
    using BVHCollider::m_forceFluidRebuild;
    using BVHCollider::m_maxBVHReuseCount;
};

/// A collider with one fluid of a jittered 10 x 10 x 10 lattice whose IDs are its first indices.
struct FluidTree : testing::Test
{
    FluidTree()
    {
        fluid.setSpacing(kFluidSpacing);
        collider.addFluidToCollider(&fluid);
        fill(1000);
    }

    void fill(std::size_t count)
    {
        fluid.resizeParticlesVector(count, false);
        std::mt19937 random(7);
        std::uniform_real_distribution<float> jitter(-0.02f, 0.02f);
        for (std::size_t i = 0; i < count; ++i) {
            const auto x = static_cast<float>(i % 10);
            const auto y = static_cast<float>(i / 10 % 10);
            const auto z = static_cast<float>(i / 100);
            fluid.position(i) = vec3f(x, y, z) * kFluidSpacing + vec3f(jitter(random), jitter(random), jitter(random));
            fluid.id(i) = static_cast<unsigned int>(i);
            fluid.flag(i) = 0;
        }
    }

    /// Moves every particle a little, as a solver step does, and tells the collider.
    void step(float dx = 0.001f)
    {
        for (std::size_t i = 0; i < count(); ++i)
            fluid.position(i)[0] += dx;
        fluid.setPositionsConsistentWithCollider(false, false);
    }

    void update(double time, bool skipInvalidScan = false) { collider.updateFluidBVH(0, time, skipInvalidScan); }

    std::size_t count() const { return fluid.getNumParticles(); }
    ColliderObject& object() { return *collider.m_fluidObjects[0]; }
    ParticleBVH& tree() { return object().m_bvh; }
    std::uint32_t treeCount() { return tree().root()->m_end - tree().root()->m_begin; }

    std::map<unsigned int, vec3f> positionsById()
    {
        std::map<unsigned int, vec3f> byId;
        for (std::size_t i = 0; i < count(); ++i)
            byId[fluid.id(i)] = fluid.position(i);
        return byId;
    }

    /// Every leaf box holds its particles, every inner box its children's, and the leaves cover [0, n) in order.
    void expectTreeCovers(std::uint32_t n)
    {
        const BVHNode* root = tree().root();
        ASSERT_EQ(root->m_begin, 0u);
        ASSERT_EQ(root->m_end, n);
        std::uint32_t next = 0;
        ParticleBVH::postOrderTraversal(
            root,
            [&](const BVHNode* node) {
                if (node->isInner()) {
                    for (const BVHNode* child : { node->m_left, node->m_right }) {
                        EXPECT_TRUE(node->m_aabb.isInside(child->m_aabb.min()));
                        EXPECT_TRUE(node->m_aabb.isInside(child->m_aabb.max()));
                    }
                    return;
                }
                EXPECT_EQ(node->m_begin, next);
                next = node->m_end;
                for (std::uint32_t i = node->m_begin; i < node->m_end; ++i)
                    EXPECT_TRUE(node->m_aabb.isInside(fluid.position(i))) << i;
            },
            [](const BVHNode*) { return true; });
        EXPECT_EQ(next, n);
    }

    /// The Morton keys of the first n particles in the fluid's grid ascend.
    void expectMortonOrder(std::size_t n)
    {
        const GenericGridDomain<float> domain { kFluidSpacing, 1.0f / kFluidSpacing, vec3f(-10.0f, -10.0f, -10.0f) };
        for (std::size_t i = 1; i < n; ++i)
            ASSERT_LE(ParticleBVHFactory::mortonKey(domain, fluid.position(i - 1)),
                ParticleBVHFactory::mortonKey(domain, fluid.position(i)))
                << i;
    }

    FluidTreeCollider collider { "BVHCollider" };
    TestParticleSolver fluid;
};

bool rebuildLogged(const MessageCapture& capture, int steps)
{
    const QRegularExpression pattern(QStringLiteral("Rebuilding BVH after\\s+%1\\s+steps\\.").arg(steps));
    for (const QString& text : capture.texts(QtInfoMsg))
        if (pattern.match(text).hasMatch())
            return true;
    return false;
}

} // namespace

TEST_F(FluidTree, FirstUpdateSortsAndBuilds)
{
    const auto before = positionsById();
    fluid.setUniqueID(42);
    update(0.5);

    EXPECT_EQ(object().m_reuseCount, 0);
    EXPECT_EQ(object().m_lastBuildTime, 0.5);
    EXPECT_EQ(object().m_uniqueId, 42u);
    EXPECT_EQ(object().m_fluidIndex, 0u);
    EXPECT_FALSE(object().m_isInactive);
    EXPECT_EQ(count(), 1000u);
    EXPECT_EQ(positionsById(), before) << "every column moved with its particle";
    expectMortonOrder(count());
    expectTreeCovers(1000);
    EXPECT_EQ(tree().m_container.m_leafSize, 4u);
    EXPECT_GT(tree().m_nodeChunkSize, -1) << "node chunks set up";
    EXPECT_TRUE(fluid.m_neighborsCached);
    EXPECT_TRUE(fluid.m_sortingConsistent);
    EXPECT_TRUE(fluid.m_positionsConsistent);
    EXPECT_TRUE(fluid.m_colorsOutdated);
    EXPECT_FALSE(fluid.neighborsReady());
}

TEST_F(FluidTree, RefitsTenTimesThenRebuilds)
{
    update(0.0);
    fluid.setNeighborsReady(true);
    collider.setProperty("consoleDebug", true);
    const std::vector<unsigned int> sortedIds = [&] {
        std::vector<unsigned int> ids;
        for (std::size_t i = 0; i < count(); ++i)
            ids.push_back(fluid.id(i));
        return ids;
    }();

    MessageCapture capture;
    for (int k = 1; k <= 10; ++k) {
        step();
        update(0.001 * k);
        EXPECT_EQ(object().m_reuseCount, k);
        EXPECT_EQ(object().m_lastBuildTime, 0.0);
        EXPECT_TRUE(fluid.m_positionsConsistent);
    }
    EXPECT_TRUE(capture.texts(QtInfoMsg).empty()) << "refits log nothing";
    EXPECT_TRUE(fluid.neighborsReady()) << "a refit keeps the particle order";
    for (std::size_t i = 0; i < count(); ++i)
        ASSERT_EQ(fluid.id(i), sortedIds[i]) << "a refit keeps the particle order";
    expectTreeCovers(1000); // the boxes followed the motion

    step();
    update(0.011);
    EXPECT_TRUE(rebuildLogged(capture, 10));
    EXPECT_EQ(object().m_reuseCount, 0);
    EXPECT_EQ(object().m_lastBuildTime, 0.011);
    EXPECT_FALSE(fluid.neighborsReady());
}

TEST_F(FluidTree, ReuseTimeWindow)
{
    const struct
    {
        double time;
        bool refit;
    } cases[] = { { 0.02, false }, { 0.0199, true }, { -0.0199, true }, { -0.02, false },
        { std::numeric_limits<double>::quiet_NaN(), false } };
    for (const auto& c : cases) {
        object().resetReuseData();
        fluid.setPositionsConsistentWithCollider(false, false);
        update(0.0);
        step();
        update(c.time);
        EXPECT_EQ(object().m_reuseCount, c.refit ? 1 : 0) << c.time;
    }
}

TEST_F(FluidTree, OtherReasonsToRebuild)
{
    update(0.0);
    step();
    collider.m_forceFluidRebuild = true;
    update(0.001);
    EXPECT_EQ(object().m_reuseCount, 0) << "forced";
    collider.m_forceFluidRebuild = false;

    step();
    update(0.002);
    ASSERT_EQ(object().m_reuseCount, 1);
    fluid.setSortingConsistentWithCollider(false, false);
    update(0.003);
    EXPECT_EQ(object().m_reuseCount, 0) << "order declared inconsistent";

    step();
    update(0.004);
    ASSERT_EQ(object().m_reuseCount, 1);
    fill(900);
    fluid.setPositionsConsistentWithCollider(false, false);
    fluid.m_sortingConsistent = true; // only the count tells
    update(0.005);
    EXPECT_EQ(object().m_reuseCount, 0) << "particle count changed";
    expectTreeCovers(900);

    step();
    collider.m_maxBVHReuseCount = 0;
    update(0.006);
    EXPECT_EQ(object().m_reuseCount, 0) << "no reuse allowed";
}

TEST_F(FluidTree, ConsistentPositionsDoNothing)
{
    update(0.0);
    collider.setProperty("consoleDebug", true);
    fluid.flag(5) = ParticleSolver::kFlagDeleted;
    const unsigned int markedId = fluid.id(5);
    const auto before = positionsById();
    MessageCapture capture;
    update(1.0);
    EXPECT_EQ(object().m_lastBuildTime, 0.0);
    EXPECT_EQ(object().m_reuseCount, 0);
    EXPECT_EQ(count(), 1000u) << "the marked particle waits for the next move";
    EXPECT_EQ(positionsById(), before);
    EXPECT_TRUE(capture.texts(QtInfoMsg).empty());

    step();
    update(0.001);
    EXPECT_EQ(count(), 999u);
    EXPECT_EQ(positionsById().count(markedId), 0u);
}

TEST_F(FluidTree, NaNParticlesArePurged)
{
    update(0.0);
    step();
    // NaNs at both ends and around a block boundary of the scan; infinity is a number.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const struct
    {
        std::size_t index;
        int axis;
        float value;
    } changes[] = { { 0, 0, nan }, { 63, 2, nan }, { 64, 1, -nan }, { 123, 1, nan }, { 999, 0, nan },
        { 500, 0, std::numeric_limits<float>::infinity() } };
    std::vector<unsigned int> nanIds;
    for (const auto& change : changes) {
        fluid.position(change.index)[change.axis] = change.value;
        if (std::isnan(change.value))
            nanIds.push_back(fluid.id(change.index));
    }
    const unsigned int infiniteId = fluid.id(500);
    const std::uint64_t deletedBefore = fluid.numDeletedParticles();
    update(0.001);

    EXPECT_EQ(count(), 995u);
    EXPECT_EQ(fluid.numDeletedParticles(), deletedBefore + 5);
    const auto byId = positionsById();
    for (unsigned int id : nanIds)
        EXPECT_EQ(byId.count(id), 0u) << id;
    EXPECT_EQ(byId.count(infiniteId), 1u);
    for (std::size_t i = 0; i < count(); ++i)
        ASSERT_EQ(fluid.flag(i), 0);
    EXPECT_EQ(treeCount(), 995u);
    EXPECT_EQ(object().m_reuseCount, 0);

    // One NaN among finite positions: the tree covers exactly the rest, in Morton order.
    fill(1000);
    fluid.setPositionsConsistentWithCollider(false, false);
    fluid.position(321)[1] = nan;
    update(0.002);
    EXPECT_EQ(count(), 999u);
    EXPECT_EQ(fluid.numDeletedParticles(), deletedBefore + 6);
    expectTreeCovers(999);
    expectMortonOrder(999);
}

TEST_F(FluidTree, MarkedParticleWithoutScanStaysBehindTheTree)
{
    update(0.0);
    step();
    fluid.flag(17) = ParticleSolver::kFlagDeleted;
    const unsigned int markedId = fluid.id(17);
    collider.m_forceFluidRebuild = true;
    update(0.001, true);
    collider.m_forceFluidRebuild = false;

    EXPECT_EQ(count(), 1000u) << "without the scan nothing is removed";
    EXPECT_EQ(fluid.id(999), markedId);
    EXPECT_EQ(fluid.flag(999), ParticleSolver::kFlagDeleted);
    expectTreeCovers(999);

    step();
    update(0.002, true);
    EXPECT_EQ(object().m_reuseCount, 0) << "the tree covers fewer particles than the set: rebuilt again";
    EXPECT_EQ(fluid.id(999), markedId);
}

TEST_F(FluidTree, NaNWithoutScanIsSortedAndKept)
{
    update(0.0);
    step();
    fluid.position(40)[0] = std::numeric_limits<float>::quiet_NaN();
    fluid.position(41)[2] = std::numeric_limits<float>::quiet_NaN();
    update(0.001, true);
    EXPECT_EQ(count(), 1000u);
    EXPECT_EQ(treeCount(), 1000u);
    EXPECT_EQ(fluid.numDeletedParticles(), 0u);
}

TEST_F(FluidTree, EmptyFluidClearsItsTree)
{
    update(0.0);
    fluid.resizeParticlesVector(0, false);
    update(0.001);
    EXPECT_EQ(treeCount(), 0u);
    EXPECT_FALSE(tree().root()->isInner());
    EXPECT_GT(tree().m_nodeChunkSize, -1);
    EXPECT_TRUE(fluid.m_positionsConsistent);
}

TEST_F(FluidTree, InactiveFluidDropsItsTreeAndLists)
{
    update(0.0);
    fluid.resizeNeighborLists(count());
    fluid.setBehavior(Merix::Core::Node::NodeState::inactive);
    update(0.001);
    EXPECT_TRUE(object().m_isInactive);
    EXPECT_EQ(treeCount(), 0u);
    EXPECT_FALSE(fluid.m_neighborsCached);
    EXPECT_FALSE(fluid.m_sortingConsistent);
    EXPECT_FALSE(fluid.m_positionsConsistent);
    EXPECT_EQ(fluid.m_ownNeighbors.size(), 1000u) << "the lists are emptied, not dropped";

    // An inactive fluid without a tree is left alone.
    fluid.setPositionsConsistentWithCollider(true, false);
    update(0.002);
    EXPECT_TRUE(fluid.m_positionsConsistent);

    fluid.setBehavior(Merix::Core::Node::NodeState::active);
    fluid.setPositionsConsistentWithCollider(false, false);
    update(0.003);
    EXPECT_FALSE(object().m_isInactive);
    expectTreeCovers(1000);
}

TEST_F(FluidTree, RemovingAFluidKeepsObjectsAtTheirFluidsIndex)
{
    TestParticleSolver second;
    collider.addFluidToCollider(&second);
    ASSERT_EQ(collider.m_fluidObjects.size(), 2u);
    ColliderObject* secondObject = collider.m_fluidObjects[1].get();
    collider.removeFluidFromCollider(&fluid);
    ASSERT_EQ(collider.m_fluidObjects.size(), 1u);
    EXPECT_EQ(collider.m_fluidObjects[0].get(), secondObject);
    collider.updateFluidBVH(0, 0.0, false);
    EXPECT_EQ(second.m_colliderIndex, 0u);
    EXPECT_EQ(secondObject->m_fluidIndex, 0u);
}
