// The forces a liquid particle exerts on one boundary sample of a solid: pressure, wall friction and adhesion.
// Each is the reaction of what the particle feels from the sample: friction and adhesion of the particle's wall
// accelerations, scaled by its mass, with the models of every other use (so solids feel them also while the
// explicit pass leaves them to other steps); pressure of the boundary term of the liquid's pressure solve, sample
// by sample, so that the solids carry exactly what holds the liquid up.

#include "core/solids/rigid_particle_subsampling.h"
#include "core/solids/sph_rigid.h"
#include "core/solvers/cohesion/cohesion_model.h"
#include "core/solvers/pressure_solver_component.h"
#include "core/solvers/sph_liquid_solver.h"
#include "core/solvers/virtual_wall_layer.h"
#include "core/solvers/viscosity/viscosity_computer.h"

namespace Merix::Core {

void SphLiquidSolver::computeRigidForce(const RigidParticleSubsampling* cell, unsigned int j,
    const Math::vec3f& sampleVelocity, unsigned int i, float areaFactor, const VirtualWallLayer& layer,
    Math::vec3f& pressureForce, Math::vec3f& frictionForce, Math::vec3f& adhesionForce) const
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
    if (!layer) {
        pressureForce += computeRigidPressureForce(i, weight, x, r);
    } else {
        // The liquid counts a backed wall's sample with its lattice volume and meets its partner behind it too.
        const float counted = weight * layer.m_volumeFactor;
        pressureForce += computeRigidPressureForce(i, counted, x, r);
        float share = 0.0f;
        const Math::vec3f behind = layer.partner(j, x, share);
        if (share > 0.0f)
            pressureForce += computeRigidPressureForce(i, counted * share, behind, behind.length());
    }

    if (solverDimension() != ThreeDimensional) {
        pressureForce = clampVectorToUsedDimension(pressureForce);
        frictionForce = clampVectorToUsedDimension(frictionForce);
        adhesionForce = clampVectorToUsedDimension(adhesionForce);
    }
}

Math::vec3f SphLiquidSolver::computeRigidPressureForce(
    unsigned int index, float volume, const Math::vec3f& offset, float) const
{
    const float own = m_pressures[index];
    auto pressure = static_cast<float>(static_cast<double>(own) * m_forceCoefficient);
    // The sample's pressure as the solve extrapolated it: a particle with pressure adds the rise from itself to
    // the sample along its non-pressure acceleration, ρ0 a_i · (x_b − x_i).
    const PressureSolverComponent* component = m_pressureComponent;
    const Math::vec3f* accelerations = component ? component->boundaryAcceleration().data() : nullptr;
    if (accelerations && own > 0.0f)
        pressure -= static_cast<float>(getParticleRestDensity(index)) * accelerations[index].dot(offset);
    const auto particleVolumeF = static_cast<float>(particleVolume());
    // The boundary kernel of the density family, as in the solve's boundary term.
    Math::vec3f gradient(0.0f, 0.0f, 0.0f);
    withDensityKernels([&](const auto& kernels) { gradient = kernels.boundary().radiusAgnosticGradient(offset); });
    // The correction of the particle's row in the last solve; a column left from an earlier solve is not read.
    if (const Math::matrix33f* corrected
        = component && component->correctedGradients() ? component->kernelCorrection().data() : nullptr)
        gradient = corrected[index] * gradient;
    return gradient * ((volume * particleVolumeF) * pressure);
}

} // namespace Merix::Core
