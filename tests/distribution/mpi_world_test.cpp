#include "core/workers/mpi_world.h"

#include "common/message_capture.h"
#include "common/replay_mpi_backend.h"
#include "core/buffers/buffer_set.h"
#include "core/utility/exceptions.h"
#include "core/utility/math/vec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <future>
#include <iterator>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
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

namespace {

/// Two workers in one process: the other worker's messages are scripted, what this one sends is recorded.
class TwoWorkerBackend : public MPI::WorldInterface
{
public:
    TwoWorkerBackend(std::uint32_t ownRank, double otherValue)
        : m_ownRank(ownRank)
        , m_otherValue(otherValue)
    { }
    std::uint32_t numWorkers() const override { return 2; }
    std::uint32_t ownNodeRank() const override { return m_ownRank; }
    bool supportsDistributedComputation() const override { return true; }
    void sendData(unsigned char* data, unsigned long bytes, unsigned int rank) override
    {
        double value = 0.0;
        std::memcpy(&value, data, std::min<unsigned long>(bytes, sizeof value));
        sent.push_back({ rank, value });
    }
    void receiveData(unsigned char* data, unsigned long bytes, unsigned int rank) override
    {
        received.push_back(rank);
        // The root answers the broadcast with the minimum it folded.
        const double value = m_ownRank == 0 ? m_otherValue : std::min(m_otherValue, sent.at(0).second);
        std::memcpy(data, &value, std::min<unsigned long>(bytes, sizeof value));
    }

    std::vector<std::pair<unsigned int, double>> sent;
    std::vector<unsigned int> received;

private:
    std::uint32_t m_ownRank;
    double m_otherValue;
};

double reduceMinimum(MPI::World& world, double value)
{
    double result = -1.0;
    world.queueReduceGlobally(value, result, [](double sofar, double next) { return next < sofar ? next : sofar; });
    world.waitForMessages("Synchronize timestep");
    return result;
}

} // namespace

TEST_F(MpiWorld, ReductionGathersAtWorkerZeroAndBroadcastsTheMinimum)
{
    // Worker 0 with 0.003, worker 1 with 0.002.
    auto root = std::make_unique<TwoWorkerBackend>(0, 0.002);
    TwoWorkerBackend& rootBackend = *root;
    world.setMPIImplementation(std::move(root));
    EXPECT_EQ(reduceMinimum(world, 0.003), 0.002);
    EXPECT_EQ(rootBackend.received, std::vector<unsigned int> { 1 }) << "gathered from worker 1";
    ASSERT_EQ(rootBackend.sent.size(), 1u);
    EXPECT_EQ(rootBackend.sent[0], (std::pair<unsigned int, double> { 1, 0.002 })) << "broadcast to worker 1";

    // Worker 1 sends its value to worker 0 and continues with what worker 0 broadcasts.
    auto other = std::make_unique<TwoWorkerBackend>(1, 0.003);
    TwoWorkerBackend& otherBackend = *other;
    world.setMPIImplementation(std::move(other));
    EXPECT_EQ(reduceMinimum(world, 0.002), 0.002);
    ASSERT_EQ(otherBackend.sent.size(), 1u);
    EXPECT_EQ(otherBackend.sent[0], (std::pair<unsigned int, double> { 0, 0.002 }));
    EXPECT_EQ(otherBackend.received, std::vector<unsigned int> { 0 });
}

TEST_F(MpiWorld, ReductionFoldsInWorkerOrderAndASingleWorkerKeepsItsValue)
{
    EXPECT_EQ(reduceMinimum(world, 0.004), 0.004);

    // Equal values: the fold keeps the first, so a fold that tells them apart sees worker order.
    auto root = std::make_unique<TwoWorkerBackend>(0, 5.0);
    world.setMPIImplementation(std::move(root));
    double result = 0.0;
    world.queueReduceGlobally(2.0, result, [](double sofar, double next) { return sofar * 10.0 + next; });
    world.waitForMessages("Synchronize timestep");
    EXPECT_EQ(result, 25.0) << "own value first, then worker 1's";
}

TEST_F(MpiWorld, AnyPlainRecordIsFoldedAtWorkerZeroOnTheCallingThread)
{
    using Merix::Test::ReplayMpiBackend;
    // No padding: the records are compared as bytes.
    struct Record
    {
        std::int64_t count;
        double largest;
    };
    const auto fold = [](const Record& sofar, const Record& next) {
        return Record { sofar.count + next.count, std::max(sofar.largest, next.largest) };
    };
    const Record own { 2, 0.75 };
    EXPECT_EQ(world.reduceGlobally_ThisThread(own, fold).count, 2) << "a single worker keeps its record";

    // Worker 0 folds the peer's record into its own and broadcasts the result.
    ReplayMpiBackend::Traffic root;
    root.inbox[1].push_back(ReplayMpiBackend::bytesOf(Record { 3, 0.5 }));
    world.setMPIImplementation(std::make_unique<ReplayMpiBackend>(2, 0, &root));
    const Record folded = world.reduceGlobally_ThisThread(own, fold);
    EXPECT_EQ(folded.count, 5);
    EXPECT_EQ(folded.largest, 0.75);
    ASSERT_EQ(root.sent.size(), 1u);
    EXPECT_EQ(root.sent[0].rank, 1u);
    EXPECT_EQ(root.sent[0].bytes, ReplayMpiBackend::bytesOf(folded));

    // Worker 1 sends its own record and takes what worker 0 broadcasts; it folds nothing itself.
    ReplayMpiBackend::Traffic other;
    other.inbox[0].push_back(ReplayMpiBackend::bytesOf(Record { 9, 4.0 }));
    world.setMPIImplementation(std::make_unique<ReplayMpiBackend>(2, 1, &other));
    const Record received = world.reduceGlobally_ThisThread(own, fold);
    EXPECT_EQ(received.count, 9);
    EXPECT_EQ(received.largest, 4.0);
    ASSERT_EQ(other.sent.size(), 1u);
    EXPECT_EQ(other.sent[0].rank, 0u);
    EXPECT_EQ(other.sent[0].bytes, ReplayMpiBackend::bytesOf(own));
}

TEST_F(MpiWorld, PairwiseExchangesSendFirstToHigherRanksAndReceiveFirstFromLowerOnes)
{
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

namespace {

/// A particle set as a cell holds one: "ID" and "objectSpacePosition" carry flag 2, "Position" does not.
struct CellColumns
{
    explicit CellColumns(std::size_t count)
    {
        set.addUniqueBuffer<unsigned int>("ID", false)->setFlags(BufferSet::kFlagPersistent);
        set.addUniqueBuffer<Merix::Math::vec3f>("objectSpacePosition", false)->setFlags(BufferSet::kFlagPersistent);
        set.addUniqueBuffer<Merix::Math::vec3f>("Position", false);
        set.resize(count);
        for (std::size_t i = 0; i < count; ++i) {
            ids()[i] = static_cast<unsigned int>(100 + i);
            column("objectSpacePosition")[i] = Merix::Math::vec3f(static_cast<float>(i), 0.5f, -1.0f);
            column("Position")[i] = Merix::Math::vec3f(7.0f, 7.0f, 7.0f);
        }
    }
    unsigned int* ids() { return set.getTypedBuffer<unsigned int>("ID")->typedData(); }
    Merix::Math::vec3f* column(const char* name) { return set.getTypedBuffer<Merix::Math::vec3f>(name)->typedData(); }

    BufferSet set;
};

std::uint64_t countOf(const Merix::Test::ReplayMpiBackend::Bytes& message)
{
    std::uint64_t count = 0;
    EXPECT_EQ(message.size(), sizeof(count));
    std::memcpy(&count, message.data(), std::min(message.size(), sizeof(count)));
    return count;
}

} // namespace

TEST_F(MpiWorld, ABufferSetTravelsAsItsByteCountAndItsPersistentColumns)
{
    using Merix::Test::ReplayMpiBackend;
    ReplayMpiBackend::Traffic traffic;
    const ReplayMpiBackend::Installed backend(3, 0, &traffic);
    CellColumns source(5);
    world.sendBufferSet(&source.set, 2);
    world.sendBufferSet(nullptr, 1);
    ASSERT_EQ(traffic.sent.size(), 3u);
    EXPECT_EQ(traffic.sent[0].rank, 2u);
    EXPECT_EQ(countOf(traffic.sent[0].bytes), traffic.sent[1].bytes.size());
    EXPECT_EQ(traffic.sent[2].rank, 1u);
    EXPECT_EQ(countOf(traffic.sent[2].bytes), 0u) << "nothing to send is the count 0 alone";

    // The receiver takes the count of the stream and the items of the columns it selects (flag 2 or 128); the
    // others keep their items, and their new ones are default items.
    traffic.inbox[2] = { traffic.sent[0].bytes, traffic.sent[1].bytes, traffic.sent[2].bytes };
    CellColumns target(2);
    target.column("Position")[1] = Merix::Math::vec3f(1.0f, 2.0f, 3.0f);
    world.receiveBufferset(&target.set, BufferSet::IGNORE, 0, 130, 2);
    ASSERT_EQ(target.set.numItems(), 5u);
    for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(target.ids()[i], source.ids()[i]);
        EXPECT_EQ(target.column("objectSpacePosition")[i], source.column("objectSpacePosition")[i]);
    }
    EXPECT_EQ(target.column("Position")[1], Merix::Math::vec3f(1.0f, 2.0f, 3.0f));
    EXPECT_EQ(target.column("Position")[4], Merix::Math::vec3f(0.0f, 0.0f, 0.0f));
    // The count 0 loads nothing and leaves the set as it was.
    world.receiveBufferset(&target.set, BufferSet::IGNORE, 0, 130, 2);
    EXPECT_EQ(target.set.numItems(), 5u);
    EXPECT_EQ(target.ids()[4], 104u);
    EXPECT_TRUE(traffic.inbox[2].empty());
}

TEST_F(MpiWorld, AReceivedBufferSetIsReadOnlyFromTheBytesThatArrived)
{
    using Merix::Test::ReplayMpiBackend;
    ReplayMpiBackend::Traffic traffic;
    const ReplayMpiBackend::Installed backend(2, 1, &traffic);
    CellColumns source(4);
    world.sendBufferSet(&source.set, 0);
    ASSERT_EQ(traffic.sent.size(), 2u);
    const ReplayMpiBackend::Bytes stream = traffic.sent[1].bytes;

    // Messages cut inside the header, the first record's header, its items and one byte short, each announcing
    // exactly its own bytes: the reader refuses the stream instead of reading on (the stream reader's own tests
    // cut at every byte).
    ASSERT_GT(stream.size(), 40u);
    for (const std::size_t cut :
        { std::size_t { 4 }, std::size_t { 11 }, std::size_t { 15 }, stream.size() / 2, stream.size() - 1 }) {
        SCOPED_TRACE(cut);
        const ReplayMpiBackend::Bytes part(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(cut));
        traffic.inbox[0] = { ReplayMpiBackend::bytesOf(static_cast<std::uint64_t>(cut)), part };
        CellColumns target(1);
        Merix::Test::MessageCapture capture;
        EXPECT_ANY_THROW(world.receiveBufferset(&target.set, BufferSet::IGNORE, 0, 130, 0));
        EXPECT_TRUE(traffic.inbox[0].empty());
        EXPECT_LE(target.set.numItems(), 4u);
    }
    // A null set takes the message off the channel and keeps nothing.
    traffic.inbox[0] = { traffic.sent[0].bytes, stream };
    world.receiveBufferset(nullptr, BufferSet::IGNORE, 0, 130, 0);
    EXPECT_TRUE(traffic.inbox[0].empty());
}

namespace {

/// A distributed backend of `workers` workers with its own time-out and load-balancer window.
class TimedBackend : public MPI::WorldInterface
{
public:
    TimedBackend(double timeout, std::uint32_t window = 5, std::uint32_t workers = 2, std::uint32_t rank = 0,
        bool distributed = true)
        : m_timeout(timeout)
        , m_window(window)
        , m_workers(workers)
        , m_rank(rank)
        , m_distributed(distributed)
    { }
    std::uint32_t numWorkers() const override { return m_workers; }
    std::uint32_t ownNodeRank() const override { return m_rank; }
    bool supportsDistributedComputation() const override { return m_distributed; }
    double getTimeout() const override { return m_timeout; }
    std::uint32_t getLoadBalancerWindowSize() const override { return m_window; }

private:
    double m_timeout;
    std::uint32_t m_window;
    std::uint32_t m_workers;
    std::uint32_t m_rank;
    bool m_distributed;
};

/// Holds an MPI job until the test lets it go, so that a wait can outlast the time-out without a sleeping job.
struct JobGate
{
    std::promise<void> m_open;
    std::shared_future<void> m_opened = m_open.get_future().share();
    MPI::World::Job job()
    {
        return [opened = m_opened] { opened.wait(); };
    }
};

} // namespace

TEST_F(MpiWorld, TheSingleWorkerRunsNoJobAndAWindowOfZeroHoldsOneSample)
{
    bool ran = false;
    const BackgroundWorker::Future future = world.queueRunInMPIThread([&ran] { ran = true; });
    EXPECT_EQ(future.worker, nullptr);
    Merix::Test::MessageCapture capture;
    world.waitForMessages(future, "Nothing to wait for");
    world.waitForMessages("Nothing to wait for");
    EXPECT_FALSE(ran);
    EXPECT_TRUE(capture.messages().empty()) << "a single worker neither logs nor caches its checkpoints";
    EXPECT_EQ(world.metricWindow().m_values.size(), 5u);

    for (const auto& [window, expected] : { std::pair { 0u, 1u }, std::pair { 1u, 1u }, std::pair { 7u, 7u } }) {
        world.setMPIImplementation(std::make_unique<TimedBackend>(900.0, window));
        EXPECT_EQ(world.metricWindow().m_values.size(), expected) << "window " << window;
        EXPECT_EQ(world.metricWindow().m_count, 0u);
    }
}

TEST_F(MpiWorld, ABackendWithoutWorkersOrWithARankOutsideThemIsRefused)
{
    world.setMPIImplementation(std::make_unique<FakeBackend>());
    struct Case
    {
        std::uint32_t workers;
        std::uint32_t rank;
        const char* text;
    };
    for (const Case& c : { Case { 0, 0, "The MPI backend reports rank 0 of 0 workers." },
             Case { 3, 3, "The MPI backend reports rank 3 of 3 workers." },
             Case { 2, 5, "The MPI backend reports rank 5 of 2 workers." } }) {
        Merix::Test::MessageCapture capture;
        try {
            world.setMPIImplementation(std::make_unique<TimedBackend>(900.0, 5, c.workers, c.rank));
            ADD_FAILURE() << c.text;
        } catch (const std::invalid_argument& error) {
            EXPECT_STREQ(error.what(), c.text);
        }
        EXPECT_TRUE(capture.contains(QtCriticalMsg, QString::fromLatin1(c.text)));
        // The installed backend stays.
        EXPECT_EQ(world.ownNodeRank(), 6u);
        EXPECT_EQ(world.workerNodes().size(), 8u);
    }
}

TEST_F(MpiWorld, ShuttingTheBackendDownLeavesTheSingleWorker)
{
    bool destroyed = false;
    world.setMPIImplementation(std::make_unique<FakeBackend>(&destroyed));
    world.shutdownMPIImplementation();
    EXPECT_TRUE(destroyed);
    EXPECT_FALSE(world.implementation().supportsDistributedComputation());
    EXPECT_EQ(world.workerNodes().size(), 1u);
    EXPECT_EQ(world.ownNodeRank(), 0u);
    world.waitForMessages("After the shutdown");
}

TEST_F(MpiWorld, OneMpiThreadServesEveryDistributedBackend)
{
    const auto jobThread = [this] {
        std::thread::id id;
        world.waitForMessages(world.queueRunInMPIThread([&id] { id = std::this_thread::get_id(); }), "Thread");
        return id;
    };
    world.setMPIImplementation(std::make_unique<FakeBackend>());
    const std::thread::id first = jobThread();
    world.setMPIImplementation(nullptr);
    world.setMPIImplementation(std::make_unique<TimedBackend>(900.0, 3, 4, 2));
    EXPECT_EQ(jobThread(), first);
    EXPECT_EQ(world.ownNodeRank(), 2u);
    EXPECT_EQ(world.workerNodes().size(), 4u);
    EXPECT_EQ(world.metricWindow().m_values.size(), 3u);
}

TEST_F(MpiWorld, AWaitBeyondTheTimeOutLogsTheLastMessagesAndThrows)
{
    world.setMPIImplementation(std::make_unique<TimedBackend>(0.0));
    JobGate gate;
    world.queueRunInMPIThread(gate.job());
    const double waitedBefore = world.totalWaitTime();
    Merix::Test::MessageCapture capture;
    try {
        world.waitForMessages("X");
        ADD_FAILURE() << "no time-out";
    } catch (const MPI::TimeoutException& error) {
        EXPECT_STREQ(error.what(), "Timeout occured during MPI synchronization during X");
    }
    gate.m_open.set_value();
    const std::vector<QString> info = capture.texts(QtInfoMsg);
    const auto header = std::find(info.begin(), info.end(), QStringLiteral("The last mpi messages are:"));
    ASSERT_NE(header, info.end());
    ASSERT_NE(header + 1, info.end());
    EXPECT_TRUE(std::prev(info.end())->contains(QStringLiteral("Reached checkpoint X")));
    EXPECT_TRUE(capture.contains(QtCriticalMsg, QStringLiteral("Timeout occured during MPI synchronization during X")));
    EXPECT_GE(world.totalWaitTime(), waitedBefore) << "a timed-out wait counts as waiting";
    // The job was not cancelled: it still runs, and replacing the backend waits for it to finish.
    EXPECT_TRUE(capture.texts(QtWarningMsg).empty());
    world.setMPIImplementation(nullptr);
}

// A wait looks for its job's end a short while before it sleeps. Whether the job ends at once, within that look-out
// or long after it, and whether it waits behind a long job, the wait returns once its job and every job before it
// have run, and not as a time-out.
TEST_F(MpiWorld, AWaitReturnsOnceItsJobHasRunHoweverLongTheJobsTake)
{
    using namespace std::chrono_literals;
    world.setMPIImplementation(std::make_unique<TimedBackend>(60.0));
    struct Case
    {
        const char* name;
        std::chrono::microseconds firstJob;
        std::chrono::microseconds secondJob;
    };
    for (const Case& c : { Case { "both at once", 0us, 0us }, Case { "within the look-out", 0us, 300us },
             Case { "beyond the look-out", 0us, 8ms }, Case { "behind a long job", 8ms, 0us } }) {
        SCOPED_TRACE(c.name);
        std::atomic<int> finished { 0 };
        std::atomic<bool> secondBeforeFirst { false };
        world.queueRunInMPIThread([&finished, &c] {
            std::this_thread::sleep_for(c.firstJob);
            finished = 1;
        });
        const BackgroundWorker::Future second = world.queueRunInMPIThread([&finished, &secondBeforeFirst, &c] {
            secondBeforeFirst = finished != 1;
            std::this_thread::sleep_for(c.secondJob);
            finished = 2;
        });
        const double waitedBefore = world.totalWaitTime();
        world.waitForMessages(second, "Second job");
        EXPECT_EQ(finished, 2);
        EXPECT_FALSE(secondBeforeFirst);
        EXPECT_GE(world.totalWaitTime(), waitedBefore);
        world.waitForMessages("Nothing left");
        EXPECT_FALSE(world.shutdownRequested());
    }
}

TEST_F(MpiWorld, TheMessageRingKeepsTheLatest128InOrder)
{
    world.setMPIImplementation(std::make_unique<FakeBackend>());
    for (int i = 1; i <= 129; ++i)
        world.logMpiMessage("message " + std::to_string(i));
    Merix::Test::MessageCapture capture;
    world.logCachedMpiMessages();
    world.logCachedMpiMessages();
    std::vector<QString> expected;
    for (int round = 0; round < 2; ++round) {
        expected.push_back(QStringLiteral("The last mpi messages are:"));
        for (int i = 2; i <= 129; ++i)
            expected.push_back(QStringLiteral("\"message %1\"").arg(i));
    }
    EXPECT_EQ(capture.texts(QtInfoMsg), expected) << "logging leaves the ring as it was";
}

TEST_F(MpiWorld, ThreadsThatLogIntoTheRingAtOnceLeaveWholeMessages)
{
    // The waits of scenes stepped side by side log into the one ring; long texts live on the heap, where two
    // assignments into one slot at once would free a block twice.
    world.setMPIImplementation(std::make_unique<FakeBackend>());
    const std::string text(200, 'x');
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([this, &text, t] {
            for (int i = 0; i < 20000; ++i)
                world.logMpiMessage(text + std::to_string(t));
        });
    for (std::thread& thread : threads)
        thread.join();
    Merix::Test::MessageCapture capture;
    world.logCachedMpiMessages();
    const std::vector<QString> lines = capture.texts(QtInfoMsg);
    ASSERT_EQ(lines.size(), 129u);
    for (std::size_t i = 1; i < lines.size(); ++i)
        EXPECT_TRUE(lines[i].startsWith(QStringLiteral("\"") + QString::fromStdString(text))) << lines[i].toStdString();
}

TEST_F(MpiWorld, AFailedJobMakesLaterWaitsGiveUpUntilTheNextBackend)
{
    // A wait that is not ended by the failure would last the whole time-out.
    world.setMPIImplementation(std::make_unique<TimedBackend>(30.0));
    bool later = false;
    {
        Merix::Test::MessageCapture capture;
        world.queueRunInMPIThread([] { throw std::runtime_error("the peer went away"); });
        world.queueRunInMPIThread([&later] { later = true; });
        while (!world.shutdownRequested())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const auto start = std::chrono::steady_clock::now();
        try {
            world.waitForMessages("After the failure");
            ADD_FAILURE() << "the wait returned as if the job had run";
        } catch (const MPI::TimeoutException&) {
            ADD_FAILURE() << "a failure is no time-out";
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), "Shutting down as requested by the MPI thread: the peer went away");
        }
        // Also the next wait tells the job's cause, and neither sat out the time-out first.
        EXPECT_THROW(world.waitForMessages("Again"), std::runtime_error);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
        EXPECT_EQ(world.shutdownCause(), "the peer went away");
    }
    EXPECT_FALSE(later) << "the MPI thread stops after a failed job";
    EXPECT_TRUE(world.shutdownRequested());

    // A new backend starts afresh, with a working thread.
    world.setMPIImplementation(std::make_unique<FakeBackend>());
    EXPECT_FALSE(world.shutdownRequested());
    EXPECT_EQ(world.shutdownCause(), "");
    bool ran = false;
    world.waitForMessages(world.queueRunInMPIThread([&ran] { ran = true; }), "Fresh thread");
    EXPECT_TRUE(ran);
}

// A job that meets the run's stop (another worker's failure, or this worker giving up) or a time-out ends the MPI
// thread like any failed job, but is no unhandled fault to report; the waits hand on its cause, a time-out as one.
// A destructor's quiet wait returns at once after any of them, throwing and logging nothing.
TEST_F(MpiWorld, AJobThatMeetsTheRunsStopEndsTheThreadWithoutACrashReport)
{
    struct Case
    {
        const char* name;
        std::function<void()> job;
        bool reportedAsUnhandled;
        bool timeout;
    };
    for (const Case& c : {
             Case { "stop", [] { throw MPI::RunStoppedError("Worker 1 failed: no scene"); }, false, false },
             Case { "time-out", [] { throw MPI::TimeoutException("Worker 1 failed: no scene"); }, false, true },
             Case { "fault", [] { throw std::runtime_error("Worker 1 failed: no scene"); }, true, false },
         }) {
        SCOPED_TRACE(c.name);
        world.setMPIImplementation(std::make_unique<TimedBackend>(30.0));
        Merix::Test::MessageCapture capture;
        bool later = false;
        world.queueRunInMPIThread(c.job);
        world.queueRunInMPIThread([&later] { later = true; });
        const auto start = std::chrono::steady_clock::now();
        try {
            world.waitForMessages("After the stop");
            ADD_FAILURE() << "the wait returned as if the job had run";
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), "Shutting down as requested by the MPI thread: Worker 1 failed: no scene");
            EXPECT_EQ(dynamic_cast<const MPI::TimeoutException*>(&error) != nullptr, c.timeout);
        }
        EXPECT_TRUE(world.waitForMessagesQuietly("In a destructor"));
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
        EXPECT_FALSE(later) << "the MPI thread runs nothing after the stop";
        const std::vector<QString> critical = capture.texts(QtCriticalMsg);
        ASSERT_EQ(critical.size(), c.reportedAsUnhandled ? 1u : 0u);
        if (c.reportedAsUnhandled) {
            EXPECT_TRUE(critical[0].startsWith(QStringLiteral("Unhandled exception in the background thread:")));
        }
    }
}

TEST_F(MpiWorld, AQuietWaitBeyondTheTimeOutSaysSoOnceAndThrowsNothing)
{
    world.setMPIImplementation(std::make_unique<TimedBackend>(0.0));
    JobGate gate;
    const BackgroundWorker::Future held = world.queueRunInMPIThread(gate.job());
    Merix::Test::MessageCapture capture;
    EXPECT_FALSE(world.waitForMessagesQuietly(held, "Waiting for Velocity"));
    gate.m_open.set_value();
    EXPECT_EQ(capture.texts(QtCriticalMsg),
        std::vector<QString> {
            QStringLiteral("Timeout occured during MPI synchronization during Waiting for Velocity") });
    EXPECT_TRUE(capture.texts(QtInfoMsg).empty()) << "no message ring from a destructor";
    world.setMPIImplementation(nullptr);
}

namespace {

/// A distributed backend whose broadcast is held until the test lets it go, as a collective is that a silent worker
/// joins late: it then writes the root's bytes and returns, or fails as the transfer of a backend that gave up.
class HeldBroadcastBackend : public TimedBackend
{
public:
    HeldBroadcastBackend(std::shared_future<void> released, bool fails)
        : TimedBackend(0.0)
        , m_released(std::move(released))
        , m_fails(fails)
    { }
    void broadcastData(unsigned char* data, unsigned long bytes, unsigned int) override
    {
        ++m_calls;
        m_released.wait();
        m_sawGivenUp = MPI::World::runningJobGivenUp();
        if (m_fails)
            throw std::runtime_error("Broadcasting 8 bytes from rank 0 failed with MPI error 15.");
        std::memset(data, 42, bytes);
    }
    std::atomic<int> m_calls { 0 };
    std::atomic<bool> m_sawGivenUp { false };

private:
    std::shared_future<void> m_released;
    bool m_fails;
};

/// What a caller of the MPI thread keeps in its frame while its job runs: the job writes the results there.
struct CallerFrame
{
    std::uint64_t m_count = 0;
    std::exception_ptr m_failure;
};

} // namespace

// A wait that runs out of time unwinds its caller, whose frame its job still writes into (a worker that stopped
// answering while the scene was set up crashed worker 0 when the broadcast ended later). Whether the held broadcast
// then returns, fails, or the job is still outside the backend and calls it next, the job never goes on: it writes
// nothing into the caller's freed frame (the sanitizer build would stop at the write), the job queued behind it never
// starts, and the caller had the time-out. The thread that was given up is never joined; the next backend gets a
// fresh one.
TEST_F(MpiWorld, AJobTheWaitGaveUpOnNeverGoesOnIntoItsCallersFrame)
{
    struct Case
    {
        const char* name;
        bool fails;
        /// The job waits for the release itself, before it calls the backend.
        bool heldBeforeTheCall;
        bool quiet;
    };
    for (const Case& c :
        { Case { "the broadcast returns", false, false, false }, Case { "the broadcast fails", true, false, false },
            Case { "the job calls the backend after the give-up", false, true, false },
            Case { "a quiet wait gives up", false, false, true } }) {
        SCOPED_TRACE(c.name);
        std::promise<void> release;
        const std::shared_future<void> released = release.get_future().share();
        std::promise<void> open;
        open.set_value();
        auto installed = std::make_unique<HeldBroadcastBackend>(
            c.heldBeforeTheCall ? open.get_future().share() : released, c.fails);
        HeldBroadcastBackend& backend = *installed;
        world.setMPIImplementation(std::move(installed));
        std::atomic<int> ranOn { 0 };
        std::atomic<bool> started { false };
        BackgroundWorker::Future held;
        const auto caller = [&] {
            auto frame = std::make_unique<CallerFrame>();
            held = world.queueRunInMPIThread([&world = world, &ranOn, &started, frame = frame.get(), c, released] {
                started = true;
                try {
                    if (c.heldBeforeTheCall)
                        released.wait();
                    MPI::WorldInterface& mpi = world.implementation();
                    std::uint64_t length = 0;
                    mpi.broadcastData(reinterpret_cast<unsigned char*>(&length), sizeof length, 0);
                    frame->m_count = length;
                    ++ranOn;
                } catch (...) {
                    frame->m_failure = std::current_exception();
                    ++ranOn;
                }
            });
            world.queueRunInMPIThread([&ranOn, frame = frame.get()] {
                frame->m_count = 1;
                ++ranOn;
            });
            // The time-out of 0 would give the job up before it started.
            while (!started || (!c.heldBeforeTheCall && backend.m_calls == 0))
                std::this_thread::yield();
            if (c.quiet) {
                EXPECT_FALSE(world.waitForMessagesQuietly("Broadcasting loaded particles..."));
                return;
            }
            world.waitForMessages("Broadcasting loaded particles...");
            ADD_FAILURE() << "no time-out";
        };
        Merix::Test::MessageCapture capture;
        try {
            caller();
        } catch (const MPI::TimeoutException& error) {
            EXPECT_STREQ(
                error.what(), "Timeout occured during MPI synchronization during Broadcasting loaded particles...");
        }
        release.set_value();
        ASSERT_NE(held.worker, nullptr);
        BackgroundWorker& thread = *held.worker;
        {
            std::unique_lock lock(thread.mutex);
            ASSERT_TRUE(thread.wakeUp.wait_for(lock, std::chrono::seconds(30), [&] {
                return thread.stopRequested || thread.finishedJobs > held.jobNumber;
            })) << "the thread never came to rest";
            EXPECT_EQ(thread.finishedJobs, held.jobNumber) << "the job ran to its end";
        }
        EXPECT_EQ(ranOn, 0);
        EXPECT_EQ(backend.m_calls, c.heldBeforeTheCall ? 0 : 1);
        EXPECT_EQ(backend.m_sawGivenUp.load(), !c.heldBeforeTheCall) << "a call that is held learns of the give-up";
        EXPECT_FALSE(MPI::World::runningJobGivenUp());
        EXPECT_TRUE(capture.contains(QtCriticalMsg,
            QStringLiteral("Timeout occured during MPI synchronization during Broadcasting loaded particles...")));
        // Later waits end at once, as after a job that timed out.
        try {
            world.waitForMessages("After the give-up");
            ADD_FAILURE() << "the wait returned as if the job had run";
        } catch (const MPI::TimeoutException& error) {
            EXPECT_STREQ(error.what(),
                "Shutting down as requested by the MPI thread: Timeout occured during MPI synchronization during "
                "Broadcasting loaded particles...");
        }
        EXPECT_TRUE(world.waitForMessagesQuietly("In a destructor"));
    }
    // The parked thread is not joined (that would never end); the next backend's thread runs its jobs.
    world.setMPIImplementation(std::make_unique<FakeBackend>());
    EXPECT_FALSE(world.shutdownRequested());
    bool ran = false;
    world.waitForMessages(world.queueRunInMPIThread([&ran] { ran = true; }), "Fresh thread");
    EXPECT_TRUE(ran);
}

TEST_F(MpiWorld, BusyWaitingRunsTheWaitOnceAndHandsOnItsError)
{
    int calls = 0;
    world.fakeCPULoad([&calls] { ++calls; });
    EXPECT_EQ(calls, 1);
    EXPECT_THROW(world.fakeCPULoad([] { throw std::logic_error("wait failed"); }), std::logic_error);
}

TEST_F(MpiWorld, AddedItemsTakeTheCountsOfTheLowerRanksAsTheirOffset)
{
    using Merix::Test::ReplayMpiBackend;
    using Bytes = ReplayMpiBackend::Bytes;
    const std::uint64_t counts[] = { 5, 0, 7 };
    for (std::uint32_t rank = 0; rank < 3; ++rank) {
        SCOPED_TRACE(rank);
        ReplayMpiBackend::Traffic traffic;
        if (rank == 0) {
            traffic.inbox[1] = { ReplayMpiBackend::bytesOf(counts[1]) };
            traffic.inbox[2] = { ReplayMpiBackend::bytesOf(counts[2]) };
        } else {
            const std::uint64_t offset = 5;
            traffic.inbox[0] = { ReplayMpiBackend::bytesOf(offset), ReplayMpiBackend::bytesOf(std::uint64_t { 12 }) };
        }
        const ReplayMpiBackend::Installed backend(3, rank, &traffic);
        std::uint64_t offset = 99;
        std::uint64_t total = 0;
        world.waitForMessages(world.queueAddedItemOffsets(counts[rank], offset, total), "Offsets");
        EXPECT_EQ(offset, rank == 0 ? 0u : 5u);
        EXPECT_EQ(total, 12u);
        if (rank == 0) {
            // The offsets to ranks 1 and 2, then the total to both.
            ASSERT_EQ(traffic.sent.size(), 4u);
            EXPECT_EQ(traffic.sent[0].rank, 1u);
            EXPECT_EQ(traffic.sent[0].bytes, ReplayMpiBackend::bytesOf(std::uint64_t { 5 }));
            EXPECT_EQ(traffic.sent[1].rank, 2u);
            EXPECT_EQ(traffic.sent[1].bytes, ReplayMpiBackend::bytesOf(std::uint64_t { 5 }));
            EXPECT_EQ(traffic.sent[2].bytes, ReplayMpiBackend::bytesOf(std::uint64_t { 12 }));
        } else {
            ASSERT_EQ(traffic.sent.size(), 1u);
            EXPECT_EQ(traffic.sent[0].bytes, Bytes(ReplayMpiBackend::bytesOf(counts[rank])));
        }
    }
    // A single worker adds at offset 0 and is the total.
    std::uint64_t offset = 99;
    std::uint64_t total = 0;
    world.waitForMessages(world.queueAddedItemOffsets(4, offset, total), "Offsets");
    EXPECT_EQ(offset, 0u);
    EXPECT_EQ(total, 4u);
}

// A host's announcement of this worker's failure tells the others how long its wait that ran out had lasted, so that
// a worker paused meanwhile knows it was the one waited for: the frame writer's wait for a gathered column gives no
// transfer up (the MPI thread goes on receiving), so the world itself notes when it began.
TEST_F(MpiWorld, AWaitThatRunsOutOfTimeIsNotedWithItsStartUntilTheNextBackend)
{
    JobGate gate;
    const std::pair<const char*, std::function<void()>> waits[] = {
        { "a gathered column",
            [] {
                MPI::BufferStreamFunc stream;
                stream("Position", 4);
            } },
        { "a job of the MPI thread",
            [this, &gate] {
                world.queueRunInMPIThread(gate.job());
                world.waitForMessages("X");
            } },
    };
    for (const auto& [what, wait] : waits) {
        SCOPED_TRACE(what);
        world.setMPIImplementation(std::make_unique<TimedBackend>(0.0));
        EXPECT_FALSE(world.timedOutWaitStart().has_value()) << "a new backend starts with no wait that ran out";
        const Merix::Test::MessageCapture capture;
        const auto before = std::chrono::steady_clock::now();
        EXPECT_THROW(wait(), MPI::TimeoutException);
        const auto noted = world.timedOutWaitStart();
        // No ASSERT here: the held job must be let go below, or the fixture's end waits for it.
        if (!noted) {
            ADD_FAILURE() << "the wait that ran out was not noted";
            continue;
        }
        EXPECT_GE(*noted, before);
        EXPECT_LE(*noted, std::chrono::steady_clock::now());
    }
    gate.m_open.set_value();
    world.setMPIImplementation(nullptr);
    EXPECT_FALSE(world.timedOutWaitStart().has_value());
}

TEST_F(MpiWorld, AGatherStreamAnswersWithWhatHasArrived)
{
    MPI::BufferStreamFunc stream;
    EXPECT_EQ(stream("Position", 0), 0u) << "nothing asked, nothing announced";
    stream.markAvailable("Position", 3);
    EXPECT_EQ(stream("Position", 2), 3u);
    std::thread receiver([&stream] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        stream.markAvailable("Position", 8);
    });
    EXPECT_EQ(stream("Position", 8), 8u) << "the reader waits for the items it is about to write";
    receiver.join();
    stream.finish();
    EXPECT_EQ(stream("Velocity", 4), 0u) << "a finished gather releases readers of columns that never came";
}
