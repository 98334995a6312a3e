#pragma once

// The heat exchange of one liquid particle with its stored neighbours: its own liquid, other liquids, solid
// volumes and constant-temperature solids, four neighbours at a time, and the flux that constant-heat-flux solids
// impose on it. Internal to the liquid's thermal solver; the value source is a template parameter, so that the
// explicit pass reads the columns directly, the implicit product the solve's vectors, while the accessor form serves
// other callers.

#include "core/solids/rigid_particle_subsampling.h"
#include "core/solids/sph_rigid.h"
#include "core/solids/uniform_rigid_sampling.h"
#include "core/solver_components/thermo_solver_rigid.h"
#include "core/solvers/solid_volume_solver.h"
#include "core/solvers/sph_liquid_solver.h"
#include "core/solvers/thermodynamics/air_interactor.h"
#include "core/solvers/thermodynamics/heat_exchange_lanes.h"
#include "core/solvers/thermodynamics/thermo_solver_fluid.h"
#include "core/solvers/thermodynamics/thermo_solver_solid_volume.h"
#include "core/spatial/particle_neighbors.h"
#include "core/utility/math/simd_float4.h"
#include "core/utility/math/sph_kernel.h"
#include "core/utility/math/vec.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace Merix::Core {

class ParticleInteractor
{
public:
    static constexpr std::uint32_t kLiquidMask = 0x18;
    static constexpr std::uint32_t kSolidVolumeMask = 0x20;

    explicit ParticleInteractor(const ThermoSolverFluid* owner)
        : m_owner(owner)
    { }

    /// The heat rate of particle i (before the division by ρ₀ c_p) and its largest temperature difference.
    /// `includeHeatFlux` adds the flux of constant-heat-flux solids. `missing` receives a neighbour of another
    /// spacing for which the liquid has no pairwise kernel; its group adds nothing.
    template <class Temperatures>
    TemperatureFuncResult computeTemperatureChange(std::size_t i, const Temperatures& temperatures,
        bool includeHeatFlux, const ParticleSolver** missing) const;

    /// The flux that the boundary particles `list` of `cell` (of the constant-heat-flux solid `solid`) impose on
    /// particle i: their flux weighted by kernel value and by λ = 1 − max(|n·d| − d0, 0) / b over the distance
    /// d to the wall along each particle's normal, normalised by the weights and divided by the liquid spacing;
    /// the second field the largest weighted term on the same scale. {0, 0} without a boundary particle in the
    /// kernel support.
    TemperatureFuncResult rigidHeatfluxFunc(
        std::size_t i, const RigidParticleSubsampling& cell, const SphRigid& solid, const NeighborList& list) const;

private:
    /// Σ G ΔT F over one group; F(r) the kernel-gradient factor of `distance(r)` (rigid distance correction).
    template <class Temperatures, class Distance>
    float groupSum(std::size_t i, const Math::vec3f* positions, const ThermoBaseSolver* neighborThermo,
        const float* neighborTemperatures, float uniformTemperature, const float* scales, const NeighborList& list,
        const Kernel::CubicSplineKernel& kernel, const Temperatures& temperatures, bool meanScale,
        const Distance& distance, float& largest) const;

    const ThermoSolverFluid* m_owner;
};

template <class Temperatures, class Distance>
float ParticleInteractor::groupSum(std::size_t i, const Math::vec3f* positions, const ThermoBaseSolver* neighborThermo,
    const float* neighborTemperatures, float uniformTemperature, const float* scales, const NeighborList& list,
    const Kernel::CubicSplineKernel& kernel, const Temperatures& temperatures, bool meanScale,
    const Distance& distance, float& largest) const
{
    const float* ownScales = m_owner->particleVolumeScaleFactors().data();
    const HeatExchange::OwnParticle own { m_owner->liquid()->m_positions[i], temperatures.own(m_owner, i),
        ownScales ? ownScales[i] : 1.0f };
    return HeatExchange::groupSum(own, positions, neighborThermo, neighborTemperatures, uniformTemperature, scales,
        list, kernel, temperatures, meanScale, distance, largest);
}

inline TemperatureFuncResult ParticleInteractor::rigidHeatfluxFunc(
    std::size_t i, const RigidParticleSubsampling& cell, const SphRigid& solid, const NeighborList& list) const
{
    const SphLiquidSolver& liquid = *m_owner->liquid();
    if (!liquid.thermallyInteracting(&solid))
        return {};
    const float* ownScales = m_owner->particleVolumeScaleFactors().data();
    const HeatExchange::FluxReceiver receiver { liquid.m_positions[i], ownScales ? ownScales[i] : 1.0f,
        m_owner->applyFluidVolumeScaleFactor(), liquid.spacing(), liquid.noBoundaryGap(),
        &m_owner->fluidInteractionKernel(), m_owner->getThermoModelImpl().distanceScale() };
    return HeatExchange::wallHeatFlux(receiver, cell, solid, list);
}

template <class Temperatures>
TemperatureFuncResult ParticleInteractor::computeTemperatureChange(std::size_t i, const Temperatures& temperatures,
    bool includeHeatFlux, const ParticleSolver** missing) const
{
    const SphLiquidSolver& liquid = *m_owner->liquid();
    TemperatureFuncResult liquids;
    TemperatureFuncResult solids;
    TemperatureFuncResult volumes;
    if (i >= liquid.m_ownNeighbors.size())
        return liquids;
    const NeighborIndices record = liquid.m_ownNeighbors[i];
    const bool hasExternal = i < liquid.m_externalNeighbors.size();
    const bool interacts = liquid.thermallyInteractsWithOtherObjects();
    const Kernel::CubicSplineKernel& own = m_owner->fluidInteractionKernel();
    const HeatExchange::PlainDistance identity;
    const auto choose = [&](const ParticleSolver& other, float& ratio) {
        return HeatExchange::pairKernel(liquid, liquid.cubicSplineKernels(), other, ratio, missing);
    };

    // Solid volumes.
    if (interacts && hasExternal && (record.m_flags & NeighborIndices::ExternalFluid) != 0) {
        const ExternalNeighborInfo& info = liquid.m_externalNeighbors[i];
        const std::uint16_t end = std::min(info.m_firstRigidGroup, info.m_size);
        info.forEachGroup(0, end, [&](const ParticleColliderInterface* object, std::uint16_t offset, std::uint16_t n) {
            if ((object->objectMask() & kSolidVolumeMask) == 0)
                return;
            const auto* volume = dynamic_cast<const SolidVolumeSolver*>(object);
            if (!volume || !liquid.thermallyInteracting(volume))
                return;
            float ratio = 1.0f;
            const Kernel::CubicSplineKernel* kernel = choose(*volume, ratio);
            if (!kernel)
                return;
            const ThermoSolverSolidVolume* thermo = volume->thermoSolverSolidVolume();
            float largest = 0.0f;
            const float s = groupSum(i, volume->positionRef().data(), thermo, temperatures.column(thermo), 0.0f,
                thermo->particleVolumeScaleFactors().data(),
                NeighborList { info.m_bytes + offset + ExternalNeighborInfo::kHeaderBytes, n }, *kernel, temperatures,
                true, identity, largest);
            volumes += { m_owner->compileTemperatureChange(i, *volume, s) * ratio, largest };
        });
    }

    // Solids: conduction towards a constant temperature, or the imposed heat flux.
    if (interacts && hasExternal && (record.m_flags & NeighborIndices::ExternalRigid) != 0) {
        const ExternalNeighborInfo& info = liquid.m_externalNeighbors[i];
        const double h = liquid.noBoundaryGap() ? 0.5 * liquid.spacing() : liquid.spacing();
        const ThermodynamicModelBase& model = m_owner->getThermoModelImpl();
        const HeatExchange::RigidDistance corrected { model.distanceOffset4(), model.distanceScale4() };
        HeatExchange::forEachRigidGroup(info, h,
            [&](const RigidParticleSubsampling* cell, float areaRatio, const NeighborList& group) {
                const SphRigid* solid = cell->baseRigid();
                const ThermoSolverRigid* thermo = solid->thermoSolver();
                const ThermoEnums::ThermodynamicSystemType type = thermo->thermodynamicSystemType();
                if (type == ThermoEnums::ThermodynamicSystemType::ConstantHeatflux) {
                    if (includeHeatFlux) {
                        const TemperatureFuncResult r = rigidHeatfluxFunc(i, *cell, *solid, group);
                        solids += { r.first * areaRatio, r.second };
                    }
                    return;
                }
                if (type != ThermoEnums::ThermodynamicSystemType::ConstantTemperature
                    || !liquid.thermallyInteracting(solid))
                    return;
                float largest = 0.0f;
                float s = 0.0f;
                if constexpr (Temperatures::kHomogeneous) {
                    // The wall's temperature belongs to the right-hand side: towards it only the own value counts.
                    s = groupSum(i, cell->positionRef().data(), thermo, nullptr, 0.0f, cell->volumeScales(), group,
                        m_owner->fluidInteractionKernel(), temperatures, m_owner->applyFluidVolumeScaleFactor(),
                        corrected, largest);
                } else {
                    s = groupSum(i, cell->positionRef().data(), thermo, HeatExchange::wallTemperatures(*cell),
                        static_cast<float>(thermo->temperature()), cell->volumeScales(), group,
                        m_owner->fluidInteractionKernel(), ColumnTemperatures {},
                        m_owner->applyFluidVolumeScaleFactor(), corrected, largest);
                }
                solids += { m_owner->compileTemperatureChange(i, *solid, s) * areaRatio, largest };
            });
    }

    // Own liquid and other liquids.
    if ((liquid.objectMask() & kLiquidMask) != 0) {
        float largest = 0.0f;
        const float s = groupSum(i, liquid.m_positions.data(), m_owner, temperatures.column(m_owner), 0.0f,
            m_owner->particleVolumeScaleFactors().data(), NeighborList { record.m_indices, record.m_size }, own,
            temperatures, true, identity, largest);
        liquids += { m_owner->compileTemperatureChange(i, liquid, s), largest };
    }
    if (hasExternal && (record.m_flags & NeighborIndices::ExternalFluid) != 0) {
        const ExternalNeighborInfo& info = liquid.m_externalNeighbors[i];
        const std::uint16_t end = std::min(info.m_firstRigidGroup, info.m_size);
        info.forEachGroup(0, end, [&](const ParticleColliderInterface* object, std::uint16_t offset, std::uint16_t n) {
            if ((object->objectMask() & kLiquidMask) == 0)
                return;
            const auto* other = dynamic_cast<const SphLiquidSolver*>(object);
            if (!other || !liquid.thermallyInteracting(other))
                return;
            float ratio = 1.0f;
            const Kernel::CubicSplineKernel* kernel = choose(*other, ratio);
            if (!kernel)
                return;
            const ThermoSolverFluid* thermo = other->thermoSolverFluid();
            float largest = 0.0f;
            const float s = groupSum(i, other->m_positions.data(), thermo, temperatures.column(thermo), 0.0f,
                thermo->particleVolumeScaleFactors().data(),
                NeighborList { info.m_bytes + offset + ExternalNeighborInfo::kHeaderBytes, n }, *kernel, temperatures,
                true, identity, largest);
            liquids += { m_owner->compileTemperatureChange(i, *other, s) * ratio, largest };
        });
    }
    liquids += solids;
    liquids += volumes;
    return liquids;
}

template <class Values>
float ThermoSolverFluid::productRow(unsigned long i, const Values& values, double timestep) const
{
    const TemperatureFuncResult s = m_interactor->computeTemperatureChange(i, values, false, nullptr);
    const float x = values.own(this, i);
    // The air term is affine in the particle's value: its value at x less its value at 0 is the part the
    // product keeps; the air temperature is on the right-hand side. The neighbour sums behind it are taken once.
    AirInteractor::Exchange air;
    const float airTerm = m_airInteractor->exchangeOf(i, air)
        ? AirInteractor::exchangeAt(air, x).first - AirInteractor::exchangeAt(air, 0.0f).first
        : 0.0f;
    return HeatExchange::implicitRow(x, effectiveTemperatureChange(s.first + airTerm), timestep);
}

} // namespace Merix::Core
