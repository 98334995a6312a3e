#include "core/solids/particle_rigid.h"

#include "core/solids/rigid_particle_subsampling.h"

#include "core/utility/error_reporting.h"

#include <algorithm>
#include <stdexcept>

namespace Merix::Core {

ParticleRigid::ParticleRigid(PluginFactory* factory)
    : Rigid(factory)
{
    m_samplings.push_back(std::make_unique<UniformRigidSampling>(this, 0));
    // No adaptive sampling yet: the first level serves them all.
    m_samplings.front()->setServesAllLevels(true);
    m_samplings.front()->setInUse(true);
}

ParticleRigid::~ParticleRigid() = default;

void ParticleRigid::setSpacing(double spacing)
{
    m_spacing = spacing;
    for (const std::unique_ptr<UniformRigidSampling>& sampling : m_samplings)
        sampling->recreateKernel();
}

std::size_t ParticleRigid::getNumParticles() const
{
    return m_samplings.front()->getNumParticles();
}

std::size_t ParticleRigid::getNumParticleChunks() const
{
    const UniformRigidSampling& level = *m_samplings.front();
    if (level.numSubsamplings() == 0)
        return 0;
    if (usesLazySampling())
        return level.numSubsamplings();
    const RigidParticleSubsampling* cell = level.getSubsampling(0);
    return (cell->getNumParticles() + cell->chunkSize() - 1) / cell->chunkSize();
}

ParticleProvider::ParticleChunk ParticleRigid::getParticleChunk(std::size_t chunkIndex) const
{
    const UniformRigidSampling& level = *m_samplings.front();
    if (usesLazySampling()) {
        std::size_t offset = 0;
        for (std::size_t i = 0; i < chunkIndex; ++i)
            offset += level.getSubsampling(i)->getNumParticles();
        RigidParticleSubsampling* cell = level.getSubsampling(chunkIndex);
        return { cell, 0, cell->getNumParticles(), offset };
    }
    RigidParticleSubsampling* cell = level.getSubsampling(0);
    const std::size_t begin = chunkIndex * cell->chunkSize();
    return { cell, begin, std::min(cell->getNumParticles(), begin + cell->chunkSize()), begin };
}

UniformRigidSampling* ParticleRigid::getUniformSamplingForLevel(std::size_t level) const
{
    if (level >= m_samplings.size())
        throwCritical<std::runtime_error>("Invalid level passed to getUniformSamplingForLevel!");
    return m_samplings[level].get();
}

bool ParticleRigid::requiresCollider() const
{
    return m_colliderRequirementCount > 0 || behavior() != NodeState::inactive;
}

void ParticleRigid::increasePostprocessingColliderUseCount()
{
    ++m_postprocessingColliderUseCount;
    m_colliderMask |= kPostprocessingColliderMask;
}

void ParticleRigid::decreasePostprocessingColliderUseCount()
{
    if (m_postprocessingColliderUseCount <= 0)
        throwCritical<std::runtime_error>("Collider use count is already 0!");
    if (--m_postprocessingColliderUseCount == 0)
        m_colliderMask &= ~kPostprocessingColliderMask;
}

void ParticleRigid::decreaseColliderRequirementCount()
{
    if (m_colliderRequirementCount > 0)
        --m_colliderRequirementCount;
}

} // namespace Merix::Core
