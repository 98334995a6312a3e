#pragma once

// What the heat-exchange kernels of liquids and solid volumes share: the sources of the values they exchange (the
// "temperature" columns, a caller's accessor, the vectors of the implicit solve), the pairwise conduction sum over
// one neighbour group four neighbours at a time, and the Shepard-weighted heat flux of a constant-heat-flux solid.

#include "core/solids/rigid_particle_subsampling.h"
#include "core/solids/sph_rigid.h"
#include "core/solids/uniform_rigid_sampling.h"
#include "core/solver_components/thermo_solver_rigid.h"
#include "core/solvers/krylov/multiphase_cg_solver.h"
#include "core/solvers/particle_solver.h"
#include "core/solvers/pressure_lanes.h"
#include "core/solvers/thermodynamics/thermo_solver.h"
#include "core/spatial/particle_neighbors.h"
#include "core/utility/math/quat.h"
#include "core/utility/math/simd_float4.h"
#include "core/utility/math/sph_kernel.h"
#include "core/utility/math/vec.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace Merix::Core {

/// Temperatures read straight from the thermal solvers' "temperature" columns.
struct ColumnTemperatures
{
    /// Whether the kernels evaluate the part of the exchange that is linear in the values (the implicit product):
    /// then solids of known temperature enter with 0 and only the particle's own value counts towards them.
    static constexpr bool kHomogeneous = false;
    const float* column(const ThermoBaseSolver* solver) const { return solver->temperatures().data(); }
    float own(const ThermoBaseSolver* solver, std::size_t i) const { return solver->temperatures().data()[i]; }
};

/// Temperatures through a caller's accessor, called once per neighbour.
struct AccessorTemperatures
{
    static constexpr bool kHomogeneous = false;
    const ThermoSolver::TemperatureAccessor& accessor;
    const float* column(const ThermoBaseSolver*) const { return nullptr; }
    float own(const ThermoBaseSolver* solver, std::size_t i) const { return accessor(solver, i); }
};

/// The vector an implicit product is applied to: each solver's column, resolved once per neighbour group by
/// `resolve(thermal solver)` (null: the solver's values are 0).
template <class Resolve>
struct VectorValues
{
    static constexpr bool kHomogeneous = true;
    Resolve resolve;
    const float* column(const ThermoBaseSolver* solver) const
    {
        return resolve(static_cast<const ThermoSolver*>(solver));
    }
    float own(const ThermoBaseSolver* solver, std::size_t i) const
    {
        const float* values = column(solver);
        return values ? values[i] : 0.0f;
    }
};

/// The search direction of each solver's implicit solve: the column the conjugate-gradient product reads.
struct BasisVectorColumn
{
    const float* operator()(const ThermoSolver* solver) const
    {
        const ThermoSolver::ImplicitSolver* cg = solver->implicitSolver();
        return cg && cg->m_basisVector.buffer() ? cg->m_basisVector.data() : nullptr;
    }
};

/// A caller's vector accessor (the virtual contract of the product).
struct AccessorColumn
{
    const ThermoSolver::VectorAccessor& accessor;
    const float* operator()(const ThermoSolver* solver) const
    {
        const BufferSet::TypedBufferRef<float>& handle = accessor(solver);
        return handle.buffer() ? handle.data() : nullptr;
    }
};

namespace HeatExchange {

/// Four neighbours: indices, and the lanes that hold one (the others repeat the first index).
struct Lanes
{
    std::uint32_t j[4];
    Math::simd_float4 valid;
};

template <class Body>
void forEachLanes(const NeighborList& list, Body&& body)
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

/// The particle a group sum is taken for: its position, its value and its volume scale factor.
struct OwnParticle
{
    Math::vec3f position;
    float value;
    float scale;
};

/// Σ G ΔT F over one neighbour group; F(r) the kernel-gradient factor of `distance(r)` (the rigid distance
/// correction, or none), G the neighbour's scale factor or its mean with the own one. The neighbours' values come
/// from `values` (per neighbour for an accessor), else from `neighborValues`, else `uniformValue`. `largest`
/// receives the largest |ΔT| of a contributing neighbour.
template <class Values, class Distance>
float groupSum(const OwnParticle& own, const Math::vec3f* positions, const ThermoBaseSolver* neighborThermo,
    const float* neighborValues, float uniformValue, const float* scales, const NeighborList& list,
    const Kernel::CubicSplineKernel& kernel, const Values& values, bool meanScale, const Distance& distance,
    float& largest)
{
    using Math::simd_float4;
    const simd_float4 xI(own.position[0]), yI(own.position[1]), zI(own.position[2]);
    const simd_float4 tI(own.value);
    const simd_float4 gI(own.scale);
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
        if constexpr (requires { values.accessor; }) {
            tJ = simd_float4(values.own(neighborThermo, lanes.j[0]), values.own(neighborThermo, lanes.j[1]),
                values.own(neighborThermo, lanes.j[2]), values.own(neighborThermo, lanes.j[3]));
        } else {
            tJ = neighborValues ? PressureLanes::gatherFloat(neighborValues, lanes.j) : simd_float4(uniformValue);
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

/// The wall-distance correction towards boundary particles: max(r − offset, 0) × scale, four lanes.
struct RigidDistance
{
    Math::simd_float4 offset;
    Math::simd_float4 scale;
    Math::simd_float4 operator()(Math::simd_float4 r) const { return Math::max(r - offset, Math::simd_float4()) * scale; }
};

/// Plain distances.
struct PlainDistance
{
    Math::simd_float4 operator()(Math::simd_float4 r) const { return r; }
};

/// What the heat flux of a solid towards one particle needs of the particle's own solver.
struct FluxReceiver
{
    Math::vec3f position;
    /// The particle's volume scale factor.
    float scale;
    /// Whether the samples' factors are averaged with the particle's.
    bool meanScale;
    /// The receiving solver's spacing and boundary-gap option.
    double spacing;
    bool noBoundaryGap;
    /// The receiving solver's own kernel and the model's distance scale.
    const Kernel::CubicSplineKernel* kernel;
    float distanceScale;
};

/// The flux that the boundary particles `list` of `cell` (of the constant-heat-flux solid `solid`) impose on one
/// particle: their flux weighted by kernel value and by λ = 1 − max(|n·d| − d0, 0) / b over the distance d to the
/// wall along each sample's normal, normalised by the weights and divided by the receiver's spacing; the second
/// field the largest weighted term on the same scale. {0, 0} without a boundary particle in the kernel support.
inline TemperatureFuncResult wallHeatFlux(
    const FluxReceiver& receiver, const RigidParticleSubsampling& cell, const SphRigid& solid, const NeighborList& list)
{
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

    const double s = receiver.spacing;
    const auto d0 = static_cast<float>(receiver.noBoundaryGap ? s * 0.5 : s);
    const float b
        = receiver.noBoundaryGap ? static_cast<float>(s) + static_cast<float>(s * 0.5) : static_cast<float>(s);
    const Math::quatd& qd = solid.storedGlobalOrientation();
    const Math::quatf q(static_cast<float>(qd.w()), static_cast<float>(qd.x()), static_cast<float>(qd.y()),
        static_cast<float>(qd.z()));
    const float inverseRadius = receiver.kernel->inverseSupportRadius();
    const float sigma = receiver.kernel->radiusAgnosticValueCoefficient();

    float fluxSum = 0.0f;
    float weightSum = 0.0f;
    float largest = 0.0f;
    for (std::size_t k = 0; k < list.size(); ++k) {
        const std::uint32_t j = list[k];
        const Math::vec3f d = receiver.position - positions[j];
        const Math::vec3f n = q.rotatedVector(normals[j]);
        const float lambda = 1.0f - std::max(std::abs(n.dot(d)) - d0, 0.0f) / b;
        float g = scales ? scales[j] : 1.0f;
        if (receiver.meanScale)
            g = (g + receiver.scale) * 0.5f;
        const float qk = inverseRadius * (d.length() * receiver.distanceScale);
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

/// The kernel that a solver of spacing `own.spacing()` uses towards the neighbour solver `other` and the factor `ratio`
/// that supplies the neighbour's particle volume: its own kernel and 1 at equal spacings, else the pairwise kernel
/// kept for `other` and V_other / s_pair^d. Without a pairwise kernel null, and `other` goes to `missing`.
template <class Kernels>
const Kernel::CubicSplineKernel* pairKernel(const ParticleSolver& own, const Kernels& kernels,
    const ParticleSolver& other, float& ratio, const ParticleSolver** missing)
{
    ratio = 1.0f;
    if (other.spacing() == own.spacing())
        return &kernels.own();
    const Kernel::CubicSplineKernel* pairwise = kernels.pairwise().get(other.uniqueID());
    if (!pairwise) {
        if (missing)
            *missing = &other;
        return nullptr;
    }
    ratio = static_cast<float>(
        other.particleVolume() / std::pow(pairwise->spacing(), static_cast<double>(pairwise->dimension())));
    return pairwise;
}

/// The share of one cell of boundary samples: (s_cell / h)², h the receiver's spacing (halved without boundary gap).
inline float cellAreaRatio(const RigidParticleSubsampling& cell, double h)
{
    const auto sC = static_cast<float>(cell.sampling() ? cell.sampling()->getSpacing() : h);
    const auto hf = static_cast<float>(h);
    return (sC * sC) / (hf * hf);
}

/// body(cell, areaRatio, list) for each rigid group of an external neighbour record whose cell has a non-zero
/// object mask; h is the receiver's spacing of cellAreaRatio.
template <class Body>
void forEachRigidGroup(const ExternalNeighborInfo& info, double h, Body&& body)
{
    const std::uint16_t begin = std::min(info.m_firstRigidGroup, info.m_size);
    info.forEachGroup(begin, info.m_size,
        [&](const ParticleColliderInterface* object, std::uint16_t offset, std::uint16_t n) {
            const auto* cell = static_cast<const RigidParticleSubsampling*>(object);
            if (cell->objectMask() == 0)
                return;
            body(cell, cellAreaRatio(*cell, h),
                NeighborList { info.m_bytes + offset + ExternalNeighborInfo::kHeaderBytes, n });
        });
}

/// Row i of the implicit operator from the particle's own value x and the temperature rate of the linear part of
/// its heat exchange: x − dt × rate, the rate in single precision, the difference in double.
inline float implicitRow(float x, float rate, double timestep)
{
    return static_cast<float>(static_cast<double>(x) - static_cast<double>(rate) * timestep);
}

/// A constant-temperature solid's cell towards one particle: the cell's "temperature" column when it holds one
/// entry per sample, else null (the solid's uniform temperature applies).
inline const float* wallTemperatures(const RigidParticleSubsampling& cell)
{
    const BufferSet::TypedBuffer<float>* column = cell.particlesConst()->getTypedBuffer<float>("temperature", true);
    return column && column->isEnabled() && column->size() == cell.getNumParticles() ? column->typedData() : nullptr;
}

} // namespace HeatExchange

} // namespace Merix::Core
