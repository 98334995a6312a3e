// One side of the sampling exchange between workers, against recorded and replayed messages: the request and
// answer format of the on-demand generation on the master and on a worker, and a master that refuses to share a
// sampling that is out of date. The exchange between real workers is tested under mpiexec.

#include "common/message_capture.h"
#include "common/replay_mpi_backend.h"
#include "core/buffers/buffer_set.h"
#include "core/solids/rigid_particle_subsampling.h"
#include "core/solids/uniform_rigid_sampling.h"
#include "core/spatial/collider_object.h"
#include "core/workers/mpi_world.h"
#include "distribution/sampling_solid.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

using namespace Merix::Core;
using Merix::Test::ReplayMpiBackend;
using Merix::Test::SamplingCube;
using Merix::Test::SamplingScene;

namespace {

using ExchangeBytes = ReplayMpiBackend::Bytes;

template <class T>
T messageValue(const ExchangeBytes& message)
{
    T value {};
    EXPECT_EQ(message.size(), sizeof(T));
    std::memcpy(&value, message.data(), std::min(message.size(), sizeof(T)));
    return value;
}

class SamplingExchange : public testing::Test
{
protected:
    void SetUp() override
    {
        MPI::World::Instance()->setMPIImplementation(nullptr);
        // Sampled as a single worker: eight empty cells.
        solid.setDirtyParticleSampling(true);
        solid.regenerateParticles(false);
        ASSERT_EQ(solid.samplings().front()->numSubsamplings(), 8u);
    }
    void TearDown() override { MPI::World::Instance()->setMPIImplementation(nullptr); }

    /// The two messages of a cell of three particles (IDs 7, 8, 9) as a peer sends it.
    static std::vector<ExchangeBytes> peerCell(ReplayMpiBackend::Traffic& traffic)
    {
        BufferSet set;
        set.addUniqueBuffer<unsigned int>("ID", false)->setFlags(BufferSet::kFlagPersistent);
        set.addUniqueBuffer<Merix::Math::vec3f>("objectSpacePosition", false)->setFlags(BufferSet::kFlagPersistent);
        set.resize(3);
        for (unsigned int i = 0; i < 3; ++i) {
            set.getTypedBuffer<unsigned int>("ID")->typedData()[i] = 7 + i;
            set.getTypedBuffer<Merix::Math::vec3f>("objectSpacePosition")->typedData()[i]
                = Merix::Math::vec3f(1.0f, 2.0f, 3.0f);
        }
        const std::size_t before = traffic.sent.size();
        MPI::World::Instance()->sendBufferSet(&set, 0);
        std::vector<ExchangeBytes> messages = { traffic.sent[before].bytes, traffic.sent[before + 1].bytes };
        traffic.sent.resize(before);
        return messages;
    }

    static void expectPeerCell(RigidParticleSubsampling& cell)
    {
        ASSERT_EQ(cell.getNumParticles(), 3u);
        EXPECT_TRUE(cell.isGenerated());
        EXPECT_EQ(cell.getParticleId(2), 9u);
        EXPECT_EQ(cell.objectSpacePositions()[1], Merix::Math::vec3f(1.0f, 2.0f, 3.0f));
    }

    SamplingScene scene;
    SamplingCube& solid = scene.add(8.0f, true);
};

TEST_F(SamplingExchange, TheMasterAnswersEachRequestAndSendsWhatItGenerates)
{
    ReplayMpiBackend::Traffic traffic;
    const ReplayMpiBackend::Installed backend(2, 0, &traffic);
    const std::vector<ExchangeBytes> cell3 = peerCell(traffic);
    const std::uint32_t id = solid.uniqueID();
    traffic.inbox[1] = { ReplayMpiBackend::bytesOf(std::uint64_t { 2 }), ReplayMpiBackend::bytesOf(id),
        ReplayMpiBackend::bytesOf(std::uint64_t { 0 }), ReplayMpiBackend::bytesOf(std::uint64_t { 3 }),
        ReplayMpiBackend::bytesOf(id), ReplayMpiBackend::bytesOf(std::uint64_t { 0 }),
        ReplayMpiBackend::bytesOf(std::uint64_t { 0 }), cell3[0], cell3[1] };

    RigidParticleSubsampling* own = solid.getSubsampling(0);
    SphRigid::generateSamplingsViaMPI(solid.scene(), &own, &own + 1);

    EXPECT_TRUE(traffic.inbox[1].empty());
    ASSERT_EQ(traffic.sent.size(), 4u);
    for (const ReplayMpiBackend::Message& message : traffic.sent)
        EXPECT_EQ(message.rank, 1u);
    EXPECT_EQ(messageValue<std::uint8_t>(traffic.sent[0].bytes), 1u)
        << "cell 3: nobody has it, the worker generates it";
    EXPECT_EQ(messageValue<std::uint8_t>(traffic.sent[1].bytes), 0u) << "cell 0: the master generates it";
    EXPECT_EQ(messageValue<std::uint64_t>(traffic.sent[2].bytes), traffic.sent[3].bytes.size());
    EXPECT_EQ(solid.generatedCells(), std::vector<std::uint64_t> { 0 });
    EXPECT_EQ(own->colliderObject()->m_samplingGeneratorRank, 0);
    EXPECT_GT(own->getNumParticles(), 0u);
    RigidParticleSubsampling& received = *solid.getSubsampling(3);
    EXPECT_EQ(received.colliderObject()->m_samplingGeneratorRank, 1);
    expectPeerCell(received);
}

TEST_F(SamplingExchange, AWorkerAsksForItsCellsInOrderAndSendsThoseItGenerates)
{
    ReplayMpiBackend::Traffic traffic;
    const ReplayMpiBackend::Installed backend(2, 1, &traffic);
    const std::vector<ExchangeBytes> cell2 = peerCell(traffic);
    traffic.inbox[0] = { ReplayMpiBackend::bytesOf(std::uint8_t { 0 }), ReplayMpiBackend::bytesOf(std::uint8_t { 1 }),
        cell2[0], cell2[1] };

    RigidParticleSubsampling* cells[] = { solid.getSubsampling(2), solid.getSubsampling(5) };
    SphRigid::generateSamplingsViaMPI(solid.scene(), cells, cells + 2);

    EXPECT_TRUE(traffic.inbox[0].empty());
    ASSERT_EQ(traffic.sent.size(), 9u);
    EXPECT_EQ(messageValue<std::uint64_t>(traffic.sent[0].bytes), 2u);
    for (std::size_t k = 0; k < 2; ++k) {
        EXPECT_EQ(messageValue<std::uint32_t>(traffic.sent[1 + 3 * k].bytes), solid.uniqueID());
        EXPECT_EQ(messageValue<std::uint64_t>(traffic.sent[2 + 3 * k].bytes), 0u) << "level";
        EXPECT_EQ(messageValue<std::uint64_t>(traffic.sent[3 + 3 * k].bytes), k == 0 ? 2u : 5u) << "cell";
    }
    EXPECT_EQ(messageValue<std::uint64_t>(traffic.sent[7].bytes), traffic.sent[8].bytes.size());
    EXPECT_EQ(solid.generatedCells(), std::vector<std::uint64_t> { 5 });
    EXPECT_GT(cells[1]->getNumParticles(), 0u);
    expectPeerCell(*cells[0]);
}

TEST_F(SamplingExchange, AnOutdatedSamplingIsNotSharedAndASingleWorkerSharesNothing)
{
    solid.setDirtyParticleSampling(true);
    {
        // A single worker: nothing to share, nothing to ask for.
        solid.mpiSyncParticleSampling();
        EXPECT_TRUE(solid.isParticleSamplingDirty());
        RigidParticleSubsampling* cell = solid.getSubsampling(1);
        SphRigid::generateSamplingsViaMPI(solid.scene(), &cell, &cell + 1);
        EXPECT_FALSE(cell->isGenerated());
        EXPECT_EQ(cell->colliderObject(), nullptr);
    }
    ReplayMpiBackend::Traffic traffic;
    const ReplayMpiBackend::Installed backend(3, 0, &traffic);
    Merix::Test::MessageCapture capture;
    const std::string expected = "Trying to synchronize an outdated particle sampling for Cube1";
    try {
        solid.mpiSyncParticleSampling();
        ADD_FAILURE() << "an outdated sampling was shared";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(error.what(), expected);
    }
    EXPECT_TRUE(traffic.sent.empty());
    EXPECT_EQ(capture.texts(QtCriticalMsg), std::vector<QString> { QString::fromStdString(expected) });
}

} // namespace
