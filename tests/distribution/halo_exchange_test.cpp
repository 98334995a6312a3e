// The exchange between workers seen from one process: the messages a worker sends when it hands particles over
// and sets up its halo, replayed against scripted answers of the other workers; the solver synchroniser.

#include "common/max_threads_guard.h"
#include "common/message_capture.h"
#include "common/replay_mpi_backend.h"
#include "core/workers/halo/particle_object.h"
#include "core/workers/mpi_world.h"
#include "distribution/distributed_fluid.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using namespace Merix::Core;
using Merix::Math::vec3f;
using Merix::Test::DistributedFluid;
using Merix::Test::MaxThreadsGuard;
using Merix::Test::MessageCapture;
using Merix::Test::ReplayMpiBackend;
using Merix::Test::TestParticleSolver;

namespace {

/// Worker 0 of three over (0, 0, 0)-(6, 2, 2): boxes split at x = 3 and 4.5, so with a radius of 0.2 only
/// worker 1 is a neighbour.
class ReplayedWorker : public testing::Test
{
protected:
    void SetUp() override { world().buildWorkerTree(nullptr, AABB(vec3f(0, 0, 0), vec3f(6, 2, 2))); }
    void TearDown() override { world().setLoadBalancingHook({}); }

    static MPI::World& world() { return *MPI::World::Instance(); }
    std::vector<unsigned int> ranksSentTo() const
    {
        std::vector<unsigned int> ranks;
        for (const auto& message : traffic.sent)
            ranks.push_back(message.rank);
        return ranks;
    }

    ReplayMpiBackend::Traffic traffic;
    ReplayMpiBackend::Installed backend { 3, 0, &traffic };
};

template <class T>
ReplayMpiBackend::Bytes bytesOf(const std::vector<T>& values)
{
    const auto* begin = reinterpret_cast<const unsigned char*>(values.data());
    return ReplayMpiBackend::Bytes(begin, begin + values.size() * sizeof(T));
}

/// What workers 1 and 2 contribute to the count of live particles around a hand-over: (before, after) each.
void scriptHandOverCounts(ReplayMpiBackend::Traffic& traffic, std::pair<std::uint64_t, std::uint64_t> one,
    std::pair<std::uint64_t, std::uint64_t> two)
{
    traffic.inbox[1].push_back(bytesOf(std::vector<std::uint64_t> { one.first, one.second }));
    traffic.inbox[2].push_back(bytesOf(std::vector<std::uint64_t> { two.first, two.second }));
}

} // namespace

TEST_F(ReplayedWorker, MigrationSendsACountOfZeroToEveryNeighbour)
{
    DistributedFluid fluid(0.1f);
    world().updateNeighborNodes();
    ASSERT_EQ(fluid.worker.getMpiDefaultParticleObject()->m_neighbors.size(), 1u);
    fluid.worker.assign({ vec3f(1, 1, 1) }, { 5 });
    traffic.inbox[1].push_back(ReplayMpiBackend::bytesOf(std::uint32_t { 0 }));

    fluid.collider.updateMpiPartitioning(false);

    // The count to the neighbour only: a migration deletes just what it sends, so no particles are counted.
    ASSERT_EQ(traffic.sent.size(), 1u);
    EXPECT_EQ(traffic.sent[0].rank, 1u);
    EXPECT_EQ(traffic.sent[0].bytes, ReplayMpiBackend::bytesOf(std::uint32_t { 0 }));
    EXPECT_TRUE(traffic.inbox[1].empty());
    EXPECT_EQ(fluid.worker.flag(0), 0);
}

TEST_F(ReplayedWorker, RedistributionSkipsWorkersOutOfReachAndAParticleItStrandsStopsTheRun)
{
    DistributedFluid fluid(0.1f);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    fluid.worker.assign({ vec3f(1, 1, 1), vec3f(3.5f, 1, 1), vec3f(nan, 1, 1), vec3f(5, 1, 1) }, { 1, 2, 3, 4 });
    world().setLoadBalancingHook([](MPI::World&) { return true; });
    traffic.inbox[1].push_back(ReplayMpiBackend::bytesOf(std::uint32_t { 0 }));
    // Worker 1 takes the one particle sent to it; worker 2 holds none.
    scriptHandOverCounts(traffic, { 5, 6 }, { 0, 0 });

    // Worker 2's box lies beyond the radius of this worker's: not even a count goes there, so the particle in it
    // stays unsent (and marked), and the run stops on every worker instead of going on without it. The particle at
    // a position that is not a number lies in no box and goes by design.
    try {
        fluid.collider.updateMpiPartitioning(true);
        ADD_FAILURE() << "a particle was dropped without a word";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(),
            "The workers held 8 particles before handing them over to the workers that own their positions and 7 "
            "after it: particles were lost between the workers.");
    }
    ASSERT_GE(traffic.sent.size(), 2u);
    for (std::size_t k = 0; k + 2 < traffic.sent.size(); ++k)
        EXPECT_EQ(traffic.sent[k].rank, 1u);
    EXPECT_EQ(traffic.sent[0].bytes, ReplayMpiBackend::bytesOf(std::uint32_t { 1 }));
    EXPECT_EQ(traffic.sent[1].bytes, bytesOf(std::vector<unsigned int> { 2 })) << "the ID column first";
    const std::uint8_t expected[] = { 0, 1, 1, 1 };
    for (std::size_t i = 0; i < 4; ++i)
        EXPECT_EQ(fluid.worker.flag(i), expected[i]) << i;
}

// A neighbour sends one ID twice: neither copy can be told apart in the map, so both keep a receive index that
// the exchange skips, and no value lands on another particle (formerly remote particle 0).
TEST_F(ReplayedWorker, AnIdWithoutOneMatchIsSkippedByTheExchange)
{
    DistributedFluid fluid(0.1f);
    fluid.worker.assign({ vec3f(1, 1, 1) }, { 5 });
    world().updateNeighborNodes();

    std::deque<ReplayMpiBackend::Bytes>& inbox = traffic.inbox[1];
    inbox.push_back(ReplayMpiBackend::bytesOf(std::uint32_t { 3 }));
    inbox.push_back(bytesOf(std::vector<unsigned int> { 7, 9, 7 }));
    inbox.push_back(bytesOf(std::vector<vec3f> { vec3f(3.1f, 1, 1), vec3f(3.15f, 1, 1), vec3f(3.12f, 1, 1) }));
    // The tree update then sums the lazily sampled solids' relevance changes over all workers: none here.
    for (const unsigned int rank : { 1u, 2u })
        traffic.inbox[rank].push_back(ReplayMpiBackend::bytesOf(std::uint64_t { 0 }));

    MessageCapture capture;
    fluid.collider.constructGrid(0.0, true);
    EXPECT_TRUE(capture.contains(QtCriticalMsg, "Found id multiple times in id to index map!"));
    ASSERT_EQ(fluid.remote.getNumParticles(), 3u);
    const MPI::ParticleNeighborNode& node = fluid.worker.getMpiDefaultParticleObject()->m_neighbors.at(0);
    EXPECT_EQ(node.m_receivedIds, (std::vector<std::uint32_t> { 7, 9, 7 }));
    ASSERT_EQ(node.m_receiveIndices.size(), 3u);
    EXPECT_EQ(node.m_receiveIndices[0], MPI::ParticleNeighborNode::kNoIndex);
    EXPECT_EQ(node.m_receiveIndices[2], MPI::ParticleNeighborNode::kNoIndex);
    ASSERT_LT(node.m_receiveIndices[1], 3u);
    EXPECT_EQ(fluid.remote.id(node.m_receiveIndices[1]), 9u);

    vec3f* velocities = fluid.remote.particleSet().getTypedBuffer<vec3f>("Velocity")->typedData();
    for (std::size_t i = 0; i < 3; ++i)
        velocities[i] = vec3f(-1, -1, -1);
    inbox.push_back(bytesOf(std::vector<vec3f> { vec3f(7, 7, 7), vec3f(9, 9, 9), vec3f(8, 8, 8) }));
    fluid.worker.synchronizer().queueSyncNeighborParticles("Velocity", 1);
    fluid.worker.synchronizer().waitForNeighborParticles("Velocity");
    for (std::size_t i = 0; i < 3; ++i)
        EXPECT_EQ(velocities[i], fluid.remote.id(i) == 9 ? vec3f(9, 9, 9) : vec3f(-1, -1, -1)) << i;
    EXPECT_TRUE(inbox.empty());
}

TEST_F(ReplayedWorker, AReceiveWritesOnlyWithinItsColumn)
{
    BufferSet source;
    BufferSet target;
    BufferSet::TypedBufferRef<float> values;
    source.addUniqueBuffer<float>("Value", true);
    target.addUniqueBuffer<float>("Value", true, &values, -1.0f);
    target.resize(2);
    MPI::ParticleObject object("object", &source, &target);
    world().updateNeighborNodes();
    object.setMPINeighbors({ &world().workerNodes()[1] });
    object.m_neighbors[0].m_receiveIndices = { MPI::ParticleNeighborNode::kNoIndex, 1, 2 };
    traffic.inbox[1].push_back(bytesOf(std::vector<float> { 10.0f, 11.0f, 12.0f }));

    world().waitForMessagesImpl(object.queueSyncNeighborParticles("Value"), "Value");
    EXPECT_EQ(values[0], -1.0f);
    EXPECT_EQ(values[1], 11.0f);
    EXPECT_TRUE(traffic.sent.empty());
}

namespace {

/// Answers after a pause, so that the exchange is still running when the test goes on.
class SlowReplayBackend : public ReplayMpiBackend
{
public:
    SlowReplayBackend(Traffic* traffic, std::atomic<bool>* received)
        : ReplayMpiBackend(3, 0, traffic)
        , m_received(received)
    { }
    void receiveData(unsigned char* data, unsigned long bytes, unsigned int rank) override
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        ReplayMpiBackend::receiveData(data, bytes, rank);
        m_received->store(true);
    }

private:
    std::atomic<bool>* m_received;
};

} // namespace

TEST_F(ReplayedWorker, ASynchroniserWaitsForItsPendingExchangesBeforeItGoes)
{
    std::atomic<bool> received { false };
    world().setMPIImplementation(std::make_unique<SlowReplayBackend>(&traffic, &received));
    world().buildWorkerTree(nullptr, AABB(vec3f(0, 0, 0), vec3f(6, 2, 2)));
    auto fluid = std::make_unique<DistributedFluid>(0.1f);
    fluid->worker.assign({ vec3f(1, 1, 1) }, { 5 });
    fluid->remote.assign({ vec3f(3.1f, 1, 1) }, { 7 });
    world().updateNeighborNodes();
    fluid->worker.getMpiDefaultParticleObject()->m_neighbors.at(0).m_receiveIndices = { 0 };
    traffic.inbox[1].push_back(bytesOf(std::vector<vec3f> { vec3f(7, 7, 7) }));

    fluid->worker.synchronizer().queueSyncNeighborParticles("Velocity", 1);
    fluid.reset();
    EXPECT_TRUE(received.load()) << "the exchange ran to its end before the particle objects went";
}

// The synchroniser.

namespace {

class Listener : public ParticleSolver::RequestBufferListener
{
public:
    explicit Listener(ParticleSolver* solver)
        : m_solver(solver)
    { }
    void onRequestBuffer(const std::string& name, ParticleSynchronizer::Range) override { m_requests.push_back(name); }
    ParticleSolver* listenerSolver() const override { return m_solver; }

    ParticleSolver* m_solver;
    std::vector<std::string> m_requests;
};

} // namespace

TEST(SolverSynchronizer, ListenersAreNotifiedPerRegistration)
{
    TestParticleSolver solver;
    TestParticleSolver boundary;
    Listener listener(&boundary);
    auto& synchronizer = static_cast<ParticleSolver::SolverParticleSynchronizer&>(*solver.getParticleSynchronizer());
    EXPECT_FALSE(solver.needsParticleSynchronization());
    synchronizer.addListener(&listener);
    synchronizer.addListener(&listener);
    EXPECT_TRUE(solver.needsParticleSynchronization());
    synchronizer.queueSyncNeighborParticles("Velocity", 1);
    synchronizer.waitForNeighborParticles("Velocity");
    EXPECT_EQ(listener.m_requests, (std::vector<std::string> { "Velocity", "Velocity" }));

    std::vector<ParticleSolver*> visited;
    solver.forSelfAndBoundaryConditionSolvers([&visited](ParticleSolver* s) { visited.push_back(s); });
    EXPECT_EQ(visited, (std::vector<ParticleSolver*> { &solver, &boundary, &boundary }));

    synchronizer.removeListener(&listener);
    EXPECT_TRUE(synchronizer.listeners().empty());
}

TEST(SolverSynchronizer, GlobalUnscriptedCountOfANonWorkerIsTheSmallerCount)
{
    TestParticleSolver solver;
    solver.particleSet().resize(10);
    solver.setNumUnscriptedParticles(12);
    EXPECT_EQ(solver.getGlobalNumUnscriptedParticles(), 10u);
    solver.setNumUnscriptedParticles(4);
    EXPECT_EQ(solver.getGlobalNumUnscriptedParticles(), 4u);
    // A single worker keeps its own pair.
    solver.reduceGlobalNumParticles_ThisThread();
    EXPECT_EQ(solver.getGlobalNumParticles(), 10u);
}

TEST(SolverSynchronizer, BorderListsAreTheSameOnOneAndOnAllThreads)
{
    MaxThreadsGuard guard(8);
    for (const std::size_t count : { std::size_t { 5000 }, std::size_t { 5001 } }) {
        SCOPED_TRACE(count);
        TestParticleSolver scene;
        TestParticleSolver worker;
        TestParticleSolver remote;
        scene.linkMpiCompanions(&worker, &remote);
        worker.particleSet().resize(count);
        worker.m_ownNeighbors.assign(count, NeighborIndices());
        std::vector<std::uint32_t> expected;
        for (std::size_t i = 0; i < count; ++i)
            if (i % 3 == 1 || i == count - 1) {
                worker.m_ownNeighbors[i].m_flags = NeighborIndices::Remote;
                expected.push_back(static_cast<std::uint32_t>(i));
            }
        worker.m_borderParticleIndices = { 99 };
        worker.updateBorderParticleIndices();
        EXPECT_EQ(worker.m_borderParticleIndices, expected);

        scene.m_borderParticleIndices = { 99 };
        scene.updateBorderParticleIndices();
        EXPECT_EQ(scene.m_borderParticleIndices, (std::vector<std::uint32_t> { 99 })) << "not a worker object";
    }
}
