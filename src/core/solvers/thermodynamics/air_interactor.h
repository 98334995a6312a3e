#pragma once

// The heat exchange of a liquid's free-surface particles with the air object that holds them: the air fills the
// part of a particle's kernel support that its neighbours leave empty, so the missing share of the kernel-gradient
// sum of a complete regular neighbourhood enters the conduction sum against the air's temperature. Internal to the
// liquid's thermal solver.

#include "core/buffers/buffer_set.h"
#include "core/solids/rigid_particle_subsampling.h"
#include "core/solvers/cohesion/surface_particles_and_normal.h"
#include "core/solvers/pressure_lanes.h"
#include "core/solvers/sph_liquid_solver.h"
#include "core/solvers/thermodynamics/air.h"
#include "core/solvers/thermodynamics/sph_thermodynamic_models.h"
#include "core/solvers/thermodynamics/thermo_solver_fluid.h"
#include "core/spatial/particle_neighbors.h"
#include "core/utility/math/simd_float4.h"
#include "core/utility/math/sph_kernel.h"
#include "core/utility/math/vec.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace Merix::Core {

class AirInteractor
{
public:
    static constexpr std::uint32_t kLiquidMask = 0x18;

    /// Inactive, no column bound, no air objects.
    explicit AirInteractor(const ThermoSolverFluid* owner)
        : m_owner(owner)
    { }

    /// Sets the interactor up for the coming heat computation. Active: the full-neighbourhood kernel sum, the
    /// "isOnSurface" column (a missing or mistyped column logs and throws std::invalid_argument, and the
    /// interactor stays inactive), the surface flags and the air objects whose thermodynamics is on
    /// (ThermoSolverFluid::thermalAirObjects).
    void prepare(bool active);

    /// The air's contribution to particle i: {k ΔT × air deficit, |ΔT|}, ΔT = valueOf(owner, i) − the air's
    /// temperature, for a surface particle inside an air object; {0, 0} for any other. Reads only.
    template <class ValueOf>
    TemperatureFuncResult computeTemperatureChange(unsigned long i, const ValueOf& valueOf) const;

    /// What the air's contribution to a particle depends on besides the particle's value.
    struct Exchange
    {
        float conductivity = 0.0f;
        float deficit = 0.0f;
        float airTemperature = 0.0f;
    };
    /// The exchange of particle i with the air that holds it, or false for a particle off the surface or outside
    /// every air object. Reads only.
    bool exchangeOf(unsigned long i, Exchange& exchange) const;
    /// {k ΔT × air deficit, |ΔT|} of an exchange at the particle value t.
    static TemperatureFuncResult exchangeAt(const Exchange& exchange, float t)
    {
        const float dT = t - exchange.airTemperature;
        return { exchange.conductivity * dT * exchange.deficit, std::abs(dT) };
    }

    bool active() const { return m_active; }
    float fullNeighborhoodKernelSum() const { return m_fullNeighborhoodKernelSum; }
    const std::vector<Air*>& airObjects() const { return m_airObjects; }
    /// G(r) = σ' g(r / h) / r of `kernel`, 0 for r ≤ 10⁻⁶; never positive.
    static float kernelTerm(const Kernel::CubicSplineKernel& kernel, float r)
    {
        const float q = r * kernel.inverseSupportRadius();
        return r > 1e-6f && q < 1.0f
            ? kernel.radiusAgnosticGradientCoefficient() * Kernel::Smoothing::CubicSpline::shapeDerivative(q) / r
            : 0.0f;
    }
    /// The kernel-gradient sum of the nearest neighbours on a regular grid at the kernel's spacing.
    static float fullNeighborhoodSum(const Kernel::CubicSplineKernel& kernel);

private:
    /// Σ scale × G_K(|x_i − x_j|) over one group, four neighbours at a time.
    static float groupSum(const Math::vec3f& xi, const Math::vec3f* positions, const float* scales,
        const NeighborList& list, const Kernel::CubicSplineKernel& kernel);

    const ThermoSolverFluid* m_owner;
    float m_fullNeighborhoodKernelSum = 0.0f;
    bool m_active = false;
    BufferSet::TypedBufferRef<bool> m_isOnSurface;
    std::vector<Air*> m_airObjects;
};

inline float AirInteractor::fullNeighborhoodSum(const Kernel::CubicSplineKernel& kernel)
{
    const auto d = static_cast<float>(kernel.spacing());
    const float sqrt2 = 1.4142135f;
    const float sqrt3 = 1.7320508f;
    switch (kernel.dimension()) {
    case 1:
        return 2.0f * kernelTerm(kernel, d);
    case 2:
        return 4.0f * kernelTerm(kernel, sqrt2 * d) + 4.0f * kernelTerm(kernel, d);
    default:
        return 8.0f * kernelTerm(kernel, sqrt3 * d) + 12.0f * kernelTerm(kernel, sqrt2 * d)
            + 6.0f * kernelTerm(kernel, d);
    }
}

inline void AirInteractor::prepare(bool active)
{
    if (!active) {
        m_active = false;
        return;
    }
    // Marked active only once everything is bound: a failed bind must not leave a stale column in use.
    m_active = false;
    m_fullNeighborhoodKernelSum = fullNeighborhoodSum(m_owner->fluidInteractionKernel());
    SphLiquidSolver& liquid = *m_owner->liquid();
    BufferSet::TypedBuffer<bool>* column = liquid.particleColumns().getTypedBuffer<bool>("isOnSurface");
    m_isOnSurface.bind(column);
    bool* flags = column->typedData();
    const std::size_t size = column->size();
    SurfaceParticlesAndNormal::compute(
        liquid, static_cast<int>(liquid.getNumParticles()),
        [flags, size](int index, bool onSurface, Math::vec3f, float) {
            if (static_cast<std::size_t>(index) < size)
                flags[index] = onSurface;
        },
        true);
    m_airObjects = m_owner->thermalAirObjects();
    m_active = true;
}

inline float AirInteractor::groupSum(const Math::vec3f& xi, const Math::vec3f* positions, const float* scales,
    const NeighborList& list, const Kernel::CubicSplineKernel& kernel)
{
    using Math::simd_float4;
    const simd_float4 xI(xi[0]), yI(xi[1]), zI(xi[2]);
    const simd_float4 coefficient(kernel.radiusAgnosticGradientCoefficient());
    const simd_float4 inverseRadius(kernel.inverseSupportRadius());
    const simd_float4 one(1.0f);
    const simd_float4 zero;
    const Math::vec3f far(Kernel::kSentinelCoordinate, Kernel::kSentinelCoordinate, Kernel::kSentinelCoordinate);
    simd_float4 sum;
    const std::size_t count = list.size();
    for (std::size_t k = 0; k < count; k += 4) {
        // The last block is filled with neighbours far outside every support.
        Math::vec3f x[4];
        float s[4];
        for (std::size_t l = 0; l < 4; ++l) {
            const bool valid = k + l < count;
            const std::uint32_t j = valid ? list[k + l] : 0;
            x[l] = valid ? positions[j] : far;
            s[l] = valid && scales ? std::min(scales[j], 1.0f) : 1.0f;
        }
        const simd_float4 dx = xI - simd_float4(x[0][0], x[1][0], x[2][0], x[3][0]);
        const simd_float4 dy = yI - simd_float4(x[0][1], x[1][1], x[2][1], x[3][1]);
        const simd_float4 dz = zI - simd_float4(x[0][2], x[1][2], x[2][2], x[3][2]);
        const simd_float4 r = Math::sqrt(dx * dx + dy * dy + dz * dz);
        const simd_float4 q = r * inverseRadius;
        const simd_float4 inside = (r > simd_float4(1e-6f)) & (q < one);
        const simd_float4 g
            = Math::select(inside, coefficient * Kernel::Smoothing::CubicSpline::shapeDerivative(q) / r, zero);
        sum = sum + g * simd_float4(s[0], s[1], s[2], s[3]);
    }
    return PressureLanes::laneSum(sum);
}

inline bool AirInteractor::exchangeOf(unsigned long i, Exchange& exchange) const
{
    if (!m_active || !m_isOnSurface.buffer() || i >= m_isOnSurface.buffer()->size() || !m_isOnSurface.data()[i])
        return false;
    const SphLiquidSolver& liquid = *m_owner->liquid();
    const Math::vec3f xi = liquid.positionRef().data()[i];
    const std::size_t index = Air::getAirObjectIndex(m_airObjects, xi);
    if (index == Air::kNoAirObject)
        return false;
    const Air& air = *m_airObjects[index];

    const Kernel::CubicSplineKernel& fluid = m_owner->fluidInteractionKernel();
    float sum = 0.0f;
    const bool listed = i < liquid.m_ownNeighbors.size();
    const NeighborIndices record = listed ? liquid.m_ownNeighbors[i] : kEmptyNeighborIndices;
    if (listed && (liquid.objectMask() & kLiquidMask) != 0)
        sum += groupSum(
            xi, liquid.positionRef().data(), nullptr, NeighborList { record.m_indices, record.m_size }, fluid);
    if (listed && i < liquid.m_externalNeighbors.size()) {
        const ExternalNeighborInfo& info = liquid.m_externalNeighbors[i];
        const std::uint16_t firstRigid = std::min(info.m_firstRigidGroup, info.m_size);
        if ((record.m_flags & NeighborIndices::ExternalFluid) != 0)
            info.forEachGroup(
                0, firstRigid, [&](const ParticleColliderInterface* object, std::uint16_t offset, std::uint16_t n) {
                    if ((object->objectMask() & kLiquidMask) == 0)
                        return;
                    const auto* other = dynamic_cast<const SphLiquidSolver*>(object);
                    if (!other)
                        return;
                    sum += groupSum(xi, other->positionRef().data(), nullptr,
                        NeighborList { info.m_bytes + offset + ExternalNeighborInfo::kHeaderBytes, n }, fluid);
                });
        if (liquid.thermallyInteractsWithOtherObjects() && (record.m_flags & NeighborIndices::ExternalRigid) != 0) {
            const Kernel::CubicSplineKernel& rigid = m_owner->rigidInteractionKernel();
            info.forEachGroup(firstRigid, info.m_size,
                [&](const ParticleColliderInterface* object, std::uint16_t offset, std::uint16_t n) {
                    if (object->objectMask() == 0)
                        return;
                    const auto* cell = static_cast<const RigidParticleSubsampling*>(object);
                    sum += groupSum(xi, cell->positionRef().data(), cell->volumeScales(),
                        NeighborList { info.m_bytes + offset + ExternalNeighborInfo::kHeaderBytes, n }, rigid);
                });
        }
    }
    exchange.airTemperature = static_cast<float>(air.temperature());
    exchange.conductivity = m_owner->getThermoModelImpl().effectiveConductivity(
        m_owner->thermalConductivity(), air.thermalConductivity(), false);
    exchange.deficit = std::min(0.0f, m_fullNeighborhoodKernelSum - sum);
    return true;
}

template <class ValueOf>
TemperatureFuncResult AirInteractor::computeTemperatureChange(unsigned long i, const ValueOf& valueOf) const
{
    Exchange exchange;
    if (!exchangeOf(i, exchange))
        return TemperatureFuncResult::identity();
    return exchangeAt(exchange, valueOf(m_owner, i));
}

} // namespace Merix::Core
