// The forces a liquid particle exerts on one boundary sample of a solid: pressure, wall friction and adhesion.
// Each is the reaction of what the particle feels from the sample: friction and adhesion of the particle's wall
// accelerations, scaled by its mass, with the models of every other use (so solids feel them also while the
// explicit pass leaves them to other steps); pressure of the boundary term of the liquid's pressure solve, sample
// by sample, so that the solids carry exactly what holds the liquid up.

#include "core/solids/rigid_particle_subsampling.h"
#include "core/solids/sph_rigid.h"
#include "core/solvers/cohesion/cohesion_model.h"
#include "core/solvers/cohesion/potential_force_cohesion.h"
#include "core/solvers/pressure_solver_component.h"
#include "core/solvers/sph_liquid_solver.h"
#include "core/solvers/virtual_wall_layer.h"
#include "core/solvers/viscosity/viscosity_computer.h"

#include <limits>
#include <typeinfo>

namespace Merix::Core {

void SphLiquidSolver::computeRigidForce(const RigidParticleSubsampling* cell, unsigned int j,
    const Math::vec3f& sampleVelocity, unsigned int i, float areaFactor, const VirtualWallLayer& layer,
    Math::vec3f& pressureForce, Math::vec3f& frictionForce, Math::vec3f& adhesionForce) const
{
    computeRigidForce(
        rigidForceTerms(*cell, areaFactor), j, &sampleVelocity, i, layer, pressureForce, frictionForce, adhesionForce);
}

SphLiquidSolver::RigidForceTerms SphLiquidSolver::rigidForceTerms(
    const RigidParticleSubsampling& cell, float areaFactor) const
{
    RigidForceTerms terms;
    terms.cell = &cell;
    terms.solid = cell.baseRigid();
    terms.viscosity = getViscosityModelImpl(OtherUse);
    terms.cohesion = getCohesionModelImpl(OtherUse);
    // Only a pair reads the models: terms made for a pass without pairs, before the models exist, leave them unread.
    terms.qualityCohesion = terms.cohesion && typeid(*terms.cohesion) == typeid(PotentialForceCohesionQuality);
    terms.volumeScales = cell.volumeScales();
    terms.samples = cell.positionRef().data();
    terms.areaFactor = areaFactor;
    terms.frictionReach = terms.viscosity ? terms.viscosity->boundaryReach() : std::numeric_limits<float>::infinity();
    terms.correction = static_cast<float>(m_samplingCorrection);
    terms.particleMass = static_cast<float>(m_mass);
    terms.particleVolume = static_cast<float>(particleVolume());
    terms.particleFriction = m_useViscosityForFriction;
    // As apparentDynamicFrictionCoefficient: the columns are filled only in simulation steps of the liquid that
    // carries the simulation.
    terms.frictionFromSources
        = m_useViscosityForFriction && scene() && currentSceneState().m_isSimulating && !m_associatedMpiWorkerObject;
    if (!terms.particleFriction && terms.viscosity && terms.solid) {
        const ApparentDynamicFriction<float> mu = apparentDynamicFrictionCoefficient(0);
        terms.phi = terms.viscosity->apparentDynamicFriction(terms.solid, { mu.shear, mu.bulk });
        terms.phi.shear *= terms.correction;
        terms.phi.bulk *= terms.correction;
    }
    if (terms.solid && m_cohesionModelObject)
        terms.adhesionFactor = effectiveAdhesionCoefficient(*terms.solid) * m_samplingCorrection;
    if (!m_usePerParticleRestDensity && terms.cohesion)
        terms.adhesion = terms.adhesionFactor * terms.cohesion->densityPrefactor(m_restDensity);
    terms.ownPressureForce = hasOwnRigidPressureForce();
    // A family outside the enumeration has no kernel: its pairs never reach the pressure term's arithmetic.
    withDensityKernels(
        [&terms](const auto& kernels) { terms.inverseSupport = kernels.boundary().inverseSupportRadius(); });
    if (const PressureSolverComponent* component = m_pressureComponent) {
        terms.accelerations = component->boundaryAcceleration().data();
        // The correction of the particle's row in the last solve; a column left from an earlier solve is not read.
        if (component->correctedGradients())
            terms.corrections = component->kernelCorrection().data();
    }
    return terms;
}

void SphLiquidSolver::computeRigidForce(const RigidForceTerms& terms, unsigned int j, const Math::vec3f* sampleVelocity,
    unsigned int i, const VirtualWallLayer& layer, Math::vec3f& pressureForce, Math::vec3f& frictionForce,
    Math::vec3f& adhesionForce) const
{
    if (m_flags[i] == kFlagDeleted)
        return;
    const Math::vec3f x = m_positions[i] - terms.samples[j];
    const float r = x.length();
    const auto weight = static_cast<float>(
        static_cast<double>(terms.volumeScales[j]) * m_samplingCorrection * static_cast<double>(terms.areaFactor));
    const float particleMass = terms.particleMass;
    const double restDensity = getParticleRestDensity(i);

    // Past the friction's reach its term is a zero vector, which changes no sum: the pair adds adhesion alone
    // there, and pressure where the boundary kernel reaches. A viscosity model asked for the particle's own
    // viscosity is still asked (it keeps the particle's strain rate).
    const bool frictionReaches = r < terms.frictionReach;
    ApparentDynamicFriction<float> phi = terms.phi;
    if (terms.particleFriction && (frictionReaches || !terms.frictionFromSources)) {
        const ApparentDynamicFriction<float> mu = terms.frictionFromSources
            ? ApparentDynamicFriction<float> { m_shearViscositySource[i], m_bulkViscositySource[i] }
            : apparentDynamicFrictionCoefficient(i);
        phi = terms.viscosity->apparentDynamicFriction(terms.solid, { mu.shear, mu.bulk });
        phi.shear *= terms.correction;
        phi.bulk *= terms.correction;
    }
    Math::vec3f frictionDensity(0.0f, 0.0f, 0.0f);
    if (frictionReaches) {
        const Math::vec3f v = m_velocities[i] - (sampleVelocity ? *sampleVelocity : terms.cell->particleVelocity(j));
        const ViscousForceDensity<Math::vec3f> friction = terms.viscosity->forceDensityBoundary(phi, v, x, r);
        frictionDensity = (friction.shear + friction.bulk) * weight;
    }

    // The interface's own density prefactor is 1, so applying it always changes nothing for other models.
    const double adhesion = m_usePerParticleRestDensity
        ? terms.adhesionFactor * terms.cohesion->densityPrefactor(restDensity)
        : terms.adhesion;
    // The quality model, the default of every other use, without dispatch.
    const Math::vec3f adhesionDensity
        = (terms.qualityCohesion ? static_cast<const PotentialForceCohesionQuality*>(terms.cohesion)
                                       ->PotentialForceCohesionQuality::forceDensityBoundary(r, x)
                                 : terms.cohesion->forceDensityBoundary(r, x))
        * weight;
    for (int k = 0; k < 3; ++k) {
        if (frictionReaches)
            frictionForce[k]
                -= particleMass * static_cast<float>(static_cast<double>(frictionDensity[k]) / restDensity);
        adhesionForce[k] -= particleMass * static_cast<float>(static_cast<double>(adhesionDensity[k]) * adhesion);
    }
    if (terms.ownPressureForce) {
        if (!layer) {
            pressureForce += computeRigidPressureForce(i, weight, x, r);
        } else {
            const float counted = weight * layer.m_volumeFactor;
            pressureForce += computeRigidPressureForce(i, counted, x, r);
            float share = 0.0f;
            const Math::vec3f behind = layer.partner(j, x, share);
            if (share > 0.0f)
                pressureForce += computeRigidPressureForce(i, counted * share, behind, behind.length());
        }
    } else {
        // One pass over the pair: a backed wall's sample and its partner behind it share the particle's pressure,
        // acceleration and correction.
        const float own = m_pressures[i];
        const auto base = static_cast<float>(static_cast<double>(own) * m_forceCoefficient);
        const Math::vec3f* acceleration = terms.accelerations && own > 0.0f ? &terms.accelerations[i] : nullptr;
        const auto density = static_cast<float>(restDensity);
        const Math::matrix33f* corrected = terms.corrections ? &terms.corrections[i] : nullptr;
        // Beyond the boundary kernel's support the gradient is the zero vector, which adds nothing.
        const auto add = [&](float volume, const Math::vec3f& offset) {
            Math::vec3f gradient(0.0f, 0.0f, 0.0f);
            withDensityKernels(
                [&](const auto& kernels) { gradient = kernels.boundary().radiusAgnosticGradient(offset); });
            if (gradient[0] == 0.0f && gradient[1] == 0.0f && gradient[2] == 0.0f)
                return;
            float pressure = base;
            if (acceleration)
                pressure -= density * acceleration->dot(offset);
            if (corrected)
                gradient = *corrected * gradient;
            pressureForce += gradient * ((volume * terms.particleVolume) * pressure);
        };
        // The kernel's own test of its support (q = r / support < 1) on the same length: past it the sample adds
        // nothing, and its partner, a layer's depth farther behind the wall, nothing either (with a margin that no
        // rounding of the partner's length crosses).
        const float q = r * terms.inverseSupport;
        if (!layer) {
            if (q < 1.0f)
                add(weight, x);
        } else if (q < 1.0001f) {
            // The liquid counts a backed wall's sample with its lattice volume and meets its partner behind it too.
            const float counted = weight * layer.m_volumeFactor;
            if (q < 1.0f)
                add(counted, x);
            float share = 0.0f;
            const Math::vec3f behind = layer.partner(j, x, share);
            if (share > 0.0f)
                add(counted * share, behind);
        }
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
