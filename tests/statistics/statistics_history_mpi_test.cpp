#include "core/objects/object.h"
#include "core/statistics/float_recorder.h"
#include "core/statistics/statistic_register_item.h"
#include "core/statistics/statistics_exchange.h"
#include "core/statistics/statistics_stream.h"
#include "core/timing/scene_state.h"
#include "core/units/unit_types.h"
#include "core/workers/mpi_world.h"

#include "common/message_capture.h"
#include "common/scene_time.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace Merix::Core;
using Merix::Test::MessageCapture;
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

namespace {

std::shared_ptr<StatisticMetaInfo> info(const std::string& name, const StatisticTypeInfoInterface& type)
{
    return std::make_shared<StatisticMetaInfo>(Identifier(name, type), StatisticMetaInfo::MsgStatistic);
}

Bytes word(std::uint32_t value)
{
    return { static_cast<unsigned char>(value), static_cast<unsigned char>(value >> 8),
        static_cast<unsigned char>(value >> 16), static_cast<unsigned char>(value >> 24) };
}

/// A worker's message of the given entries, as the exchange sends it.
std::deque<Bytes> messageOf(const std::vector<Statistic>& entries)
{
    std::ostringstream stream(std::ios::binary);
    for (const Statistic& entry : entries) {
        entry.metaInfo().writeToStream(stream);
        StatisticsStream::writeDouble(stream, entry.value().toDouble());
    }
    const std::string payload = stream.str();
    return { word(std::uint32_t(entries.size())), word(std::uint32_t(payload.size())),
        Bytes(payload.begin(), payload.end()) };
}

/// The master's merge of its "Tot. Total" of 1 with the messages of workers 1 and 2.
std::map<std::string, double> mergedWith(std::map<unsigned int, std::deque<Bytes>>& inbox)
{
    std::vector<Message> sent;
    InstalledBackend backend(0, &sent, &inbox);
    std::vector<Statistic> row;
    StatisticsExchange::mergeFromWorkers(*MPI::World::Instance(),
        { Statistic(info("Total", StatisticType::Sum()), 1.0),
            Statistic(info("Mean", StatisticType::Average(1.0)), 2.0) },
        row);
    std::map<std::string, double> values;
    for (const Statistic& statistic : row)
        values[statistic.metaInfo().displayName()] = statistic.value().toDouble();
    return values;
}

} // namespace

TEST(StatisticsHistoryMpi, AMessageLongerOrFullerThanARowCanHoldIsLeftOut)
{
    const std::deque<Bytes> goodWorker = messageOf({ Statistic(info("Total", StatisticType::Sum()), 10.0) });
    struct Case
    {
        const char* name;
        std::deque<Bytes> message;
        QString critical;
    };
    const std::vector<Case> cases {
        // Nothing is received for a length beyond the limit: the 4 GiB it announces are never allocated.
        { "length beyond the limit", { word(1), word(0xFFFFFFFFu) },
            "Statistics of worker 1 announce 4294967295 bytes, more than the 16777216 a row of statistics can "
            "take; they are left out." },
        { "more entries than bytes", { word(1000), word(8), Bytes(8, 0) },
            "Statistics of worker 1 announce 1000 entries in 8 bytes, more than the bytes can hold; they are left "
            "out." },
        { "entries without payload", { word(3), word(0) },
            "Statistics of worker 1 announce 3 entries in 0 bytes, more than the bytes can hold; they are left "
            "out." },
    };
    for (const Case& refused : cases) {
        SCOPED_TRACE(refused.name);
        std::map<unsigned int, std::deque<Bytes>> inbox { { 1, refused.message }, { 2, goodWorker } };
        MessageCapture capture;
        const std::map<std::string, double> values = mergedWith(inbox);
        EXPECT_EQ(capture.texts(QtCriticalMsg), std::vector<QString> { refused.critical });
        // The other worker still counts.
        EXPECT_EQ(values, (std::map<std::string, double> { { "Tot. Total", 11.0 }, { "Avg. Mean", 2.0 } }));
        EXPECT_TRUE(inbox[1].empty());
        EXPECT_TRUE(inbox[2].empty());
    }
}

TEST(StatisticsHistoryMpi, AValueTheReducerRefusesIsLoggedAndTheRestMerged)
{
    // A value sent under the master's average name but without an average's weight.
    std::map<unsigned int, std::deque<Bytes>> inbox {
        { 1,
            messageOf({ Statistic(info("Avg. Mean", StatisticType::None()), 50.0),
                Statistic(info("Total", StatisticType::Sum()), 5.0) }) },
        { 2, messageOf({ Statistic(info("Mean", StatisticType::Average(3.0)), 6.0) }) },
    };
    MessageCapture capture;
    const std::map<std::string, double> values = mergedWith(inbox);
    EXPECT_EQ(capture.texts(QtWarningMsg),
        std::vector<QString> { "Statistic Avg. Mean of worker 1 is left out of the merge: Statistic type missmatch: "
                               "expected an average statistic." });
    // (2·1 + 6·3) / (1 + 3)
    EXPECT_EQ(values, (std::map<std::string, double> { { "Tot. Total", 6.0 }, { "Avg. Mean", 5.0 } }));
}

TEST(StatisticsHistoryMpi, AWorkerSendsNoPayloadBeyondTheLimit)
{
    std::vector<Message> sent;
    std::map<unsigned int, std::deque<Bytes>> inbox;
    InstalledBackend backend(1, &sent, &inbox);
    const std::string longName(StatisticsExchange::kMaxPayloadBytes, 'n');
    MessageCapture capture;
    StatisticsExchange::sendToMaster(*MPI::World::Instance(), { Statistic(info(longName, StatisticType::Sum()), 1.0) });
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(wordAt(sent[0].bytes), 0u);
    EXPECT_EQ(wordAt(sent[1].bytes), 0u);
    EXPECT_EQ(capture.texts(QtCriticalMsg).size(), 1u);
}
