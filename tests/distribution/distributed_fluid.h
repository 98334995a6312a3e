#pragma once

// A fluid as a distributed run holds it: the scene solver, its worker object (the particles this worker owns)
// and the worker's remote solver (copies of the neighbours' border particles), with the worker's particle objects
// and a collider over worker and remote.

#include "core/spatial/bvh_collider.h"
#include "core/workers/halo/particle_object.h"
#include "core/workers/mpi_world.h"
#include "solvers/test_particle_solver.h"

#include <cstdint>
#include <vector>

namespace Merix::Test {

class DistributedTestFluid : public TestParticleSolver
{
public:
    explicit DistributedTestFluid(float spacing)
    {
        setSpacing(spacing);
        m_objectMask = 0x9;
    }
    void assign(const std::vector<Math::vec3f>& positions, const std::vector<unsigned int>& ids)
    {
        resizeParticlesVector(positions.size(), false);
        for (std::size_t i = 0; i < positions.size(); ++i) {
            position(i) = positions[i];
            id(i) = ids[i];
            flag(i) = 0;
        }
        setSortingConsistentWithCollider(false, false);
    }
    SolverParticleSynchronizer& synchronizer()
    {
        return static_cast<SolverParticleSynchronizer&>(*getParticleSynchronizer());
    }
};

class DistributedTestCollider : public Core::BVHCollider
{
public:
    DistributedTestCollider()
        : BVHCollider(QStringLiteral("BVHCollider"))
    { }
    using BVHCollider::collisionQuery;
    using BVHCollider::constructGrid;
    using Collider::updateMpiPartitioning;
};

struct DistributedFluid
{
    explicit DistributedFluid(float spacing)
        : scene(spacing)
        , remote(spacing)
        , worker(spacing)
    {
        scene.linkMpiCompanions(&worker, &remote);
        worker.synchronizer().setupMpiParticleObject(&worker);
        if (Core::MPI::ParticleObject* object = worker.getMpiDefaultParticleObject())
            object->setQueryRadius(worker.supportRadius());
        collider.addFluidToCollider(&worker);
        collider.addFluidToCollider(&remote);
    }
    ~DistributedFluid()
    {
        collider.removeFluidFromCollider(&remote);
        collider.removeFluidFromCollider(&worker);
    }

    DistributedTestFluid scene;
    // The worker goes before its remote solver: its synchroniser's pending exchanges write into the remote's set.
    DistributedTestFluid remote;
    DistributedTestFluid worker;
    DistributedTestCollider collider;
};

} // namespace Merix::Test
