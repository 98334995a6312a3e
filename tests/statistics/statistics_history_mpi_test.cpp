#include "core/distribution/mpi_world.h"
#include "core/objects/object.h"
#include "core/scene/scene_state.h"
#include "core/statistics/float_recorder.h"
#include "core/statistics/statistic_register_item.h"
#include "core/units/unit_types.h"

#include "simulating_state.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace Merix::Core;
using Merix::Test::simulatingAt;

namespace {

using Identifier = StatisticMetaInfo::Identifier;
using Meters = units::length::meters;
using Bytes = std::vector<unsigned char>;

struct Message
{
    unsigned int rank;
    Bytes bytes;
};

/// Records what the process sends and replays, per rank, the messages it is to receive.
class FakeBackend : public MPI::WorldInterface
{
public:
    FakeBackend(std::uint32_t ownRank, std::vector<Message>* sent, std::map<unsigned int, std::deque<Bytes>>* inbox)
        : m_ownRank(ownRank)
        , m_sent(sent)
        , m_inbox(inbox)
    { }

    std::uint32_t numWorkers() const override { return 3; }
    std::uint32_t ownNodeRank() const override { return m_ownRank; }
    bool supportsDistributedComputation() const override { return true; }
    void sendData(unsigned char* data, unsigned long bytes, unsigned int rank) override
    {
        EXPECT_NE(std::this_thread::get_id(), m_callerThread) << "sent outside the MPI thread";
        m_sent->push_back({ rank, Bytes(data, data + bytes) });
    }
    void receiveData(unsigned char* data, unsigned long bytes, unsigned int rank) override
    {
        EXPECT_NE(std::this_thread::get_id(), m_callerThread) << "received outside the MPI thread";
        std::deque<Bytes>& queue = (*m_inbox)[rank];
        ASSERT_FALSE(queue.empty()) << "no message left from rank " << rank;
        ASSERT_EQ(queue.front().size(), bytes);
        std::memcpy(data, queue.front().data(), bytes);
        queue.pop_front();
    }

private:
    std::uint32_t m_ownRank;
    std::vector<Message>* m_sent;
    std::map<unsigned int, std::deque<Bytes>>* m_inbox;
    std::thread::id m_callerThread = std::this_thread::get_id();
};

class MpiObject : public Object
{
public:
    Object* getAssociatedMpiWorkerObject() override { return m_worker; }
    Object* m_worker = this;
};

/// The statistics every process logs; only the master lacks "Extra".
struct Logged
{
    float total;
    float peak;
    float low;
    float mean;
    double meanWeight;
    float own;
    std::optional<float> extra;
};

void registerAndLog(Object& object, const Logged& values)
{
    object.registerStatistic<Meters, float>(Identifier("Total", StatisticType::Sum()), " ")->log(values.total);
    object.registerStatistic<Meters, float>(Identifier("Peak", StatisticType::Maximum()), " ")->log(values.peak);
    object.registerStatistic<Meters, float>(Identifier("Low", StatisticType::Minimum()), " ")->log(values.low);
    auto* mean = object.registerStatistic<Meters, float>(Identifier("Mean", StatisticType::Average()), " ");
    const double weight = values.meanWeight;
    mean->setAverageReductionCallbackImpl([weight] { return StatisticType::Average(weight); });
    mean->log(values.mean);
    object.registerStatistic<Meters, float>(Identifier("Own", StatisticType::None()), " ")->log(values.own);
    if (values.extra)
        object.registerStatistic<Meters, float>(Identifier("Extra", StatisticType::Sum()), " ")->log(*values.extra);
}

/// Installs a backend for the test's duration; the single worker comes back afterwards.
struct InstalledBackend
{
    InstalledBackend(std::uint32_t rank, std::vector<Message>* sent, std::map<unsigned int, std::deque<Bytes>>* inbox)
    {
        MPI::World::Instance()->setMPIImplementation(std::make_unique<FakeBackend>(rank, sent, inbox));
    }
    ~InstalledBackend() { MPI::World::Instance()->setMPIImplementation(nullptr); }
};

/// What a worker process of this rank sends for one row.
std::vector<Message> workerMessages(std::uint32_t rank, const Logged& values)
{
    std::vector<Message> sent;
    std::map<unsigned int, std::deque<Bytes>> inbox;
    InstalledBackend backend(rank, &sent, &inbox);
    MpiObject worker;
    registerAndLog(worker, values);
    worker.updateStatisticsHistory(*simulatingAt(1.0));
    // A worker process keeps no row of its own.
    EXPECT_TRUE(worker.statisticsRecorder()->timestamps().empty());
    return sent;
}

/// The master's inbox after workers 1 and 2 sent their rows.
std::map<unsigned int, std::deque<Bytes>> twoWorkersInbox()
{
    std::map<unsigned int, std::deque<Bytes>> inbox;
    for (const Message& message : workerMessages(1, { 10.0f, 50.0f, -4.0f, 6.0f, 3.0, 100.0f, 7.0f }))
        inbox[1].push_back(message.bytes);
    for (const Message& message : workerMessages(2, { 100.0f, 20.0f, 8.0f, 10.0f, 0.0, 200.0f, 9.0f }))
        inbox[2].push_back(message.bytes);
    return inbox;
}

std::uint32_t wordAt(const Bytes& bytes)
{
    return std::uint32_t(bytes[0]) | std::uint32_t(bytes[1]) << 8 | std::uint32_t(bytes[2]) << 16
        | std::uint32_t(bytes[3]) << 24;
}

float recorded(const Object& object, const std::string& name)
{
    const std::vector<float>& values = object.statisticsRecorder()->sequence(name).m_data->values();
    EXPECT_EQ(values.size(), 1u) << name;
    return values.empty() ? 0.0f : values.back();
}

} // namespace

TEST(StatisticsHistoryMpi, WorkersSendTheirReducibleStatisticsToTheMaster)
{
    const std::vector<Message> sent = workerMessages(1, { 1.0f, 2.0f, 3.0f, 4.0f, 1.0, 5.0f, 6.0f });
    ASSERT_EQ(sent.size(), 3u);
    for (const Message& message : sent)
        EXPECT_EQ(message.rank, 0u);
    ASSERT_EQ(sent[0].bytes.size(), 4u);
    ASSERT_EQ(sent[1].bytes.size(), 4u);
    // Everything but the statistic without reduction travels.
    EXPECT_EQ(wordAt(sent[0].bytes), 5u);
    EXPECT_EQ(wordAt(sent[1].bytes), sent[2].bytes.size());

    // A worker with nothing reducible sends an empty message of two parts.
    std::vector<Message> empty;
    std::map<unsigned int, std::deque<Bytes>> inbox;
    {
        InstalledBackend backend(2, &empty, &inbox);
        MpiObject worker;
        worker.registerStatistic<Meters, float>(Identifier("Own", StatisticType::None()), " ")->log(1.0f);
        worker.updateStatisticsHistory(*simulatingAt(1.0));
    }
    ASSERT_EQ(empty.size(), 2u);
    EXPECT_EQ(wordAt(empty[0].bytes), 0u);
    EXPECT_EQ(wordAt(empty[1].bytes), 0u);
}

TEST(StatisticsHistoryMpi, MasterMergesTheWorkersByReductionType)
{
    std::map<unsigned int, std::deque<Bytes>> inbox = twoWorkersInbox();

    std::vector<Message> sent;
    {
        InstalledBackend backend(0, &sent, &inbox);
        MpiObject master;
        registerAndLog(master, { 1.0f, 30.0f, 2.0f, 2.0f, 1.0, 5.0f, std::nullopt });
        master.updateStatisticsHistory(*simulatingAt(1.0));

        EXPECT_TRUE(sent.empty());
        EXPECT_TRUE(inbox[1].empty());
        EXPECT_TRUE(inbox[2].empty());
        EXPECT_EQ(master.statisticsRecorder()->timestamps(), std::vector<float> { 1.0f });
        EXPECT_TRUE(master.isStatisticsHistoryUnsaved());
        EXPECT_EQ(recorded(master, "Tot. Total"), 111.0f);
        EXPECT_EQ(recorded(master, "Max. Peak"), 50.0f);
        EXPECT_EQ(recorded(master, "Min. Low"), -4.0f);
        // (2·1 + 6·3 + 10·0) / (1 + 3 + 0)
        EXPECT_EQ(recorded(master, "Avg. Mean"), 5.0f);
        // Not reducible: the master's own value.
        EXPECT_EQ(recorded(master, "Own"), 5.0f);
        // Only the workers have it: as the last worker sent it, not reduced.
        EXPECT_EQ(recorded(master, "Tot. Extra"), 9.0f);
    }
}

TEST(StatisticsHistoryMpi, AMasterWithAnotherWorkerObjectRecordsItThere)
{
    std::map<unsigned int, std::deque<Bytes>> inbox = twoWorkersInbox();

    std::vector<Message> sent;
    InstalledBackend backend(0, &sent, &inbox);
    MpiObject workerPart;
    registerAndLog(workerPart, { 1.0f, 30.0f, 2.0f, 2.0f, 1.0, 5.0f, std::nullopt });
    MpiObject master;
    master.m_worker = &workerPart;
    master.registerStatistic<Meters, float>(Identifier("Own", StatisticType::None()), " ")->log(-1.0f);
    master.updateStatisticsHistory(*simulatingAt(2.0));

    EXPECT_EQ(workerPart.statisticsRecorder()->timestamps(), std::vector<float> { 2.0f });
    EXPECT_EQ(recorded(workerPart, "Tot. Total"), 1.0f);
    EXPECT_FALSE(workerPart.isStatisticsHistoryUnsaved());
    // The master's row: its own statistics, then the merged ones of its worker object.
    EXPECT_EQ(recorded(master, "Own"), -1.0f);
    EXPECT_EQ(recorded(master, "Tot. Total"), 111.0f);
    EXPECT_EQ(recorded(master, "Tot. Extra"), 9.0f);
}
