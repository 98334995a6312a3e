// The particle rigid-body world's per-solid passes: its chunks, the parallel particle loop with its fold over
// threads and workers, the contact counts, the predicted particle speeds and the liquids' forces on the solids.

#include "common/max_threads_guard.h"
#include "common/replay_mpi_backend.h"
#include "core/solids/particle_rigid_body_object.h"
#include "core/solids/particle_rigid_body_world_impl.h"
#include "core/solids/rigid_manager.h"
#include "core/solids/rigid_particle_subsampling.h"
#include "core/solids/uniform_rigid_sampling.h"
#include "core/utility/aabb.h"
#include "core/workers/mpi_world.h"
#include "solids/solid_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

using namespace Merix::Core;
using Merix::Math::vec3d;
using Merix::Math::vec3f;
using Merix::Test::MaxThreadsGuard;
using Merix::Test::ProbeSolid;
using Merix::Test::ReplayMpiBackend;
using Merix::Test::RigidScene;

namespace ParticleRigidBodyWorldTest {

namespace {

using State = Node::NodeState;
using Chunk = ParticleRigidBodyWorld::ParticleChunk;

RigidParticleSubsampling* solverCell(SphRigid& solid)
{
    return solid.getUniformSamplingForLevel(0)->getSubsampling(0);
}

/// A scene of probe solids and the world over its rigid manager.
struct WorldScene
{
    /// A solid with a body and `particles` boundary particles placed at `offsets` about its position (the rest
    /// at the position), a unit custom tensor (no octree) and its contact columns.
    ProbeSolid* add(std::size_t particles, const vec3d& position = vec3d(0.0, 0.0, 0.0),
        const std::vector<vec3f>& offsets = {}, Rigid::RigidType type = Rigid::dynamic, State behavior = State::active)
    {
        ProbeSolid* solid = s.add(QStringLiteral("Solid%1").arg(s.rigids.objects().size()), type, behavior);
        solid->setUseUserDefinedInertiaTensor(true);
        solid->setMass(2.0);
        solid->setPosition(position);
        solid->addParticleRigidBodyPhysicsObject();
        RigidParticleSubsampling* cell = solverCell(*solid);
        cell->particleSet().resize(particles);
        vec3f* x = cell->positionRef().data();
        for (std::size_t i = 0; i < particles; ++i) {
            const vec3f offset = i < offsets.size() ? offsets[i] : vec3f(0.0f, 0.0f, 0.0f);
            x[i] = vec3f(static_cast<float>(position[0]), static_cast<float>(position[1]),
                       static_cast<float>(position[2]))
                + offset;
        }
        solid->particleRigidBodyObject()->prepareUpdateStep();
        return solid;
    }
    static ParticleRigidBodyObject* body(ProbeSolid* solid) { return solid->particleRigidBodyObject(); }
    static ParticleRigidBodySamplingExtension* extension(ProbeSolid* solid)
    {
        return solverCell(*solid)->findComponent<ParticleRigidBodySamplingExtension>();
    }

    RigidScene s;
    ParticleRigidBodyWorld world { &s.rigids };
};

struct Range
{
    std::uint32_t begin;
    std::uint32_t end;
    std::uint32_t solid;
    bool operator==(const Range&) const = default;
};

std::vector<Range> ranges(const std::vector<Chunk>& chunks)
{
    std::vector<Range> out;
    for (const Chunk& chunk : chunks)
        out.push_back({ chunk.begin, chunk.end, chunk.solidIndex });
    return out;
}

/// One accumulator per solid: its particles and the sum of their indices.
struct CountAndSum
{
    std::uint64_t count = 0;
    std::uint64_t sum = 0;
};

} // namespace

TEST(ParticleRigidBodyWorld, CellsAreCutIntoChunksOfAtLeastTenThousandParticles)
{
    struct Case
    {
        std::size_t particles;
        int threads;
        std::vector<Range> expected;
    };
    const Case cases[] = {
        { 25000, 4, { { 0, 10000, 0 }, { 10000, 20000, 0 }, { 20000, 25000, 0 } } },
        { 20000, 4, { { 0, 10000, 0 }, { 10000, 20000, 0 } } },
        { 0, 4, {} },
        { 25000, 1, { { 0, 10000, 0 }, { 10000, 20000, 0 }, { 20000, 25000, 0 } } },
        // One thread: a third of the particles per chunk once that is more than the least size.
        { 90000, 1, { { 0, 30000, 0 }, { 30000, 60000, 0 }, { 60000, 90000, 0 } } },
    };
    for (const Case& k : cases) {
        MaxThreadsGuard threads(k.threads);
        WorldScene w;
        ProbeSolid* solid = w.add(k.particles);
        std::vector<Chunk> chunks { Chunk {} };
        ParticleRigidBodyWorld::buildParticleChunks({ WorldScene::body(solid) }, chunks);
        EXPECT_EQ(ranges(chunks), k.expected) << k.particles << " particles, " << k.threads << " threads";
        for (const Chunk& chunk : chunks)
            EXPECT_EQ(chunk.extension, WorldScene::extension(solid));
    }
}

TEST(ParticleRigidBodyWorld, ChunksNameTheirSolidsPositionInTheList)
{
    WorldScene w;
    ProbeSolid* a = w.add(3);
    ProbeSolid* b = w.add(12000);
    std::vector<Chunk> chunks;
    ParticleRigidBodyWorld::buildParticleChunks({ WorldScene::body(b), WorldScene::body(a) }, chunks);
    EXPECT_EQ(ranges(chunks), (std::vector<Range> { { 0, 10000, 0 }, { 10000, 12000, 0 }, { 0, 3, 1 } }));
    EXPECT_EQ(chunks.back().extension, WorldScene::extension(a));
}

TEST(ParticleRigidBodyWorld, UnderSeveralWorkersEachSampleCountsOnTheWorkerWhoseBoxHoldsIt)
{
    // This worker's box is [0, 1)³. Each solid's cell has its sampling region (local, `half` about `centre` in x,
    // [-half, half] in y and z) and two samples, at x = a and x = b. A cell whose region may reach a sample into the
    // box is chunked, marked shared where the region reaches past it, and a shared chunk counts its samples in the
    // box only. The centre of a cell's region may lie outside the box that holds its samples: counted by the centre,
    // such a cell was left to a worker that sees none of the liquid round its samples.
    struct Row
    {
        const char* name;
        float centre;
        float half;
        float a;
        float b;
        bool chunked;
        bool shared;
        std::uint64_t counted;
    };
    const Row rows[] = {
        { "wholly inside", 0.5f, 0.1f, 0.45f, 0.55f, true, false, 2 },
        { "across the upper face, which the neighbour owns", 0.95f, 0.1f, 0.9f, 1.0f, true, true, 1 },
        { "the centre on the upper face, a sample inside", 1.0f, 0.1f, 0.95f, 1.05f, true, true, 1 },
        { "a large region's centre outside, both samples inside", 1.3f, 0.4f, 0.95f, 0.99f, true, true, 2 },
        { "beyond the box", 1.5f, 0.1f, 1.45f, 1.55f, false, false, 0 },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        MaxThreadsGuard threads(1);
        ReplayMpiBackend::Traffic traffic;
        // The other worker's count, folded in by worker 0.
        traffic.inbox[1].push_back(ReplayMpiBackend::bytesOf(std::uint64_t { 0 }));
        WorldScene w;
        ProbeSolid* solid = w.add(2, vec3d(0.0, 0.5, 0.5), { vec3f(row.a, 0.0f, 0.0f), vec3f(row.b, 0.0f, 0.0f) });
        solverCell(*solid)->setSamplingRegion(0,
            AABB(vec3f(row.centre - row.half, -row.half, -row.half), vec3f(row.centre + row.half, row.half, row.half)),
            1.0f);
        ReplayMpiBackend::Installed backend(2, 0, &traffic);
        MPI::World::Instance()->ownWorkerNode().m_ownershipAABB
            = AABB(vec3f(0.0f, 0.0f, 0.0f), vec3f(1.0f, 1.0f, 1.0f));
        std::vector<Chunk> chunks;
        const std::vector<ParticleRigidBodyObject*> bodies { WorldScene::body(solid) };
        ParticleRigidBodyWorld::buildParticleChunks(bodies, chunks);
        ASSERT_EQ(chunks.size(), row.chunked ? 1u : 0u);
        if (row.chunked) {
            EXPECT_EQ(chunks[0].partlyOwned, row.shared);
        }
        std::uint64_t counted = 0;
        w.world.parallelForAllParticles<std::uint64_t>(
            [](ParticleRigidBodyObject&, ParticleRigidBodySamplingExtension&, std::int32_t, std::uint64_t& n) { ++n; },
            [](std::uint64_t& into, const std::uint64_t& from) { into += from; },
            [&counted](ParticleRigidBodyObject&, const std::uint64_t& total) { counted = total; }, 0, bodies, chunks);
        EXPECT_EQ(counted, row.counted);
    }
}

TEST(ParticleRigidBodyWorld, UnderSeveralWorkersAContactKeepsItsKindWhereItsSampleCrossesIntoTheBox)
{
    // Sample 0 this worker's, sample 1 the neighbour's (x = 1 and past): both touch another solid and have liquid
    // near. Only sample 0 is counted, but both get their kind here, so that sample 1 brings the kind of its contact
    // along when it crosses into this worker's box; a kind already decided is kept while the contact lasts.
    MaxThreadsGuard threads(1);
    ReplayMpiBackend::Traffic traffic;
    traffic.inbox[1].push_back(ReplayMpiBackend::bytesOf(std::uint64_t { 0 }));
    WorldScene w;
    ProbeSolid* solid = w.add(
        3, vec3d(0.0, 0.5, 0.5), { vec3f(0.9f, 0.0f, 0.0f), vec3f(1.05f, 0.0f, 0.0f), vec3f(1.08f, 0.0f, 0.0f) });
    RigidParticleSubsampling* cell = solverCell(*solid);
    cell->setSamplingRegion(0, AABB(vec3f(0.9f, -0.1f, -0.1f), vec3f(1.1f, 0.1f, 0.1f)), 1.0f);
    cell->resizeNeighborLists(3);
    for (int i = 0; i < 3; ++i)
        cell->m_ownNeighbors[i].m_flags = NeighborIndices::ExternalRigid;
    ParticleRigidBodySamplingExtension& extension = *WorldScene::extension(solid);
    // Sample 2's contact was decided dry before the liquid came.
    extension.liquidNear()[2] = 0;
    extension.updateContactKind(2, false);
    std::fill(extension.liquidNear(), extension.liquidNear() + 3, std::uint8_t(1));
    ReplayMpiBackend::Installed backend(2, 0, &traffic);
    MPI::World::Instance()->ownWorkerNode().m_ownershipAABB = AABB(vec3f(0.0f, 0.0f, 0.0f), vec3f(1.0f, 1.0f, 1.0f));

    w.world.updateContactParticleCounts();
    EXPECT_EQ(WorldScene::body(solid)->m_numContactParticles, 1u) << "the neighbour counts its own";
    EXPECT_TRUE(extension.particleIsWet(0));
    EXPECT_TRUE(extension.particleIsWet(1)) << "decided where it is not counted too";
    EXPECT_FALSE(extension.particleIsWet(2)) << "a contact keeps its kind";
}

TEST(ParticleRigidBodyWorld, TheLoopHandsEverySolidTheFoldOfItsParticles)
{
    for (int threads : { 1, 4 }) {
        MaxThreadsGuard guard(threads);
        WorldScene w;
        ProbeSolid* a = w.add(25000);
        ProbeSolid* b = w.add(7);
        const std::vector<ParticleRigidBodyObject*> bodies { WorldScene::body(a), WorldScene::body(b) };
        std::vector<Chunk> chunks;
        ParticleRigidBodyWorld::buildParticleChunks(bodies, chunks);

        std::vector<const ParticleRigidBodyObject*> applied;
        std::vector<CountAndSum> totals;
        w.world.parallelForAllParticles<CountAndSum>(
            [](ParticleRigidBodyObject&, ParticleRigidBodySamplingExtension& extension, std::int32_t i,
                CountAndSum& local) {
                extension.error()[i] = static_cast<float>(i);
                ++local.count;
                local.sum += static_cast<std::uint64_t>(i);
            },
            [](CountAndSum& into, const CountAndSum& from) {
                into.count += from.count;
                into.sum += from.sum;
            },
            [&](ParticleRigidBodyObject& body, const CountAndSum& total) {
                applied.push_back(&body);
                totals.push_back(total);
            },
            CountAndSum {}, bodies, chunks);

        ASSERT_EQ(applied, (std::vector<const ParticleRigidBodyObject*>(bodies.begin(), bodies.end())));
        EXPECT_EQ(totals[0].count, 25000u) << threads << " threads";
        EXPECT_EQ(totals[0].sum, 25000ull * 24999ull / 2) << threads << " threads";
        EXPECT_EQ(totals[1].count, 7u);
        EXPECT_EQ(totals[1].sum, 21u);
        EXPECT_EQ(WorldScene::extension(a)->error()[24999], 24999.0f) << "kernels write their own particle";
    }
}

TEST(ParticleRigidBodyWorld, WithoutChunksEverySolidGetsTheStartValueAndWithoutSolidsNothingRuns)
{
    WorldScene w;
    ProbeSolid* a = w.add(3);
    ProbeSolid* b = w.add(3);
    std::vector<double> totals;
    const auto max = [](double& into, const double& from) {
        if (from > into)
            into = from;
    };
    const auto never = [](ParticleRigidBodyObject&, ParticleRigidBodySamplingExtension&, std::int32_t, double&) {
        ADD_FAILURE() << "no chunk, no particle";
    };
    w.world.parallelForAllParticles<double>(never, max,
        [&totals](ParticleRigidBodyObject&, const double& total) { totals.push_back(total); }, 7.5,
        { WorldScene::body(a), WorldScene::body(b) }, {});
    EXPECT_EQ(totals, (std::vector<double> { 7.5, 7.5 }));

    ReplayMpiBackend::Traffic traffic;
    ReplayMpiBackend::Installed backend(3, 0, &traffic);
    int applied = 0;
    w.world.parallelForAllParticles<double>(
        never, max, [&applied](ParticleRigidBodyObject&, const double&) { ++applied; }, 0.0, {}, {});
    EXPECT_EQ(applied, 0);
    EXPECT_TRUE(traffic.sent.empty()) << "an empty list exchanges nothing";
}

TEST(ParticleRigidBodyWorld, TheFirstWorkerFoldsTheOthersInOrderAndEveryWorkerAppliesTheSameTotals)
{
    MaxThreadsGuard guard(1);
    // A fold that keeps the order of its inputs as decimal digits.
    const auto digits = [](std::uint64_t& into, const std::uint64_t& from) { into = into * 10 + from; };
    const auto countParticles
        = [](ParticleRigidBodyObject&, ParticleRigidBodySamplingExtension&, std::int32_t, std::uint64_t& n) { ++n; };
    struct Case
    {
        std::uint32_t rank;
        std::uint64_t expected;
    };
    for (const Case& k : { Case { 0, 345 }, Case { 1, 999 } }) {
        WorldScene w;
        ProbeSolid* solid = w.add(3);
        const std::vector<ParticleRigidBodyObject*> bodies { WorldScene::body(solid) };
        const std::vector<Chunk> chunks { Chunk { 0, 3, 0, WorldScene::extension(solid) } };
        ReplayMpiBackend::Traffic traffic;
        if (k.rank == 0) {
            traffic.inbox[1].push_back(ReplayMpiBackend::bytesOf(std::uint64_t { 4 }));
            traffic.inbox[2].push_back(ReplayMpiBackend::bytesOf(std::uint64_t { 5 }));
        } else {
            traffic.inbox[0].push_back(ReplayMpiBackend::bytesOf(std::uint64_t { 999 }));
        }
        ReplayMpiBackend::Installed backend(3, k.rank, &traffic);
        const double before = MPI::World::Instance()->ownWorkerNode().m_loadBalancingMetric;
        std::uint64_t applied = 0;
        w.world.parallelForAllParticles<std::uint64_t>(
            countParticles, digits,
            [&applied](ParticleRigidBodyObject&, const std::uint64_t& total) { applied = total; }, 0, bodies, chunks);

        EXPECT_EQ(applied, k.expected) << "rank " << k.rank;
        EXPECT_GT(MPI::World::Instance()->ownWorkerNode().m_loadBalancingMetric, before) << "compute time recorded";
        std::vector<unsigned int> receivers;
        for (const ReplayMpiBackend::Message& message : traffic.sent) {
            receivers.push_back(message.rank);
            std::uint64_t value = 0;
            ASSERT_EQ(message.bytes.size(), sizeof(value));
            std::memcpy(&value, message.bytes.data(), sizeof(value));
            EXPECT_EQ(value, k.rank == 0 ? 345u : 3u);
        }
        EXPECT_EQ(receivers, k.rank == 0 ? (std::vector<unsigned int> { 1, 2 }) : (std::vector<unsigned int> { 0 }));
    }

    ReplayMpiBackend::Traffic traffic;
    WorldScene w;
    ProbeSolid* solid = w.add(3);
    ReplayMpiBackend::Installed single(1, 0, &traffic);
    const double before = MPI::World::Instance()->ownWorkerNode().m_loadBalancingMetric;
    std::uint64_t applied = 0;
    w.world.parallelForAllParticles<std::uint64_t>(countParticles, digits,
        [&applied](ParticleRigidBodyObject&, const std::uint64_t& total) { applied = total; }, 0,
        { WorldScene::body(solid) }, { Chunk { 0, 3, 0, WorldScene::extension(solid) } });
    EXPECT_EQ(applied, 3u);
    EXPECT_TRUE(traffic.sent.empty()) << "one worker exchanges nothing";
    EXPECT_EQ(MPI::World::Instance()->ownWorkerNode().m_loadBalancingMetric, before);
}

TEST(ParticleRigidBodyWorld, TheContactCountResetsThePressuresAndCountsParticlesTouchingOtherSolids)
{
    WorldScene w;
    ProbeSolid* touching = w.add(4);
    ProbeSolid* inactive = w.add(2, vec3d(0.0, 0.0, 0.0), {}, Rigid::dynamic, State::inactive);
    ProbeSolid* excluded = w.add(2);
    ProbeSolid* scripted = w.add(3, vec3d(0.0, 0.0, 0.0), {}, Rigid::scripted);
    excluded->setExcludeFromRBSimulation(true);
    RigidParticleSubsampling* cell = solverCell(*touching);
    cell->resizeNeighborLists(4);
    cell->m_ownNeighbors[1].m_flags = NeighborIndices::ExternalRigid;
    cell->m_ownNeighbors[3].m_flags = NeighborIndices::ExternalRigid | NeighborIndices::ExternalFluid;
    cell->m_ownNeighbors[2].m_flags = NeighborIndices::ExternalFluid;
    for (ProbeSolid* solid : { touching, scripted })
        for (int i = 0; i < (solid == touching ? 4 : 3); ++i)
            WorldScene::extension(solid)->pressure()[i] = 7.0f;
    WorldScene::body(inactive)->m_numContactParticles = 99;
    WorldScene::body(excluded)->m_numContactParticles = 55;
    WorldScene::body(scripted)->m_numContactParticles = 12;

    w.world.updateContactParticleCounts();
    EXPECT_EQ(WorldScene::body(touching)->m_numContactParticles, 2u);
    EXPECT_EQ(WorldScene::body(scripted)->m_numContactParticles, 0u) << "no neighbour records, no contacts";
    EXPECT_EQ(WorldScene::body(inactive)->m_numContactParticles, 0u) << "no stale count";
    EXPECT_EQ(WorldScene::body(excluded)->m_numContactParticles, 55u) << "not part of the world";
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(WorldScene::extension(touching)->pressure()[i], 0.0f) << i;
    EXPECT_EQ(WorldScene::extension(scripted)->pressure()[2], 0.0f) << "reset with or without neighbours";
}

TEST(ParticleRigidBodyWorld, ThePredictedSpeedIsTheFastestParticleOfTheActiveDynamicSolids)
{
    WorldScene w;
    ProbeSolid* turning = w.add(2, vec3d(1.0, 1.0, 0.0), { vec3f(2.0f, 0.0f, 0.0f), vec3f(0.0f, 0.0f, 0.0f) });
    ProbeSolid* resting = w.add(3);
    ProbeSolid* scripted = w.add(1, vec3d(0.0, 0.0, 0.0), {}, Rigid::scripted);
    turning->setAngularVelocity(vec3d(0.0, 0.0, 1.0));
    scripted->setLinearVelocity(vec3d(50.0, 0.0, 0.0));
    EXPECT_DOUBLE_EQ(w.world.computeLargestPredictedParticleSpeed(0.01, 0.5), 2.0);

    // Accelerations of the step count: 1 s of 3 m/s² along x on top of the turn.
    WorldScene::body(resting)->m_explicitLinearAcceleration = vec3d(3.0, 0.0, 0.0);
    EXPECT_DOUBLE_EQ(w.world.computeLargestPredictedParticleSpeed(1.0, 0.0), 3.0);

    turning->setBehavior(State::inactive);
    resting->setBehavior(State::inactive);
    EXPECT_EQ(w.world.computeLargestPredictedParticleSpeed(1.0, 0.5), 0.5) << "only the start value is left";
}

TEST(ParticleRigidBodyWorld, TheLiquidsForcesMoveOnlyActiveDynamicCoupledSolids)
{
    const std::vector<vec3f> cross { vec3f(1.0f, 0.0f, 0.0f), vec3f(-1.0f, 0.0f, 0.0f), vec3f(0.0f, 1.0f, 0.0f),
        vec3f(0.0f, -1.0f, 0.0f) };
    enum class Change { none, uncoupled, inactive, excluded, scripted };
    struct Case
    {
        Change change;
        vec3d linear;
    };
    for (const Case& k : { Case { Change::none, vec3d(0.0, 0.0, 2.0) }, Case { Change::uncoupled, vec3d() },
             Case { Change::inactive, vec3d() }, Case { Change::excluded, vec3d() },
             Case { Change::scripted, vec3d() } }) {
        WorldScene w;
        ProbeSolid* solid = w.add(4, vec3d(1.0, 2.0, 3.0), cross);
        RigidParticleSubsampling* cell = solverCell(*solid);
        cell->attachRequiredBuffers();
        ASSERT_NE(cell->forces(), nullptr);
        for (int i = 0; i < 4; ++i)
            cell->forces()[i] = vec3f(0.0f, 0.0f, 1.0f);
        switch (k.change) {
        case Change::uncoupled:
            solid->setTwoWayCoupling(false);
            break;
        case Change::inactive:
            solid->setBehavior(State::inactive);
            break;
        case Change::excluded:
            solid->setExcludeFromRBSimulation(true);
            break;
        case Change::scripted:
            solid->setRigidType(Rigid::scripted);
            break;
        case Change::none:
            break;
        }
        w.world.applyWeakTwoWayCouplingForces();
        ParticleRigidBodyObject* body = WorldScene::body(solid);
        EXPECT_EQ(body->m_explicitLinearAcceleration, k.linear) << static_cast<int>(k.change);
        EXPECT_EQ(body->m_explicitAngularAcceleration, vec3d()) << "symmetric forces turn nothing";
    }
}

TEST(ParticleRigidBodyWorld, AnOffCentreForceTurnsTheSolidAboutItsPosition)
{
    WorldScene w;
    ProbeSolid* solid = w.add(2, vec3d(1.0, 2.0, 3.0), { vec3f(1.0f, 0.0f, 0.0f), vec3f(0.0f, 0.0f, 0.0f) });
    solid->setFreezeMovementZ(true);
    RigidParticleSubsampling* cell = solverCell(*solid);
    cell->attachRequiredBuffers();
    cell->forces()[0] = vec3f(0.0f, 4.0f, 1.0f);
    cell->forces()[1] = vec3f(0.0f, 0.0f, 0.0f);
    const ParticleRigidBodyWorld::ForceAndTorque sum = w.world.sumFluidForces(*WorldScene::body(solid));
    EXPECT_EQ(sum.force, vec3d(0.0, 4.0, 1.0));
    EXPECT_EQ(sum.torque, vec3d(0.0, -1.0, 4.0));
    w.world.applyWeakTwoWayCouplingForces();
    EXPECT_EQ(WorldScene::body(solid)->m_explicitLinearAcceleration, vec3d(0.0, 2.0, 0.0)) << "frozen z";
    EXPECT_EQ(WorldScene::body(solid)->m_explicitAngularAcceleration, vec3d(0.0, -1.0, 4.0)) << "unit tensor";
}

TEST(ParticleRigidBodyWorld, UnderSeveralWorkersEachSamplesForceCountsWhereItsPositionIsOwned)
{
    // Three samples across the solid's position in x, with forces 1, 2 and 4 up: the sum tells which counted. A
    // cell counted whole where its centre lay read the far side of a solid across the split from the remote copy.
    struct Case
    {
        vec3d position;
        vec3d force;
    };
    const std::vector<vec3f> across { vec3f(-0.25f, 0.0f, 0.0f), vec3f(0.0f, 0.0f, 0.0f), vec3f(0.25f, 0.0f, 0.0f) };
    for (const Case& k :
        { Case { vec3d(0.5, 0.5, 0.5), vec3d(0.0, 0.0, 7.0) }, Case { vec3d(1.0, 0.5, 0.5), vec3d(0.0, 0.0, 1.0) },
            Case { vec3d(0.0, 0.5, 0.5), vec3d(0.0, 0.0, 6.0) }, Case { vec3d(1.5, 0.5, 0.5), vec3d() } }) {
        WorldScene w;
        ProbeSolid* solid = w.add(3, k.position, across);
        RigidParticleSubsampling* cell = solverCell(*solid);
        cell->attachRequiredBuffers();
        for (int i = 0; i < 3; ++i)
            cell->forces()[i] = vec3f(0.0f, 0.0f, static_cast<float>(1 << i));
        ReplayMpiBackend::Traffic traffic;
        ReplayMpiBackend::Installed backend(2, 1, &traffic);
        MPI::World::Instance()->ownWorkerNode().m_ownershipAABB
            = AABB(vec3f(0.0f, 0.0f, 0.0f), vec3f(1.0f, 1.0f, 1.0f));
        EXPECT_EQ(w.world.sumFluidForces(*WorldScene::body(solid)).force, k.force)
            << "solid at " << k.position[0] << " " << k.position[1] << " " << k.position[2];
    }
}

TEST(ParticleRigidBodyWorld, CouplingForcesAreSummedOverTheWorkersInRankOrder)
{
    using Pair = ParticleRigidBodyWorld::ForceAndTorque;
    ReplayMpiBackend::Traffic traffic;
    traffic.inbox[1].push_back(ReplayMpiBackend::bytesOf(Pair { vec3d(1.0, 0.0, 0.0), vec3d(0.0, 1.0, 0.0) }));
    traffic.inbox[2].push_back(ReplayMpiBackend::bytesOf(Pair { vec3d(2.0, 0.0, 0.0), vec3d(0.0, 2.0, 0.0) }));
    ReplayMpiBackend::Installed backend(3, 0, &traffic);
    const Pair total = ParticleRigidBodyWorld::mpiReduceForces(
        Pair { vec3d(0.5, 0.0, 1.0), vec3d(0.0, 0.0, 0.0) }, "Reducing force for Solid");
    EXPECT_EQ(total.force, vec3d(3.5, 0.0, 1.0));
    EXPECT_EQ(total.torque, vec3d(0.0, 3.0, 0.0));
    ASSERT_EQ(traffic.sent.size(), 2u);
    EXPECT_EQ(traffic.sent[0].rank, 1u);
    EXPECT_EQ(traffic.sent[1].rank, 2u);
    EXPECT_EQ(traffic.sent[1].bytes, ReplayMpiBackend::bytesOf(total)) << "the sum goes back to every worker";
}

TEST(ParticleRigidBodyWorld, SolidsGetOneBodyUnlessExcludedAndLoseEveryBodyWithTheWorld)
{
    RigidScene s;
    ProbeSolid* kept = s.add(QStringLiteral("Kept"));
    ProbeSolid* excluded = s.add(QStringLiteral("Excluded"), Rigid::scripted);
    excluded->setExcludeFromRBSimulation(true);
    {
        ParticleRigidBodyWorld world(&s.rigids);
        world.createMissingPhysicsObjects();
        ParticleRigidBodyObject* body = kept->particleRigidBodyObject();
        ASSERT_NE(body, nullptr);
        EXPECT_EQ(excluded->particleRigidBodyObject(), nullptr);
        world.createMissingPhysicsObjects();
        EXPECT_EQ(kept->particleRigidBodyObject(), body) << "no second body";

        // Excluded later: the body stays, the solid leaves the passes.
        excluded->setExcludeFromRBSimulation(false);
        world.createMissingPhysicsObjects();
        excluded->setExcludeFromRBSimulation(true);
        ASSERT_NE(excluded->particleRigidBodyObject(), nullptr);
        excluded->particleRigidBodyObject()->m_inertiaTensor = Merix::Math::matrix33d::identity() * 3.0;
    }
    EXPECT_EQ(kept->particleRigidBodyObject(), nullptr);
    EXPECT_EQ(excluded->particleRigidBodyObject(), nullptr) << "no stale body under a later world";
    EXPECT_EQ(excluded->findComponent<ParticleRigidBodyObject>(), nullptr);
    EXPECT_EQ(excluded->inertiaTensor(), Merix::Math::SymmetricMatrix33d());
}

} // namespace ParticleRigidBodyWorldTest
