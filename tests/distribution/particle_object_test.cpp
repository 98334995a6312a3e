// The particle object of the halo exchange in one process: its checks of the exchanged column, the pruning of its
// neighbours and one exchange with scripted neighbours.

#include "core/buffers/buffer_set.h"
#include "core/distribution/mpi_world.h"
#include "core/distribution/particle_object.h"

#include "common/message_capture.h"
#include "common/replay_mpi_backend.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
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
