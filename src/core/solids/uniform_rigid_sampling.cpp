#include "core/solids/uniform_rigid_sampling.h"

#include "core/solids/particle_rigid.h"
#include "core/solids/rigid_particle_subsampling.h"

#include <cmath>

namespace Merix::Core {

UniformRigidSampling::UniformRigidSampling(ParticleRigid* solid, std::size_t levelIndex)
    : m_solid(solid)
    , m_levelIndex(levelIndex)
{
    recreateKernel();
}

UniformRigidSampling::~UniformRigidSampling() = default;

double UniformRigidSampling::getSpacing() const
{
    return std::ldexp(m_solid->spacing(), static_cast<int>(m_levelIndex));
}

void UniformRigidSampling::setKernelRadiusFactor(double factor)
{
    m_kernelRadiusFactor = factor;
    recreateKernel();
}

void UniformRigidSampling::recreateKernel()
{
    // 8 / pi, written out so that every build rounds the same.
    constexpr double kEightOverPi = 2.5464790894703255;
    const double f = m_kernelRadiusFactor;
    m_invSupportRadius = static_cast<float>(1.0 / (f * getSpacing()));
    m_invSupportRadius4 = Math::simd_float4(m_invSupportRadius);
    m_kernelNorm = static_cast<float>(kEightOverPi / (f * f * f));
    m_kernelNorm4 = Math::simd_float4(m_kernelNorm);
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
