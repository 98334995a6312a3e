// The terms of a boundary-particle cell that take a liquid's own settings: the mass a boundary particle stands for
// in a liquid, and the force of one liquid particle on it by the liquid's pair force.

#include "core/solids/rigid_particle_subsampling.h"

#include "core/solids/sph_rigid.h"
#include "core/solids/uniform_rigid_sampling.h"
#include "core/solvers/sph_liquid_solver.h"

namespace Merix::Core {

float RigidParticleSubsampling::rigidParticleMass(const SphSolver& liquid, std::uint32_t i) const
{
    return static_cast<float>(m_baseRigid->density() * liquid.particleVolume() * static_cast<double>(m_volumeScales[i])
        * liquid.samplingCorrection());
}

void RigidParticleSubsampling::computeRigidForceFromFluidParticle(std::uint32_t i, std::uint32_t j,
    const SphLiquidSolver* solver, const VirtualWallLayer& layer, Math::vec3f& pressureForce,
    Math::vec3f& frictionForce, Math::vec3f& adhesionForce) const
{
    const Math::vec3f v = particleVelocity(i);
    solver->computeRigidForce(
        this, i, v, j, fluidAreaFactor(*solver), layer, pressureForce, frictionForce, adhesionForce);
}

float RigidParticleSubsampling::fluidAreaFactor(const SphLiquidSolver& solver) const
{
    const auto h = static_cast<float>(solver.noBoundaryGap() ? 0.5 * solver.spacing() : solver.spacing());
    const auto s = static_cast<float>(m_sampling->getSpacing());
    return (s * s) / (h * h);
}

} // namespace Merix::Core
