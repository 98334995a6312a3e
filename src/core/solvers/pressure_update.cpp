// The per-particle halves of one relaxed-Jacobi iteration of the coupled pressure solve: loop one (the pressure
// gradient from the current pressures and the particle's own part of (A·p)), the neighbour sum of loop two (the
// divergence of the neighbours' gradients) and the pressure gradient towards void particles. Neighbours are summed
// four per step in single-precision lanes; the neighbour solvers' columns, kernels and filter results are looked up
// once per pass (prepareNeighborTable), not per particle.

#include "core/parallel/omp_wrappers.h"
#include "core/parallel/op_list.h"
#include "core/solvers/particle_solver.h"
#include "core/solvers/pressure_lanes.h"
#include "core/solvers/pressure_solver_component.h"
#include "core/solvers/pressure_solver_settings.h"
#include "core/solvers/sph_solver.h"
#include "core/solvers/sph_void_solver.h"
#include "core/steps/particle_world_state.h"
#include "core/utility/math/lane_width.h"
#include "core/utility/math/simd_float4.h"
#include "core/utility/math/simd_float8.h"

#include <cmath>

namespace Merix::Core {

namespace {

using Math::matrix33f;
using Math::simd_float4;
using Math::simd_float8;
using Math::vec3f;
using Math::vec3s;
using PressureLanes::addGroups;
using PressureLanes::broadcastLanes;
using PressureLanes::gatherFloatLanes;
using PressureLanes::kLaneCount;
using PressureLanes::laneSum;

constexpr std::uint8_t kHeldOrScripted = 0x42;
constexpr std::uint32_t kVoidMaskBit = 0x200;

/// The positions of the neighbours `j`, the padded lanes moved to the sentinel outside every support.
template <bool Padded, class L>
[[gnu::always_inline]] inline Math::vec<3, L> neighborPositions(
    const vec3f* x, const std::uint32_t (&j)[PressureLanes::kLaneCount<L>], L valid)
{
    Math::vec<3, L> p = PressureLanes::gatherVecLanes<L>(x, j);
    if constexpr (Padded) {
        const L far(Kernel::kSentinelCoordinate);
        for (int c = 0; c < 3; ++c)
            p[c] = Math::select(valid, p[c], far);
    }
    return p;
}

double voidPressureOf(const ParticleColliderInterface* object)
{
    const auto* voidSolver = dynamic_cast<const SphVoidSolver*>(object);
    return voidSolver ? voidSolver->voidForceFactor() : 0.0;
}

} // namespace

float* SolverPressureAccessor::operator()(const PressureSolverComponent* component) const
{
    return component->solverPressures();
}

float* PressureSolverComponent::solverPressures() const
{
    return m_solver->m_pressures.data();
}

void PressureSolverComponent::swapInNewPressures()
{
    m_solver->m_pressures.buffer()->swapData(m_ownPartPressureLaplacian.buffer());
}

template <class Accept, class F>
void PressureSolverComponent::forEachNeighborList(std::size_t index, bool own, Accept&& accept, F&& f) const
{
    const SphSolver& solver = *m_solver;
    const bool hasRecord = index < solver.m_ownNeighbors.size();
    if (hasRecord && own) {
        const NeighborIndices& record = solver.m_ownNeighbors[index];
        f(m_neighborTable.front(), NeighborList { record.m_indices, record.m_size });
    }
    const std::uint16_t flags = hasRecord ? solver.m_ownNeighbors[index].m_flags : 0;
    if (!(flags & NeighborIndices::ExternalFluid) || index >= solver.m_externalNeighbors.size())
        return;
    const ExternalNeighborInfo& external = solver.m_externalNeighbors[index];
    const std::uint16_t end = external.m_firstRigidGroup == ExternalNeighborInfo::kNoRigidGroup
        ? external.m_size
        : external.m_firstRigidGroup;
    external.forEachGroup(0, end, [&](ParticleColliderInterface* object, std::uint16_t offset, std::uint16_t count) {
        const PressureNeighborEntry entry = neighborEntry(object);
        if (accept(entry))
            f(entry, NeighborList { external.m_bytes + offset + ExternalNeighborInfo::kHeaderBytes, count });
    });
}

// Neighbour table.

namespace {

PressureNeighborEntry makeEntry(
    const SphSolver& owner, const ParticleColliderInterface* object, const ParticleProvider::FilterMask& filter)
{
    PressureNeighborEntry entry;
    entry.object = object;
    const auto* neighbor = dynamic_cast<const SphSolver*>(object);
    if (!neighbor)
        return entry;
    entry.solver = neighbor;
    entry.objectMask = neighbor->objectMask();
    entry.passes = filter.passes(entry.objectMask);
    entry.component = neighbor->pressureComponent();
    if (!entry.component)
        entry.component = const_cast<SphSolver*>(neighbor)->findComponent<PressureSolverComponent>();
    if (entry.objectMask & kVoidMaskBit)
        entry.voidPressure = -static_cast<float>(101325.0 * voidPressureOf(object));
    owner.withDensityKernels([&](const auto& kernels) {
        auto info = owner.interactionInfo(kernels, *neighbor);
        if (!info.m_kernel) {
            info.m_kernel = &kernels.own();
            info.m_gradientScale = 1.0f;
            entry.missingPairwiseKernel = true;
        }
        entry.kernel = info.m_kernel;
        entry.gradientScale = info.m_gradientScale;
    });
    return entry;
}

} // namespace

void PressureSolverComponent::prepareNeighborTable(
    const std::vector<PressureSolverComponent*>& coupled, const ImplicitPressureSolverSettings& settings)
{
    m_neighborFilter = settings.neighborFilterMask;
    m_neighborTable.clear();
    // The own solver first: its entry serves the own list.
    m_neighborTable.push_back(makeEntry(*m_solver, m_solver, m_neighborFilter));
    m_neighborTable.front().component = this;
    for (PressureSolverComponent* other : coupled)
        if (other != this && other)
            m_neighborTable.push_back(makeEntry(*m_solver, other->m_solver, m_neighborFilter));
    m_ownListPasses = m_neighborTable.front().passes;
    m_ownIsVoid = (m_neighborTable.front().objectMask & kVoidMaskBit) != 0;
    for (const PressureNeighborEntry& entry : m_neighborTable)
        if (entry.missingPairwiseKernel)
            flagMissingPairwiseKernel();
}

PressureNeighborEntry PressureSolverComponent::neighborEntry(const ParticleColliderInterface* object) const
{
    for (const PressureNeighborEntry& entry : m_neighborTable)
        if (entry.object == object)
            return entry;
    // A solver outside the solve (a void, a liquid not added): looked up here, once per list.
    PressureNeighborEntry entry = makeEntry(*m_solver, object, m_neighborFilter);
    if (entry.missingPairwiseKernel)
        const_cast<PressureSolverComponent*>(this)->flagMissingPairwiseKernel();
    return entry;
}

// Loop one.

std::unique_ptr<ParallelUtils::AbstractQueue> PressureSolverComponent::rjSolvePressureLoopOne(
    ParticleWorldState& state, const SolverPressureAccessor&, const ImplicitPressureSolverSettings& settings)
{
    if (m_neighborTable.empty() || !(m_neighborFilter == settings.neighborFilterMask))
        prepareNeighborTable({}, settings);
    auto queue = std::make_unique<ParallelUtils::OpList<>>(OMP::get_max_threads());
    std::vector<NeighborDataDependency> dependencies { ParticleSolver::fluidNeighborDependency("Pressure", 1) };
    // Decided alike on every worker, as the exchange of the corrections is: a worker without particles has a column
    // without items (no data), and asked for no exchange where its neighbour sent its items.
    const bool nextToFree = m_correctNextToFreeSolids && m_kernelCorrection.buffer();
    if (settings.enableKernelCorrection || nextToFree)
        dependencies.push_back(ParticleSolver::fluidNeighborDependency("kernel_correction", 1));
    const ParallelUtils::ScheduleHints hints = m_solver->enableDeterministicMode()
        ? ParallelUtils::ScheduleHints {}
        : ParallelUtils::ScheduleHints::dynamic(64);
    const std::vector<std::string> written { "pressure_gradient", "own_part_pressure_laplacian",
        "previous_pressure_step", "delta_density_error" };
    const ImplicitPressureSolverSettings* s = &settings;
    if (settings.enableKernelCorrection) {
        m_solver->mapSimulationParticles(
            state, written, dependencies, queue, [this, s](std::size_t i) { loopOne<true>(i, *s); }, hints);
    } else if (nextToFree) {
        // The rows the assembly corrected (rjBuildPressureSystem); the others hold the identity.
        m_solver->mapSimulationParticles(
            state, written, dependencies, queue,
            [this, s](std::size_t i) {
                if (nextToFreeSolid(i))
                    loopOne<true>(i, *s);
                else
                    loopOne<false>(i, *s);
            },
            hints);
    } else {
        m_solver->mapSimulationParticles(
            state, written, dependencies, queue, [this, s](std::size_t i) { loopOne<false>(i, *s); }, hints);
    }
    return queue;
}

void PressureSolverComponent::rjSolvePressureLoopOne_FluidParticle(
    std::size_t index, const SolverPressureAccessor&, const ImplicitPressureSolverSettings& settings)
{
    loopOne<false>(index, settings);
}

void PressureSolverComponent::rjSolvePressureLoopOne_FluidParticle_kernelcorrected(
    std::size_t index, const SolverPressureAccessor&, const ImplicitPressureSolverSettings& settings)
{
    loopOne<true>(index, settings);
}

template <bool Corrected>
void PressureSolverComponent::loopOne(std::size_t index, const ImplicitPressureSolverSettings& settings)
{
    const std::uint8_t flags = m_solver->m_flags[index];
    if (flags & kHeldOrScripted) {
        m_pressureGradient[index] = vec3f();
        m_ownPartPressureLaplacian[index] = 0.0f;
        if (settings.iterativeSettings.enableImprovedRJ) {
            if (m_previousPressureStep.data())
                m_previousPressureStep[index] = 0.0f;
            if (m_deltaDensityError.data())
                m_deltaDensityError[index] = 0.0f;
        }
        return;
    }
    bool done = false;
    const bool wide = Math::eightLaneLoops();
    m_solver->withDensityKernels([&](const auto& kernels) {
        if (wide)
            loopOneWide<Corrected>(kernels, index, settings);
        else
            loopOneWith<Corrected, simd_float4>(kernels, index, settings);
        done = true;
    });
    if (done)
        return;
    // An unknown family has no kernel: no neighbour sums, only the boundary and void terms.
    const vec3f b = m_gradientSumBoundary[index];
    const float p = m_solver->m_pressures[index];
    const float c = static_cast<float>(settings.forceCoefficient);
    const vec3f v = computeVoidPressureGradient(m_solver->m_positions[index], index, settings);
    vec3f t = p * (c * b) + (p > 0.0f ? m_boundaryHydrostatic[index] : vec3f());
    if constexpr (Corrected)
        t = m_kernelCorrection[index] * t;
    const vec3f g = v + t;
    m_pressureGradient[index] = g;
    m_ownPartPressureLaplacian[index] = g.dot(b);
}

template <bool Corrected, class K>
MERIX_EIGHT_LANES [[gnu::flatten]] void PressureSolverComponent::loopOneWide(
    const Kernel::KernelSet<K>& kernels, std::size_t index, const ImplicitPressureSolverSettings& settings)
{
    loopOneWith<Corrected, simd_float8>(kernels, index, settings);
}

template <bool Corrected, class L, class K>
void PressureSolverComponent::loopOneWith(
    const Kernel::KernelSet<K>& kernels, std::size_t index, const ImplicitPressureSolverSettings& settings)
{
    (void)kernels;
    constexpr std::size_t n = kLaneCount<L>;
    const SphSolver& solver = *m_solver;
    const vec3f position = solver.m_positions[index];
    const Math::vec<3, L> xi = broadcastLanes<L>(position);
    // The sums stay in four lanes whatever the width: each group of four neighbours is added to them in turn.
    vec3s sumGradient;
    vec3s sumPressure;

    const auto list = [&](const PressureNeighborEntry& entry, const NeighborList& neighbors) {
        const K& kernel = *static_cast<const K*>(entry.kernel);
        const L scale(entry.gradientScale);
        const vec3f* x = entry.solver->m_positions.data();
        const float* p = entry.solver->m_pressures.data();
        // With gcSymmetric each neighbour's term is corrected with its own matrix; otherwise with L_i, applied once
        // to the whole sum below.
        const matrix33f* correction = nullptr;
        if constexpr (Corrected)
            if (settings.gcSymmetric)
                correction = entry.component->kernelCorrection().data();
        const auto group = [&]<bool Padded>(const std::uint32_t(&j)[n], L valid, int groups) {
            const Math::vec<3, L> xj = neighborPositions<Padded>(x, j, valid);
            const Math::vec<3, L> r(xi[0] - xj[0], xi[1] - xj[1], xi[2] - xj[2]);
            const Math::vec<3, L> gradient = kernel.radiusAgnosticGradient(r);
            const Math::vec<3, L> g(gradient[0] * scale, gradient[1] * scale, gradient[2] * scale);
            L pj = gatherFloatLanes<L>(p, j);
            if constexpr (Padded)
                pj = Math::select(valid, pj, L());
            for (int c = 0; c < 3; ++c)
                addGroups(sumGradient[c], g[c], groups);
            if (correction) {
                // (L_j g)_r = l[r] g_0 + l[r+3] g_1 + l[r+6] g_2, lane by lane.
                std::uint32_t offsets[n];
                for (std::size_t lane = 0; lane < n; ++lane)
                    offsets[lane] = 9 * j[lane];
                const float* l = correction->data();
                for (int rr = 0; rr < 3; ++rr) {
                    L corrected;
                    for (int cc = 0; cc < 3; ++cc)
                        corrected += gatherFloatLanes<L>(l + rr + 3 * cc, offsets) * g[cc];
                    addGroups(sumPressure[rr], pj * corrected, groups);
                }
            } else {
                for (int c = 0; c < 3; ++c)
                    addGroups(sumPressure[c], pj * g[c], groups);
            }
        };
        PressureLanes::forEachLaneStep<L>(
            neighbors, [&](const std::uint32_t(&j)[n]) { group.template operator()<false>(j, L(), 2); },
            [&](const std::uint32_t(&j)[n], L valid, int groups) {
                group.template operator()<true>(j, valid, groups);
            });
    };

    forEachNeighborList(
        index, m_ownListPasses, [](const PressureNeighborEntry& e) { return e.passes && e.component; }, list);

    const vec3f sg(laneSum(sumGradient[0]), laneSum(sumGradient[1]), laneSum(sumGradient[2]));
    vec3f sp(laneSum(sumPressure[0]), laneSum(sumPressure[1]), laneSum(sumPressure[2]));
    const vec3f b = m_gradientSumBoundary[index];
    const float c = static_cast<float>(settings.forceCoefficient);
    const float pi = solver.m_pressures[index];
    // The boundary's samples stand for liquid below and beside the particle, whose pressure grows along the
    // particle's non-pressure acceleration; a particle without pressure (a free surface, spray) has none beneath.
    vec3f t = pi * (sg + c * b) + (pi > 0.0f ? m_boundaryHydrostatic[index] : vec3f());
    if constexpr (Corrected) {
        const matrix33f& li = m_kernelCorrection[index];
        t = li * t;
        if (!settings.gcSymmetric)
            sp = li * sp;
    }
    const vec3f v = computeVoidPressureGradient(position, index, settings);
    const vec3f g = (sp + v) + t;
    m_pressureGradient[index] = g;
    m_ownPartPressureLaplacian[index] = g.dot(sg + b);
}

// Loop two's neighbour sum.

float PressureSolverComponent::rjSolvePressureLoopTwoSum(std::size_t index, double particleRestDensity) const
{
    float sum = 0.0f;
    const bool wide = Math::eightLaneLoops();
    m_solver->withDensityKernels([&](const auto& kernels) {
        sum = wide ? loopTwoWide(kernels, index, particleRestDensity)
                   : loopTwoWith<simd_float4>(kernels, index, particleRestDensity);
    });
    return sum;
}

template <class K>
MERIX_EIGHT_LANES [[gnu::flatten]] float PressureSolverComponent::loopTwoWide(
    const Kernel::KernelSet<K>& kernels, std::size_t index, double particleRestDensity) const
{
    return loopTwoWith<simd_float8>(kernels, index, particleRestDensity);
}

template <class L, class K>
float PressureSolverComponent::loopTwoWith(
    const Kernel::KernelSet<K>&, std::size_t index, double particleRestDensity) const
{
    constexpr std::size_t n = kLaneCount<L>;
    const SphSolver& solver = *m_solver;
    const Math::vec<3, L> xi = broadcastLanes<L>(solver.m_positions[index]);
    const float restDensityF = static_cast<float>(particleRestDensity);
    simd_float4 sum;

    const auto list = [&](const PressureNeighborEntry& entry, const NeighborList& neighbors) {
        const K& kernel = *static_cast<const K*>(entry.kernel);
        const L scale(entry.gradientScale);
        const SphSolver& t = *entry.solver;
        const vec3f* x = t.m_positions.data();
        const vec3f* gradients = entry.component->pressureGradient().data();
        const float* restDensities = t.m_usePerParticleRestDensity ? t.m_restDensities.data() : nullptr;
        const L ratio(restDensities ? 0.0f : static_cast<float>(particleRestDensity / t.m_restDensity));
        const L own(restDensityF);
        const auto group = [&]<bool Padded>(const std::uint32_t(&j)[n], L valid, int groups) {
            const Math::vec<3, L> xj = neighborPositions<Padded>(x, j, valid);
            const Math::vec<3, L> r(xi[0] - xj[0], xi[1] - xj[1], xi[2] - xj[2]);
            const Math::vec<3, L> gradient = kernel.radiusAgnosticGradient(r);
            const Math::vec<3, L> gj = PressureLanes::gatherVecLanes<L>(gradients, j);
            L f = ratio;
            if (restDensities) {
                const L rho = gatherFloatLanes<L>(restDensities, j);
                f = Math::select(rho > L(), own / rho, L());
            }
            L term = (gj[0] * gradient[0] + gj[1] * gradient[1] + gj[2] * gradient[2]) * scale * f;
            if constexpr (Padded)
                term = Math::select(valid, term, L());
            addGroups(sum, term, groups);
        };
        PressureLanes::forEachLaneStep<L>(
            neighbors, [&](const std::uint32_t(&j)[n]) { group.template operator()<false>(j, L(), 2); },
            [&](const std::uint32_t(&j)[n], L valid, int groups) {
                group.template operator()<true>(j, valid, groups);
            });
    };

    forEachNeighborList(
        index, m_ownListPasses, [](const PressureNeighborEntry& e) { return e.passes && e.component; }, list);
    return laneSum(sum);
}

// Void pressure gradient.

vec3f PressureSolverComponent::computeVoidPressureGradient(
    const vec3f& position, std::size_t index, const ImplicitPressureSolverSettings& settings)
{
    vec3f result;
    if (!settings.enableVoidPressureGradient)
        return result;
    const SphSolver& solver = *m_solver;
    const auto voidList = [&](const PressureNeighborEntry& entry, const NeighborList& neighbors) {
        float normalization = 0.0f;
        switch (solver.dimensionExponent()) {
        case 2:
            normalization = static_cast<float>(0.3132832080200501);
            break;
        case 3:
            normalization = static_cast<float>(0.19379844961240308);
            break;
        default:
            // Reported by the solve after the pass: nothing may be thrown or logged here.
            m_voidDimensionError.store(true, std::memory_order_relaxed);
            return;
        }
        const SphSolver& t = *entry.solver;
        const Kernel::CubicSplineKernel* kernel = &solver.cubicSplineKernels().own();
        if (t.spacing() != solver.spacing()) {
            kernel = solver.cubicSplineKernels().pairwise().get(t.uniqueID());
            if (!kernel) {
                kernel = &solver.cubicSplineKernels().own();
                flagMissingPairwiseKernel();
            }
        }
        const float radius = static_cast<float>(kernel->spacing() * kernel->supportFactor());
        const float inverse = 1.0f / radius;
        const float c = inverse * inverse;
        const float pressure = entry.voidPressure;
        const vec3f* x = t.m_positions.data();
        const float* density = t.m_densities.data();
        for (std::size_t k = 0; k < neighbors.size(); ++k) {
            const std::uint32_t j = neighbors[k];
            const vec3f r = position - x[j];
            const float z = 1.0f - r.dot(r) * c;
            const float f = z > 0.0f ? (z * -3.0f) * z * c : 0.0f;
            result += r * f * normalization * (density[j] * pressure);
        }
    };
    forEachNeighborList(
        index, m_ownIsVoid, [](const PressureNeighborEntry& e) { return e.solver && (e.objectMask & kVoidMaskBit); },
        voidList);
    return result;
}

} // namespace Merix::Core
