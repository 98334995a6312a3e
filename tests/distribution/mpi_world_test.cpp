#include "core/distribution/mpi_world.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

using namespace Merix::Core;

namespace {

class FakeBackend : public MPI::WorldInterface
{
public:
    explicit FakeBackend(bool* destroyed = nullptr)
        : m_destroyed(destroyed)
    { }
    ~FakeBackend() override
    {
        if (m_destroyed)
            *m_destroyed = true;
    }
    std::uint32_t numWorkers() const override { return 8; }
    std::uint32_t ownNodeRank() const override { return 6; }
    bool supportsDistributedComputation() const override { return true; }

private:
    bool* m_destroyed;
};

} // namespace

TEST(MpiWorld, SingleWorkerUntilABackendIsInstalled)
{
    const MPI::World& world = *MPI::World::Instance();
    EXPECT_EQ(&world, MPI::World::Instance());
    EXPECT_FALSE(world.implementation().supportsDistributedComputation());
    EXPECT_EQ(world.implementation().numWorkers(), 1u);
    EXPECT_EQ(world.implementation().ownNodeRank(), 0u);
    EXPECT_EQ(world.ownNodeRank(), 0u);
}

TEST(MpiWorld, InstallingABackendReadsItsRankAndReplacesThePreviousOne)
{
    MPI::World& world = *MPI::World::Instance();
    bool firstDestroyed = false;
    world.setMPIImplementation(std::make_unique<FakeBackend>(&firstDestroyed));
    EXPECT_TRUE(world.implementation().supportsDistributedComputation());
    EXPECT_EQ(world.ownNodeRank(), 6u);

    world.setMPIImplementation(std::make_unique<FakeBackend>());
    EXPECT_TRUE(firstDestroyed);

    // Without a backend the world falls back to a single worker.
    world.setMPIImplementation(nullptr);
    EXPECT_FALSE(world.implementation().supportsDistributedComputation());
    EXPECT_EQ(world.ownNodeRank(), 0u);
    world.unregisterAllSynchronizationDomains();
}

TEST(MpiWorld, ListsTheWorkerNodesInRankOrder)
{
    MPI::World& world = *MPI::World::Instance();
    world.setMPIImplementation(std::make_unique<FakeBackend>());
    ASSERT_EQ(world.workerNodes().size(), 8u);
    for (std::uint32_t i = 0; i < 8; ++i)
        EXPECT_EQ(world.workerNodes()[i].rank, i);
    EXPECT_EQ(world.ownNodeIndex(), 6u);
    world.setMPIImplementation(nullptr);
    ASSERT_EQ(world.workerNodes().size(), 1u);
    EXPECT_EQ(world.ownNodeIndex(), 0u);
}

TEST(MpiWorld, JobsRunOnTheMpiThreadOnlyWhenDistributed)
{
    MPI::World& world = *MPI::World::Instance();
    bool ran = false;
    world.waitForMessagesImpl(world.queueRunInMPIThread([&ran] { ran = true; }), "Nothing");
    world.waitForMessages("Nothing");
    EXPECT_FALSE(ran);

    world.setMPIImplementation(std::make_unique<FakeBackend>());
    std::thread::id jobThread;
    world.waitForMessagesImpl(
        world.queueRunInMPIThread([&jobThread] { jobThread = std::this_thread::get_id(); }), "One job");
    EXPECT_NE(jobThread, std::thread::id());
    EXPECT_NE(jobThread, std::this_thread::get_id());

    // Every node but this process's own, in node order.
    std::vector<std::uint32_t> visited;
    world.queueSynchronizeWithAllNodes([&visited](const MPI::WorkerNode& node) { visited.push_back(node.rank); });
    world.waitForMessages("All nodes");
    EXPECT_EQ(visited, (std::vector<std::uint32_t> { 0, 1, 2, 3, 4, 5, 7 }));
    world.setMPIImplementation(nullptr);
}
