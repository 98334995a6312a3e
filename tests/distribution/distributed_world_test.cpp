// Runs under mpiexec at two, three and four ranks: reductions, the offsets of added items, the gather of a buffer
// set in pieces, the neighbour workers of the halo exchange and one balancing pass, each checked on every rank.

#include "common/message_capture.h"
#include "core/buffers/buffer_set.h"
#include "core/solvers/pressure_solver_settings.h"
#include "core/utility/exceptions.h"
#include "core/workers/halo/particle_object.h"
#include "core/workers/mpi_world.h"
#include "core/workers/worker_container.h"
#include "distribution/mpi_ranks.h"
#include "mpi/open_mpi_world.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

using namespace Merix::Core;
using Merix::Math::vec3f;
using Merix::Test::numRanks;
using Merix::Test::ownRank;
using Merix::Test::world;

namespace DistributedWorldTest {

template <class T>
T sumOverWorkers(const T& value)
{
    T result {};
    world().queueReduceGlobally(value, result, std::plus<T>());
    world().waitForMessages("Test reduction");
    return result;
}

TEST(DistributedWorld, EveryWorkerGetsTheSameSumFoldedInRankOrder)
{
    ASSERT_GE(numRanks(), 2u);
    const double sum = sumOverWorkers(static_cast<double>(ownRank() + 1));
    double expected = 1.0;
    for (std::uint32_t r = 1; r < numRanks(); ++r)
        expected = expected + static_cast<double>(r + 1);
    EXPECT_EQ(sum, expected);
    // A sum that depends on the order of the fold: the same bits on every rank.
    const double uneven = sumOverWorkers(ownRank() == 0 ? 1e16 : 1.0 + 0.1 * ownRank());
    std::uint64_t bits = 0;
    std::memcpy(&bits, &uneven, sizeof bits);
    std::uint64_t rootBits = bits;
    world().queueRunInMPIThread([&rootBits] {
        world().implementation().broadcastData(reinterpret_cast<unsigned char*>(&rootBits), sizeof rootBits, 0);
    });
    world().waitForMessages("Root bits");
    EXPECT_EQ(bits, rootBits);
}

TEST(DistributedWorld, ThePressureStatisticKeepsTheMastersCounterAndSettings)
{
    PressureSolverIterationStatistic own;
    const double r = ownRank();
    own.avgDensityError = 1.0 + r;
    own.maxDensityError = 10.0 - r;
    own.maxResidual = r;
    own.avgResidual = 2.0;
    own.avgPressure = 3.0;
    own.avgPressureChange = 4.0;
    own.iterations = 7 + ownRank();
    own.highDensityFraction = 0.5;
    own.particleWeight = 100.0 + r;
    own.equivalentParticleCount = 200.0 + r;
    own.highDensityLimit = 300.0 + r;
    const PressureSolverIterationStatistic all = sumOverWorkers(own);
    const double n = numRanks();
    EXPECT_EQ(all.avgDensityError, n + n * (n - 1) / 2);
    EXPECT_EQ(all.maxDensityError, 10.0);
    EXPECT_EQ(all.maxResidual, n - 1);
    EXPECT_EQ(all.avgResidual, 2.0 * n);
    EXPECT_EQ(all.avgPressure, 3.0 * n);
    EXPECT_EQ(all.avgPressureChange, 4.0 * n);
    EXPECT_EQ(all.highDensityFraction, 0.5 * n);
    EXPECT_EQ(all.iterations, 7u);
    EXPECT_EQ(all.particleWeight, 100.0);
    EXPECT_EQ(all.equivalentParticleCount, 200.0);
    EXPECT_EQ(all.highDensityLimit, 300.0);
}

TEST(DistributedWorld, AddedItemsStartAfterThoseOfTheLowerRanks)
{
    const std::uint64_t pattern[] = { 5, 0, 7 };
    std::uint64_t expectedOffset = 0;
    std::uint64_t expectedTotal = 0;
    for (std::uint32_t r = 0; r < numRanks(); ++r) {
        if (r < ownRank())
            expectedOffset += pattern[r % 3];
        expectedTotal += pattern[r % 3];
    }
    std::uint64_t offset = 99;
    std::uint64_t total = 0;
    world().waitForMessages(world().queueAddedItemOffsets(pattern[ownRank() % 3], offset, total), "Offsets");
    EXPECT_EQ(offset, expectedOffset);
    EXPECT_EQ(total, expectedTotal);
}

TEST(DistributedWorld, AGatherCollectsEveryWorkersItemsInRankOrderPieceByPiece)
{
    const std::size_t pattern[] = { 2, 3, 1 };
    const auto itemsOf = [&pattern](std::uint32_t rank) { return pattern[rank % 3]; };
    BufferSet local;
    local.addUniqueBuffer<vec3f>("Position", false)->setFlags(BufferSet::kFlagPersistent);
    local.resize(itemsOf(ownRank()));
    vec3f* positions = local.getTypedBuffer<vec3f>("Position")->typedData();
    for (std::size_t i = 0; i < local.numItems(); ++i)
        positions[i] = vec3f(static_cast<float>(ownRank()), static_cast<float>(i), 0.0f);
    BufferSet gathered;
    gathered.addUniqueBuffer<vec3f>("Position", false)->setFlags(BufferSet::kFlagPersistent);
    MPI::BufferStreamFunc stream;
    bool started = false;
    // Four bytes per piece: every 12-byte item travels in a message of its own.
    world().gatherBufferSet(
        local, 0, ownRank() == 0 ? &gathered : nullptr, &stream, [&started] { started = true; }, 4);
    if (ownRank() != 0)
        return;
    EXPECT_TRUE(started);
    std::vector<vec3f> expected;
    for (std::uint32_t r = 0; r < numRanks(); ++r)
        for (std::size_t i = 0; i < itemsOf(r); ++i)
            expected.emplace_back(static_cast<float>(r), static_cast<float>(i), 0.0f);
    ASSERT_EQ(gathered.numItems(), expected.size());
    const vec3f* result = gathered.getTypedBuffer<vec3f>("Position")->typedData();
    EXPECT_EQ(std::vector<vec3f>(result, result + gathered.numItems()), expected);
    EXPECT_EQ(stream("Position", expected.size()), expected.size());
}

namespace {

/// A domain that only records its neighbour workers.
class RecordingDomain : public MPI::SynchronizationDomain
{
public:
    void setMPINeighbors(const std::vector<MPI::WorkerNode*>& nodes) override
    {
        ranks.clear();
        for (const MPI::WorkerNode* node : nodes)
            ranks.push_back(node->m_rank);
    }
    std::vector<std::uint32_t> ranks;
};

} // namespace

TEST(DistributedWorld, BoxesExactlyTheQueryRadiusApartAreNeighboursOnBothSides)
{
    // Worker i owns x in [3i, 3i + 1]: a gap of 2 to the next worker, exactly the query radius.
    std::vector<MPI::WorkerNode>& workers = world().workerNodes();
    for (std::uint32_t i = 0; i < numRanks(); ++i)
        workers[i].m_ownershipAABB = AABB(vec3f(3.0f * i, 0, 0), vec3f(3.0f * i + 1.0f, 1, 1));
    RecordingDomain near;
    near.setQueryRadius(2.0);
    RecordingDomain short_;
    short_.setQueryRadius(1.99);
    RecordingDomain everyone;
    everyone.setEnableRadiusBasedMpiNeighbors(false);
    world().updateNeighborNodes();
    std::vector<std::uint32_t> adjacent;
    std::vector<std::uint32_t> others;
    for (std::uint32_t r = 0; r < numRanks(); ++r) {
        if (r + 1 == ownRank() || r == ownRank() + 1)
            adjacent.push_back(r);
        if (r != ownRank())
            others.push_back(r);
    }
    EXPECT_EQ(near.ranks, adjacent);
    EXPECT_TRUE(short_.ranks.empty());
    EXPECT_EQ(everyone.ranks, others);
}

TEST(DistributedWorld, OneBalancingPassGivesEveryWorkerTheMastersNewBoxes)
{
    const auto w = static_cast<float>(numRanks());
    world().buildWorkerTree(nullptr, AABB(vec3f(0, 0, 0), vec3f(2 * w, 2, 2)));
    const MPI::WorkerNode& before = world().ownWorkerNode();
    MPI::WorkerNode& own = world().ownWorkerNode();
    // The last worker is much slower than the others; the particles fill each worker's part of the box.
    own.m_loadBalancingMetric = ownRank() + 1 == numRanks() ? 1000.0 : 10.0;
    own.m_particleAABB = AABB(vec3f(std::max(0.0f, before.m_ownershipAABB.min()[0]), 0, 0),
        vec3f(std::min(2 * w, before.m_ownershipAABB.max()[0]), 2, 2));
    EXPECT_TRUE(world().performLoadBalancing(nullptr));
    // Every rank holds the same boxes: their sum of split coordinates reduced equals the own sum times the ranks
    // (the outer faces, at infinity, left out).
    double splits = 0.0;
    for (const MPI::WorkerNode& worker : world().workerNodes())
        for (const float x : { worker.m_ownershipAABB.min()[0], worker.m_ownershipAABB.max()[0] })
            splits += std::isfinite(x) ? x : 0.0f;
    EXPECT_EQ(sumOverWorkers(splits), splits * numRanks());
    const MPI::WorkerNode& last = world().workerNodes().back();
    EXPECT_GT(last.m_ownershipAABB.min()[0], 2 * (w - 1)) << "the slow worker's box shrinks";
}

} // namespace DistributedWorldTest

namespace DistributedWorldTest {

/// The host's options: a reduction with busy waiting and verbose logging, a window of three samples; a peer that
/// answers late is a time-out of the waiting worker, whose given-up receive never writes into the caller's value:
/// the answer stays on the channel for the next receive.
TEST(DistributedWorld, TheHostsOptionsShapeWaitsLoggingAndTheWindow)
{
    MPI::World& w = world();
    Merix::OpenMpi::OpenMpiWorld::Options options;
    options.busyWaiting = true;
    options.verbose = true;
    options.windowSize = 3;
    options.timeout = 0.0;
    w.setMPIImplementation(std::make_unique<Merix::OpenMpi::OpenMpiWorld>(options));
    EXPECT_EQ(w.metricWindow().m_values.size(), 3u);
    {
        Merix::Test::MessageCapture capture;
        w.implementation().globalBarrier();
        // Rank 1 answers only after rank 0 gave up waiting with a time-out of 0. Each rank's main thread calls MPI
        // only while its MPI thread is idle.
        std::uint64_t value = ownRank();
        if (ownRank() == 0) {
            w.queueRunInMPIThread(
                [&value, &w] { w.implementation().receiveData(reinterpret_cast<unsigned char*>(&value), 8, 1); });
            EXPECT_THROW(w.waitForMessages("Late answer"), MPI::TimeoutException);
            bool logged = false;
            for (const QString& text : capture.texts(QtInfoMsg))
                logged = logged || text.contains(QStringLiteral("Reached checkpoint Late answer"));
            EXPECT_TRUE(logged) << "verbose logging writes the checkpoint at once";
            // The MPI thread was given up with the wait and calls MPI no more.
            std::uint64_t late = 0;
            w.implementation().receiveData(reinterpret_cast<unsigned char*>(&late), 8, 1);
            EXPECT_EQ(late, 1u);
            EXPECT_EQ(value, 0u) << "the given-up receive wrote into the caller's value";
        } else if (ownRank() == 1) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1500));
            w.implementation().sendData(reinterpret_cast<unsigned char*>(&value), 8, 0);
        }
        w.setMPIImplementation(std::make_unique<Merix::OpenMpi::OpenMpiWorld>());
    }
    EXPECT_EQ(w.metricWindow().m_values.size(), 5u);
}

TEST(DistributedWorld, AWorkerThatFailsEndsTheOthersWaitsAtOnceWithItsCause)
{
    MPI::World& w = world();
    ASSERT_GE(numRanks(), 2u);
    // Two workers: beyond them an announcement can still stand on the channel when the next backend starts (a
    // failed run ends its processes, so only a test that goes on in the same processes meets it).
    if (numRanks() != 2)
        GTEST_SKIP() << "checked with two workers";
    // A time-out far beyond the test's: only the announcement can end the waits in time.
    Merix::OpenMpi::OpenMpiWorld::Options options;
    options.timeout = 600.0;
    auto installed = std::make_unique<Merix::OpenMpi::OpenMpiWorld>(options);
    Merix::OpenMpi::OpenMpiWorld& backend = *installed;
    w.setMPIImplementation(std::move(installed));
    // Every worker is here before worker 1 fails: a worker still finishing the previous test would take the
    // announcement in one of its waits there.
    backend.globalBarrier();
    const auto start = std::chrono::steady_clock::now();
    if (ownRank() == 1) {
        backend.announceFailure("the scene is missing here.");
        EXPECT_FALSE(backend.peerFailure().has_value()) << "its own failure is no peer's";
        // Its own transfers end at once from now on, and post nothing.
        std::uint64_t value = 0;
        EXPECT_THROW(
            backend.receiveData(reinterpret_cast<unsigned char*>(&value), sizeof value, 0), std::runtime_error);
    } else {
        // Every other worker waits for a message worker 1 never sends, in a job of the MPI thread, as the engine
        // waits; the job fails with worker 1's cause and every wait after it says so.
        std::uint64_t value = 0;
        w.queueRunInMPIThread([&w, &value] {
            w.implementation().receiveData(reinterpret_cast<unsigned char*>(&value), sizeof value, 1);
        });
        try {
            w.waitForMessages("Waiting for worker 1");
            ADD_FAILURE() << "the wait returned as if worker 1 had answered";
        } catch (const MPI::TimeoutException&) {
            ADD_FAILURE() << "the wait timed out instead of ending with the cause";
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(),
                "Shutting down as requested by the MPI thread: Worker 1 failed: the scene is missing here.");
        }
        const std::optional<Merix::OpenMpi::OpenMpiWorld::PeerFailure> peer = backend.peerFailure();
        ASSERT_TRUE(peer.has_value());
        EXPECT_EQ(peer->m_rank, 1u);
        EXPECT_EQ(peer->m_reason, "the scene is missing here.");
        EXPECT_LT(peer->m_theirWait, 0.0) << "no wait of worker 1's ran out of time";
        EXPECT_FALSE(peer->cameAfterTheOtherGaveUp(options.timeout));
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30)) << "rank " << ownRank();
    // The next tests start with a fresh backend; every announcement was taken off the channel.
    w.setMPIImplementation(std::make_unique<Merix::OpenMpi::OpenMpiWorld>());
    EXPECT_EQ(sumOverWorkers(std::uint64_t { 1 }), numRanks());
}

/// A worker whose wait ran out of time tells with its failure how long its given-up transfer had waited: a worker
/// that meets the announcement only as it comes to its own wait, long after, can tell that it was the one waited
/// for; one that waited alongside had waited about as long.
TEST(DistributedWorld, AnAnnouncedTimeOutTellsAWorkerThatCameAfterItThatItWasWaitedFor)
{
    MPI::World& w = world();
    ASSERT_GE(numRanks(), 2u);
    if (numRanks() != 2)
        GTEST_SKIP() << "checked with two workers";
    constexpr double kTimeout = 1.0;
    for (const bool late : { true, false }) {
        SCOPED_TRACE(late ? "worker 1 comes late" : "worker 1 waits alongside");
        Merix::OpenMpi::OpenMpiWorld::Options options;
        // Worker 0 gives up after a second; worker 1's own waits would last far longer.
        options.timeout = ownRank() == 0 ? kTimeout : 600.0;
        auto installed = std::make_unique<Merix::OpenMpi::OpenMpiWorld>(options);
        Merix::OpenMpi::OpenMpiWorld& backend = *installed;
        w.setMPIImplementation(std::move(installed));
        backend.globalBarrier();
        std::uint64_t value = 0;
        const unsigned int peer = 1 - ownRank();
        if (ownRank() == 1 && late)
            std::this_thread::sleep_for(std::chrono::seconds(2));
        // Neither sends: worker 0's wait runs out of time, and worker 1's ends with worker 0's announcement.
        w.queueRunInMPIThread([&w, &value, peer] {
            w.implementation().receiveData(reinterpret_cast<unsigned char*>(&value), sizeof value, peer);
        });
        if (ownRank() == 0) {
            try {
                w.waitForMessages("Waiting for worker 1");
                ADD_FAILURE() << "the wait returned as if worker 1 had answered";
            } catch (const MPI::TimeoutException& error) {
                backend.announceFailure(error.what());
            }
            continue;
        }
        EXPECT_THROW(w.waitForMessages("Waiting for worker 0"), std::runtime_error);
        const std::optional<Merix::OpenMpi::OpenMpiWorld::PeerFailure> failure = backend.peerFailure();
        ASSERT_TRUE(failure.has_value());
        EXPECT_EQ(failure->m_rank, 0u);
        EXPECT_GE(failure->m_theirWait, kTimeout) << "worker 0's transfer waited out its time-out before it told";
        if (late)
            EXPECT_LT(failure->m_ownWait, 0.5) << "the announcement was there when worker 1 came";
        else
            EXPECT_GE(failure->m_ownWait, kTimeout);
        EXPECT_EQ(failure->cameAfterTheOtherGaveUp(kTimeout), late)
            << "waited " << failure->m_ownWait << " s against " << failure->m_theirWait << " s";
    }
    // The next tests start with a fresh backend; no message was left on the channel.
    w.setMPIImplementation(std::make_unique<Merix::OpenMpi::OpenMpiWorld>());
    EXPECT_EQ(sumOverWorkers(std::uint64_t { 1 }), numRanks());
}

} // namespace DistributedWorldTest
