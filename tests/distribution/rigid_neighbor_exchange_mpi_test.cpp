// Runs under mpiexec at two ranks: two touching solids straddle the split between the workers, each worker
// owning one of them, and each worker's foreign cell receives the owner's "Pressure" of the requested particles
// bit for bit, over the request exchange and repeated data exchanges of the particle rigid-body world.

#include "core/workers/mpi_world.h"
#include "distribution/mpi_ranks.h"
#include "solids/contact_scene.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

using namespace Merix::Core;
using Merix::Math::vec3d;
using Merix::Math::vec3f;
using Merix::Test::ContactScene;
using Merix::Test::numRanks;
using Merix::Test::ownRank;
using Merix::Test::ProbeSolid;
using Merix::Test::world;

namespace {

/// A square plate of 4 × 4 particles at spacing 0.02 in the solid's yz plane.
std::vector<vec3f> upright(float x)
{
    std::vector<vec3f> points;
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            points.emplace_back(x, 0.02f * static_cast<float>(i), 0.02f * static_cast<float>(j));
    return points;
}

/// The pressure bits the owner of rank `rank` gives particle i in exchange `round`; one of them a NaN with a
/// payload, which only a bitwise copy keeps.
std::uint32_t pressureBits(std::uint32_t rank, std::uint32_t round, std::uint32_t i)
{
    if (i == 5)
        return 0x7fc00000u + 1000u * rank + 10u * round + 1u;
    return 0x3f800000u + 1000u * rank + 100u * round + i;
}

float fromBits(std::uint32_t bits)
{
    float value;
    std::memcpy(&value, &bits, sizeof(value));
    return value;
}

std::uint32_t bitsOf(float value)
{
    std::uint32_t bits;
    std::memcpy(&bits, &value, sizeof(bits));
    return bits;
}

} // namespace

TEST(RigidNeighborExchangeMpi, EachWorkersForeignCellReceivesTheOwnersPressureBitwise)
{
    ASSERT_EQ(numRanks(), 2u) << "run under mpiexec with two ranks";
    world().buildWorkerTree(nullptr, AABB(vec3f(0.0f, 0.0f, 0.0f), vec3f(4.0f, 2.0f, 2.0f)));
    const float split = world().workerNodes()[0].m_ownershipAABB.max()[0];
    const std::uint32_t other = 1 - ownRank();

    ContactScene scene;
    // Touching across the split: 0.02 apart at support 0.04.
    ProbeSolid* left = scene.add(upright(0.0f), vec3d(split - 0.01, 1.0, 1.0));
    ProbeSolid* right = scene.add(upright(0.0f), vec3d(split + 0.01, 1.0, 1.0));
    ProbeSolid* owned = ownRank() == 0 ? left : right;
    ProbeSolid* foreign = ownRank() == 0 ? right : left;
    RigidParticleSubsampling* ownCell = ContactScene::cell(owned);
    RigidParticleSubsampling* foreignCell = ContactScene::cell(foreign);
    ASSERT_TRUE(MPI::ownsPosition(world().ownWorkerNode().m_ownershipAABB, ownCell->leafCenter().data()));
    ASSERT_FALSE(MPI::ownsPosition(world().ownWorkerNode().m_ownershipAABB, foreignCell->leafCenter().data()));
    for (ProbeSolid* solid : { left, right }) {
        ContactScene::cell(solid)->setRelevant(true);
        solid->particleRigidBodyObject()->prepareUpdateStep();
    }
    float* ownPressure = ownCell->findComponent<ParticleRigidBodySamplingExtension>()->pressure();
    float* foreignPressure = foreignCell->findComponent<ParticleRigidBodySamplingExtension>()->pressure();

    ParticleRigidBodyWorld::MPISynchronizer& synchronizer = scene.world.mpiSynchronizer();
    synchronizer.setMPINeighbors({ &world().workerNodes()[other] });
    ASSERT_EQ(
        synchronizer.findResponsibleNeighbor(foreignCell->positionRef().data()[0]), &synchronizer.neighbors().front());
    // Two entries of the one foreign cell with a common particle, as two own cells near it would give.
    const std::vector<std::uint32_t> first = { 0, 1, 4, 5, 8, 9 };
    const std::vector<std::uint32_t> second = { 5, 12, 13 };
    synchronizer.neighbors().front().m_samplingsToReceive = { { foreignCell, first }, { foreignCell, second } };
    synchronizer.finalizeNeighborData(&scene.s.scene);

    for (std::uint32_t round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        for (std::uint32_t i = 0; i < 16; ++i) {
            ownPressure[i] = fromBits(pressureBits(ownRank(), round, i));
            foreignPressure[i] = -1.0f;
        }
        synchronizer.queueSyncNeighborParticles("Pressure");
        synchronizer.waitForNeighborParticles("Pressure");
        std::vector<bool> requested(16, false);
        for (const std::uint32_t i : first)
            requested[i] = true;
        for (const std::uint32_t i : second)
            requested[i] = true;
        for (std::uint32_t i = 0; i < 16; ++i) {
            if (requested[i])
                EXPECT_EQ(bitsOf(foreignPressure[i]), pressureBits(other, round, i)) << "particle " << i;
            else
                EXPECT_EQ(foreignPressure[i], -1.0f) << "particle " << i << " was not requested";
        }
        for (std::uint32_t i = 0; i < 16; ++i)
            EXPECT_EQ(bitsOf(ownPressure[i]), pressureBits(ownRank(), round, i)) << "own particles stay";
    }
    ASSERT_EQ(synchronizer.neighbors().front().m_samplingsToSend.size(), 2u);
    EXPECT_EQ(synchronizer.neighbors().front().m_samplingsToSend[1].m_indices, second);
    EXPECT_EQ(synchronizer.neighbors().front().m_samplingsToSend[0].m_sampling, ownCell);
}

TEST(RigidNeighborExchangeMpi, TheSearchFindsTheTouchingCellAcrossTheSplitAndItsPressuresArrive)
{
    ASSERT_EQ(numRanks(), 2u) << "run under mpiexec with two ranks";
    world().buildWorkerTree(nullptr, AABB(vec3f(0.0f, 0.0f, 0.0f), vec3f(4.0f, 2.0f, 2.0f)));
    const float split = world().workerNodes()[0].m_ownershipAABB.max()[0];
    const std::uint32_t other = 1 - ownRank();

    ContactScene scene(0.02, true);
    ASSERT_NE(scene.collider, nullptr);
    // The near layers 0.02 apart across the split; each plate has a far layer 0.2 behind it, out of reach.
    std::vector<vec3f> left = upright(0.0f);
    for (const vec3f& p : upright(-0.2f))
        left.push_back(p);
    std::vector<vec3f> right = upright(0.0f);
    for (const vec3f& p : upright(0.2f))
        right.push_back(p);
    ProbeSolid* leftSolid = scene.add(left, vec3d(split - 0.01, 1.0, 1.0));
    ProbeSolid* rightSolid = scene.add(right, vec3d(split + 0.01, 1.0, 1.0));
    for (ProbeSolid* solid : { leftSolid, rightSolid }) {
        ContactScene::cell(solid)->setRelevant(true);
        solid->particleRigidBodyObject()->prepareUpdateStep();
    }
    scene.collider->step();
    ParticleRigidBodyWorld::MPISynchronizer& synchronizer = scene.world.mpiSynchronizer();
    synchronizer.setMPINeighbors({ &world().workerNodes()[other] });
    scene.world.setupMPINeighbors();

    ProbeSolid* owned = ownRank() == 0 ? leftSolid : rightSolid;
    ProbeSolid* foreign = ownRank() == 0 ? rightSolid : leftSolid;
    const ParticleRigidBodyWorld::MPISynchronizer::NeighborData& record = synchronizer.neighbors().front();
    ASSERT_EQ(record.m_samplingsToReceive.size(), 1u);
    EXPECT_EQ(record.m_samplingsToReceive[0].m_sampling, ContactScene::cell(foreign));
    // The collider's tree build may have re-sorted the particles: the near layer is told by position.
    const vec3f* positions = ContactScene::cell(foreign)->positionRef().data();
    std::vector<std::uint32_t> near;
    for (std::uint32_t k = 0; k < 32; ++k)
        if (std::abs(positions[k][0] - split) < 0.05f)
            near.push_back(k);
    ASSERT_EQ(near.size(), 16u);
    EXPECT_EQ(record.m_samplingsToReceive[0].m_indices, near);

    float* ownPressure = ContactScene::cell(owned)->findComponent<ParticleRigidBodySamplingExtension>()->pressure();
    float* foreignPressure
        = ContactScene::cell(foreign)->findComponent<ParticleRigidBodySamplingExtension>()->pressure();
    for (std::uint32_t i = 0; i < 32; ++i) {
        ownPressure[i] = fromBits(pressureBits(ownRank(), 7, i));
        foreignPressure[i] = -1.0f;
    }
    synchronizer.queueSyncNeighborParticles("Pressure");
    synchronizer.waitForNeighborParticles("Pressure");
    // Every worker sorted the same particles alike: particle i of the cell is the same particle on both.
    for (std::uint32_t i = 0; i < 32; ++i) {
        if (std::abs(positions[i][0] - split) < 0.05f)
            EXPECT_EQ(bitsOf(foreignPressure[i]), pressureBits(other, 7, i)) << "particle " << i;
        else
            EXPECT_EQ(foreignPressure[i], -1.0f) << "particle " << i << " is out of reach";
    }
    ASSERT_EQ(record.m_samplingsToSend.size(), 1u);
    EXPECT_EQ(record.m_samplingsToSend[0].m_sampling, ContactScene::cell(owned));
}
