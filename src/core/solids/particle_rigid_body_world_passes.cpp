// The explicit passes of the particle rigid-body world: contact counts with the pressure reset, and the
// largest predicted particle speed.

#include "core/solids/particle_rigid_body_world_impl.h"

namespace Merix::Core {

namespace {

bool isActiveSolid(const SphRigid& rigid)
{
    return rigid.behavior() == Node::NodeState::active;
}

} // namespace

void ParticleRigidBodyWorld::updateContactParticleCounts()
{
    // Inactive bodies keep no stale count.
    collectBodies([](const SphRigid& rigid) { return !isActiveSolid(rigid); }, m_bodies);
    for (ParticleRigidBodyObject* body : m_bodies)
        body->m_numContactParticles = 0;

    collectBodies(isActiveSolid, m_bodies);
    buildParticleChunks(m_bodies, m_chunks);
    parallelForAllParticles<std::uint64_t>(
        ContactCountKernel {}, ContactCountKernel::fold,
        [](ParticleRigidBodyObject& body, const std::uint64_t& total) { body.m_numContactParticles = total; },
        std::uint64_t { 0 }, m_bodies, m_chunks);
}

double ParticleRigidBodyWorld::computeLargestPredictedParticleSpeed(double dt, double largest)
{
    collectBodies(
        [](const SphRigid& rigid) { return isActiveSolid(rigid) && rigid.rigidType() == Rigid::dynamic; }, m_bodies);
    buildParticleChunks(m_bodies, m_chunks);
    parallelForAllParticles<double>(
        PredictedSpeedKernel { dt }, PredictedSpeedKernel::fold,
        [&largest](ParticleRigidBodyObject&, const double& total) {
            if (total > largest)
                largest = total;
        },
        0.0, m_bodies, m_chunks);
    return largest;
}

} // namespace Merix::Core
