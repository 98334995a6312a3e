// The row of one fluid particle in the coupled pressure system: the neighbour sums over boundary and fluid
// neighbours, four neighbours per step in single-precision lanes, with plain or first-order corrected kernel
// gradients, and the finalisation both share.

#include "core/solids/rigid_particle_subsampling.h"
#include "core/solids/rigid_particle_subsampling_loops.h"
#include "core/solvers/pressure_lanes.h"
#include "core/solvers/pressure_solver_component.h"
#include "core/solvers/pressure_solver_settings.h"
#include "core/solvers/sph_solver.h"
#include "core/solvers/virtual_wall_layer.h"
#include "core/utility/math/lane_width.h"
#include "core/utility/math/matrix_utils.h"
#include "core/utility/math/simd_float4.h"
#include "core/utility/math/simd_float8.h"

#include <algorithm>
#include <cmath>

namespace Merix::Core {

namespace {

using Math::matrix33f;
using Math::simd_float4;
using Math::vec3f;
using Math::vec3s;
using PressureLanes::broadcast;
using PressureLanes::laneDot;
using PressureLanes::laneSum;

constexpr double kTinyDouble = 2.220446049250313e-15;
constexpr float kTinyFloat = 1e-6f;

/// The lane sums of one row; the tensors are summed only by the corrected assembly.
struct RowLanes
{
    simd_float4 divergence;
    vec3s fluidGradient;
    vec3s boundaryGradient;
    vec3s boundaryHydrostatic;
    simd_float4 ownPart;
    simd_float4 tensor[3][3];
    simd_float4 moment[3][3];
};

/// What the fluid pass reads of one neighbour solver.
struct NeighborColumns
{
    const vec3f* positions;
    const vec3f* velocities;
    const vec3f* accelerations;
    /// Per-particle rest densities, or null: then every neighbour has the weight `weight`.
    const float* restDensities;
    float weight;
};

/// One step of fluid neighbours `j` in the lanes of L (one group of four, or two side by side for eight lanes),
/// whose terms are added to the four-lane sums group by group (`groups` of them). With `Padded`, the lanes outside
/// `valid` become the sentinel neighbour (far outside every support, at rest), so that they add exactly nothing.
/// Loads go straight into lanes: no per-lane stores that a vector load would have to wait for.
template <bool Corrected, bool Padded, class L, class K>
[[gnu::always_inline]] inline void fluidGroup(const K& kernel, L scale, const NeighborColumns& n,
    const std::uint32_t (&j)[PressureLanes::kLaneCount<L>], L valid, int groups, L dt, L particleRestDensity,
    const Math::vec<3, L>& xi, const Math::vec<3, L>& vi, RowLanes& s)
{
    using V = Math::vec<3, L>;
    using PressureLanes::addGroups;
    const auto lanes = [&j](const vec3f* data) { return PressureLanes::gatherVecLanes<L>(data, j); };
    V x = lanes(n.positions);
    V v = lanes(n.velocities);
    if (n.accelerations) {
        const V acceleration = lanes(n.accelerations);
        for (int c = 0; c < 3; ++c)
            v[c] += dt * acceleration[c];
    }
    if constexpr (Padded) {
        const L far(Kernel::kSentinelCoordinate);
        for (int c = 0; c < 3; ++c) {
            x[c] = Math::select(valid, x[c], far);
            v[c] = Math::select(valid, v[c], L());
        }
    }
    L weight(n.weight);
    if (n.restDensities) {
        const L neighbor = PressureLanes::gatherFloatLanes<L>(n.restDensities, j);
        // Lanes with a rest density that is not positive divide by it, and are dropped by the mask.
        weight = Math::select(neighbor > L(), particleRestDensity / neighbor, L());
    }
    const V r(xi[0] - x[0], xi[1] - x[1], xi[2] - x[2]);
    const V gradient = kernel.radiusAgnosticGradient(r);
    const V g(gradient[0] * scale, gradient[1] * scale, gradient[2] * scale);
    const V dv(v[0] - vi[0], v[1] - vi[1], v[2] - vi[2]);
    addGroups(s.divergence, laneDot(dv, g), groups);
    for (int c = 0; c < 3; ++c)
        addGroups(s.fluidGradient[c], g[c], groups);
    if constexpr (Corrected) {
        for (int a = 0; a < 3; ++a) {
            const L wg = weight * g[a];
            for (int b = 0; b < 3; ++b) {
                PressureLanes::subtractGroups(s.tensor[a][b], wg * g[b], groups);
                // x_j − x_i = −r.
                PressureLanes::subtractGroups(s.moment[a][b], r[a] * g[b], groups);
            }
        }
    } else {
        PressureLanes::subtractGroups(s.ownPart, weight * laneDot(g, g), groups);
    }
}

template <bool Corrected, class L, class K>
void fluidPass(const K& kernel, float scale, const NeighborList& list, const NeighborColumns& n, float dtf,
    float particleRestDensity, const vec3f& position, const vec3f& predicted, RowLanes& sums)
{
    constexpr std::size_t width = PressureLanes::kLaneCount<L>;
    const L scaleLanes(scale);
    const L dt(dtf);
    const L restDensity(particleRestDensity);
    const Math::vec<3, L> xi = PressureLanes::broadcastLanes<L>(position);
    const Math::vec<3, L> vi = PressureLanes::broadcastLanes<L>(predicted);
    // The sums of this list stay in registers; they are added to the row's once at the end.
    RowLanes s;
    // The padded lanes read the first listed neighbour of their group and are then replaced by the sentinel.
    PressureLanes::forEachLaneStep<L>(
        list,
        [&](const std::uint32_t(&j)[width]) {
            fluidGroup<Corrected, false>(kernel, scaleLanes, n, j, L(), 2, dt, restDensity, xi, vi, s);
        },
        [&](const std::uint32_t(&j)[width], L valid, int groups) {
            fluidGroup<Corrected, true>(kernel, scaleLanes, n, j, valid, groups, dt, restDensity, xi, vi, s);
        });
    sums.divergence += s.divergence;
    for (int c = 0; c < 3; ++c)
        sums.fluidGradient[c] += s.fluidGradient[c];
    if constexpr (Corrected) {
        for (int a = 0; a < 3; ++a)
            for (int b = 0; b < 3; ++b) {
                sums.tensor[a][b] += s.tensor[a][b];
                sums.moment[a][b] += s.moment[a][b];
            }
    } else {
        sums.ownPart += s.ownPart;
    }
}

/// fluidPass in eight lanes (lane_width.h): the same sums, bit for bit.
template <bool Corrected, class K>
MERIX_EIGHT_LANES [[gnu::flatten]] void fluidPassWide(const K& kernel, float scale, const NeighborList& list,
    const NeighborColumns& n, float dtf, float particleRestDensity, const vec3f& position, const vec3f& predicted,
    RowLanes& sums)
{
    fluidPass<Corrected, Math::simd_float8>(
        kernel, scale, list, n, dtf, particleRestDensity, position, predicted, sums);
}

/// The smallest determinant of a particle's first-moment matrix (1 in the bulk) for which a row next to a free
/// solid takes the corrected gradients.
constexpr float kLeastDeterminantNextToFreeSolids = 0.3f;

/// The kernel-correction matrix L_i of a summed first-moment matrix, as stored: L_iᵀ. With `leastDeterminant`
/// above 0, a moment whose determinant is below it (a particle that lacks neighbours on a side: a free surface, a
/// splash) keeps the identity.
matrix33f correctionFromMoment(matrix33f moment, unsigned dimension, float leastDeterminant = 0.0f)
{
    // A lower-dimensional solver does not use these axes; a unit entry keeps the matrix invertible.
    if (dimension == 2) {
        moment(2, 2) = 1.0f;
    } else if (dimension == 1) {
        moment(0, 0) = 1.0f;
        moment(2, 2) = 1.0f;
    }
    const auto m = [&moment](int r, int c) { return moment(r, c); };
    const float det = m(0, 0) * (m(1, 1) * m(2, 2) - m(2, 1) * m(1, 2))
        - m(0, 1) * (m(1, 0) * m(2, 2) - m(2, 0) * m(1, 2)) + m(0, 2) * (m(1, 0) * m(2, 1) - m(2, 0) * m(1, 1));
    if (!(std::abs(det) >= kTinyFloat) || !(det >= leastDeterminant))
        return matrix33f::identity();
    return Math::MatrixUtils::invertHighPrecision(moment).transposed();
}

} // namespace

bool PressureSolverComponent::nextToFreeSolid(std::size_t index) const
{
    const SphSolver& solver = *m_solver;
    const std::uint16_t flags = index < solver.m_ownNeighbors.size() ? solver.m_ownNeighbors[index].m_flags : 0;
    const ExternalNeighborInfo* external
        = index < solver.m_externalNeighbors.size() ? &solver.m_externalNeighbors[index] : nullptr;
    if (!(flags & NeighborIndices::ExternalRigid) || !external
        || external->m_firstRigidGroup == ExternalNeighborInfo::kNoRigidGroup)
        return false;
    bool found = false;
    external->forEachGroup(external->m_firstRigidGroup, external->m_size,
        [&](ParticleColliderInterface* object, std::uint16_t, std::uint16_t count) {
            const auto* cell = static_cast<const RigidParticleSubsampling*>(object);
            found = found
                || (count > 0 && cell->objectMask() != 0
                    && std::find(m_freeSolids.begin(), m_freeSolids.end(), cell->baseRigid()) != m_freeSolids.end());
        });
    return found;
}

void PressureSolverComponent::rjBuildPressureSystem_FluidParticle(
    std::uint64_t index, const ImplicitPressureSolverSettings& settings, double dt, double invDt)
{
    assembleRow<false>(index, settings, dt, invDt);
}

void PressureSolverComponent::rjBuildPressureSystem_FluidParticle_kernelcorrected(
    std::uint64_t index, const ImplicitPressureSolverSettings& settings, double dt, double invDt)
{
    assembleRow<true>(index, settings, dt, invDt);
}

template <bool Corrected>
void PressureSolverComponent::assembleRow(
    std::uint64_t index, const ImplicitPressureSolverSettings& settings, double dt, double invDt)
{
    switch (m_solver->densityKernelType()) {
    case SphSolver::DensityKernelType::CubicSpline:
        assembleRowWith<Corrected>(m_solver->m_cubicSplineKernels, index, settings, dt, invDt);
        return;
    case SphSolver::DensityKernelType::WendlandC6:
        assembleRowWith<Corrected>(m_solver->m_wendlandC6Kernels, index, settings, dt, invDt);
        return;
    case SphSolver::DensityKernelType::WendlandC6_24:
        assembleRowWith<Corrected>(m_solver->m_wendlandC6_24Kernels, index, settings, dt, invDt);
        return;
    }
    // A family a script stored outside the enumeration: no kernel, so no sums and a row without neighbours.
    if constexpr (Corrected)
        m_kernelCorrection[index] = matrix33f::identity();
    vec3f zero;
    vec3f zeroBoundary;
    m_boundaryHydrostatic[index] = vec3f();
    m_boundaryAcceleration[index] = vec3f();
    rjBuildPressureSystemFinalizeFluidParticle(
        index, m_solver->getParticleRestDensity(index), 0.0f, 0.0f, zero, zeroBoundary, 0, 0, dt, invDt, settings);
}

template <bool Corrected, class K>
void PressureSolverComponent::assembleRowWith(const Kernel::KernelSet<K>& kernels, std::uint64_t index,
    const ImplicitPressureSolverSettings& settings, double dt, double invDt)
{
    const SphSolver& solver = *m_solver;
    const vec3f position = solver.m_positions[index];
    const vec3f acceleration = solver.m_accelerations.data() ? solver.m_accelerations[index] : vec3f();
    const vec3f predicted = solver.m_velocities[index]
        + vec3f(static_cast<float>(dt * acceleration[0]), static_cast<float>(dt * acceleration[1]),
            static_cast<float>(dt * acceleration[2]));
    const vec3s xi = broadcast(position);
    const vec3s vi = broadcast(predicted);
    const double particleRestDensity = solver.getParticleRestDensity(index);
    const float restDensityF = static_cast<float>(particleRestDensity);
    const float dtf = static_cast<float>(dt);
    RowLanes s;
    std::uint64_t nFluid = 0;
    std::uint64_t nBoundary = 0;

    const bool hasRecord = index < solver.m_ownNeighbors.size();
    const std::uint16_t flags = hasRecord ? solver.m_ownNeighbors[index].m_flags : 0;
    const ExternalNeighborInfo* external
        = index < solver.m_externalNeighbors.size() ? &solver.m_externalNeighbors[index] : nullptr;

    // Boundary neighbours: every cell whose object mask is not zero; the neighbour filter is for fluids only.
    if ((flags & NeighborIndices::ExternalRigid) && external
        && external->m_firstRigidGroup != ExternalNeighborInfo::kNoRigidGroup) {
        const K& boundaryKernel = kernels.boundary();
        const auto rigidSpacing = static_cast<float>(solver.rigidSpacing());
        const simd_float4 samplingCorrection(static_cast<float>(solver.m_samplingCorrection));
        const simd_float4 gamma(static_cast<float>(
            solver.m_noBoundaryGap ? solver.m_gcCorrectionFactorNoGap : solver.m_gcCorrectionFactorGap));
        const vec3s ai = broadcast(acceleration);
        const auto term = [&](const vec3s& r, const vec3s& v, const simd_float4& volume) {
            const vec3s gradient = boundaryKernel.radiusAgnosticGradient(r);
            const simd_float4 psi = volume * samplingCorrection;
            const vec3s g(gradient[0] * psi, gradient[1] * psi, gradient[2] * psi);
            const vec3s dv(v[0] - vi[0], v[1] - vi[1], v[2] - vi[2]);
            s.divergence += laneDot(dv, g);
            // The sample's pressure: the particle's own plus the rise from x_i to x_b = x_i - r along a_i.
            const simd_float4 rise = -laneDot(ai, r);
            for (int c = 0; c < 3; ++c) {
                s.boundaryGradient[c] += g[c];
                s.boundaryHydrostatic[c] += rise * g[c];
            }
            if constexpr (Corrected) {
                for (int a = 0; a < 3; ++a) {
                    const simd_float4 offset = gamma * r[a];
                    for (int b = 0; b < 3; ++b)
                        s.moment[a][b] -= offset * g[b];
                }
            }
        };
        // The layer behind a backed wall (VirtualWallLayer) of the cell in hand; it moves with the wall.
        VirtualWallLayer layer;
        auto body = [&](const vec3s& x, const vec3s& v, const simd_float4& volume, const std::uint32_t(&j)[4],
                        const bool(&valid)[4]) {
            const vec3s r(xi[0] - x[0], xi[1] - x[1], xi[2] - x[2]);
            if (!layer) {
                term(r, v, volume);
                return;
            }
            const simd_float4 counted = volume * simd_float4(layer.m_volumeFactor);
            term(r, v, counted);
            vec3s offset;
            simd_float4 weight;
            layer.offsets(j, valid, offset, weight);
            term(VirtualWallLayer::toPartner(r, offset), v, counted * weight);
        };
        external->forEachGroup(external->m_firstRigidGroup, external->m_size,
            [&](ParticleColliderInterface* object, std::uint16_t offset, std::uint16_t count) {
                const auto* cell = static_cast<const RigidParticleSubsampling*>(object);
                if (cell->objectMask() == 0)
                    return;
                const NeighborList list { external->m_bytes + offset + ExternalNeighborInfo::kHeaderBytes, count };
                layer = VirtualWallLayer::of(*cell, rigidSpacing, solver.dimensionExponent());
                solver.processRigidNeighborsVectorized(cell, list, body);
                nBoundary += count;
            });
    }

    // Fluid neighbours: the own list, then the other solvers' lists in stored order, each when the filter passes.
    const bool wide = Math::eightLaneLoops();
    const auto fluidList = [&](const SphSolver& neighbor, const NeighborList& list) {
        typename SphSolver::GenericSolverInteractionInfo<K> info = solver.interactionInfo(kernels, neighbor);
        if (!info.m_kernel) {
            info = { &kernels.own(), 1.0f };
            flagMissingPairwiseKernel();
        }
        const bool perParticle = neighbor.m_usePerParticleRestDensity;
        const NeighborColumns columns { neighbor.m_positions.data(), neighbor.m_velocities.data(),
            neighbor.m_accelerations.data(), perParticle ? neighbor.m_restDensities.data() : nullptr,
            perParticle ? 0.0f : static_cast<float>(particleRestDensity / neighbor.m_restDensity) };
        if (wide)
            fluidPassWide<Corrected>(
                *info.m_kernel, info.m_gradientScale, list, columns, dtf, restDensityF, position, predicted, s);
        else
            fluidPass<Corrected, simd_float4>(
                *info.m_kernel, info.m_gradientScale, list, columns, dtf, restDensityF, position, predicted, s);
        nFluid += list.size();
    };
    const ParticleProvider::FilterMask& filter = settings.neighborFilterMask;
    if (hasRecord && filter.passes(solver.objectMask())) {
        const NeighborIndices& own = solver.m_ownNeighbors[index];
        fluidList(solver, NeighborList { own.m_indices, own.m_size });
    }
    if ((flags & NeighborIndices::ExternalFluid) && external) {
        const std::uint16_t end = external->m_firstRigidGroup == ExternalNeighborInfo::kNoRigidGroup
            ? external->m_size
            : external->m_firstRigidGroup;
        external->forEachGroup(
            0, end, [&](ParticleColliderInterface* object, std::uint16_t offset, std::uint16_t count) {
                // Only SPH solvers carry rest densities; other fluids take no part in the pressure system.
                const auto* neighbor = dynamic_cast<const SphSolver*>(object);
                if (!neighbor || !filter.passes(neighbor->objectMask()))
                    return;
                fluidList(
                    *neighbor, NeighborList { external->m_bytes + offset + ExternalNeighborInfo::kHeaderBytes, count });
            });
    }

    const float divergence = laneSum(s.divergence);
    vec3f fluidGradient(laneSum(s.fluidGradient[0]), laneSum(s.fluidGradient[1]), laneSum(s.fluidGradient[2]));
    vec3f boundaryGradient(
        laneSum(s.boundaryGradient[0]), laneSum(s.boundaryGradient[1]), laneSum(s.boundaryGradient[2]));
    float ownPart = 0.0f;
    if constexpr (Corrected) {
        matrix33f moment = matrix33f::zero();
        for (int a = 0; a < 3; ++a)
            for (int b = 0; b < 3; ++b)
                moment(a, b) = laneSum(s.moment[a][b]);
        // Next to a free solid alone, a particle short of neighbours keeps plain gradients: inverting its
        // incomplete moment would magnify its pressure force where nothing holds it.
        const float leastDeterminant = settings.enableKernelCorrection ? 0.0f : kLeastDeterminantNextToFreeSolids;
        const matrix33f stored = correctionFromMoment(moment, solver.dimensionExponent(), leastDeterminant);
        m_kernelCorrection[index] = stored;
        // trace(T L) with L = storedᵀ: Σ T(a, b) stored(a, b).
        for (int a = 0; a < 3; ++a)
            for (int b = 0; b < 3; ++b)
                ownPart += laneSum(s.tensor[a][b]) * stored(a, b);
    } else {
        ownPart = laneSum(s.ownPart);
    }
    m_boundaryHydrostatic[index] = vec3f(laneSum(s.boundaryHydrostatic[0]), laneSum(s.boundaryHydrostatic[1]),
                                       laneSum(s.boundaryHydrostatic[2]))
        * restDensityF;
    m_boundaryAcceleration[index] = acceleration;
    rjBuildPressureSystemFinalizeFluidParticle(index, particleRestDensity, divergence, ownPart, fluidGradient,
        boundaryGradient, nFluid, nBoundary, dt, invDt, settings);
}

void PressureSolverComponent::rjBuildPressureSystemFinalizeFluidParticle(std::uint64_t index,
    double particleRestDensity, float D, float c, Math::vec3f& F, Math::vec3f& B, std::uint64_t nFluid,
    std::uint64_t nBoundary, double dt, double invDt, const ImplicitPressureSolverSettings& settings)
{
    m_gradientSumBoundary[index] = B;

    vec3f u;
    for (int k = 0; k < 3; ++k)
        u[k] = F[k] + static_cast<float>(settings.forceCoefficient * static_cast<double>(B[k]));
    // A plain row next to a corrected one holds the identity here (rjBuildPressureSystem), which leaves u as it is.
    if ((settings.enableKernelCorrection || m_correctNextToFreeSolids) && m_kernelCorrection.data())
        u = m_kernelCorrection[index] * u;

    // Particles held by a script or by the boundary keep their row free of the neighbour gradients.
    const std::uint8_t flags = m_solver->m_flags[index];
    if (!(flags & 0x40) && (flags & 0x0A) != 0x0A)
        c -= u.dot(F + B);

    float diagonal = static_cast<float>(static_cast<double>(c) * dt);
    if (settings.enableEquationOfState && std::abs(settings.bulkModulus) >= kTinyDouble)
        diagonal
            = static_cast<float>(static_cast<double>(diagonal) - (particleRestDensity / settings.bulkModulus) * invDt);
    const float inverseDiagonal = std::abs(diagonal) < kTinyFloat ? 0.0f : 1.0f / diagonal;
    m_invDiagA[index] = inverseDiagonal;

    const float previousSource = m_negDensityError[index];
    const double density = static_cast<double>(m_solver->m_densities[index]);
    const double errorRate = settings.densityErrorTimescale > dt ? 1.0 / settings.densityErrorTimescale : invDt;
    const double source = settings.sourceTerm(settings, this, static_cast<std::size_t>(index), particleRestDensity,
        errorRate, (particleRestDensity - density) * errorRate, particleRestDensity * static_cast<double>(D));
    const float s = static_cast<float>(source);
    m_negDensityError[index] = s;

    float& pressure = m_solver->m_pressures[index];
    const float q = inverseDiagonal;
    const double alpha = settings.pressureInitialValue;
    const float omega = static_cast<float>(settings.iterativeSettings.rjOmega);
    const auto fromSource = [&] { return std::max(0.0f, s * omega * q); };
    if (std::abs(q) < kTinyFloat) {
        pressure = 0.0f;
    } else if (nFluid == 0 && nBoundary > 0) {
        pressure = std::max(0.0f, s * q);
    } else if (std::abs(alpha) < kTinyDouble) {
        pressure = fromSource();
    } else if (settings.useLastErrorForInitialPressure) {
        float factor = 0.0f;
        if (s < 0.0f && std::abs(previousSource) >= kTinyFloat && std::abs(s) >= kTinyFloat)
            factor = std::min(std::max(s / previousSource, 0.0f), static_cast<float>(alpha));
        if (std::abs(factor) >= kTinyFloat)
            pressure *= factor;
        else
            pressure = fromSource();
    } else if (settings.scaleInitialPressureByPredictedChange) {
        const double r = (particleRestDensity * static_cast<double>(D) * dt) / (0.02 * particleRestDensity);
        double factor = 0.0;
        if (r > 0.0 && r < 1.0)
            factor = alpha * (1.0 - r);
        else if (r <= 0.0)
            factor = alpha;
        pressure = static_cast<float>(factor * static_cast<double>(pressure));
    } else {
        pressure = static_cast<float>(alpha * static_cast<double>(pressure));
    }
}

} // namespace Merix::Core
