// Runs under mpiexec at two and three ranks: particle hand-over between the workers, redistribution, IDs of
// added particles, reductions, and the halo exchange against the same scene seen whole.

#include "common/max_threads_guard.h"
#include "core/spatial/particle_neighbors.h"
#include "core/workers/halo/particle_object.h"
#include "core/workers/mpi_world.h"
#include "distribution/distributed_fluid.h"
#include "distribution/mpi_ranks.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

using namespace Merix::Core;
using Merix::Math::vec3f;
using Merix::Test::DistributedFluid;
using Merix::Test::MaxThreadsGuard;
using Merix::Test::numRanks;
using Merix::Test::ownRank;
using Merix::Test::world;

namespace {

/// The decomposition of every test: the box (0, 0, 0)-(2W, 2, 2) split among the W workers along x.
class Distributed : public testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_GE(numRanks(), 2u) << "run under mpiexec with at least two ranks";
        const auto w = static_cast<float>(numRanks());
        world().buildWorkerTree(nullptr, AABB(vec3f(0, 0, 0), vec3f(2 * w, 2, 2)));
    }
    void TearDown() override { world().setLoadBalancingHook({}); }

    static const AABB& box(std::uint32_t rank) { return world().workerNodes()[rank].m_ownershipAABB; }
};

bool owns(const AABB& box, const vec3f& p)
{
    return MPI::ownsPosition(box, p.data());
}

AABB grown(const AABB& box, float r)
{
    return AABB(box.min() - vec3f(r, r, r), box.max() + vec3f(r, r, r));
}

/// A jittered lattice over the decomposition box, the same on every rank; the ID of a point is its index.
std::vector<vec3f> sceneLattice(float spacing)
{
    const int nx = static_cast<int>(std::lround(2.0f * static_cast<float>(numRanks()) / spacing));
    const int n = static_cast<int>(std::lround(2.0f / spacing));
    std::vector<vec3f> points;
    unsigned state = 12345u;
    const auto jitter = [&state, spacing] {
        state = state * 1664525u + 1013904223u;
        return (static_cast<float>(state >> 8) / 16777216.0f - 0.5f) * 0.3f * spacing;
    };
    for (int z = 0; z < n; ++z)
        for (int y = 0; y < n; ++y)
            for (int x = 0; x < nx; ++x) {
                const float px = (static_cast<float>(x) + 0.5f) * spacing + jitter();
                const float py = (static_cast<float>(y) + 0.5f) * spacing + jitter();
                const float pz = (static_cast<float>(z) + 0.5f) * spacing + jitter();
                points.emplace_back(px, py, pz);
            }
    return points;
}

float distance2(const vec3f& a, const vec3f& b)
{
    const vec3f d = a - b;
    return (d[0] * d[0] + d[1] * d[1]) + d[2] * d[2];
}

bool sameBits(const vec3f& a, const vec3f& b)
{
    return std::memcmp(&a, &b, sizeof(vec3f)) == 0;
}

} // namespace

TEST_F(Distributed, MigrationMovesAcrossTheMinFaceAndMarksTheSentParticles)
{
    DistributedFluid fluid(0.1f);
    world().updateNeighborNodes();
    MPI::ParticleObject& object = *fluid.worker.getMpiDefaultParticleObject();
    const std::uint32_t me = ownRank();

    // Two candidates per neighbour: one that lies in its box, one that does not (on the face between).
    std::vector<vec3f> positions;
    std::vector<unsigned int> ids;
    std::vector<std::pair<std::uint32_t, std::vector<std::uint32_t>>> lists;
    std::set<unsigned int> expectedArrivals;
    for (const MPI::ParticleNeighborNode& node : object.m_neighbors) {
        const std::uint32_t peer = node.m_worker->m_rank;
        const AABB& other = box(peer);
        // A particle on a higher neighbour's min face belongs to it; one on a lower neighbour's max face does not.
        const float moves = peer > me ? other.min()[0] : other.max()[0] - 0.05f;
        const float stays = peer > me ? other.min()[0] - 0.05f : other.max()[0];
        const auto first = static_cast<std::uint32_t>(positions.size());
        positions.emplace_back(moves, 1.0f, 1.0f);
        ids.push_back(1000 * me + 10 * peer + 1);
        positions.emplace_back(stays, 1.0f, 1.0f);
        ids.push_back(1000 * me + 10 * peer + 2);
        lists.push_back({ peer, { first, first + 1 } });
        expectedArrivals.insert(1000 * peer + 10 * me + 1);
    }
    ASSERT_FALSE(lists.empty());
    fluid.worker.assign(positions, ids);
    for (auto& [peer, indices] : lists)
        object.findNeighbor(peer)->m_sendIndices = indices;

    fluid.collider.updateMpiPartitioning(false);

    const std::size_t own = positions.size();
    ASSERT_EQ(fluid.worker.getNumParticles(), own + expectedArrivals.size());
    for (std::size_t i = 0; i < own; i += 2) {
        EXPECT_EQ(fluid.worker.flag(i), ParticleSolver::kFlagDeleted) << "sent particle " << ids[i];
        EXPECT_EQ(fluid.worker.flag(i + 1), 0) << "kept particle " << ids[i + 1];
    }
    std::set<unsigned int> arrived;
    for (std::size_t i = own; i < fluid.worker.getNumParticles(); ++i) {
        arrived.insert(fluid.worker.id(i));
        EXPECT_TRUE(owns(box(me), fluid.worker.position(i)));
        EXPECT_EQ(fluid.worker.flag(i), 0);
    }
    EXPECT_EQ(arrived, expectedArrivals);
    EXPECT_EQ(world().ownWorkerNode().m_numFluidParticles, static_cast<double>(own));
}

TEST_F(Distributed, RedistributionLeavesEveryParticleWithItsOwnerAndMarksTheRest)
{
    const std::uint32_t ranks = numRanks();
    const std::uint32_t me = ownRank();
    std::vector<vec3f> all = sceneLattice(0.5f);
    all.emplace_back(std::numeric_limits<float>::quiet_NaN(), 1.0f, 1.0f);
    std::vector<vec3f> positions;
    std::vector<unsigned int> ids;
    for (std::size_t j = 0; j < all.size(); ++j)
        if (j % ranks == me) {
            positions.push_back(all[j]);
            ids.push_back(static_cast<unsigned int>(j));
        }

    for (const bool balanced : { false, true }) {
        SCOPED_TRACE(balanced);
        DistributedFluid fluid(0.1f);
        fluid.worker.assign(positions, ids);
        if (balanced) {
            // The load balancer moved nothing but says it rebuilt the boxes: neighbours exchange after pre-tests.
            world().setLoadBalancingHook([](MPI::World&) { return true; });
        } else {
            fluid.worker.m_mpiRedistributionRequested = true;
        }
        // With pre-tests only neighbouring workers exchange: beyond two workers some particles lie two boxes away
        // from the worker that holds them, which a pre-tested hand-over would drop. The run stops instead, on
        // every worker alike (the particle at a position that is not a number lies in no box and goes by design).
        const bool strands = balanced && ranks > 2;
        if (strands) {
            try {
                fluid.collider.updateMpiPartitioning(balanced);
                ADD_FAILURE() << "the hand-over lost particles without a word";
            } catch (const std::runtime_error& error) {
                EXPECT_NE(std::string(error.what()).find("particles were lost between the workers"), std::string::npos)
                    << error.what();
            }
            continue;
        }
        fluid.collider.updateMpiPartitioning(balanced);
        EXPECT_FALSE(fluid.worker.m_mpiRedistributionRequested);

        std::set<unsigned int> kept;
        std::set<unsigned int> expected;
        for (std::size_t i = 0; i < fluid.worker.getNumParticles(); ++i) {
            const bool inside = owns(box(me), fluid.worker.position(i));
            EXPECT_EQ(fluid.worker.flag(i) == 0, inside) << fluid.worker.id(i);
            if (fluid.worker.flag(i) == 0) {
                EXPECT_TRUE(kept.insert(fluid.worker.id(i)).second) << "received twice";
            }
        }
        for (std::size_t j = 0; j < all.size(); ++j)
            if (owns(box(me), all[j]))
                expected.insert(static_cast<unsigned int>(j));
        EXPECT_EQ(kept, expected);
    }
}

TEST_F(Distributed, ParticlesFarBeyondTheDecompositionKeepAnOwner)
{
    // Scenes kilometres from the origin (and positions near the end of the single-precision range) lie outside the
    // box the tree was built over: the outer workers' boxes reach out to them, and the hand-over keeps every one.
    const std::vector<vec3f> far { { 20000.0f, 1.0f, 1.0f }, { 9999.99f, 1.0f, 1.0f }, { 10000.01f, 1.0f, 1.0f },
        { -20000.0f, 1.0f, 1.0f }, { 1.0f, 3e38f, 1.0f }, { 1.0f, 1.0f, -3e38f }, { -1e30f, -1e30f, 1e30f } };
    const std::uint32_t me = ownRank();
    std::vector<unsigned int> ids;
    for (std::size_t k = 0; k < far.size(); ++k)
        ids.push_back(static_cast<unsigned int>(100 * me + k));
    DistributedFluid fluid(0.1f);
    fluid.worker.assign(far, ids);
    fluid.worker.m_mpiRedistributionRequested = true;
    fluid.collider.updateMpiPartitioning(false);

    std::uint64_t kept = 0;
    for (std::size_t i = 0; i < fluid.worker.getNumParticles(); ++i) {
        if (fluid.worker.flag(i) != 0)
            continue;
        ++kept;
        EXPECT_TRUE(owns(box(me), fluid.worker.position(i))) << fluid.worker.id(i);
    }
    std::uint64_t total = 0;
    world().queueReduceGlobally<std::uint64_t>(kept, total, std::plus<std::uint64_t>());
    world().waitForMessages("Counting kept particles");
    EXPECT_EQ(total, numRanks() * far.size()) << "every worker's particles, each kept by one worker";
}

TEST_F(Distributed, AddedParticlesTakeTheirIdsInRankOrder)
{
    // Worker w keeps 3 + 2w of the batch: 100-102 and 103-107 for two workers.
    std::vector<vec3f> batch;
    std::uint32_t before = 0;
    for (std::uint32_t w = 0; w < numRanks(); ++w) {
        const float x = static_cast<float>(2 * w) + 1.0f;
        for (std::uint32_t k = 0; k < 3 + 2 * w; ++k)
            batch.emplace_back(x + 0.01f * static_cast<float>(k), 1.0f, 1.0f);
        if (w < ownRank())
            before += 3 + 2 * w;
    }
    Merix::Test::TestParticleSolver solver;
    solver.setSpacing(0.1);
    solver.setNextParticleId(100);
    solver.addParticles(Merix::Test::particleBatch(batch), false);
    ASSERT_EQ(solver.getNumParticles(), 3 + 2 * ownRank());
    for (std::size_t i = 0; i < solver.getNumParticles(); ++i)
        EXPECT_EQ(solver.id(i), 100 + before + i);
}

// Peers are trusted, but a receive never takes another number of bytes than it asked for.
TEST_F(Distributed, TheBackendRefusesMessagesOfAnotherLength)
{
    MPI::WorldInterface& backend = world().implementation();
    if (ownRank() == 0) {
        unsigned char longer[8] = {};
        unsigned char shorter[2] = {};
        backend.sendData(longer, sizeof longer, 1);
        backend.sendData(shorter, sizeof shorter, 1);
    } else if (ownRank() == 1) {
        unsigned char buffer[4] = {};
        EXPECT_THROW(backend.receiveData(buffer, sizeof buffer, 0), std::runtime_error);
        EXPECT_THROW(backend.receiveData(buffer, sizeof buffer, 0), std::runtime_error);
    }
}

TEST_F(Distributed, ReductionsSumOverAllWorkers)
{
    const std::uint32_t ranks = numRanks();
    std::uint64_t sum = 0;
    world().queueReduceGlobally<std::uint64_t>(ownRank() + 1, sum, std::plus<std::uint64_t>());
    world().waitForMessages("Reducing");
    EXPECT_EQ(sum, ranks * (ranks + 1) / 2);

    DistributedFluid fluid(0.1f);
    fluid.worker.assign(std::vector<vec3f>(ownRank() + 1, vec3f(0, 0, 0)), std::vector<unsigned int>(ownRank() + 1, 0));
    fluid.worker.setNumUnscriptedParticles(2 * ownRank());
    world().queueRunInMPIThread([&fluid] { fluid.worker.reduceGlobalNumParticles_ThisThread(); });
    world().waitForMessages("Reducing particle counts");
    EXPECT_EQ(fluid.worker.getGlobalNumParticles(), ranks * (ranks + 1) / 2);
    EXPECT_EQ(fluid.worker.getGlobalNumUnscriptedParticles(), ranks * (ranks - 1));
}

namespace {

/// What one worker's halo exchange left: the lists per neighbour rank and the remote particles by ID.
struct HaloState
{
    std::map<std::uint32_t, std::vector<std::vector<std::uint32_t>>> lists;
    std::map<unsigned int, vec3f> remote;
};

} // namespace

TEST_F(Distributed, HaloExchangeMatchesTheWholeScene)
{
    const float spacing = 0.2f;
    const std::vector<vec3f> all = sceneLattice(spacing);
    const AABB own = box(ownRank());
    std::vector<vec3f> positions;
    std::vector<unsigned int> ids;
    for (std::size_t j = 0; j < all.size(); ++j)
        if (owns(own, all[j])) {
            positions.push_back(all[j]);
            ids.push_back(static_cast<unsigned int>(j));
        }
    const auto velocity = [](unsigned int id) {
        return vec3f(static_cast<float>(id), 0.5f * static_cast<float>(id), -static_cast<float>(id) / 3.0f);
    };

    std::vector<HaloState> states;
    for (const int threads : { 1, 8 }) {
        SCOPED_TRACE(threads);
        MaxThreadsGuard guard(threads);
        DistributedFluid fluid(spacing);
        const float r = static_cast<float>(fluid.worker.supportRadius());
        fluid.worker.assign(positions, ids);
        fluid.collider.updateMpiPartitioning(false);
        fluid.collider.constructGrid(0.0, true);
        fluid.collider.collisionQuery(0.0);

        // The remote solver holds exactly the neighbours' particles within the radius of this worker's box.
        HaloState state;
        for (std::size_t i = 0; i < fluid.remote.getNumParticles(); ++i)
            EXPECT_TRUE(state.remote.emplace(fluid.remote.id(i), fluid.remote.position(i)).second);
        std::size_t expected = 0;
        for (std::size_t j = 0; j < all.size(); ++j) {
            if (owns(own, all[j]) || !grown(own, r).isInside(all[j]))
                continue;
            ++expected;
            const auto found = state.remote.find(static_cast<unsigned int>(j));
            ASSERT_NE(found, state.remote.end()) << j;
            EXPECT_TRUE(sameBits(found->second, all[j])) << j;
        }
        EXPECT_EQ(state.remote.size(), expected);
        EXPECT_GT(expected, 0u);

        for (const MPI::ParticleNeighborNode& node : fluid.worker.getMpiDefaultParticleObject()->m_neighbors)
            state.lists[node.m_worker->m_rank] = { node.m_sendIndices, node.m_receiveIndices, node.m_receivedIds };
        states.push_back(state);

        // A "Velocity" exchange brings the owners' values.
        for (std::size_t i = 0; i < fluid.worker.getNumParticles(); ++i)
            fluid.worker.particleSet().getTypedBuffer<vec3f>("Velocity")->typedData()[i] = velocity(fluid.worker.id(i));
        fluid.worker.synchronizer().queueSyncNeighborParticles("Velocity", 1);
        fluid.worker.synchronizer().waitForNeighborParticles("Velocity");
        const vec3f* remoteVelocities = fluid.remote.particleSet().getTypedBuffer<vec3f>("Velocity")->typedData();
        for (std::size_t i = 0; i < fluid.remote.getNumParticles(); ++i)
            EXPECT_TRUE(sameBits(remoteVelocities[i], velocity(fluid.remote.id(i)))) << fluid.remote.id(i);

        // Every owned particle sees, in its own and remote lists, the neighbours it has in the whole scene.
        for (std::size_t i = 0; i < fluid.worker.getNumParticles(); ++i) {
            std::set<unsigned int> found;
            const NeighborIndices list = fluid.worker.m_ownNeighbors[i];
            for (std::uint32_t k = 0; k < list.m_size; ++k)
                found.insert(fluid.worker.id(list.m_indices[k]));
            const ExternalNeighborInfo info = fluid.worker.m_externalNeighbors[i];
            info.forEachGroup(
                0, info.m_size, [&](const ParticleColliderInterface* object, std::uint16_t offset, auto count) {
                    ASSERT_EQ(object, static_cast<const ParticleColliderInterface*>(&fluid.remote));
                    for (std::size_t k = 0; k < count; ++k)
                        found.insert(fluid.remote.id(info.groupEntry(offset, k)));
                });
            std::set<unsigned int> whole;
            const vec3f p = fluid.worker.position(i);
            for (std::size_t j = 0; j < all.size(); ++j)
                if (j != fluid.worker.id(i) && distance2(p, all[j]) < r * r)
                    whole.insert(static_cast<unsigned int>(j));
            ASSERT_EQ(found, whole) << "particle " << fluid.worker.id(i);
        }
    }
    ASSERT_EQ(states.size(), 2u);
    EXPECT_EQ(states[0].lists, states[1].lists) << "lists on one and on eight threads";
}
