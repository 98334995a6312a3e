// The liquids' forces on the solids of the particle rigid-body world: summed per solid over its boundary
// particles, made global over the workers and added to the solid's explicit accelerations.

#include "core/parallel/omp_wrappers.h"
#include "core/parallel/op_list.h"
#include "core/solids/particle_rigid_body_object.h"
#include "core/solids/particle_rigid_body_world_impl.h"
#include "core/solids/rigid_manager.h"
#include "core/solids/rigid_particle_subsampling.h"
#include "core/solids/sph_rigid.h"
#include "core/workers/mpi_world.h"

namespace Merix::Core {

ParticleRigidBodyWorld::ForceAndTorque ParticleRigidBodyWorld::sumFluidForces(const ParticleRigidBodyObject& body)
{
    SphRigid& rigid = *body.rigid();
    const std::size_t chunks = rigid.getNumParticleChunks();
    MPI::World* world = MPI::World::Instance();
    const bool distributed = world->implementation().supportsDistributedComputation();
    const AABB ownership = world->ownWorkerNode().m_ownershipAABB;

    // One partial per chunk, whichever thread takes it, added up in chunk order below: the total does not depend
    // on how the chunks fell to the threads. The buffer is the world's, so a step allocates nothing once it grew.
    if (m_chunkForces.size() < chunks)
        m_chunkForces.resize(chunks);
    ForceAndTorque* partials = m_chunkForces.data();
    ParallelUtils::OpList<unsigned char> list(OMP::get_max_threads());
    list.map(chunks, [&](std::size_t k) {
        ForceAndTorque local;
        const ParticleProvider::ParticleChunk chunk = rigid.getParticleChunk(k);
        const auto* cell = static_cast<const RigidParticleSubsampling*>(chunk.array);
        const Math::vec3f* forces = cell->forces();
        const Math::vec3f* positions = cell->positionRef().data();
        if (forces && positions) {
            for (std::size_t j = chunk.begin; j < chunk.end; ++j) {
                // Each sample counts on the one worker whose box holds it: there the liquid within its reach is
                // the worker's own (with the reaction scales of its lists) and the remote copy near the box's
                // side. A cell counted whole by the worker holding its centre read the far side of a solid across
                // the split from the remote copy alone, unscaled and, beyond the copy's reach, without any liquid.
                if (distributed && !MPI::ownsPosition(ownership, positions[j].data()))
                    continue;
                const Math::vec3d f(forces[j][0], forces[j][1], forces[j][2]);
                local.force += f;
                const Math::vec3d r
                    = body.relativePosition(Math::vec3d(positions[j][0], positions[j][1], positions[j][2]));
                local.torque += Math::vec3d::crossProduct(r, f);
            }
        }
        partials[k] = local;
    });
    list.execute();

    ForceAndTorque result;
    for (std::size_t k = 0; k < chunks; ++k) {
        result.force += partials[k].force;
        result.torque += partials[k].torque;
    }
    return result;
}

ParticleRigidBodyWorld::ForceAndTorque ParticleRigidBodyWorld::mpiReduceForces(
    const ForceAndTorque& local, const std::string& context)
{
    MPI::World* world = MPI::World::Instance();
    ForceAndTorque total = local;
    world->queueReduceGlobally(local, total, [](const ForceAndTorque& sofar, const ForceAndTorque& next) {
        return ForceAndTorque { sofar.force + next.force, sofar.torque + next.torque };
    });
    world->waitForMessages(context);
    return total;
}

void ParticleRigidBodyWorld::applyWeakTwoWayCouplingForces()
{
    collectBodies(
        [](const SphRigid& rigid) {
            return rigid.rigidType() == Rigid::dynamic && rigid.behavior() == Node::NodeState::active
                && rigid.twoWayCoupling();
        },
        m_bodies);
    for (ParticleRigidBodyObject* body : m_bodies) {
        const ForceAndTorque total
            = mpiReduceForces(sumFluidForces(*body), "Reducing force for " + body->rigid()->objectName().toStdString());
        body->m_explicitLinearAcceleration += body->linearAccelerationFromForce(total.force);
        body->m_explicitAngularAcceleration += body->angularAccelerationFromTorque(total.torque);
    }
}

void ParticleRigidBodyWorld::handleTwoWayCoupling()
{
    RigidManager* manager = rigidManager();
    if (manager && manager->computeFluidForcesActingOnRigids())
        applyWeakTwoWayCouplingForces();
}

} // namespace Merix::Core
