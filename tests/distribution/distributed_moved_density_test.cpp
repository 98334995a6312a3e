// Runs under mpiexec at two and more ranks: a liquid particle that a worker hands to its neighbour arrives with its
// "Density", as it does with its pressure and velocity, so that the receiver's statistics and exports read the
// particle's own value until the next density pass.

#include "core/solvers/sph_solver.h"
#include "core/spatial/bvh_collider.h"
#include "core/workers/halo/particle_object.h"
#include "core/workers/mpi_world.h"
#include "distribution/mpi_ranks.h"
#include "solvers/sph_test_support.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <vector>

using namespace Merix::Core;
using Merix::Math::vec3f;
using Merix::Test::numRanks;
using Merix::Test::ownRank;
using Merix::Test::world;

namespace DistributedMovedDensityTest {

using Liquid = Merix::Test::PlacedSph<SphSolver>;

class MovedDensityCollider : public BVHCollider
{
public:
    MovedDensityCollider()
        : BVHCollider(QStringLiteral("BVHCollider"))
    { }
    using Core::Collider::updateMpiPartitioning;
};

/// The scene's liquid, this worker's part of it and the remote copy, with a collider over worker and remote.
struct DistributedLiquid
{
    explicit DistributedLiquid(double spacing)
        : scene(spacing)
        , remote(spacing)
        , worker(spacing)
    {
        scene.linkMpiCompanions(&worker, &remote);
        static_cast<ParticleSolver::SolverParticleSynchronizer&>(*worker.getParticleSynchronizer())
            .setupMpiParticleObject(&worker);
        if (MPI::ParticleObject* object = worker.getMpiDefaultParticleObject())
            object->setQueryRadius(worker.supportRadius());
        collider.addFluidToCollider(&worker);
        collider.addFluidToCollider(&remote);
    }
    ~DistributedLiquid()
    {
        collider.removeFluidFromCollider(&remote);
        collider.removeFluidFromCollider(&worker);
    }

    Liquid scene;
    // The worker goes before its remote copy: its synchroniser's pending exchanges write into the copy's set.
    Liquid remote;
    Liquid worker;
    MovedDensityCollider collider;
};

float densityTag(unsigned int id)
{
    return 950.0f + 0.5f * static_cast<float>(id);
}

TEST(DistributedMovedDensity, AParticleHandedToTheNeighbourArrivesWithItsDensityAndPressure)
{
    ASSERT_GE(numRanks(), 2u) << "run under mpiexec with at least two ranks";
    const auto w = static_cast<float>(numRanks());
    world().buildWorkerTree(nullptr, AABB(vec3f(0, 0, 0), vec3f(2 * w, 2, 2)));
    DistributedLiquid liquid(0.1);
    world().updateNeighborNodes();
    MPI::ParticleObject& object = *liquid.worker.getMpiDefaultParticleObject();
    const std::uint32_t me = ownRank();

    // Per neighbour: two particles inside its box (a little apart), one that stays in the own box.
    std::vector<vec3f> positions;
    std::vector<std::pair<std::uint32_t, std::vector<std::uint32_t>>> lists;
    for (const MPI::ParticleNeighborNode& node : object.m_neighbors) {
        const std::uint32_t peer = node.m_worker->m_rank;
        const AABB& other = world().workerNodes()[peer].m_ownershipAABB;
        const float inside = peer > me ? other.min()[0] + 0.05f : other.max()[0] - 0.05f;
        const float stays = peer > me ? other.min()[0] - 0.05f : other.max()[0] + 0.05f;
        const auto first = static_cast<std::uint32_t>(positions.size());
        positions.emplace_back(inside, 1.0f, 1.0f);
        positions.emplace_back(inside, 1.3f, 0.7f);
        positions.emplace_back(stays, 1.0f, 1.0f);
        lists.push_back({ peer, { first, first + 1, first + 2 } });
    }
    ASSERT_FALSE(lists.empty());
    liquid.worker.assign(positions);
    for (std::size_t i = 0; i < positions.size(); ++i) {
        const unsigned int id = 1000 * me + static_cast<unsigned int>(i);
        liquid.worker.particleSet().getTypedBuffer<unsigned int>("ID")->typedData()[i] = id;
        liquid.worker.density(i) = densityTag(id);
        liquid.worker.pressure(i) = 2.0f * densityTag(id);
    }
    for (auto& [peer, indices] : lists)
        object.findNeighbor(peer)->m_sendIndices = indices;

    liquid.collider.updateMpiPartitioning(false);

    const std::size_t own = positions.size();
    // Every neighbour handed over its two particles inside this worker's box.
    ASSERT_EQ(liquid.worker.count(), own + 2 * lists.size());
    std::set<unsigned int> senders;
    for (std::size_t i = own; i < liquid.worker.count(); ++i) {
        const unsigned int id = liquid.worker.id(i);
        senders.insert(id / 1000);
        EXPECT_EQ(liquid.worker.density(i), densityTag(id)) << "arrived particle " << id;
        EXPECT_EQ(liquid.worker.pressure(i), 2.0f * densityTag(id)) << "arrived particle " << id;
    }
    EXPECT_EQ(senders.size(), lists.size());
    EXPECT_EQ(senders.count(me), 0u);
    for (std::size_t i = 0; i < own; ++i)
        EXPECT_EQ(liquid.worker.density(i), densityTag(liquid.worker.id(i))) << "own particle " << i;
}

} // namespace DistributedMovedDensityTest
