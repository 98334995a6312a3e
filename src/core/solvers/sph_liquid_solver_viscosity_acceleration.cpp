// The explicit viscous and cohesive acceleration of a liquid particle (viscosity between liquid particles, wall
// friction, cohesion, adhesion and the smoothing towards much coarser levels) and the coefficients it shares with
// the forces on solids. The models of a block are resolved to their classes once per block, so that the four-lane
// pair terms inline; models of other classes go through their virtual interface.

#include "core/objects/node.h"
#include "core/solids/rigid_particle_subsampling_loops.h"
#include "core/solvers/cohesion/cohesion_model.h"
#include "core/solvers/cohesion/potential_force_cohesion.h"
#include "core/solvers/sph_liquid_solver.h"
#include "core/solvers/sph_liquid_solver_neighbor_sums.h"
#include "core/solvers/viscosity/resolved_viscosity_model.h"
#include "core/solvers/viscosity/viscosity_computer.h"
#include "core/timing/scene_state.h"
#include "core/utility/math/tolerances.h"

#include <cmath>
#include <type_traits>
#include <typeinfo>

namespace Merix::Core {

namespace {

using Math::simd_float4;
using Math::vec3f;
using Math::vec3s;
using Group = LiquidNeighborSums::Group;
using ViscousCohesiveAcceleration = SphLiquidSolver::ViscousCohesiveAcceleration;

constexpr double kEpsilon = Math::zeroTolerance<double>();
constexpr auto kExplicit = SphLiquidSolver::ExplicitAcceleration;

using GenericViscosity = ResolvedViscosity::Generic;
template <class D>
using KnownViscosity = ResolvedViscosity::Known<D>;
using ViscosityClass = ResolvedViscosity::ModelClass;
using ResolvedViscosity::HerschelBulkleyShearBulk;
using ResolvedViscosity::NewtonianShearBulk;
using ResolvedViscosity::NewtonianXsph;

/// A cohesion model resolved to its class; the calls are qualified, so they are not virtual.
template <class M>
struct KnownCohesion
{
    static constexpr bool kActive = !std::is_same_v<M, CohesionModelNone>;

    const M* model;

    vec3s fluid(simd_float4 r, const vec3s& d) const { return model->M::forceDensityFluid(r, d); }
    vec3s boundary(simd_float4 r, const vec3s& d) const { return model->M::forceDensityBoundary(r, d); }
    double fluidPrefactor(double cohesion) const { return model->M::fluidPrefactor(cohesion); }
    // The interface's own density prefactor is 1: multiplying by it changes nothing, so it is applied always.
    double densityPrefactor(double restDensity) const { return model->M::densityPrefactor(restDensity); }
};

struct GenericCohesion
{
    static constexpr bool kActive = true;

    const CohesionModelInterface* model;

    vec3s fluid(simd_float4 r, const vec3s& d) const { return model->forceDensityFluid(r, d); }
    vec3s boundary(simd_float4 r, const vec3s& d) const { return model->forceDensityBoundary(r, d); }
    double fluidPrefactor(double cohesion) const { return model->fluidPrefactor(cohesion); }
    double densityPrefactor(double restDensity) const { return model->densityPrefactor(restDensity); }
};

enum class CohesionClass { None, PairwiseForce, PotentialSpeed, PotentialQuality, Other };

CohesionClass classOf(const CohesionModelInterface& model)
{
    const std::type_info& type = typeid(model);
    if (type == typeid(CohesionModelNone))
        return CohesionClass::None;
    if (type == typeid(MerixCohesion) || type == typeid(PairwiseForceCohesion))
        return CohesionClass::PairwiseForce;
    if (type == typeid(PotentialForceCohesionSpeed))
        return CohesionClass::PotentialSpeed;
    if (type == typeid(PotentialForceCohesionQuality))
        return CohesionClass::PotentialQuality;
    return CohesionClass::Other;
}

/// f(viscosity, cohesion) with both models resolved, or both generic when either class is unknown.
template <class F>
void withModels(const ViscosityComputer& viscosity, const CohesionModelInterface& cohesion, F&& f)
{
    const ViscosityClass viscosityClass = ResolvedViscosity::classOf(viscosity);
    const CohesionClass cohesionClass = classOf(cohesion);
    if (viscosityClass == ViscosityClass::Other || cohesionClass == CohesionClass::Other) {
        f(GenericViscosity { &viscosity }, GenericCohesion { &cohesion });
        return;
    }
    const auto withViscosity = [&](const auto& resolvedCohesion) {
        switch (viscosityClass) {
        case ViscosityClass::NewtonianShearBulk:
            f(KnownViscosity<ShearBulkDivergenceDiscretization> { &viscosity,
                  &static_cast<const NewtonianShearBulk&>(viscosity).discretization() },
                resolvedCohesion);
            break;
        case ViscosityClass::HerschelBulkleyShearBulk:
            f(KnownViscosity<ShearBulkDivergenceDiscretization> { &viscosity,
                  &static_cast<const HerschelBulkleyShearBulk&>(viscosity).discretization() },
                resolvedCohesion);
            break;
        case ViscosityClass::NewtonianXsph:
            f(KnownViscosity<XsphDivergenceDiscretization> { &viscosity,
                  &static_cast<const NewtonianXsph&>(viscosity).discretization() },
                resolvedCohesion);
            break;
        default:
            f(KnownViscosity<DummyDivergenceDiscretization> { &viscosity, nullptr }, resolvedCohesion);
            break;
        }
    };
    switch (cohesionClass) {
    case CohesionClass::PairwiseForce:
        withViscosity(KnownCohesion<AkinciModelBase> { static_cast<const AkinciModelBase*>(&cohesion) });
        break;
    case CohesionClass::PotentialSpeed:
        withViscosity(
            KnownCohesion<PotentialForceCohesionSpeed> { static_cast<const PotentialForceCohesionSpeed*>(&cohesion) });
        break;
    case CohesionClass::PotentialQuality:
        withViscosity(KnownCohesion<PotentialForceCohesionQuality> {
            static_cast<const PotentialForceCohesionQuality*>(&cohesion) });
        break;
    default:
        withViscosity(KnownCohesion<CohesionModelNone> { static_cast<const CohesionModelNone*>(&cohesion) });
        break;
    }
}

/// The sums of one particle.
struct ExplicitSums
{
    vec3f viscous { 0.0f, 0.0f, 0.0f };
    vec3f cohesive { 0.0f, 0.0f, 0.0f };
    /// Lane maxima of the squared relative speed towards counted neighbours.
    simd_float4 speed;
};

/// target += float(double(sum) / divisor), per component.
void addDivided(vec3f& target, const vec3f& sum, double divisor)
{
    for (int k = 0; k < 3; ++k)
        target[k] += static_cast<float>(static_cast<double>(sum[k]) / divisor);
}

/// target += float(double(sum) × factor), per component.
void addScaled(vec3f& target, const vec3f& sum, double factor)
{
    for (int k = 0; k < 3; ++k)
        target[k] += static_cast<float>(static_cast<double>(sum[k]) * factor);
}

/// The particle's own state, broadcast to the lanes.
struct Particle
{
    unsigned int index;
    vec3s x;
    vec3s v;
    double restDensity;
};

void addSolidBlock(const SphLiquidSolver& liquid, const Particle& particle, const RigidParticleSubsampling& cell,
    const NeighborList& list, ExplicitSums& sums)
{
    const SphRigid* solid = cell.baseRigid();
    if (!solid || solid->useAsVirtualFluidParticles())
        return;
    const double adhesion = liquid.effectiveAdhesionCoefficient(*solid) * liquid.samplingCorrection();
    const auto correction = static_cast<float>(liquid.samplingCorrection());
    withModels(*liquid.getViscosityModelImpl(kExplicit), *liquid.getCohesionModelImpl(kExplicit),
        [&](const auto& viscosity, const auto& cohesion) {
            using Viscosity = std::decay_t<decltype(viscosity)>;
            using Cohesion = std::decay_t<decltype(cohesion)>;
            ApparentDynamicFriction<simd_float4> phi;
            if constexpr (Viscosity::kActive) {
                const ApparentDynamicFriction<float> mu = liquid.apparentDynamicFrictionCoefficient(particle.index);
                const ApparentDynamicFriction<float> pair = viscosity.friction(solid, { mu.shear, mu.bulk });
                phi = { simd_float4(pair.shear * correction), simd_float4(pair.bulk * correction) };
            }
            vec3s viscous;
            vec3s cohesive;
            simd_float4 speed = sums.speed;
            auto body = [&](const vec3s& xB, const vec3s& vB, simd_float4 weight) {
                const vec3s xIB = particle.x - xB;
                const vec3s vIB = particle.v - vB;
                const simd_float4 r = Math::sqrt(xIB.squaredLength());
                if constexpr (Cohesion::kActive)
                    cohesive += cohesion.boundary(r, xIB) * weight;
                if constexpr (Viscosity::kActive)
                    viscous += viscosity.boundary(phi, vIB, xIB, r) * weight;
                speed = Math::max(speed, Math::select(weight > simd_float4(), vIB.squaredLength(), simd_float4()));
            };
            liquid.processRigidNeighborsVectorized(&cell, list, body);
            sums.speed = speed;
            if constexpr (Viscosity::kActive)
                addDivided(sums.viscous, LiquidNeighborSums::laneSum(viscous), particle.restDensity);
            if constexpr (Cohesion::kActive)
                addScaled(sums.cohesive, LiquidNeighborSums::laneSum(cohesive),
                    adhesion * cohesion.densityPrefactor(particle.restDensity));
        });
}

/// 0.1 Σ f W(r) (v_j − v_i) / Δt towards the listed particles of a much coarser liquid.
void addCoarseSmoothing(const Particle& particle, const SphLiquidSolver& other, const NeighborList& list,
    const Kernel::CubicSplineKernel& kernel, float factor, double dt, ExplicitSums& sums)
{
    const vec3f* x = LiquidNeighborSums::positions(other);
    const vec3f* v = LiquidNeighborSums::velocities(other);
    const simd_float4 f(factor);
    vec3s smoothing;
    LiquidNeighborSums::forEachGroup(list, [&](const Group& group) {
        const vec3s xIJ = particle.x - LiquidNeighborSums::gatherFar(x, group);
        const simd_float4 r = Math::sqrt(xIJ.squaredLength());
        smoothing += (LiquidNeighborSums::gatherFar(v, group) - particle.v) * (f * kernel.radiusAgnosticValue(r));
    });
    const vec3f sum = LiquidNeighborSums::laneSum(smoothing) * 0.1f;
    addDivided(sums.viscous, sum, dt);
}

void addLiquidBlock(const SphLiquidSolver& liquid, const Particle& particle,
    const ApparentDynamicViscosity<simd_float4>& muI, const SphLiquidSolver& other, const NeighborList& list,
    ExplicitSums& sums)
{
    const Kernel::CubicSplineKernel* kernel = &liquid.cubicSplineKernels().own();
    float factor = 1.0f;
    const SphLiquidSolver* coarse = &other;
    const SphLiquidSolver* fine = &liquid;
    const CohesionModelInterface* cohesionModel = nullptr;
    if (liquid.spacing() == other.spacing()) {
        cohesionModel = other.getCohesionModelImpl(kExplicit);
    } else {
        if (liquid.spacing() > other.spacing())
            std::swap(coarse, fine);
        kernel = liquid.cubicSplineKernels().pairwise().get(other.uniqueID());
        cohesionModel = coarse->findPairwiseCohesionModel(fine, kExplicit);
        // The lists are built for every partner; a partner without an entry is not summed at all.
        if (!kernel || !cohesionModel)
            return;
        factor = static_cast<float>(
            other.particleVolume() / std::pow(kernel->spacing(), static_cast<double>(kernel->dimension())));
    }
    const simd_float4 cutoff(static_cast<float>(coarse->supportRadius()));
    withModels(
        *coarse->getViscosityModelImpl(kExplicit), *cohesionModel, [&](const auto& viscosity, const auto& cohesion) {
            using Viscosity = std::decay_t<decltype(viscosity)>;
            using Cohesion = std::decay_t<decltype(cohesion)>;
            const vec3f* x = LiquidNeighborSums::positions(other);
            const vec3f* v = LiquidNeighborSums::velocities(other);
            const SphLiquidSolver::ViscosityValueSource& shear = other.shearViscositySource();
            const SphLiquidSolver::ViscosityValueSource& bulk = other.bulkViscositySource();
            vec3s viscous;
            vec3s cohesive;
            simd_float4 speed = sums.speed;
            LiquidNeighborSums::forEachGroup(list, [&](const Group& group) {
                const vec3s xIJ = particle.x - LiquidNeighborSums::gatherFar(x, group);
                const vec3s vIJ = particle.v - LiquidNeighborSums::gatherFar(v, group);
                const simd_float4 r = Math::sqrt(xIJ.squaredLength());
                if constexpr (Cohesion::kActive)
                    cohesive += cohesion.fluid(r, xIJ);
                if constexpr (Viscosity::kActive) {
                    const ApparentDynamicViscosity<simd_float4> muJ { LiquidNeighborSums::gatherViscosity(shear, group),
                        LiquidNeighborSums::gatherViscosity(bulk, group) };
                    viscous += viscosity.fluid(*kernel, muI, muJ, vIJ, xIJ, r);
                }
                speed = Math::max(speed, Math::select(r < cutoff, vIJ.squaredLength(), simd_float4()));
            });
            sums.speed = speed;
            if constexpr (Viscosity::kActive) {
                vec3f sum = LiquidNeighborSums::laneSum(viscous);
                for (int k = 0; k < 3; ++k)
                    sum[k] = static_cast<float>(static_cast<double>(sum[k]) * factor);
                addDivided(sums.viscous, sum, particle.restDensity);
            }
            if constexpr (Cohesion::kActive) {
                const double k = 0.5
                    * (cohesion.fluidPrefactor(coarse->totalCohesion(fine))
                        + cohesion.fluidPrefactor(fine->totalCohesion(coarse)))
                    * factor;
                addScaled(sums.cohesive, LiquidNeighborSums::laneSum(cohesive),
                    k * cohesion.densityPrefactor(particle.restDensity));
            }
        });
    if (&other == &liquid || other.getSimplificationLevel() <= liquid.getSimplificationLevel() + 1)
        return;
    // Without a scene there is no time step to smooth over.
    const double dt = liquid.scene() ? liquid.currentSceneState().m_timeStep : 0.0;
    if (dt > 0.0)
        addCoarseSmoothing(particle, other, list, *kernel, factor, dt, sums);
}

} // namespace

// Coefficients.

double SphLiquidSolver::totalCohesion(const SphLiquidSolver* other) const
{
    return m_phaseMaster == other->m_phaseMaster ? m_cohesion : m_adhesion;
}

double SphLiquidSolver::effectiveCohesionCoefficient_uniform() const
{
    return m_cohesionModelObject->fluidPrefactor(m_cohesion);
}

double SphLiquidSolver::effectiveAdhesionCoefficient(const SphRigid& solid) const
{
    const double liquidFactor = m_useCohesionAsAdhesion || m_cohesionModel != CohesionModel::PotentialForce
        ? effectiveCohesionCoefficient_uniform()
        : m_cohesionModelObject->fluidPrefactor(m_boundaryAdhesionFactor);
    return m_cohesionModelObject->boundaryPrefactor(solid.adhesion(), liquidFactor);
}

ApparentDynamicFriction<float> SphLiquidSolver::apparentDynamicFrictionCoefficient(std::size_t i) const
{
    if (!m_useViscosityForFriction)
        return { static_cast<float>(m_shearFriction), static_cast<float>(m_bulkFriction) };
    // The columns are filled only in simulation steps of the liquid that carries the simulation.
    const bool simulating = scene() && currentSceneState().m_isSimulating;
    if (simulating && !m_associatedMpiWorkerObject)
        return { m_shearViscositySource[i], m_bulkViscositySource[i] };
    const ApparentDynamicViscosity<float> mu = m_viscosityModelObject->apparentDynamicViscosity(i);
    return { mu.shear, mu.bulk };
}

// The acceleration.

SphLiquidSolver::ViscousCohesiveAcceleration SphLiquidSolver::viscosityAndCohesionAcceleration(unsigned int i) const
{
    return LiquidNeighborSums::explicitAcceleration(*this, i);
}

SphLiquidSolver::ViscousCohesiveAcceleration LiquidNeighborSums::explicitAcceleration(
    const SphLiquidSolver& liquid, unsigned int i)
{
    ExplicitSums sums;
    if (i < liquid.m_ownNeighbors.size()) {
        const Particle particle { i, PressureLanes::broadcast(liquid.m_positions[i]),
            PressureLanes::broadcast(liquid.m_velocities[i]), liquid.getParticleRestDensity(i) };
        const ApparentDynamicViscosity<simd_float4> muI { simd_float4(liquid.m_shearViscositySource[i]),
            simd_float4(liquid.m_bulkViscositySource[i]) };
        forEachNeighborSet(
            liquid, i, [&](const NeighborList& list) { addLiquidBlock(liquid, particle, muI, liquid, list, sums); },
            [&](const SphLiquidSolver& other, const NeighborList& list) {
                addLiquidBlock(liquid, particle, muI, other, list, sums);
            },
            [&](const RigidParticleSubsampling& cell, const NeighborList& list) {
                addSolidBlock(liquid, particle, cell, list, sums);
            },
            true);
    }
    const float viscous = sums.viscous.squaredLength();
    const double measure = static_cast<double>(viscous) < kEpsilon
        ? SphLiquidSolver::kNoLimit
        : static_cast<double>(laneMax(sums.speed)) / static_cast<double>(viscous);
    return { sums.viscous + sums.cohesive, measure };
}

} // namespace Merix::Core
