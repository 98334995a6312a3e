#include "core/buffers/buffer_group.h"
#include "core/parallel/op_list.h"
#include "core/steps/neighbor_data_dependency.h"
#include "core/steps/particle_synchronizer.h"
#include "core/steps/particle_world_state.h"
#include "core/workers/mpi_world.h"

#include "common/expect_critical.h"
#include "common/message_capture.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

using namespace Merix::Core;
using Merix::Test::MessageCapture;
using State = ParticleWorldState::NeighborDataState;

namespace {

/// Records the calls it gets, in order, as "<name>:sync <buffer> <range>" and "<name>:wait <buffer>".
class FakeSynchronizer : public ParticleSynchronizer
{
public:
    FakeSynchronizer(std::string name, std::vector<std::string>& calls)
        : m_name(std::move(name))
        , m_calls(calls)
    { }

    void queueSyncNeighborParticles(const std::string& bufferName, Range range) override
    {
        m_calls.push_back(m_name + ":sync " + bufferName + " " + std::to_string(range));
    }
    void waitForNeighborParticles(const std::string& bufferName) override
    {
        m_calls.push_back(m_name + ":wait " + bufferName);
    }

private:
    std::string m_name;
    std::vector<std::string>& m_calls;
};

NeighborDataDependency dependency(
    const std::string& group, const std::string& buffer, ParticleSynchronizer::Range range)
{
    return NeighborDataDependency { BufferGroup(group, buffer), range };
}

const BufferGroup kVelocity("Fluids", "Velocity");

class WorldStateTest : public testing::Test
{
protected:
    WorldStateTest()
    {
        state.addParticleSynchronizerToGroup("Fluids", &water);
        state.addParticleSynchronizerToGroup("Fluids", &oil);
    }

    State velocity(ParticleSynchronizer::Range range) const
    {
        return state.getNeighborDataState(NeighborDataDependency { kVelocity, range });
    }

    std::vector<std::string> calls;
    FakeSynchronizer water { "water", calls };
    FakeSynchronizer oil { "oil", calls };
    ParticleWorldState state;
};

TEST(BufferGroup, ComparedByBothNamesAndHashedAsItsText)
{
    const BufferGroup group("Fluids", "Velocity");
    EXPECT_EQ(group.text(), "Fluids: Velocity");
    EXPECT_EQ(group, BufferGroup(std::string("Fluids"), std::string("Velocity")));
    EXPECT_FALSE(group == BufferGroup("Fluids", "Position"));
    EXPECT_FALSE(group == BufferGroup("Solids", "Velocity"));
    const std::hash<BufferGroup> hash;
    EXPECT_EQ(hash(group), hash(BufferGroup("Fluids", "Velocity")));
    EXPECT_NE(hash(group), hash(BufferGroup("Fluids", "Position")));
    // The same text is the same hash; the names still tell the groups apart in a table.
    const BufferGroup a("a: b", "c");
    const BufferGroup b("a", "b: c");
    EXPECT_EQ(hash(a), hash(b));
    std::unordered_map<BufferGroup, int> table { { a, 1 }, { b, 2 } };
    EXPECT_EQ(table.size(), 2u);
    EXPECT_EQ(table.at(b), 2);
}

TEST_F(WorldStateTest, GroupsWithoutSynchronizersAlwaysHaveTheirData)
{
    for (const ParticleSynchronizer::Range range : { 0u, 1u, 2u })
        EXPECT_TRUE(state.isNeighborDataAvailable(dependency("Solids", "Velocity", range)));
    EXPECT_TRUE(state.isGroupEmpty("Solids"));
    EXPECT_FALSE(state.isGroupEmpty("Fluids"));
    state.requestNeighborData(dependency("Solids", "Velocity", 2), nullptr);
    state.waitForNeighborData(BufferGroup("Solids", "Velocity"), nullptr);
    state.markAsModified(BufferGroup("Solids", "Velocity"));
    state.markAsSynchronized(dependency("Solids", "Velocity", 2));
    EXPECT_EQ(state.groupState(BufferGroup("Solids", "Velocity")), nullptr);
    EXPECT_TRUE(calls.empty());
}

TEST_F(WorldStateTest, AnAbsentRecordIsUnavailableForEveryRange)
{
    EXPECT_EQ(velocity(0), State::Unavailable);
    EXPECT_EQ(velocity(2), State::Unavailable);
}

TEST_F(WorldStateTest, RequestThenWait)
{
    state.requestNeighborData(NeighborDataDependency { kVelocity, 1 }, nullptr);
    EXPECT_EQ(calls, (std::vector<std::string> { "water:sync Velocity 1", "oil:sync Velocity 1" }));
    EXPECT_EQ(velocity(1), State::Requested);
    EXPECT_EQ(velocity(0), State::Requested);
    EXPECT_EQ(velocity(2), State::Unavailable);
    // A second request finds it requested and starts nothing.
    state.requestNeighborData(NeighborDataDependency { kVelocity, 1 }, nullptr);
    EXPECT_EQ(calls.size(), 2u);

    state.waitForNeighborData(kVelocity, nullptr);
    EXPECT_EQ(calls,
        (std::vector<std::string> {
            "water:sync Velocity 1", "oil:sync Velocity 1", "water:wait Velocity", "oil:wait Velocity" }));
    EXPECT_EQ(velocity(1), State::Available);
    // A wait without a pending request does nothing.
    state.waitForNeighborData(kVelocity, nullptr);
    EXPECT_EQ(calls.size(), 4u);

    // Range 1 does not serve range 2: a new exchange; range 2 then serves range 1.
    state.requestNeighborData(NeighborDataDependency { kVelocity, 2 }, nullptr);
    state.waitForNeighborData(kVelocity, nullptr);
    EXPECT_EQ(calls.size(), 8u);
    state.requestNeighborData(NeighborDataDependency { kVelocity, 1 }, nullptr);
    EXPECT_EQ(calls.size(), 8u);
    EXPECT_EQ(velocity(1), State::Available);
    EXPECT_EQ(velocity(2), State::Available);
}

TEST_F(WorldStateTest, WaitWithoutRecordLeavesAnEmptyOne)
{
    state.waitForNeighborData(kVelocity, nullptr);
    ASSERT_NE(state.groupState(kVelocity), nullptr);
    EXPECT_EQ(state.groupState(kVelocity)->range, 0u);
    EXPECT_FALSE(state.groupState(kVelocity)->requestPending);
    EXPECT_EQ(velocity(0), State::Available);
    EXPECT_EQ(velocity(1), State::Unavailable);
    EXPECT_TRUE(calls.empty());
}

TEST_F(WorldStateTest, ModifiedDataIsStale)
{
    state.markAsSynchronized(NeighborDataDependency { kVelocity, 2 });
    EXPECT_EQ(velocity(2), State::Available);
    state.markAsModified(kVelocity);
    EXPECT_EQ(velocity(1), State::Unavailable);
    EXPECT_EQ(velocity(2), State::Unavailable);
    EXPECT_FALSE(state.groupState(kVelocity)->requestPending);
    EXPECT_TRUE(calls.empty());
}

TEST_F(WorldStateTest, ModifyingWhileAnExchangeIsPendingFails)
{
    state.requestNeighborData(NeighborDataDependency { kVelocity, 2 }, nullptr);
    Merix::Test::expectCriticalThrow<std::runtime_error>([&] { state.markAsModified(kVelocity); },
        "markAsModified called on Fluids: Velocity while synchronization is in prorgess!");
    EXPECT_EQ(state.groupState(kVelocity)->range, 0u);
    EXPECT_TRUE(state.groupState(kVelocity)->requestPending);
    // Synchronizing from outside ends the pending state.
    state.markAsSynchronized(NeighborDataDependency { kVelocity, 1 });
    EXPECT_EQ(velocity(1), State::Available);
    EXPECT_EQ(velocity(2), State::Unavailable);
}

TEST_F(WorldStateTest, QueuedRequestIsPendingAtOnceAndClearedWhenTheWaitRuns)
{
    for (const int threads : { 1, 4 }) {
        SCOPED_TRACE(threads);
        calls.clear();
        state.markAsModified(kVelocity);
        ParallelUtils::OpList<> queue(threads);
        state.requestNeighborData(NeighborDataDependency { kVelocity, 2 }, &queue);
        state.waitForNeighborData(kVelocity, &queue);
        // Master operation and barrier for each.
        EXPECT_EQ(queue.getNumPerThreadOperations(), 4u);
        EXPECT_EQ(velocity(2), State::Requested);
        EXPECT_TRUE(calls.empty());
        queue.execute();
        EXPECT_EQ(calls,
            (std::vector<std::string> {
                "water:sync Velocity 2", "oil:sync Velocity 2", "water:wait Velocity", "oil:wait Velocity" }));
        EXPECT_EQ(velocity(2), State::Available);
    }
}

TEST_F(WorldStateTest, ColliderUpdateLeavesOnlyIdsAndPositions)
{
    FakeSynchronizer sand("sand", calls);
    state.addParticleSynchronizerToGroup("Snow", &sand);
    state.markAsSynchronized(NeighborDataDependency { kVelocity, 2 });
    state.resetAfterColliderUpdate();
    EXPECT_EQ(velocity(1), State::Unavailable);
    for (const char* group : { "Fluids", "Snow" })
        for (const char* buffer : { "ID", "Position" })
            for (const ParticleSynchronizer::Range range : { 1u, 2u })
                EXPECT_EQ(state.getNeighborDataState(dependency(group, buffer, range)), State::Available)
                    << group << buffer << range;
    EXPECT_EQ(state.groupState(BufferGroup("Solids", "ID")), nullptr);

    state.removeGroup("Snow");
    EXPECT_TRUE(state.isGroupEmpty("Snow"));
    EXPECT_EQ(state.groupState(BufferGroup("Snow", "ID")), nullptr);
    EXPECT_NE(state.groupState(BufferGroup("Fluids", "ID")), nullptr);

    state.m_timestep = 0.5;
    state.clear();
    EXPECT_TRUE(state.isGroupEmpty("Fluids"));
    EXPECT_EQ(state.groupState(BufferGroup("Fluids", "ID")), nullptr);
    EXPECT_EQ(state.m_timestep, 0.5);
    EXPECT_TRUE(calls.empty());
}

class VerboseBackend : public MPI::WorldInterface
{
public:
    bool verboseLogging() const override { return true; }
};

TEST_F(WorldStateTest, VerboseBackendsLogTheExchange)
{
    EXPECT_FALSE(MPI::WorldInterface().verboseLogging());
    MPI::World::Instance()->setMPIImplementation(std::make_unique<VerboseBackend>());
    MessageCapture capture;
    state.waitForNeighborData(kVelocity, nullptr);
    state.requestNeighborData(NeighborDataDependency { kVelocity, 2 }, nullptr);
    state.waitForNeighborData(kVelocity, nullptr);
    state.markAsModified(kVelocity);
    // A group without synchronizers logs only its wait.
    state.waitForNeighborData(BufferGroup("Solids", "Position"), nullptr);
    state.markAsModified(BufferGroup("Solids", "Position"));
    MPI::World::Instance()->setMPIImplementation(nullptr);
    EXPECT_EQ(capture.texts(QtInfoMsg),
        (std::vector<QString> { "Waiting for Fluids: Velocity", "Requesting Fluids: Velocity in range 2",
            "Waiting for Fluids: Velocity", "Marking Fluids: Velocity as modified.", "Waiting for Solids: Position" }));
}

TEST(ParticleWorldStateLoad, ComputingTimeAddsToThisWorkersMetric)
{
    MPI::WorkerNode& own = MPI::World::Instance()->ownWorkerNode();
    own.m_loadBalancingMetric = 0.0;
    ParticleWorldState state;
    state.accumulateLoadBalancingMetric(2.5);
    state.accumulateLoadBalancingMetric(1.0);
    EXPECT_DOUBLE_EQ(own.m_loadBalancingMetric, 3.5);
    own.m_loadBalancingMetric = 0.0;
}

} // namespace
