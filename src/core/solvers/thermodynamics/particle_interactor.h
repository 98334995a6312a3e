#pragma once

// The heat exchange of one liquid particle with its stored neighbours: its own liquid, other liquids, solid
// volumes and constant-temperature solids, four neighbours at a time, and the flux that constant-heat-flux solids
// impose on it. Internal to the liquid's thermal solver; the
// temperature source is a template parameter, so that the explicit pass reads the columns directly while the
// accessor form serves other callers.

#include "core/solids/rigid_particle_subsampling.h"
#include "core/solids/sph_rigid.h"
#include "core/solids/uniform_rigid_sampling.h"
#include "core/solvers/pressure_lanes.h"
#include "core/solvers/solid_volume_solver.h"
#include "core/solvers/sph_kernel.h"
#include "core/solvers/sph_liquid_solver.h"
#include "core/solvers/thermodynamics/thermo_solver_fluid.h"
#include "core/solvers/thermodynamics/thermo_solver_rigid.h"
#include "core/solvers/thermodynamics/thermo_solver_solid_volume.h"
#include "core/spatial/particle_neighbors.h"
#include "core/utility/math/quat.h"
#include "core/utility/math/simd_float4.h"
#include "core/utility/math/vec.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace Merix::Core {

/// Temperatures read straight from the thermal solvers' "temperature" columns.
struct ColumnTemperatures
{
    const float* column(const ThermoBaseSolver* solver) const { return solver->temperatures().data(); }
    float own(const ThermoBaseSolver* solver, std::size_t i) const { return solver->temperatures().data()[i]; }
};

/// Temperatures through a caller's accessor, called once per neighbour.
struct AccessorTemperatures
{
    const ThermoSolverFluid::TemperatureAccessor& accessor;
    float own(const ThermoBaseSolver* solver, std::size_t i) const { return accessor(solver, i); }
};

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
    /// Four neighbours: indices, and the lanes that hold one (the others repeat the first index).
    struct Lanes
    {
        std::uint32_t j[4];
        Math::simd_float4 valid;
    };

    template <class Body>
    static void forEachLanes(const NeighborList& list, Body&& body);

    /// Σ G ΔT F over one group; F(r) the kernel-gradient factor of `distance(r)` (rigid distance correction).
    template <class Temperatures, class Distance>
    float groupSum(std::size_t i, const Math::vec3f* positions, const ThermoBaseSolver* neighborThermo,
        const float* neighborTemperatures, float uniformTemperature, const float* scales, const NeighborList& list,
        const Kernel::CubicSplineKernel& kernel, const Temperatures& temperatures, bool meanScale,
        const Distance& distance, float& largest) const;

    const ThermoSolverFluid* m_owner;
};

template <class Body>
void ParticleInteractor::forEachLanes(const NeighborList& list, Body&& body)
{
    const std::size_t count = list.size();
    const Math::simd_float4 all(_mm_castsi128_ps(_mm_set1_epi32(-1)));
    std::size_t k = 0;
    for (; k + 4 <= count; k += 4)
        body(Lanes { { list[k], list[k + 1], list[k + 2], list[k + 3] }, all });
    if (k < count) {
        const std::size_t rest = count - k;
        const std::uint32_t first = list[k];
        body(Lanes { { first, rest > 1 ? list[k + 1] : first, rest > 2 ? list[k + 2] : first, first },
            Math::simd_float4(0.0f, 1.0f, 2.0f, 3.0f) < Math::simd_float4(static_cast<float>(rest)) });
    }
}

template <class Temperatures, class Distance>
float ParticleInteractor::groupSum(std::size_t i, const Math::vec3f* positions, const ThermoBaseSolver* neighborThermo,
    const float* neighborTemperatures, float uniformTemperature, const float* scales, const NeighborList& list,
    const Kernel::CubicSplineKernel& kernel, const Temperatures& temperatures, bool meanScale,
    const Distance& distance, float& largest) const
{
    using Math::simd_float4;
    const SphLiquidSolver& liquid = *m_owner->liquid();
    const Math::vec3f xi = liquid.m_positions[i];
    const simd_float4 xI(xi[0]), yI(xi[1]), zI(xi[2]);
    const simd_float4 tI(temperatures.own(m_owner, i));
    const float* ownScales = m_owner->particleVolumeScaleFactors().data();
    const simd_float4 gI(ownScales ? ownScales[i] : 1.0f);
    const simd_float4 coefficient(kernel.radiusAgnosticGradientCoefficient());
    const simd_float4 inverseRadius(kernel.inverseSupportRadius());
    const simd_float4 far(Kernel::kSentinelCoordinate);
    const simd_float4 zero;
    simd_float4 sum;
    simd_float4 maximum;
    forEachLanes(list, [&](const Lanes& lanes) {
        const Math::vec3s x = PressureLanes::gatherVec(positions, lanes.j);
        const simd_float4 dx = xI - Math::select(lanes.valid, x[0], far);
        const simd_float4 dy = yI - Math::select(lanes.valid, x[1], far);
        const simd_float4 dz = zI - Math::select(lanes.valid, x[2], far);
        simd_float4 tJ;
        if constexpr (requires { temperatures.accessor; }) {
            tJ = simd_float4(temperatures.own(neighborThermo, lanes.j[0]), temperatures.own(neighborThermo, lanes.j[1]),
                temperatures.own(neighborThermo, lanes.j[2]), temperatures.own(neighborThermo, lanes.j[3]));
        } else {
            tJ = neighborTemperatures ? PressureLanes::gatherFloat(neighborTemperatures, lanes.j)
                                      : simd_float4(uniformTemperature);
        }
        tJ = Math::select(lanes.valid, tJ, zero);
        simd_float4 gJ = scales ? PressureLanes::gatherFloat(scales, lanes.j) : simd_float4(1.0f);
        gJ = Math::select(lanes.valid, gJ, zero);
        const simd_float4 g = meanScale ? (gI + gJ) * simd_float4(0.5f) : gJ;
        const simd_float4 r = distance(Math::sqrt(dx * dx + dy * dy + dz * dz));
        const simd_float4 q = r * inverseRadius;
        const simd_float4 inside = (r > simd_float4(1e-6f)) & (q < simd_float4(1.0f));
        // Lanes outside the support may divide by zero; the mask drops them.
        const simd_float4 f
            = Math::select(inside, coefficient * Kernel::Smoothing::CubicSpline::shapeDerivative(q) / r, zero);
        const simd_float4 dT = tI - tJ;
        const simd_float4 term = f * dT * g;
        sum = sum + term;
        maximum = Math::select(Math::abs(term) > zero, Math::max(maximum, Math::abs(dT)), maximum);
    });
    largest = std::max(std::max(maximum.lane(0), maximum.lane(1)), std::max(maximum.lane(2), maximum.lane(3)));
    return PressureLanes::laneSum(sum);
}

inline TemperatureFuncResult ParticleInteractor::rigidHeatfluxFunc(
    std::size_t i, const RigidParticleSubsampling& cell, const SphRigid& solid, const NeighborList& list) const
{
    const SphLiquidSolver& liquid = *m_owner->liquid();
    if (!liquid.thermallyInteracting(&solid))
        return {};
    const ThermoSolverRigid* thermo = solid.thermoSolver();
    const BufferSet* particles = cell.particlesConst();
    const auto* normalColumn = particles->getTypedBuffer<Math::vec3f>("objectSpaceNormal", true);
    const std::size_t count = cell.getNumParticles();
    // Without normals the wall's side cannot be told; the solid keeps a normal user while its type needs them.
    if (!normalColumn || !normalColumn->isEnabled() || normalColumn->size() != count)
        return {};
    const Math::vec3f* normals = normalColumn->typedData();
    const BufferSet::TypedBuffer<float>* fluxColumn = thermo->heatFluxBuffer();
    const float* fluxes = fluxColumn && fluxColumn->isEnabled() && fluxColumn->size() == count
        ? fluxColumn->typedData()
        : nullptr;
    const auto uniformFlux = static_cast<float>(thermo->heatFlux());
    const Math::vec3f* positions = cell.positionRef().data();
    const float* scales = cell.volumeScales();
    const float* ownScales = m_owner->particleVolumeScaleFactors().data();
    const float gI = ownScales ? ownScales[i] : 1.0f;
    const bool meanScale = m_owner->applyFluidVolumeScaleFactor();

    const double s = liquid.spacing();
    const bool noGap = liquid.noBoundaryGap();
    const auto d0 = static_cast<float>(noGap ? s * 0.5 : s);
    const float b = noGap ? static_cast<float>(s) + static_cast<float>(s * 0.5) : static_cast<float>(s);
    const Math::quatd& qd = solid.storedGlobalOrientation();
    const Math::quatf q(static_cast<float>(qd.w()), static_cast<float>(qd.x()), static_cast<float>(qd.y()),
        static_cast<float>(qd.z()));
    const Kernel::CubicSplineKernel& kernel = m_owner->fluidInteractionKernel();
    const float inverseRadius = kernel.inverseSupportRadius();
    const float sigma = kernel.radiusAgnosticValueCoefficient();
    const float scale = m_owner->getThermoModelImpl().distanceScale();
    const Math::vec3f xi = liquid.m_positions[i];

    float fluxSum = 0.0f;
    float weightSum = 0.0f;
    float largest = 0.0f;
    for (std::size_t k = 0; k < list.size(); ++k) {
        const std::uint32_t j = list[k];
        const Math::vec3f d = xi - positions[j];
        const Math::vec3f n = q.rotatedVector(normals[j]);
        const float lambda = 1.0f - std::max(std::abs(n.dot(d)) - d0, 0.0f) / b;
        float g = scales ? scales[j] : 1.0f;
        if (meanScale)
            g = (g + gI) * 0.5f;
        const float qk = inverseRadius * (d.length() * scale);
        const float w = qk < 1.0f ? Kernel::Smoothing::CubicSpline::shape(qk) : 0.0f;
        const float h = sigma * w * g;
        const float c = lambda * (fluxes ? fluxes[j] : uniformFlux) * h;
        fluxSum += c;
        weightSum += h;
        largest = std::max(largest, std::abs(c));
    }
    if (!(weightSum > 0.0f))
        return {};
    const auto norm = static_cast<float>(static_cast<double>(weightSum) * s);
    return { fluxSum / norm, largest / norm };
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
    const auto identity = [](Math::simd_float4 r) { return r; };
    const auto choose = [&](const ParticleSolver& other, float& ratio) -> const Kernel::CubicSplineKernel* {
        ratio = 1.0f;
        if (other.spacing() == liquid.spacing())
            return &own;
        const Kernel::CubicSplineKernel* pairwise = liquid.cubicSplineKernels().pairwise().get(other.uniqueID());
        if (!pairwise) {
            if (missing)
                *missing = &other;
            return nullptr;
        }
        ratio = static_cast<float>(
            other.particleVolume() / std::pow(pairwise->spacing(), static_cast<double>(pairwise->dimension())));
        return pairwise;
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
            const float s = groupSum(i, volume->positionRef().data(), thermo, thermo->temperatures().data(), 0.0f,
                thermo->particleVolumeScaleFactors().data(),
                NeighborList { info.m_bytes + offset + ExternalNeighborInfo::kHeaderBytes, n }, *kernel, temperatures,
                true, identity, largest);
            volumes += { m_owner->compileTemperatureChange(i, *volume, s) * ratio, largest };
        });
    }

    // Solids: conduction towards a constant temperature, or the imposed heat flux.
    if (interacts && hasExternal && (record.m_flags & NeighborIndices::ExternalRigid) != 0) {
        const ExternalNeighborInfo& info = liquid.m_externalNeighbors[i];
        const std::uint16_t begin = std::min(info.m_firstRigidGroup, info.m_size);
        const double h = liquid.noBoundaryGap() ? 0.5 * liquid.spacing() : liquid.spacing();
        const ThermodynamicModelBase& model = m_owner->getThermoModelImpl();
        const Math::simd_float4 offset4 = model.distanceOffset4();
        const Math::simd_float4 scale4 = model.distanceScale4();
        const auto corrected = [offset4, scale4](Math::simd_float4 r) {
            return Math::max(r - offset4, Math::simd_float4()) * scale4;
        };
        info.forEachGroup(begin, info.m_size,
            [&](const ParticleColliderInterface* object, std::uint16_t offset, std::uint16_t n) {
                const auto* cell = static_cast<const RigidParticleSubsampling*>(object);
                if (cell->objectMask() == 0)
                    return;
                const SphRigid* solid = cell->baseRigid();
                const ThermoSolverRigid* thermo = solid->thermoSolver();
                const ThermoEnums::ThermodynamicSystemType type = thermo->thermodynamicSystemType();
                const auto sC = static_cast<float>(cell->sampling() ? cell->sampling()->getSpacing() : h);
                const auto hf = static_cast<float>(h);
                const float areaRatio = (sC * sC) / (hf * hf);
                const NeighborList group { info.m_bytes + offset + ExternalNeighborInfo::kHeaderBytes, n };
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
                const BufferSet::TypedBuffer<float>* column
                    = cell->particlesConst()->getTypedBuffer<float>("temperature", true);
                const float* values
                    = column && column->isEnabled() && column->size() == cell->getNumParticles() ? column->typedData()
                                                                                                  : nullptr;
                float largest = 0.0f;
                const float s = groupSum(i, cell->positionRef().data(), thermo, values,
                    static_cast<float>(thermo->temperature()), cell->volumeScales(), group,
                    m_owner->fluidInteractionKernel(), ColumnTemperatures {},
                    m_owner->applyFluidVolumeScaleFactor(), corrected, largest);
                solids += { m_owner->compileTemperatureChange(i, *solid, s) * areaRatio, largest };
            });
    }

    // Own liquid and other liquids.
    if ((liquid.objectMask() & kLiquidMask) != 0) {
        float largest = 0.0f;
        const float s = groupSum(i, liquid.m_positions.data(), m_owner, m_owner->temperatures().data(), 0.0f,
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
            const float s = groupSum(i, other->m_positions.data(), thermo, thermo->temperatures().data(), 0.0f,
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

} // namespace Merix::Core
