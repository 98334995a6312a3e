#pragma once

// The heat exchange of one solid-volume particle with its stored neighbours: its own particles, other solid
// volumes, liquids and solids held at a constant temperature, four neighbours at a time, and the flux that
// constant-heat-flux solids impose on it. Internal to the solid volume's thermal solver; the value source is a
// template parameter (the columns, a caller's accessor, or the vectors of the implicit product).

#include "core/solids/rigid_particle_subsampling.h"
#include "core/solids/sph_rigid.h"
#include "core/solids/uniform_rigid_sampling.h"
#include "core/solvers/solid_volume_solver.h"
#include "core/solvers/sph_liquid_solver.h"
#include "core/solvers/thermodynamics/heat_exchange_lanes.h"
#include "core/solvers/thermodynamics/sph_thermodynamic_models.h"
#include "core/solvers/thermodynamics/thermo_solver_fluid.h"
#include "core/solvers/thermodynamics/thermo_solver_solid_volume.h"
#include "core/spatial/particle_neighbors.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace Merix::Core {

class ThermalInteractorSolidVolume
{
public:
    static constexpr std::uint32_t kLiquidMask = 0x18;
    static constexpr std::uint32_t kSolidVolumeMask = SolidVolumeSolver::kSolidVolumeObjectMask;

    explicit ThermalInteractorSolidVolume(const ThermoSolverSolidVolume& owner)
        : m_owner(owner)
    { }

    /// The heat rate of particle i (before the division by ρ₀ c) and its largest temperature difference: own
    /// particles and other solid volumes, then liquids, then solids. `includeHeatFlux` adds the flux of
    /// constant-heat-flux solids. `missing` receives a neighbour solver of another spacing for which the solid
    /// volume has no pairwise kernel; its group is not read.
    template <class Values>
    TemperatureFuncResult computeTemperatureChange(
        std::size_t i, const Values& values, bool includeHeatFlux, const ParticleSolver** missing) const;

private:
    const ThermoSolverSolidVolume& m_owner;
};

template <class Values>
TemperatureFuncResult ThermalInteractorSolidVolume::computeTemperatureChange(
    std::size_t i, const Values& values, bool includeHeatFlux, const ParticleSolver** missing) const
{
    const SolidVolumeSolver& solid = *m_owner.solidVolume();
    TemperatureFuncResult rigids;
    TemperatureFuncResult liquids;
    TemperatureFuncResult volumes;
    if (i >= solid.m_ownNeighbors.size())
        return volumes;
    const NeighborIndices record = solid.m_ownNeighbors[i];
    const bool hasExternal = i < solid.m_externalNeighbors.size();
    const bool interacts = solid.thermallyInteractsWithOtherObjects();
    const Kernel::CubicSplineKernel& own = solid.cubicSplineKernels().own();
    const float* ownScales = m_owner.particleVolumeScaleFactors().data();
    const HeatExchange::OwnParticle particle { solid.positionRef().data()[i], values.own(&m_owner, i),
        ownScales ? ownScales[i] : 1.0f };
    const HeatExchange::PlainDistance plain;
    // One group of another particle solver whose thermal solver is `thermo`.
    const auto solverGroup = [&](const ParticleSolver& other, const ThermoSolver& thermo, const NeighborList& list,
                                 float& largest, float& ratio) -> float {
        const Kernel::CubicSplineKernel* kernel
            = HeatExchange::pairKernel(solid, solid.cubicSplineKernels(), other, ratio, missing);
        if (!kernel)
            return 0.0f;
        return HeatExchange::groupSum(particle, other.positionRef().data(), &thermo, values.column(&thermo), 0.0f,
            thermo.particleVolumeScaleFactors().data(), list, *kernel, values, true, plain, largest);
    };

    // Own particles.
    if ((solid.objectMask() & kSolidVolumeMask) != 0) {
        float largest = 0.0f;
        const float s = HeatExchange::groupSum(particle, solid.positionRef().data(), &m_owner,
            values.column(&m_owner), 0.0f, ownScales, NeighborList { record.m_indices, record.m_size }, own, values,
            true, plain, largest);
        volumes += { m_owner.compileTemperatureChange(i, solid, s), largest };
    }

    if (hasExternal && (record.m_flags & NeighborIndices::ExternalFluid) != 0) {
        const ExternalNeighborInfo& info = solid.m_externalNeighbors[i];
        const std::uint16_t end = std::min(info.m_firstRigidGroup, info.m_size);
        info.forEachGroup(0, end, [&](const ParticleColliderInterface* object, std::uint16_t offset, std::uint16_t n) {
            const NeighborList list { info.m_bytes + offset + ExternalNeighborInfo::kHeaderBytes, n };
            const std::uint32_t mask = object->objectMask();
            // Other solid volumes (or the remote copy of this one): thermallyInteracting decides.
            if ((mask & kSolidVolumeMask) != 0) {
                const auto* other = dynamic_cast<const SolidVolumeSolver*>(object);
                if (!other || !solid.thermallyInteracting(other))
                    return;
                float largest = 0.0f;
                float ratio = 1.0f;
                const float s = solverGroup(*other, *other->thermoSolverSolidVolume(), list, largest, ratio);
                volumes += { m_owner.compileTemperatureChange(i, *other, s) * ratio, largest };
                return;
            }
            if (!interacts || (mask & kLiquidMask) == 0)
                return;
            const auto* liquid = dynamic_cast<const SphLiquidSolver*>(object);
            if (!liquid || !solid.thermallyInteracting(liquid))
                return;
            float largest = 0.0f;
            float ratio = 1.0f;
            const float s = solverGroup(*liquid, *liquid->thermoSolverFluid(), list, largest, ratio);
            liquids += { m_owner.compileTemperatureChange(i, *liquid, s) * ratio, largest };
        });
    }

    // Solids: conduction towards a constant temperature, or the imposed heat flux.
    if (interacts && hasExternal && (record.m_flags & NeighborIndices::ExternalRigid) != 0) {
        const ExternalNeighborInfo& info = solid.m_externalNeighbors[i];
        const double h = solid.noBoundaryGap() ? 0.5 * solid.spacing() : solid.spacing();
        const ThermodynamicModelBase& model = m_owner.getThermoModelImpl();
        const HeatExchange::RigidDistance corrected { model.distanceOffset4(), model.distanceScale4() };
        const bool meanScale = m_owner.applyFluidVolumeScaleFactor();
        HeatExchange::forEachRigidGroup(info, h,
            [&](const RigidParticleSubsampling* cell, float areaRatio, const NeighborList& group) {
                const SphRigid* rigid = cell->baseRigid();
                const ThermoSolverRigid* thermo = rigid->thermoSolver();
                const ThermoEnums::ThermodynamicSystemType type = thermo->thermodynamicSystemType();
                if (!solid.thermallyInteracting(rigid))
                    return;
                if (type == ThermoEnums::ThermodynamicSystemType::ConstantHeatflux) {
                    if (!includeHeatFlux)
                        return;
                    // The flux always weighs the mean of both scale factors.
                    const HeatExchange::FluxReceiver receiver { particle.position, particle.scale, true,
                        solid.spacing(), solid.noBoundaryGap(), &own, model.distanceScale() };
                    const TemperatureFuncResult r = HeatExchange::wallHeatFlux(receiver, *cell, *rigid, group);
                    rigids += { r.first * areaRatio, r.second };
                    return;
                }
                if (type != ThermoEnums::ThermodynamicSystemType::ConstantTemperature)
                    return;
                // In the implicit product the wall's temperature belongs to the right-hand side: towards the wall
                // only the own value counts.
                const float* wall = Values::kHomogeneous ? nullptr : HeatExchange::wallTemperatures(*cell);
                const float uniform = Values::kHomogeneous ? 0.0f : static_cast<float>(thermo->temperature());
                float largest = 0.0f;
                const float s = HeatExchange::groupSum(particle, cell->positionRef().data(), thermo, wall, uniform,
                    cell->volumeScales(), group, own, ColumnTemperatures {}, meanScale, corrected, largest);
                rigids += { m_owner.compileTemperatureChange(i, *rigid, s) * areaRatio, largest };
            });
    }

    volumes += liquids;
    volumes += rigids;
    return volumes;
}

template <class Values>
float ThermoSolverSolidVolume::productRow(unsigned long i, const Values& values, double timestep) const
{
    const TemperatureFuncResult s = m_interactor->computeTemperatureChange(i, values, false, nullptr);
    return HeatExchange::implicitRow(values.own(this, i), effectiveTemperatureChange(s.first), timestep);
}

} // namespace Merix::Core
