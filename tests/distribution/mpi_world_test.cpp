#include "core/distribution/mpi_world.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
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

// The world is a process-wide singleton. Each test starts from the single worker and puts it back in its
// tear-down, which also runs when an assertion ends the test early, so the tests pass in any order.
class MpiWorld : public testing::Test
{
protected:
    void SetUp() override { MPI::World::Instance()->setMPIImplementation(nullptr); }
    void TearDown() override { MPI::World::Instance()->setMPIImplementation(nullptr); }

    MPI::World& world = *MPI::World::Instance();
};

} // namespace

// A world nobody has configured is checked in a process of its own (a threadsafe death test runs the test
// again in a fresh process): in this one, tests that ran before may have installed and removed backends.
TEST(MpiWorldStart, SingleWorkerUntilABackendIsInstalled)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            const MPI::World& world = *MPI::World::Instance();
            const bool singleWorker = &world == MPI::World::Instance()
                && !world.implementation().supportsDistributedComputation() && world.implementation().numWorkers() == 1u
                && world.implementation().ownNodeRank() == 0u && world.ownNodeRank() == 0u
                && world.workerNodes().size() == 1u && world.ownNodeIndex() == 0u;
            std::exit(singleWorker ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

TEST_F(MpiWorld, InstallingABackendReadsItsRankAndReplacesThePreviousOne)
{
    bool firstDestroyed = false;
    world.setMPIImplementation(std::make_unique<FakeBackend>(&firstDestroyed));
    EXPECT_TRUE(world.implementation().supportsDistributedComputation());
    EXPECT_EQ(world.ownNodeRank(), 6u);

    world.setMPIImplementation(std::make_unique<FakeBackend>());
    EXPECT_TRUE(firstDestroyed);

    // Without a backend the world falls back to a single worker.
    world.setMPIImplementation(nullptr);
    EXPECT_FALSE(world.implementation().supportsDistributedComputation());
    EXPECT_EQ(world.implementation().numWorkers(), 1u);
    EXPECT_EQ(world.ownNodeRank(), 0u);
    world.unregisterAllSynchronizationDomains();
}

TEST_F(MpiWorld, ListsTheWorkerNodesInRankOrder)
{
    world.setMPIImplementation(std::make_unique<FakeBackend>());
    ASSERT_EQ(world.workerNodes().size(), 8u);
    for (std::uint32_t i = 0; i < 8; ++i)
        EXPECT_EQ(world.workerNodes()[i].m_rank, i);
    EXPECT_EQ(world.ownNodeIndex(), 6u);
    world.setMPIImplementation(nullptr);
    ASSERT_EQ(world.workerNodes().size(), 1u);
    EXPECT_EQ(world.ownNodeIndex(), 0u);
}

TEST_F(MpiWorld, JobsRunOnTheMpiThreadOnlyWhenDistributed)
{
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
    world.queueSynchronizeWithAllNodes([&visited](const MPI::WorkerNode& node) { visited.push_back(node.m_rank); });
    world.waitForMessages("All nodes");
    EXPECT_EQ(visited, (std::vector<std::uint32_t> { 0, 1, 2, 3, 4, 5, 7 }));
}

TEST_F(MpiWorld, PairwiseExchangesSendFirstToHigherRanksAndReceiveFirstFromLowerOnes)
{
    MPI::World& world = *MPI::World::Instance();
    world.setMPIImplementation(std::make_unique<FakeBackend>());
    std::vector<std::string> order;
    world.queueSynchronizeWithAllNodes(
        [&order](const MPI::WorkerNode& node) { order.push_back("send " + std::to_string(node.m_rank)); },
        [&order](const MPI::WorkerNode& node) { order.push_back("receive " + std::to_string(node.m_rank)); });
    world.waitForMessages("Pairs");
    const std::vector<std::string> expected = { "receive 0", "send 0", "receive 1", "send 1", "receive 2", "send 2",
        "receive 3", "send 3", "receive 4", "send 4", "receive 5", "send 5", "send 7", "receive 7" };
    EXPECT_EQ(order, expected);
    EXPECT_FALSE(world.ownWorkerNode().m_ownershipAABB.isValid()) << "ownership boxes start empty";

    world.setMPIImplementation(nullptr);
    order.clear();
    world.queueSynchronizeWithAllNodes([&order](const MPI::WorkerNode&) { order.push_back("send"); },
        [&order](const MPI::WorkerNode&) { order.push_back("receive"); });
    world.waitForMessages("Single worker");
    EXPECT_TRUE(order.empty()) << "nothing to exchange without distributed computation";
}
