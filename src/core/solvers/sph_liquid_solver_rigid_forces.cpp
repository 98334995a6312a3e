// The forces a liquid particle exerts on one boundary sample of a solid: pressure, wall friction and adhesion.
// Friction and adhesion are the reactions of the particle's wall accelerations, scaled by its mass; they use the
// models of every other use, so solids feel them also while the explicit pass leaves them to other steps.

#include "core/solids/rigid_particle_subsampling.h"
#include "core/solids/sph_rigid.h"
#include "core/solvers/cohesion/cohesion_model.h"
#include "core/solvers/sph_liquid_solver.h"
#include "core/solvers/viscosity/viscosity_computer.h"
#include "core/solvers/viscosity/viscosity_kernel.h"

namespace Merix::Core {

void SphLiquidSolver::computeRigidForce(const RigidParticleSubsampling* cell, unsigned int j,
    const Math::vec3f& sampleVelocity, unsigned int i, float areaFactor, Math::vec3f& pressureForce,
    Math::vec3f& frictionForce, Math::vec3f& adhesionForce) const
{
    if (m_flags[i] == kFlagDeleted)
        return;
    const Math::vec3f x = m_positions[i] - cell->positionRef().data()[j];
    const float r = x.length();
    const Math::vec3f v = m_velocities[i] - sampleVelocity;
    const auto weight = static_cast<float>(
        static_cast<double>(cell->particleVolumeScale(j)) * m_samplingCorrection * static_cast<double>(areaFactor));
    const auto particleMass = static_cast<float>(m_mass);
    const double restDensity = getParticleRestDensity(i);
    const SphRigid* solid = cell->baseRigid();

    const ViscosityComputer* viscosity = getViscosityModelImpl(OtherUse);
    const ApparentDynamicFriction<float> mu = apparentDynamicFrictionCoefficient(i);
    ApparentDynamicFriction<float> phi = viscosity->apparentDynamicFriction(solid, { mu.shear, mu.bulk });
    const auto correction = static_cast<float>(m_samplingCorrection);
    phi.shear *= correction;
    phi.bulk *= correction;
    const ViscousForceDensity<Math::vec3f> friction = viscosity->forceDensityBoundary(phi, v, x, r);
    const Math::vec3f frictionDensity = (friction.shear + friction.bulk) * weight;

    const CohesionModelInterface* cohesion = getCohesionModelImpl(OtherUse);
    // The interface's own density prefactor is 1, so applying it always changes nothing for other models.
    const double adhesion
        = effectiveAdhesionCoefficient(*solid) * m_samplingCorrection * cohesion->densityPrefactor(restDensity);
    const Math::vec3f adhesionDensity = cohesion->forceDensityBoundary(r, x) * weight;
    for (int k = 0; k < 3; ++k) {
        frictionForce[k] -= particleMass * static_cast<float>(static_cast<double>(frictionDensity[k]) / restDensity);
        adhesionForce[k] -= particleMass * static_cast<float>(static_cast<double>(adhesionDensity[k]) * adhesion);
    }
    pressureForce += computeRigidPressureForce(i, weight, x, r);

    if (solverDimension() != ThreeDimensional) {
        pressureForce = clampVectorToUsedDimension(pressureForce);
        frictionForce = clampVectorToUsedDimension(frictionForce);
        adhesionForce = clampVectorToUsedDimension(adhesionForce);
    }
}

Math::vec3f SphLiquidSolver::computeRigidPressureForce(
    unsigned int index, float volume, const Math::vec3f& offset, float distance) const
{
    const auto pressure = static_cast<float>(static_cast<double>(m_pressures[index]) * m_forceCoefficient);
    const auto particleVolumeF = static_cast<float>(particleVolume());
    const Kernel::CubicSplineKernel& kernel = m_cubicSplineKernels.boundary();
    const float q = distance * kernel.inverseSupportRadius();
    const float scale = distance > ViscosityKernel::kMinDistance
        ? kernel.radiusAgnosticGradientCoefficient() * ViscosityKernel::wPrime(q) / distance
        : 0.0f;
    return offset * (((volume * particleVolumeF) * pressure) * scale);
}

} // namespace Merix::Core
