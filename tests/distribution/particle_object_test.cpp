// The particle object of the halo exchange in one process: its checks of the exchanged column, the pruning of its
// neighbours and one exchange with scripted neighbours, through blocking transfers and through a pair exchange.

#include "core/buffers/buffer_set.h"
#include "core/workers/halo/particle_object.h"
#include "core/workers/mpi_pair_exchange.h"
#include "core/workers/mpi_world.h"

#include "common/message_capture.h"
#include "common/replay_mpi_backend.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

using namespace Merix::Core;
using Merix::Test::ReplayMpiBackend;

namespace {

struct HaloSets
{
    HaloSets()
    {
        own.addUniqueBuffer<float>("Density", false);
        own.addUniqueBuffer<float>("Pressure", false);
        own.setBufferEnabled(own.findBuffer("Pressure"), false);
        own.addUniqueBuffer<float>("Mass", false);
        own.resize(6);
        float* density = own.getTypedBuffer<float>("Density")->typedData();
        for (std::size_t i = 0; i < 6; ++i)
            density[i] = 10.0f + static_cast<float>(i);
        remote.addUniqueBuffer<float>("Density", false);
        remote.setBufferEnabled(remote.findBuffer("Density"), false);
        remote.addUniqueBuffer<float>("Pressure", false);
        remote.resize(4);
    }
    BufferSet own;
    BufferSet remote;
};

} // namespace

TEST(ParticleObjectExchange, AColumnMissingOrDisabledIsRefusedBeforeAnythingIsQueued)
{
    MPI::World::Instance()->setMPIImplementation(nullptr);
    HaloSets sets;
    MPI::ParticleObject object("Water", &sets.own, &sets.remote);
    struct Case
    {
        const char* column;
        const char* text;
        bool invalidArgument;
    };
    for (const Case& c : { Case { "Velocity", "Buffer Velocity does not exist!", true },
             Case { "Pressure", "Pressure is disabled while sending!", false },
             Case { "Mass", "Buffer Mass does not exist!", true } }) {
        SCOPED_TRACE(c.column);
        Merix::Test::MessageCapture capture;
        try {
            object.queueSyncNeighborParticles(c.column);
            ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument& error) {
            EXPECT_TRUE(c.invalidArgument);
            EXPECT_STREQ(error.what(), c.text);
        } catch (const std::runtime_error& error) {
            EXPECT_FALSE(c.invalidArgument);
            EXPECT_STREQ(error.what(), c.text);
        }
        EXPECT_TRUE(capture.contains(QtCriticalMsg, QString::fromLatin1(c.text)));
    }
    // A disabled halo column is enabled for the whole halo set; the single worker queues nothing.
    const BackgroundWorker::Future future = object.queueSyncNeighborParticles("Density");
    EXPECT_EQ(future.worker, nullptr);
    const BufferSet::AbstractBuffer* halo = sets.remote.findBuffer("Density");
    EXPECT_TRUE(halo->isEnabled());
    EXPECT_EQ(halo->size(), 4u);
}

TEST(ParticleObjectExchange, PruningKeepsNeighboursThatOnlySendOrOnlyReceive)
{
    MPI::World::Instance()->setMPIImplementation(nullptr);
    HaloSets sets;
    MPI::ParticleObject object("Water", &sets.own, &sets.remote);
    std::vector<MPI::WorkerNode> workers(4);
    for (std::uint32_t i = 0; i < 4; ++i)
        workers[i].m_rank = i;
    object.setMPINeighbors({ &workers[0], &workers[1], &workers[2], &workers[3] });
    object.m_neighbors[0].m_sendIndices = { 1 };
    object.m_neighbors[2].m_receiveIndices = { 0 };
    object.m_neighbors[3].m_sendIndices = { 2 };
    object.m_neighbors[3].m_receiveIndices = { 1 };
    object.pruneEmptyNeighbors();
    std::vector<std::uint32_t> kept;
    for (const MPI::ParticleNeighborNode& node : object.m_neighbors)
        kept.push_back(node.m_worker->m_rank);
    EXPECT_EQ(kept, (std::vector<std::uint32_t> { 0, 2, 3 }));
}

TEST(ParticleObjectExchange, EachNeighbourGetsItsItemsAndItsItemsLandAtTheReceiveIndices)
{
    ReplayMpiBackend::Traffic traffic;
    const ReplayMpiBackend::Installed backend(3, 1, &traffic);
    HaloSets sets;
    MPI::ParticleObject object("Water", &sets.own, &sets.remote);
    std::vector<MPI::WorkerNode>& workers = MPI::World::Instance()->workerNodes();
    object.setMPINeighbors({ &workers[0], &workers[2] });
    object.m_neighbors[0].m_sendIndices = { 5, 0 };
    object.m_neighbors[0].m_receiveIndices = { 3 };
    object.m_neighbors[1].m_sendIndices = { 2 };
    object.m_neighbors[1].m_receiveIndices = { 0, 1 };
    traffic.inbox[0] = { ReplayMpiBackend::bytesOf(-1.0f) };
    const float fromTwo[2] = { -2.0f, -3.0f };
    traffic.inbox[2] = { ReplayMpiBackend::bytesOf(fromTwo) };
    MPI::World::Instance()->waitForMessages(object.queueSyncNeighborParticles("Density"), "Waiting for Density");
    ASSERT_EQ(traffic.sent.size(), 2u);
    const float toZero[2] = { 15.0f, 10.0f };
    EXPECT_EQ(traffic.sent[0].rank, 0u);
    EXPECT_EQ(traffic.sent[0].bytes, ReplayMpiBackend::bytesOf(toZero));
    EXPECT_EQ(traffic.sent[1].rank, 2u);
    EXPECT_EQ(traffic.sent[1].bytes, ReplayMpiBackend::bytesOf(12.0f));
    const float* halo = sets.remote.getTypedBuffer<float>("Density")->typedData();
    EXPECT_EQ(std::vector<float>(halo, halo + 4), (std::vector<float> { -2.0f, -3.0f, 0.0f, -1.0f }));
    EXPECT_TRUE(traffic.inbox[0].empty());
    EXPECT_TRUE(traffic.inbox[2].empty());
}

TEST(ParticleObjectExchange, TowardsLowerRanksTheOwnItemsGoOutIntactAndUnmappedArrivalsAreDropped)
{
    // Towards a lower rank the own items are packed before the neighbour's arrive: both must survive each other.
    ReplayMpiBackend::Traffic traffic;
    const ReplayMpiBackend::Installed backend(3, 2, &traffic);
    HaloSets sets;
    MPI::ParticleObject object("Water", &sets.own, &sets.remote);
    std::vector<MPI::WorkerNode>& workers = MPI::World::Instance()->workerNodes();
    object.setMPINeighbors({ &workers[0], &workers[1] });
    object.m_neighbors[0].m_sendIndices = { 4, 1, 3 };
    object.m_neighbors[0].m_receiveIndices = { 2, MPI::ParticleNeighborNode::kNoIndex, 3 };
    // Only receives from the second neighbour: nothing is sent to it.
    object.m_neighbors[1].m_receiveIndices = { 0 };
    const float fromZero[3] = { -1.0f, -2.0f, -3.0f };
    traffic.inbox[0] = { ReplayMpiBackend::bytesOf(fromZero) };
    traffic.inbox[1] = { ReplayMpiBackend::bytesOf(-4.0f) };
    MPI::World::Instance()->waitForMessages(object.queueSyncNeighborParticles("Density"), "Waiting for Density");
    ASSERT_EQ(traffic.sent.size(), 1u);
    const float toZero[3] = { 14.0f, 11.0f, 13.0f };
    EXPECT_EQ(traffic.sent[0].rank, 0u);
    EXPECT_EQ(traffic.sent[0].bytes, ReplayMpiBackend::bytesOf(toZero));
    const float* halo = sets.remote.getTypedBuffer<float>("Density")->typedData();
    EXPECT_EQ(std::vector<float>(halo, halo + 4), (std::vector<float> { -4.0f, 0.0f, -1.0f, -3.0f }));
    EXPECT_TRUE(traffic.inbox[0].empty());
    EXPECT_TRUE(traffic.inbox[1].empty());
}

namespace {

/// The replayed host with both directions in one call: each call is recorded, its outgoing bytes go to `sent` as
/// a blocking send's would, and its incoming bytes come from the inbox. A blocking transfer fails the test.
class PairReplayBackend : public ReplayMpiBackend, public MPI::PairExchangeInterface
{
public:
    struct Call
    {
        unsigned int rank;
        unsigned long sendBytes;
        unsigned long receiveBytes;
    };

    PairReplayBackend(std::uint32_t workers, std::uint32_t ownRank, Traffic* traffic, std::vector<Call>* calls)
        : ReplayMpiBackend(workers, ownRank, traffic)
        , m_calls(calls)
    { }
    void sendData(unsigned char*, unsigned long, unsigned int rank) override
    {
        ADD_FAILURE() << "blocking send to rank " << rank;
    }
    void receiveData(unsigned char*, unsigned long, unsigned int rank) override
    {
        ADD_FAILURE() << "blocking receive from rank " << rank;
    }
    void exchangeData(const unsigned char* send, unsigned long sendBytes, unsigned char* receive,
        unsigned long receiveBytes, unsigned int rank) override
    {
        m_calls->push_back({ rank, sendBytes, receiveBytes });
        if (sendBytes != 0)
            ReplayMpiBackend::sendData(const_cast<unsigned char*>(send), sendBytes, rank);
        if (receiveBytes != 0)
            ReplayMpiBackend::receiveData(receive, receiveBytes, rank);
    }

private:
    std::vector<Call>* m_calls;
};

struct ExchangeOutcome
{
    std::vector<ReplayMpiBackend::Message> sent;
    std::vector<float> halo;
    std::vector<PairReplayBackend::Call> calls;
    bool inboxDrained = true;
};

/// Rank 1 of 4 with a lower neighbour that sends and receives, a higher one that only receives from us, and a
/// higher one that only sends to us, whose first arrival has no place.
ExchangeOutcome exchangeAtRankOne(bool pairExchange)
{
    ExchangeOutcome outcome;
    ReplayMpiBackend::Traffic traffic;
    if (pairExchange)
        MPI::World::Instance()->setMPIImplementation(
            std::make_unique<PairReplayBackend>(4, 1, &traffic, &outcome.calls));
    else
        MPI::World::Instance()->setMPIImplementation(std::make_unique<ReplayMpiBackend>(4, 1, &traffic));
    {
        HaloSets sets;
        MPI::ParticleObject object("Water", &sets.own, &sets.remote);
        std::vector<MPI::WorkerNode>& workers = MPI::World::Instance()->workerNodes();
        object.setMPINeighbors({ &workers[0], &workers[2], &workers[3] });
        object.m_neighbors[0].m_sendIndices = { 5, 0, 3 };
        object.m_neighbors[0].m_receiveIndices = { 3, 1 };
        object.m_neighbors[1].m_sendIndices = { 2 };
        object.m_neighbors[2].m_receiveIndices = { MPI::ParticleNeighborNode::kNoIndex, 0 };
        const float fromZero[2] = { -1.0f, -2.0f };
        traffic.inbox[0] = { ReplayMpiBackend::bytesOf(fromZero) };
        const float fromThree[2] = { -7.0f, -8.0f };
        traffic.inbox[3] = { ReplayMpiBackend::bytesOf(fromThree) };
        MPI::World::Instance()->waitForMessages(object.queueSyncNeighborParticles("Density"), "Waiting for Density");
        const float* halo = sets.remote.getTypedBuffer<float>("Density")->typedData();
        outcome.halo.assign(halo, halo + 4);
    }
    outcome.sent = traffic.sent;
    for (const auto& [rank, queue] : traffic.inbox)
        outcome.inboxDrained = outcome.inboxDrained && queue.empty();
    MPI::World::Instance()->setMPIImplementation(nullptr);
    return outcome;
}

} // namespace

TEST(ParticleObjectExchange, APairExchangeMovesTheBlockingTransfersBytesAndLandsTheSameItems)
{
    const ExchangeOutcome blocking = exchangeAtRankOne(false);
    const ExchangeOutcome pair = exchangeAtRankOne(true);

    const float toZero[3] = { 15.0f, 10.0f, 13.0f };
    ASSERT_EQ(blocking.sent.size(), 2u);
    EXPECT_EQ(blocking.sent[0].rank, 0u);
    EXPECT_EQ(blocking.sent[0].bytes, ReplayMpiBackend::bytesOf(toZero));
    EXPECT_EQ(blocking.sent[1].rank, 2u);
    EXPECT_EQ(blocking.sent[1].bytes, ReplayMpiBackend::bytesOf(12.0f));
    EXPECT_EQ(blocking.halo, (std::vector<float> { -8.0f, -2.0f, 0.0f, -1.0f }));
    EXPECT_TRUE(blocking.inboxDrained);

    ASSERT_EQ(pair.sent.size(), blocking.sent.size());
    for (std::size_t i = 0; i < pair.sent.size(); ++i) {
        EXPECT_EQ(pair.sent[i].rank, blocking.sent[i].rank) << "message " << i;
        EXPECT_EQ(pair.sent[i].bytes, blocking.sent[i].bytes) << "message " << i;
    }
    EXPECT_EQ(pair.halo, blocking.halo);
    EXPECT_TRUE(pair.inboxDrained);
    // One call per neighbour in neighbour order; an empty list is no message that way.
    ASSERT_EQ(pair.calls.size(), 3u);
    const PairReplayBackend::Call expected[3] = { { 0, 12, 8 }, { 2, 4, 0 }, { 3, 0, 8 } };
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(pair.calls[i].rank, expected[i].rank) << "call " << i;
        EXPECT_EQ(pair.calls[i].sendBytes, expected[i].sendBytes) << "call " << i;
        EXPECT_EQ(pair.calls[i].receiveBytes, expected[i].receiveBytes) << "call " << i;
    }
}

TEST(ParticleObjectExchange, APairExchangeSkipsANeighbourWithNothingEitherWay)
{
    ReplayMpiBackend::Traffic traffic;
    std::vector<PairReplayBackend::Call> calls;
    MPI::World::Instance()->setMPIImplementation(std::make_unique<PairReplayBackend>(3, 1, &traffic, &calls));
    {
        HaloSets sets;
        MPI::ParticleObject object("Water", &sets.own, &sets.remote);
        std::vector<MPI::WorkerNode>& workers = MPI::World::Instance()->workerNodes();
        object.setMPINeighbors({ &workers[0], &workers[2] });
        object.m_neighbors[1].m_sendIndices = { 1 };
        MPI::World::Instance()->waitForMessages(object.queueSyncNeighborParticles("Density"), "Waiting for Density");
    }
    MPI::World::Instance()->setMPIImplementation(nullptr);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].rank, 2u);
    ASSERT_EQ(traffic.sent.size(), 1u);
    EXPECT_EQ(traffic.sent[0].bytes, ReplayMpiBackend::bytesOf(11.0f));
}

namespace {

constexpr std::uint32_t kOwnItems = 64;
constexpr std::uint32_t kHaloItems = 40;

/// Item i of a column as bytes that differ from every other item's (bool items stay 0 or 1).
template <class T>
ReplayMpiBackend::Bytes itemPattern(std::uint32_t i, unsigned char salt)
{
    ReplayMpiBackend::Bytes bytes(sizeof(T));
    for (std::size_t b = 0; b < sizeof(T); ++b)
        bytes[b] = std::is_same_v<T, bool> ? static_cast<unsigned char>((i + salt) % 2)
                                           : static_cast<unsigned char>(i * 7 + b * 31 + salt);
    return bytes;
}

/// Send indices with two aligned runs of a block each, a run across a block boundary, a block whose ends look like
/// a run but whose middle is not, a repeated index and a tail shorter than a block (blocks of 8 entries).
const std::vector<std::uint32_t>& runSendIndices()
{
    static const std::vector<std::uint32_t> indices = { 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, //
        40, 41, 42, 43, 20, 21, 22, 23, //
        24, 25, 26, 27, 50, 51, 52, 53, //
        50, 51, 63, 53, 54, 55, 56, 57, //
        33, 33, 30, 63, 62 };
    return indices;
}

/// Receive indices of as many arrivals: a whole run, a run past the halo's end, an unmapped entry inside what
/// looks like a run, one outside the column, and indices that come again (the later arrival stays).
const std::vector<std::uint32_t>& runReceiveIndices()
{
    constexpr std::uint32_t no = MPI::ParticleNeighborNode::kNoIndex;
    static const std::vector<std::uint32_t> indices = { 8, 9, 10, 11, 12, 13, 14, 15, //
        36, 37, 38, 39, 40, 41, 42, 43, //
        0, 1, 2, no, 4, 5, 6, 7, //
        20, 21, 22, 23, 24, 25, 26, 27, //
        30, 31, 5000, 33, 34, 3, 3, 17, //
        18, 19, 3, 1, 2 };
    return indices;
}

/// Exchanges one column of T with one neighbour (rank 1 of 2 towards 0, or rank 0 towards 1) and checks the sent
/// bytes and the halo against the list rules applied item by item.
template <class T>
void exchangeColumnWithRuns(const char* column, std::uint32_t ownRank)
{
    SCOPED_TRACE(std::string(column) + " at rank " + std::to_string(ownRank));
    const std::vector<std::uint32_t>& send = runSendIndices();
    const std::vector<std::uint32_t>& receive = runReceiveIndices();
    ASSERT_EQ(send.size(), receive.size());
    const std::size_t item = sizeof(T);

    ReplayMpiBackend::Traffic traffic;
    const ReplayMpiBackend::Installed backend(2, ownRank, &traffic);
    BufferSet own;
    BufferSet remote;
    own.addUniqueBuffer<T>(column, false);
    own.resize(kOwnItems);
    remote.addUniqueBuffer<T>(column, false);
    remote.resize(kHaloItems);
    // No spare capacity behind the halo: a write past its last item is caught by the address checks.
    remote.findBuffer(column)->resize(kHaloItems, kHaloItems);
    auto* ownBytes = static_cast<unsigned char*>(own.findBuffer(column)->data());
    auto* haloBytes = static_cast<unsigned char*>(remote.findBuffer(column)->data());
    for (std::uint32_t i = 0; i < kOwnItems; ++i)
        std::memcpy(ownBytes + i * item, itemPattern<T>(i, 1).data(), item);
    for (std::uint32_t i = 0; i < kHaloItems; ++i)
        std::memcpy(haloBytes + i * item, itemPattern<T>(i, 2).data(), item);

    ReplayMpiBackend::Bytes expectedSent;
    for (const std::uint32_t index : send) {
        const ReplayMpiBackend::Bytes bytes = itemPattern<T>(index, 1);
        expectedSent.insert(expectedSent.end(), bytes.begin(), bytes.end());
    }
    ReplayMpiBackend::Bytes arrivals;
    ReplayMpiBackend::Bytes expectedHalo(haloBytes, haloBytes + kHaloItems * item);
    for (std::uint32_t k = 0; k < receive.size(); ++k) {
        const ReplayMpiBackend::Bytes bytes = itemPattern<T>(k, 3);
        arrivals.insert(arrivals.end(), bytes.begin(), bytes.end());
        if (receive[k] < kHaloItems)
            std::memcpy(expectedHalo.data() + receive[k] * item, bytes.data(), item);
    }
    const std::uint32_t peer = 1 - ownRank;
    traffic.inbox[peer] = { arrivals };

    MPI::ParticleObject object("Water", &own, &remote);
    object.setMPINeighbors({ &MPI::World::Instance()->workerNodes()[peer] });
    object.m_neighbors[0].m_sendIndices = send;
    object.m_neighbors[0].m_receiveIndices = receive;
    MPI::World::Instance()->waitForMessages(object.queueSyncNeighborParticles(column), "Waiting for halo");

    ASSERT_EQ(traffic.sent.size(), 1u);
    EXPECT_EQ(traffic.sent[0].rank, peer);
    EXPECT_EQ(traffic.sent[0].bytes, expectedSent);
    EXPECT_EQ(ReplayMpiBackend::Bytes(haloBytes, haloBytes + kHaloItems * item), expectedHalo);
    EXPECT_TRUE(traffic.inbox[peer].empty());
    // The own items are only read.
    for (std::uint32_t i = 0; i < kOwnItems; ++i)
        ASSERT_EQ(ReplayMpiBackend::Bytes(ownBytes + i * item, ownBytes + (i + 1) * item), itemPattern<T>(i, 1));
}

} // namespace

TEST(ParticleObjectExchange, IndexRunsAndItemsOfEverySizeArePackedAndScatteredItemByItem)
{
    for (const std::uint32_t rank : { 0u, 1u }) {
        exchangeColumnWithRuns<bool>("Flag", rank);
        exchangeColumnWithRuns<float>("Density", rank);
        exchangeColumnWithRuns<double>("Energy", rank);
        exchangeColumnWithRuns<Merix::Math::vec3f>("Position", rank);
        exchangeColumnWithRuns<Merix::Math::vec3d>("Displacement", rank);
        exchangeColumnWithRuns<Merix::Math::matrix33f>("Deformation", rank);
        // An item size without a copy of its own takes the column's generic packing.
        exchangeColumnWithRuns<Merix::Math::matrix33d>("Stress", rank);
    }
}
