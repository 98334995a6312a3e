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

    // A contact keeps its kind while it lasts, also where its sample crosses into another worker's box: every
    // worker holding part of a cell decides the kinds of the cell's other samples too, from the liquid it sees
    // (near its box, where samples cross, the same as their worker sees). Decided only where they were counted,
    // a sample crossing mid-contact took its kind anew from the liquid there and could jump by a liquid layer.
    const bool anyShared
        = std::any_of(m_chunks.begin(), m_chunks.end(), [](const ParticleChunk& chunk) { return chunk.partlyOwned; });
    if (!anyShared)
        return;
    const AABB own = MPI::World::Instance()->ownWorkerNode().m_ownershipAABB;
    const std::vector<ParticleChunk>& chunks = m_chunks;
    ParallelUtils::OpList<> list(OMP::get_max_threads());
    list.map(
        chunks.size(),
        [&chunks, &own](std::size_t c) {
            const ParticleChunk& chunk = chunks[c];
            if (!chunk.partlyOwned)
                return;
            ParticleRigidBodySamplingExtension& extension = *chunk.extension;
            const Math::vec3f* positions = extension.positions();
            for (std::uint32_t i = chunk.begin; i < chunk.end; ++i)
                if (!MPI::ownsPosition(own, positions[i].data()))
                    extension.updateContactKind(i, extension.particleHasNeighbors(i));
        },
        ParallelUtils::ScheduleHints::dynamic(1));
    list.execute();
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
