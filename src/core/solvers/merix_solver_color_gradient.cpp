// The main liquid's colour gradients towards other liquids, the pass that computes them every step, and the two
// optional columns that follow the settings: "color gradient" (cohesion model CSS) and "isOnSurface" (air or
// evaporation).

#include "core/buffers/buffer_set.h"
#include "core/parallel/op_list.h"
#include "core/scene/particle_world_state.h"
#include "core/solvers/merix_solver.h"
#include "core/solvers/merix_solver_neighbor_blocks.h"
#include "core/solvers/thermodynamics/thermo_solver_fluid.h"

#include <algorithm>
#include <memory>
#include <type_traits>
#include <vector>

#include <xmmintrin.h>

namespace Merix::Core {

namespace MerixColorGradient {

using Math::simd_float4;
using Math::vec3f;
using Math::vec3s;

// Flattening only pays where the code is optimised for speed: the sanitizer build instantiates the sum for three
// kernel families, and flattened they took about a fifth of this file's compile time there.
#if defined(__SANITIZE_ADDRESS__)
#define MERIX_COLOR_GRADIENT_FLATTEN
#else
#define MERIX_COLOR_GRADIENT_FLATTEN [[gnu::flatten]]
#endif

/// Lane masks of a last group of one to three neighbours, by its size.
alignas(16) constexpr std::uint32_t kTailLanes[4][4]
    = { { 0u, 0u, 0u, 0u }, { ~0u, 0u, 0u, 0u }, { ~0u, ~0u, 0u, 0u }, { ~0u, ~0u, ~0u, 0u } };

/// body(padded, j, valid) for each group of four of `list`, in list order: the full groups with `padded` false
/// (no lane to drop, so no select), the last one to three neighbours with true, their indices repeated from the
/// first and `valid` marking the real lanes, as LiquidNeighborSums::forEachGroup lays them out.
template <class Body>
[[gnu::always_inline]] inline void forEachLaneGroupOfFour(const NeighborList& list, Body&& body)
{
    const std::size_t count = list.size();
    std::size_t k = 0;
    for (; k + 4 <= count; k += 4) {
        const std::uint32_t j[4] = { list[k], list[k + 1], list[k + 2], list[k + 3] };
        body(std::false_type {}, j, simd_float4());
    }
    if (k < count) {
        const std::size_t rest = count - k;
        const std::uint32_t first = list[k];
        const std::uint32_t j[4] = { first, rest > 1 ? list[k + 1] : first, rest > 2 ? list[k + 2] : first, first };
        body(std::true_type {}, j, simd_float4(_mm_load_ps(reinterpret_cast<const float*>(kTailLanes[rest]))));
    }
}

/// The positions of four neighbours; in a padded group the unused lanes at the far position.
template <bool Padded>
[[gnu::always_inline]] inline vec3s lanePositions(const vec3f* x, const std::uint32_t (&j)[4], simd_float4 valid)
{
    vec3s p = PressureLanes::gatherVec(x, j);
    if constexpr (Padded) {
        const simd_float4 far(Kernel::kSentinelCoordinate);
        for (int c = 0; c < 3; ++c)
            p[c] = Math::select(valid, p[c], far);
    }
    return p;
}

/// (v0 + v1) + (v2 + v3), paired as LiquidNeighborSums::laneSum pairs them, with shuffles in registers instead of
/// lane reads through the stack.
[[gnu::always_inline]] inline float pairedLaneSum(simd_float4 v)
{
    const __m128 pairs = _mm_add_ps(v.m_Value, _mm_shuffle_ps(v.m_Value, v.m_Value, _MM_SHUFFLE(2, 3, 0, 1)));
    return _mm_cvtss_f32(_mm_add_ss(pairs, _mm_movehl_ps(pairs, pairs)));
}

/// Σ λ w ∇W over the fluid groups of `info`, the external record of particle i at xi, that belong to other liquids,
/// with the kernels of one family; full groups of four without lane selects. Out of line, so that the many
/// particles away from any interface cost the pass loop no spills, and flattened: left to itself the compiler calls
/// the group bodies, gathers and kernels out of line, through the library's PLT.
template <class K>
[[gnu::noinline]] MERIX_COLOR_GRADIENT_FLATTEN vec3f interfaceSum(const MerixSolver& liquid,
    const MerixNeighborBlocks::OtherLiquidTable<K>& table, const ExternalNeighborInfo& info, const vec3f& xi,
    std::size_t i, std::atomic<bool>& missing)
{
    const vec3s xI = PressureLanes::broadcast(xi);
    vec3s gradient;
    const std::uint16_t end = std::min(info.m_firstRigidGroup, info.m_size);
    info.forEachGroup(0, end, [&](const ParticleColliderInterface* object, std::uint16_t offset, std::uint16_t n) {
        // The table's entry read in place: a copy of it would go through the stack for every particle.
        const MerixNeighborBlocks::OtherLiquidBlock<K>* entry = table.known(object);
        MerixNeighborBlocks::OtherLiquidBlock<K> resolved;
        if (!entry) {
            resolved = table.find(object);
            entry = &resolved;
        }
        const MerixNeighborBlocks::OtherLiquidBlock<K>& block = *entry;
        if (!block.liquid)
            return;
        if (!block.kernel) {
            if (!missing.load(std::memory_order_relaxed))
                missing.store(true, std::memory_order_relaxed);
            return;
        }
        const NeighborList list { info.m_bytes + offset + ExternalNeighborInfo::kHeaderBytes, n };
        const SphLiquidSolver& other = *block.liquid;
        const K& kernel = *block.kernel;
        const vec3f* x = LiquidNeighborSums::positions(other);
        if (other.usePerParticleRestDensity()) {
            const float* densities = LiquidNeighborSums::restDensities(other);
            const simd_float4 rhoI(static_cast<float>(liquid.getParticleRestDensity(i)));
            const simd_float4 lambda(block.scale);
            forEachLaneGroupOfFour(list, [&](auto padded, const std::uint32_t(&j)[4], simd_float4 valid) {
                const simd_float4 total = rhoI + PressureLanes::gatherFloat(densities, j);
                // A select, so that a zero or negative sum never reaches the weight.
                const simd_float4 weight
                    = Math::select(total > simd_float4(), simd_float4(2.0f) * rhoI / total, simd_float4());
                gradient += kernel.radiusAgnosticGradient(xI - lanePositions<decltype(padded)::value>(x, j, valid))
                    * (lambda * weight);
            });
            return;
        }
        const simd_float4 factor(block.uniform ? block.factor
                                               : block.scale
                    * MerixNeighborBlocks::densityWeight(liquid.getParticleRestDensity(i), other.restDensity()));
        forEachLaneGroupOfFour(list, [&](auto padded, const std::uint32_t(&j)[4], simd_float4 valid) {
            gradient
                += kernel.radiusAgnosticGradient(xI - lanePositions<decltype(padded)::value>(x, j, valid)) * factor;
        });
    });
    return vec3f(pairedLaneSum(gradient[0]), pairedLaneSum(gradient[1]), pairedLaneSum(gradient[2]));
}

/// How far ahead of the particle in hand the pass asks for external lists: enough to cover the cache latency of
/// one list with the work of the particles between.
constexpr std::size_t kListPrefetchDistance = 16;
/// How far ahead the own records are asked for: their stream of 14-byte items is read for every particle.
constexpr std::size_t kRecordStreamDistance = 64;

} // namespace MerixColorGradient

void MerixSolver::computeColorGradient_FluidParticle(std::uint64_t i)
{
    Math::vec3f gradient(0.0f, 0.0f, 0.0f);
    // A kernel family outside the enumeration contributes nothing.
    if (LiquidNeighborSums::hasExternalFluidGroups(*this, i))
        withDensityKernels([&](const auto& kernels) {
            const MerixNeighborBlocks::OtherLiquidTable table(*this, kernels);
            gradient = MerixColorGradient::interfaceSum(
                *this, table, m_externalNeighbors[i], m_positions[i], i, m_missingPairwiseKernel);
        });
    m_colorGradients[i] = gradient;
}

std::unique_ptr<ParallelUtils::AbstractQueue> MerixSolver::computeColorGradientFluid(ParticleWorldState& state)
{
    // The model may have become CSS after the columns were prepared; without CSS there is no column to write.
    updateHasColorGradientBuffer();
    if (cohesionModel() != CohesionModel::CSS)
        return nullptr;
    std::vector<NeighborDataDependency> dependencies { fluidNeighborDependency("Position", 1) };
    if (usePerParticleRestDensity())
        dependencies.push_back(fluidNeighborDependency("restDensity", 1));
    auto queue = std::make_unique<ParallelUtils::OpList<>>(OMP::get_max_threads());
    const auto map = [&](const auto& body) {
        mapSimulationParticles(
            state, { "color gradient" }, dependencies, queue, body, ParallelUtils::ScheduleHints::dynamic(64));
    };
    // The other liquids are resolved here, once; the body then runs the sum of computeColorGradient_FluidParticle.
    const bool known = withDensityKernels([&](const auto& kernels) {
        // The records and the column are read through pointers taken here: the particle count and the neighbour
        // records stay as they are until the list has run, and the per-particle test of the many particles away
        // from any interface then costs a load and a branch.
        const std::size_t withRecords = std::min(m_ownNeighbors.size(), m_externalNeighbors.size());
        map([this, table = MerixNeighborBlocks::OtherLiquidTable(*this, kernels, m_collider),
                records = m_ownNeighbors.data(), external = m_externalNeighbors.data(), withRecords,
                positions = m_positions.data(), gradients = m_colorGradients.data()](std::size_t i) {
            if (const std::size_t stream = i + MerixColorGradient::kRecordStreamDistance; stream < withRecords)
                _mm_prefetch(reinterpret_cast<const char*>(records + stream), _MM_HINT_T0);
            // Only for particles with external fluid groups: the flags come with the records the test below reads
            // anyway, while reading every external record would stream a second array through the cache.
            const std::size_t ahead = i + MerixColorGradient::kListPrefetchDistance;
            if (ahead < withRecords && (records[ahead].m_flags & NeighborIndices::ExternalFluid) != 0) {
                if (const unsigned char* bytes = external[ahead].m_bytes)
                    _mm_prefetch(reinterpret_cast<const char*>(bytes), _MM_HINT_T0);
                // Its position too: the particles between read none, so the line is rarely in the cache.
                _mm_prefetch(reinterpret_cast<const char*>(positions + ahead), _MM_HINT_T0);
            }
            // Most particles lie away from any interface: they skip the sum and its reads.
            gradients[i] = i < withRecords && (records[i].m_flags & NeighborIndices::ExternalFluid) != 0
                ? MerixColorGradient::interfaceSum(*this, table, external[i], positions[i], i, m_missingPairwiseKernel)
                : Math::vec3f(0.0f, 0.0f, 0.0f);
        });
    });
    if (!known)
        map([this](std::size_t i) { computeColorGradient_FluidParticle(i); });
    // A pairwise kernel can be missing only between liquids of different spacings: with one common spacing the
    // pass needs no report, and so no barrier before it (each one wakes the whole team again).
    if (mixedSpacing())
        queue->addMaster([this] { reportMissingPairwiseKernel("colour gradients"); });
    return queue;
}

#undef MERIX_COLOR_GRADIENT_FLATTEN

void MerixSolver::updateHasColorGradientBuffer()
{
    const bool wanted = cohesionModel() == CohesionModel::CSS;
    if (BufferSet::AbstractBuffer* column = m_colorGradients.buffer())
        m_particles.setBufferEnabled(column, wanted);
}

void MerixSolver::updateOnSurfaceBuffer(bool forceDisable)
{
    bool air = false;
    if (const ThermoSolverFluid* thermo = thermoSolverFluid())
        if (thermo->thermodynamicSystemType() != ThermoEnums::ThermodynamicSystemType::None)
            air = thermo->hasAirInteraction();
    const bool wanted = !forceDisable && (air || performEvaporation());
    if (BufferSet::AbstractBuffer* column = m_particles.findBuffer("isOnSurface"))
        m_particles.setBufferEnabled(column, wanted);
    Q_EMIT surfaceBufferUpdated();
}

void MerixSolver::reportMissingPairwiseKernel(const char* pass)
{
    if (!m_missingPairwiseKernel.exchange(false, std::memory_order_relaxed))
        return;
    qWarning().noquote() << QStringLiteral("%1: a neighbouring liquid of another particle spacing has no pairwise "
                                           "kernel; its particles were left out of the %2.")
                                .arg(objectName(), QString::fromLatin1(pass));
}

} // namespace Merix::Core
