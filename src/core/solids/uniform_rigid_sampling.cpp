#include "core/solids/uniform_rigid_sampling.h"

#include "core/solids/particle_rigid.h"
#include "core/solids/rigid_particle_subsampling.h"

#include <cmath>

namespace Merix::Core {

UniformRigidSampling::UniformRigidSampling(ParticleRigid* solid, std::size_t levelIndex)
    : m_solid(solid)
    , m_levelIndex(levelIndex)
{ }

UniformRigidSampling::~UniformRigidSampling() = default;

double UniformRigidSampling::getSpacing() const
{
    return std::ldexp(m_solid->spacing(), static_cast<int>(m_levelIndex));
}

RigidParticleSubsampling* UniformRigidSampling::addSubsampling(std::unique_ptr<RigidParticleSubsampling> cell)
{
    m_cells.push_back(std::move(cell));
    return m_cells.back().get();
}

std::size_t UniformRigidSampling::getNumParticles() const
{
    std::size_t count = 0;
    for (const std::unique_ptr<RigidParticleSubsampling>& cell : m_cells)
        count += cell->getNumParticles();
    return count;
}

} // namespace Merix::Core
