// Load balancing on one process: rank 0 of two workers with the other worker's messages scripted, rank 1 with the
// master's answer scripted, and the single worker.

#include "core/distribution/mpi_loadbalancer.h"
#include "core/workers/mpi_world.h"
#include "core/workers/worker_container.h"

#include "common/message_capture.h"
#include "common/replay_mpi_backend.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

using namespace Merix::Core;
using Merix::Math::vec3f;
using Merix::Test::ReplayMpiBackend;

namespace {

ReplayMpiBackend::Bytes boxBytes(const AABB& box)
{
    const float values[6] = { box.min()[0], box.min()[1], box.min()[2], box.max()[0], box.max()[1], box.max()[2] };
    return ReplayMpiBackend::bytesOf(values);
}

AABB boxOf(const ReplayMpiBackend::Bytes& bytes)
{
    float values[6] = {};
    EXPECT_EQ(bytes.size(), sizeof(values));
    std::memcpy(values, bytes.data(), std::min(bytes.size(), sizeof(values)));
    return AABB(vec3f(values[0], values[1], values[2]), vec3f(values[3], values[4], values[5]));
}

/// What worker 1 reports to the master in one pass.
struct Report
{
    AABB particles;
    double metric = 0.0;
    double fluidParticles = 0.0;
    double windowed = 0.0;
};

class Balancing : public testing::Test
{
protected:
    void TearDown() override { world.setMPIImplementation(nullptr); }

    /// Rank 0 of two, tree over `box`.
    void installMaster(const AABB& box)
    {
        world.setMPIImplementation(std::make_unique<ReplayMpiBackend>(2, 0, &traffic));
        world.buildWorkerTree(nullptr, box);
    }
    /// One pass of the master: its own metric and particle box, worker 1's report.
    bool masterPass(double metric, const AABB& particles, const Report& other)
    {
        traffic.sent.clear();
        traffic.inbox[1] = { boxBytes(other.particles), ReplayMpiBackend::bytesOf(other.metric),
            ReplayMpiBackend::bytesOf(other.fluidParticles), ReplayMpiBackend::bytesOf(other.windowed) };
        MPI::WorkerNode& own = world.ownWorkerNode();
        own.m_loadBalancingMetric = metric;
        own.m_particleAABB = particles;
        return world.performLoadBalancing(nullptr);
    }
    float split() const { return world.workerNodes()[0].m_ownershipAABB.max()[0]; }
    const MPI::NodePerformanceData& rootRecord() const { return world.workerContainer().m_nodePerformance.at(0); }

    MPI::World& world = *MPI::World::Instance();
    ReplayMpiBackend::Traffic traffic;
};

} // namespace

TEST(LoadBalancingTolerance, LargerMetricsTolerateLessImbalance)
{
    struct Case
    {
        float metric;
        float tolerated;
    };
    for (const Case& c : { Case { 0.0f, 0.5f }, Case { 1.99f, 0.5f }, Case { 2.0f, 0.75f }, Case { 4.99f, 0.75f },
             Case { 5.0f, 0.8f }, Case { 50.0f, 0.85f }, Case { 199.0f, 0.85f }, Case { 200.0f, 0.9f },
             Case { 499.0f, 0.9f }, Case { 500.0f, 0.95f }, Case { std::numeric_limits<float>::quiet_NaN(), 0.95f } })
        EXPECT_EQ(MPI::mapPerformanceMetricToToleratedImbalance(c.metric), c.tolerated) << c.metric;
}

TEST_F(Balancing, TheSlowerWorkerGivesUpSpaceAndTheMasterSendsTheNewBoxes)
{
    installMaster(AABB(vec3f(0, 0, 0), vec3f(2, 1, 1)));
    ASSERT_EQ(split(), 1.0f);
    const AABB left(vec3f(0, 0, 0), vec3f(1, 1, 1));
    const AABB right(vec3f(1, 0, 0), vec3f(2, 1, 1));
    EXPECT_TRUE(masterPass(100.0, left, Report { right, 300.0, 0.0, 300.0 }));

    // Averages 200 of the node, 300 of the slower right side: ratio 2/3 below 0.9; the right side keeps 2/3 of its
    // particles' extent from its outer face.
    EXPECT_FLOAT_EQ(split(), 4.0f / 3.0f);
    EXPECT_FLOAT_EQ(world.workerNodes()[1].m_ownershipAABB.min()[0], 4.0f / 3.0f);
    EXPECT_EQ(world.workerNodes()[0].m_previousOwnershipAABB.max()[0], 1.0f);
    EXPECT_EQ(rootRecord().m_stepFactor, 1.0);
    EXPECT_DOUBLE_EQ(rootRecord().m_lastShift, 4.0 / 3.0 - 1.0);
    ASSERT_EQ(traffic.sent.size(), 3u) << "the flag and both boxes";
    EXPECT_EQ(traffic.sent[0].bytes, ReplayMpiBackend::Bytes { 1 });
    EXPECT_FLOAT_EQ(boxOf(traffic.sent[1].bytes).max()[0], 4.0f / 3.0f);
    EXPECT_FLOAT_EQ(boxOf(traffic.sent[2].bytes).min()[0], 4.0f / 3.0f);
    EXPECT_EQ(world.metricWindow().m_count, 0u) << "a change empties the window";
    EXPECT_EQ(world.ownWorkerNode().m_loadBalancingMetric, 0.0) << "the measurement is consumed";
    EXPECT_FALSE(world.structureAABB().max()[0] < 2.0f) << "the union of the particle boxes";
}

TEST_F(Balancing, EqualOrUnmeasuredLoadMovesNothing)
{
    for (const double load : { 0.0, 50.0 }) {
        SCOPED_TRACE(load);
        installMaster(AABB(vec3f(0, 0, 0), vec3f(2, 1, 1)));
        const AABB left(vec3f(0, 0, 0), vec3f(1, 1, 1));
        const AABB right(vec3f(1, 0, 0), vec3f(2, 1, 1));
        EXPECT_FALSE(masterPass(load, left, Report { right, load, 0.0, load }));
        EXPECT_EQ(split(), 1.0f);
        ASSERT_EQ(traffic.sent.size(), 1u);
        EXPECT_EQ(traffic.sent[0].bytes, ReplayMpiBackend::Bytes { 0 }) << "only the flag";
    }
}

TEST_F(Balancing, ReversalsHalveTheStepButNeverBelowOneHundredth)
{
    installMaster(AABB(vec3f(0, 0, 0), vec3f(2, 1, 1)));
    std::vector<double> factors;
    for (int pass = 0; pass < 12; ++pass) {
        // The slow side alternates, so every pass after the first reverses the direction of the move.
        const bool leftSlow = pass % 2 == 1;
        const float s = split();
        const AABB left(vec3f(0, 0, 0), vec3f(s, 1, 1));
        const AABB right(vec3f(s, 0, 0), vec3f(2, 1, 1));
        const double leftLoad = leftSlow ? 300.0 : 100.0;
        const double rightLoad = leftSlow ? 100.0 : 300.0;
        EXPECT_TRUE(masterPass(leftLoad, left, Report { right, rightLoad, 0.0, rightLoad }));
        factors.push_back(rootRecord().m_stepFactor);
        EXPECT_GT(split(), 0.0f);
        EXPECT_LT(split(), 2.0f);
    }
    EXPECT_EQ(factors[0], 1.0);
    EXPECT_EQ(factors[1], 0.5);
    EXPECT_EQ(factors[2], 0.25);
    EXPECT_EQ(factors.back(), 0.01);
}

TEST_F(Balancing, ASplitBelowAMovedOneStaysWhereTheOuterFaceIsAtInfinity)
{
    // Three workers over 10 x 4 x 4: the root splits x at 5, its right child x at 7.5 between workers 1 and 2. The
    // slower worker 0 gives up space, so the child's box changes; its extent reaches the outer face at infinity,
    // which leaves no share to keep: the child's split stays, every box finite where two workers meet.
    world.setMPIImplementation(std::make_unique<ReplayMpiBackend>(3, 0, &traffic));
    world.buildWorkerTree(nullptr, AABB(vec3f(0, 0, 0), vec3f(10, 4, 4)));
    const auto& workers = world.workerNodes();
    ASSERT_EQ(workers[1].m_ownershipAABB.max()[0], 7.5f);
    const AABB middle(vec3f(5, 0, 0), vec3f(7.5f, 4, 4));
    const AABB right(vec3f(7.5f, 0, 0), vec3f(10, 4, 4));
    traffic.inbox[1] = { boxBytes(middle), ReplayMpiBackend::bytesOf(100.0), ReplayMpiBackend::bytesOf(0.0),
        ReplayMpiBackend::bytesOf(100.0) };
    traffic.inbox[2] = { boxBytes(right), ReplayMpiBackend::bytesOf(100.0), ReplayMpiBackend::bytesOf(0.0),
        ReplayMpiBackend::bytesOf(100.0) };
    MPI::WorkerNode& own = world.ownWorkerNode();
    own.m_loadBalancingMetric = 400.0;
    own.m_particleAABB = AABB(vec3f(0, 0, 0), vec3f(5, 4, 4));
    ASSERT_TRUE(world.performLoadBalancing(nullptr));

    const float rootSplit = workers[0].m_ownershipAABB.max()[0];
    EXPECT_LT(rootSplit, 5.0f) << "the slower worker 0 gives up space";
    EXPECT_EQ(workers[1].m_ownershipAABB.min()[0], rootSplit);
    EXPECT_EQ(workers[1].m_ownershipAABB.max()[0], 7.5f);
    EXPECT_EQ(workers[2].m_ownershipAABB.min()[0], 7.5f);
    for (const MPI::WorkerNode& worker : workers) {
        SCOPED_TRACE(worker.m_rank);
        EXPECT_TRUE(worker.m_ownershipAABB.isValid());
        EXPECT_EQ(worker.m_ownershipAABB.min()[1], -std::numeric_limits<float>::infinity());
    }
    EXPECT_EQ(workers[2].m_ownershipAABB.max()[0], std::numeric_limits<float>::infinity());
}

TEST_F(Balancing, AChangedShapeOfTheRegionRebuildsTheTree)
{
    struct Case
    {
        vec3f candidate;
        bool rebuilt;
    };
    for (const Case& c : { Case { vec3f(1, 10, 1), true }, Case { vec3f(20, 2, 2), false } }) {
        SCOPED_TRACE(c.rebuilt);
        installMaster(AABB(vec3f(0, 0, 0), vec3f(10, 1, 1)));
        // Equal loads: only the shape of the particles' region can change the boxes.
        const AABB particles(vec3f(0, 0, 0), c.candidate);
        Merix::Test::MessageCapture capture;
        EXPECT_EQ(masterPass(100.0, particles, Report { particles, 100.0, 0.0, 100.0 }), c.rebuilt);
        const AABB& domain = world.workerContainer().m_domainAABB;
        if (c.rebuilt) {
            EXPECT_NEAR(domain.max()[1], 10.0f, 1e-5f);
            EXPECT_EQ(world.workerNodes()[0].m_ownershipAABB.max()[1], world.workerNodes()[1].m_ownershipAABB.min()[1])
                << "the new tree splits the long y axis";
            EXPECT_FALSE(capture.texts(QtInfoMsg).empty());
        } else {
            EXPECT_EQ(domain.max()[0], 10.0f);
        }
    }
}

TEST_F(Balancing, AWorkerReportsAndTakesTheMastersBoxes)
{
    world.setMPIImplementation(std::make_unique<ReplayMpiBackend>(2, 1, &traffic));
    world.buildWorkerTree(nullptr, AABB(vec3f(0, 0, 0), vec3f(2, 1, 1)));
    constexpr float inf = std::numeric_limits<float>::infinity();
    const AABB first(vec3f(-inf, -inf, -inf), vec3f(1.5f, inf, inf));
    const AABB second(vec3f(1.5f, -inf, -inf), vec3f(inf, inf, inf));
    traffic.inbox[0] = { ReplayMpiBackend::Bytes { 1 }, boxBytes(first), boxBytes(second) };
    MPI::WorkerNode& own = world.ownWorkerNode();
    own.m_loadBalancingMetric = 40.0;
    own.m_numFluidParticles = 12.0;
    own.m_particleAABB = AABB(vec3f(1, 0, 0), vec3f(2, 1, 1));
    EXPECT_TRUE(world.performLoadBalancing(nullptr));
    EXPECT_EQ(world.workerNodes()[0].m_ownershipAABB.max()[0], 1.5f);
    EXPECT_EQ(world.workerNodes()[1].m_ownershipAABB.min()[0], 1.5f);
    ASSERT_EQ(traffic.sent.size(), 4u);
    EXPECT_EQ(boxOf(traffic.sent[0].bytes).min()[0], 1.0f);
    EXPECT_EQ(traffic.sent[1].bytes, ReplayMpiBackend::bytesOf(40.0));
    EXPECT_EQ(traffic.sent[2].bytes, ReplayMpiBackend::bytesOf(12.0));
    EXPECT_EQ(traffic.sent[3].bytes, ReplayMpiBackend::bytesOf(40.0)) << "the windowed metric of its first pass";
    EXPECT_EQ(own.m_loadBalancingMetric, 0.0);
    EXPECT_EQ(own.m_numFluidParticles, 0.0);
}

TEST_F(Balancing, TheWindowSumsTheLatestMeasurementsUntilTheBoxesChange)
{
    // A single worker: one leaf, nothing to move, no particle box to rebuild over.
    world.setMPIImplementation(nullptr);
    world.buildWorkerTree(nullptr, AABB(vec3f(0, 0, 0), vec3f(1, 1, 1)));
    std::vector<double> windowed;
    for (int pass = 1; pass <= 7; ++pass) {
        world.ownWorkerNode().m_loadBalancingMetric = pass;
        EXPECT_FALSE(world.performLoadBalancing(nullptr));
        windowed.push_back(world.ownWorkerNode().m_windowedMetric);
    }
    EXPECT_EQ(windowed, (std::vector<double> { 1, 3, 6, 10, 15, 20, 25 }));
}
