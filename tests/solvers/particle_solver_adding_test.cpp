#include "core/solvers/particle_solver.h"
#include "core/sources/particle_source.h"
#include "core/statistics/statistic_register_item_base.h"
#include "core/workers/mpi_world.h"

#include "common/expect_critical.h"
#include "common/message_capture.h"
#include "common/replay_mpi_backend.h"
#include "solvers/test_particle_solver.h"
#include "sources/test_particle_source.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

using namespace Merix::Core;
namespace Math = Merix::Math;
using Merix::Test::expectCriticalThrow;
using Merix::Test::MessageCapture;
using Merix::Test::particleBatch;
using Merix::Test::ReplayMpiBackend;
using Merix::Test::TestParticleSolver;

namespace {

std::vector<Math::vec3f> line(std::size_t count, float step = 0.01f)
{
    std::vector<Math::vec3f> positions;
    for (std::size_t i = 0; i < count; ++i)
        positions.emplace_back(static_cast<float>(i) * step, 0.0f, 0.0f);
    return positions;
}

std::vector<unsigned int> ids(const TestParticleSolver& solver)
{
    std::vector<unsigned int> result;
    for (std::size_t i = 0; i < solver.getNumParticles(); ++i)
        result.push_back(solver.getParticleId(static_cast<unsigned int>(i)));
    return result;
}

} // namespace

TEST(AddingParticles, WithoutMpiEveryParticleGetsTheNextIds)
{
    Merix::Test::CountingTestParticleSolver solver;
    solver.registerStatistics();
    EXPECT_EQ(solver.addParticles(particleBatch(line(3)), false), (std::pair<unsigned int, unsigned int>(0, 3)));
    EXPECT_EQ(ids(solver), (std::vector<unsigned int> { 0, 1, 2 }));
    EXPECT_EQ(solver.m_customDataCalls.load(), 3u);
    EXPECT_TRUE(solver.m_colorsOutdated);
    EXPECT_FALSE(solver.m_sortingConsistent || solver.m_positionsConsistent);

    EXPECT_EQ(solver.addParticles(particleBatch(line(2)), true), (std::pair<unsigned int, unsigned int>(3, 5)));
    EXPECT_EQ(solver.getNumParticles(), 5u);
    for (std::size_t i = 0; i < 5; ++i)
        EXPECT_EQ(solver.flag(i), i < 3 ? 0 : 10) << i;
    EXPECT_EQ(solver.position(4)[0], 0.01f) << "the batch's columns are copied";

    solver.m_colorsOutdated = false;
    solver.m_positionsConsistent = true;
    MessageCapture capture;
    EXPECT_EQ(solver.addParticles(particleBatch({}), true), (std::pair<unsigned int, unsigned int>(5, 5)));
    EXPECT_EQ(solver.getNumParticles(), 5u);
    EXPECT_FALSE(solver.m_colorsOutdated) << "an empty batch changes nothing";
    EXPECT_TRUE(solver.m_positionsConsistent);
    EXPECT_TRUE(capture.messages().empty());
}

TEST(AddingParticles, ColumnsOfAnotherTypeAreRefusedBeforeAnythingChanges)
{
    TestParticleSolver solver;
    BufferSet batch = particleBatch(line(2));
    batch.addUniqueBuffer<float>("Velocity", true, nullptr, 1.0f);
    expectCriticalThrow<std::invalid_argument>([&] { solver.addParticles(batch, false); }, "Buffer has wrong type!");
    EXPECT_EQ(solver.getNumParticles(), 0u);
    EXPECT_EQ(solver.nextParticleId(), 0u);
}

TEST(AddingParticles, DimensionFitOfTwoAndOneDimensionalSolvers)
{
    const float t = static_cast<float>(0.5 * 0.02 - 9.999999974752427e-7);
    TestParticleSolver flat;
    flat.setSolverDimension(ParticleSolver::TwoDimensional);
    flat.addParticles(particleBatch({ { 0.3f, 0.2f, t * 0.99f }, { 0.3f, 0.2f, 0.01f } }, { 77, 78 }), true);
    EXPECT_EQ(flat.position(0)[2], 0.0f);
    EXPECT_EQ(flat.flag(0), 10);
    EXPECT_EQ(flat.id(0), 0u);
    EXPECT_EQ(flat.flag(1), 1) << "marked for deletion, not scripted";
    EXPECT_EQ(flat.id(1), 78u) << "keeps the batch's ID";
    EXPECT_EQ(flat.nextParticleId(), 2u);

    TestParticleSolver axis;
    axis.setSolverDimension(ParticleSolver::OneDimensional);
    axis.addParticles(particleBatch({ { 0.001f, 0.5f, -0.001f }, { 0.02f, 0.5f, 0.0f } }), false);
    EXPECT_EQ(axis.position(0), Math::vec3f(0.0f, 0.5f, 0.0f));
    EXPECT_EQ(axis.flag(0), 0);
    EXPECT_EQ(axis.flag(1), 1);
}

TEST(AddingParticles, RecomputingTheNextIdIgnoresDeletedParticles)
{
    TestParticleSolver solver;
    solver.recomputeNextParticleID();
    EXPECT_EQ(solver.nextParticleId(), 1u) << "a solver without particles";
    solver.addParticles(particleBatch(line(3)), false);
    solver.id(0) = 4;
    solver.id(1) = 9;
    solver.id(2) = 12;
    solver.flag(2) = 1;
    solver.recomputeNextParticleID();
    EXPECT_EQ(solver.nextParticleId(), 10u);
    EXPECT_EQ(solver.findParticleIndexById(9), 1);
    EXPECT_EQ(solver.findParticleIndexById(5), -1);
}

TEST(AddingParticles, ResizingToTheSameCountChangesNothing)
{
    TestParticleSolver solver;
    solver.resizeParticlesVector(3, false);
    solver.m_colorsOutdated = false;
    solver.resizeParticlesVector(3, true);
    EXPECT_FALSE(solver.m_colorsOutdated);
    solver.resizeParticlesVector(1, false);
    EXPECT_EQ(solver.getNumParticles(), 1u);
    EXPECT_TRUE(solver.m_colorsOutdated);
}

TEST(AddingParticles, ReorderingPermutesOnlyReorderedColumns)
{
    TestParticleSolver solver;
    solver.addParticles(particleBatch(line(3)), false);
    BufferSet::TypedBufferRef<Color32> colors;
    colors.bind(solver.particleSet().getTypedBuffer<Color32>("Color"));
    colors[0] = Color32(1, 0, 0, 0);
    uint2 order = { IdPair64 { 0, 2 }, IdPair64 { 1, 0 }, IdPair64 { 2, 1 } };
    solver.reorderParticles(order);
    EXPECT_EQ(ids(solver), (std::vector<unsigned int> { 2, 0, 1 }));
    EXPECT_EQ(colors[0], Color32(1, 0, 0, 0)) << "\"Color\" is not reordered";
}

TEST(AddingParticles, SourcesThatStillHoldAParticle)
{
    class HoldingSource : public Merix::Test::TestParticleSource
    {
    public:
        bool particleShouldRemainScripted(const Math::vec3f& p) const override { return p[0] < 0.5f; }
        Math::vec3f pointVelocity(const Math::vec3f&, const Math::vec3f&) const override
        {
            return Math::vec3f(0.0f, -1.0f, 0.0f);
        }
    };
    TestParticleSolver solver;
    solver.addParticles(particleBatch({ { 0.1f, 0.0f, 0.0f }, { 0.9f, 0.0f, 0.0f } }), true);
    HoldingSource idle;
    HoldingSource source;
    ConnectionSlotInterface::connect_throw(&idle.particleEmitterOutputSlot(), &solver.particleEmitterInputSlot());
    ConnectionSlotInterface::connect_throw(&source.particleEmitterOutputSlot(), &solver.particleEmitterInputSlot());
    idle.setBehavior(Node::NodeState::inactive);
    Math::vec3f velocity(1.0f, 1.0f, 1.0f);
    EXPECT_TRUE(solver.particleShouldRemainScripted(0, velocity));
    EXPECT_EQ(velocity, Math::vec3f(0.0f, -1.0f, 0.0f));
    velocity = Math::vec3f(1.0f, 1.0f, 1.0f);
    EXPECT_FALSE(solver.particleShouldRemainScripted(1, velocity));
    EXPECT_EQ(velocity, Math::vec3f(1.0f, 1.0f, 1.0f));
}

/// Two workers splitting x at 0.5: rank 0 owns [0, 0.5), rank 1 [0.5, 1). Ten candidates at x = 0, 0.1, ... 0.9
/// lie on both sides; shifted so that rank 0 keeps 3 and rank 1 keeps 5.
class AddingParticlesUnderMpi : public testing::Test
{
protected:
    static std::vector<Math::vec3f> candidates()
    {
        // 0.2 (lower face of rank 0) kept there, 0.5 (upper face of rank 0) kept by rank 1 only.
        return { { 0.2f, 0, 0 }, { 0.3f, 0, 0 }, { 0.4f, 0, 0 }, { 0.5f, 0, 0 }, { 0.6f, 0, 0 }, { 0.7f, 0, 0 },
            { 0.8f, 0, 0 }, { 0.9f, 0, 0 }, { 1.5f, 0, 0 }, { -0.5f, 0, 0 } };
    }
    static void setBoxes()
    {
        MPI::World& world = *MPI::World::Instance();
        AABB& box = world.ownWorkerNode().m_ownershipAABB;
        const bool first = world.ownNodeRank() == 0;
        box = AABB(Math::vec3f(first ? 0.2f : 0.5f, -1, -1), Math::vec3f(first ? 0.5f : 1.0f, 1, 1));
    }
};

TEST_F(AddingParticlesUnderMpi, RankZeroTakesTheFirstIdsAndReservesTheWorldMaximum)
{
    using Backend = ReplayMpiBackend;
    Backend::Traffic traffic;
    traffic.inbox[1] = { Backend::bytesOf(std::uint32_t { 10 }) };
    Backend::Installed installed(2, 0, &traffic);
    setBoxes();
    TestParticleSolver solver;
    solver.setNextParticleId(100);
    EXPECT_EQ(
        solver.addParticles(particleBatch(candidates()), false), (std::pair<unsigned int, unsigned int>(100, 110)));
    EXPECT_EQ(ids(solver), (std::vector<unsigned int> { 100, 101, 102 }));
    EXPECT_EQ(solver.position(0)[0], 0.2f) << "the lower face belongs to the box";
    EXPECT_EQ(solver.nextParticleId(), 110u);
    ASSERT_EQ(traffic.sent.size(), 2u);
    EXPECT_EQ(traffic.sent[0].bytes, Backend::bytesOf(std::uint32_t { 10 }));
    EXPECT_EQ(traffic.sent[1].bytes, Backend::bytesOf(std::uint32_t { 3 })) << "the kept count goes to rank 1";
}

TEST_F(AddingParticlesUnderMpi, RankOneContinuesAfterTheLowerRanksParticles)
{
    using Backend = ReplayMpiBackend;
    Backend::Traffic traffic;
    traffic.inbox[0] = { Backend::bytesOf(std::uint32_t { 10 }), Backend::bytesOf(std::uint32_t { 3 }) };
    Backend::Installed installed(2, 1, &traffic);
    setBoxes();
    TestParticleSolver solver;
    solver.setNextParticleId(100);
    EXPECT_EQ(
        solver.addParticles(particleBatch(candidates()), true), (std::pair<unsigned int, unsigned int>(100, 110)));
    EXPECT_EQ(ids(solver), (std::vector<unsigned int> { 103, 104, 105, 106, 107 }));
    EXPECT_EQ(solver.position(0)[0], 0.5f) << "the upper face of rank 0 is rank 1's lower face";
    EXPECT_EQ(solver.flag(0), 10);
    ASSERT_EQ(traffic.sent.size(), 1u) << "rank 1 sends its candidate count only";
}

TEST_F(AddingParticlesUnderMpi, DifferingCandidateCountsAreReportedAndAMissingPositionRefused)
{
    using Backend = ReplayMpiBackend;
    Backend::Traffic traffic;
    traffic.inbox[1] = { Backend::bytesOf(std::uint32_t { 12 }), Backend::bytesOf(std::uint32_t { 0 }) };
    Backend::Installed installed(2, 0, &traffic);
    setBoxes();
    TestParticleSolver solver;
    {
        MessageCapture capture;
        EXPECT_EQ(
            solver.addParticles(particleBatch(candidates()), false), (std::pair<unsigned int, unsigned int>(0, 12)));
        EXPECT_TRUE(capture.contains(
            QtCriticalMsg, "Number of particles created on different machines differ. Own: 10 world max: 12"));
    }
    BufferSet noPositions;
    noPositions.addUniqueBuffer<float>("Pressure", true);
    expectCriticalThrow<std::invalid_argument>(
        [&] { solver.addParticles(noPositions, false); }, "Buffer Position does not exist!");
    EXPECT_EQ(solver.getNumParticles(), 3u);
}
