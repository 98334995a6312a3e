// The explicit passes of the particle rigid-body world: contact counts with the pressure reset, and the
// largest predicted particle speed.

#include "core/solids/particle_rigid_body_world_impl.h"

#include <cmath>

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
        [](ParticleRigidBodyObject&, ParticleRigidBodySamplingExtension& extension, std::int32_t i,
            std::uint64_t& count) {
            // The reset rides along, so the contact iteration's start values cost no pass of their own.
            extension.pressure()[i] = 0.0f;
            if (extension.particleHasNeighbors(static_cast<std::uint64_t>(i)))
                ++count;
        },
        [](std::uint64_t& into, const std::uint64_t& from) { into += from; },
        [](ParticleRigidBodyObject& body, const std::uint64_t& total) { body.m_numContactParticles = total; },
        std::uint64_t { 0 }, m_bodies, m_chunks);
}

double ParticleRigidBodyWorld::computeLargestPredictedParticleSpeed(double dt, double largest)
{
    collectBodies(
        [](const SphRigid& rigid) { return isActiveSolid(rigid) && rigid.rigidType() == Rigid::dynamic; }, m_bodies);
    buildParticleChunks(m_bodies, m_chunks);
    parallelForAllParticles<double>(
        [&dt](ParticleRigidBodyObject& body, ParticleRigidBodySamplingExtension& extension, std::int32_t i,
            double& speed) {
            const Math::vec3f& p = extension.positions()[i];
            const Math::vec3d u = body.predictedParticleVelocity(Math::vec3d(p[0], p[1], p[2]), dt);
            const double s = std::sqrt((u[0] * u[0] + u[1] * u[1]) + u[2] * u[2]);
            // A NaN never replaces the maximum.
            if (s > speed)
                speed = s;
        },
        [](double& into, const double& from) {
            if (from > into)
                into = from;
        },
        [&largest](ParticleRigidBodyObject&, const double& total) {
            if (total > largest)
                largest = total;
        },
        0.0, m_bodies, m_chunks);
    return largest;
}

} // namespace Merix::Core
