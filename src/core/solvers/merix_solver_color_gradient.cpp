// The main liquid's colour gradients towards other liquids, the pass that computes them every step, and the two
// optional columns that follow the settings: "color gradient" (cohesion model CSS) and "isOnSurface" (air or
// evaporation).

#include "core/buffers/buffer_set.h"
#include "core/parallel/op_list.h"
#include "core/solvers/merix_solver.h"
#include "core/solvers/merix_solver_neighbor_blocks.h"
#include "core/solvers/particle_solver_blocks.h"
#include "core/solvers/thermodynamics/thermo_solver_fluid.h"
#include "core/steps/particle_world_state.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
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
/// first and `valid` marking the real lanes, as LiquidNeighborSums::forEachGroup lays them out. A last group of one
/// goes to lone(j) instead when one is given.
template <class Body, class Lone = std::nullptr_t>
[[gnu::always_inline]] inline void forEachLaneGroupOfFour(const NeighborList& list, Body&& body, Lone&& lone = nullptr)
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
        if constexpr (!std::is_same_v<std::decay_t<Lone>, std::nullptr_t>) {
            if (rest == 1) {
                lone(first);
                return;
            }
        }
        const std::uint32_t j[4] = { first, rest > 1 ? list[k + 1] : first, rest > 2 ? list[k + 2] : first, first };
        body(std::true_type {}, j, simd_float4(_mm_load_ps(reinterpret_cast<const float*>(kTailLanes[rest]))));
    }
}

/// Lane 0 of a padded group of one, on its own: the same operations as radiusAgnosticGradient's lane, then the
/// block's factor, in the same order, so the bits are those the lane would get. The three padded lanes would
/// only add ±0 to their sums (never −0 themselves: they start at +0), which leaves them as they are.
template <class K>
[[gnu::always_inline]] inline vec3f loneGradient(const K& kernel, const vec3f& xi, const vec3f& xj, float factor)
{
    const vec3f r = xi - xj;
    const float distance = _mm_cvtss_f32(_mm_sqrt_ss(_mm_set_ss(r.squaredLength())));
    const float q = distance * kernel.inverseSupportRadius();
    const float g = distance > 1e-6f && q < 1.0f
        ? kernel.radiusAgnosticGradientCoefficient() * K::Smoothing::shapeDerivative(q) / distance
        : 0.0f;
    return vec3f((r[0] * g) * factor, (r[1] * g) * factor, (r[2] * g) * factor);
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

/// (v0 + v1) + (v2 + v3) of each component, paired as LiquidNeighborSums::laneSum pairs them: the three vectors
/// turned into lanes first, so that the three sums take two vector additions instead of a shuffle chain each.
[[gnu::always_inline]] inline vec3f pairedLaneSums(const vec3s& v)
{
    __m128 lane0 = v[0].m_Value;
    __m128 lane1 = v[1].m_Value;
    __m128 lane2 = v[2].m_Value;
    __m128 lane3 = _mm_setzero_ps();
    _MM_TRANSPOSE4_PS(lane0, lane1, lane2, lane3);
    const __m128 sums = _mm_add_ps(_mm_add_ps(lane0, lane1), _mm_add_ps(lane2, lane3));
    alignas(16) float out[4];
    _mm_store_ps(out, sums);
    return vec3f(out[0], out[1], out[2]);
}

/// gradient += Σ C f'(q) r / |r| × factor over one fluid group of positions `x`, in the four-lane layout.
template <class K>
[[gnu::always_inline]] inline void addUniformGroup(const K& kernel, const vec3f* x, const NeighborList& list,
    const vec3s& xI, const vec3f& xi, float uniform, vec3s& gradient)
{
    const simd_float4 factor(uniform);
    forEachLaneGroupOfFour(
        list,
        [&](auto padded, const std::uint32_t(&j)[4], simd_float4 valid) {
            gradient
                += kernel.radiusAgnosticGradient(xI - lanePositions<decltype(padded)::value>(x, j, valid)) * factor;
        },
        // Many interface particles end on one neighbour (or have only one): a whole group for it would cost
        // as much as a full one.
        [&](std::uint32_t j) {
            const vec3f lone = loneGradient(kernel, xi, x[j], uniform);
            for (int c = 0; c < 3; ++c)
                gradient[c] = simd_float4(_mm_add_ss(gradient[c].m_Value, _mm_set_ss(lone[c])));
        });
}

/// Σ λ w ∇W over the fluid groups of `info`, the external record of particle i at xi, that belong to other liquids,
/// with the kernels of one family; full groups of four without lane selects. Always inlined into loops that are
/// flattened: left to itself the compiler calls the group bodies, gathers and kernels out of line, through the
/// library's PLT.
template <class K>
[[gnu::always_inline]] inline vec3f interfaceSumInline(const MerixSolver& liquid,
    const MerixNeighborBlocks::OtherLiquidTable<K>& table, const ExternalNeighborInfo& info, const vec3f& xi,
    std::size_t i, std::atomic<bool>& missing)
{
    const vec3s xI = PressureLanes::broadcast(xi);
    vec3s gradient;
    const std::uint16_t end = std::min(info.m_firstRigidGroup, info.m_size);
    info.forEachGroup(0, end, [&](const ParticleColliderInterface* object, std::uint16_t offset, std::uint16_t n) {
        const auto add = [&](const MerixNeighborBlocks::OtherLiquidBlock<K>& block) {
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
            const float uniform = block.uniform ? block.factor
                                                : block.scale
                    * MerixNeighborBlocks::densityWeight(liquid.getParticleRestDensity(i), other.restDensity());
            addUniformGroup(kernel, x, list, xI, xi, uniform, gradient);
        };
        // The table's entry read in place; a set outside the table is resolved here.
        if (const MerixNeighborBlocks::OtherLiquidBlock<K>* entry = table.known(object))
            add(*entry);
        else
            add(table.find(object));
    });
    return pairedLaneSums(gradient);
}

template <class K>
[[gnu::noinline]] MERIX_COLOR_GRADIENT_FLATTEN vec3f interfaceSum(const MerixSolver& liquid,
    const MerixNeighborBlocks::OtherLiquidTable<K>& table, const ExternalNeighborInfo& info, const vec3f& xi,
    std::size_t i, std::atomic<bool>& missing)
{
    return interfaceSumInline(liquid, table, info, xi, i, missing);
}

/// A prefetch the compiler keeps: GCC drops a loop or function whose only effect is builtin prefetches.
[[gnu::always_inline]] inline void prefetchLine(const void* address)
{
    asm volatile("prefetcht0 %0" : : "m"(*static_cast<const char*>(address)));
}

/// The colour-gradient pass of one kernel family over blocks of particles: the other liquids resolved on the
/// building thread, the records and columns read through pointers taken there (the particle count and the
/// neighbour records stay as they are until the list has run).
///
/// A scan runs ahead of the particles in hand, 64 indices a step: it gives the particles away from any interface
/// (0,0,0) and queues those with external fluid groups in a ring. The queued particles are then summed in runs, one
/// out-of-line call per run, that keep kDepth queued particles ahead of the one in hand, so that a call's set-up
/// is shared by a step's worth of interface particles instead of paid by each. While a particle waits in the queue
/// its reads are asked for stage by stage, each stage a few interface particles (the unit of work) before the
/// next: its external record when queued, its list and position at kListStage, its neighbours' positions at
/// kPositionStage. The queue only decides what is asked for early; every particle's sum reads its own records.
template <class K>
struct InterfacePass
{
    /// Interface particles kept queued ahead of the one in hand while the scan has more to give.
    static constexpr std::size_t kDepth = 16;
    /// Indices one scan step looks at, one bit each in a word of the step's interface particles.
    static constexpr std::size_t kScanStep = 64;
    /// A step is scanned while at most kDepth particles are queued, so the ring holds kDepth + kScanStep.
    static constexpr std::size_t kRing = 128;
    static_assert(kDepth + kScanStep <= kRing && (kRing & (kRing - 1)) == 0);
    static constexpr std::size_t kListStage = 8;
    static constexpr std::size_t kPositionStage = 3;
    /// Indices past its block the scan still queues (read only), so that a block's last interface particles keep
    /// their stages and the next block's first are under way.
    static constexpr std::size_t kScanBeyond = 32;
    /// How far ahead of the scan the own records are asked for.
    static constexpr std::size_t kRecordStreamDistance = 64;

    const MerixSolver* liquid;
    MerixNeighborBlocks::OtherLiquidTable<K> table;
    const NeighborIndices* records;
    const ExternalNeighborInfo* external;
    /// Particles with both records and a position: the others get (0,0,0).
    std::size_t withRecords;
    const vec3f* positions;
    vec3f* gradients;
    std::atomic<bool>* missing;

    /// Asks for the lines of particle j's list (its record is in the cache by now) and for its position.
    void prefetchList(std::size_t j) const
    {
        prefetchLine(positions + j);
        const ExternalNeighborInfo& info = external[j];
        if (info.m_bytes && info.m_size != 0) {
            prefetchLine(info.m_bytes);
            prefetchLine(info.m_bytes + (info.m_size - 1));
        }
    }

    /// The positions of the neighbour set named last by a first fluid group, kept across particles: neighbouring
    /// particles mostly border the same liquid, so the table is searched only when the set changes.
    struct PositionsOfLastSet
    {
        const ParticleColliderInterface* object = nullptr;
        const vec3f* x = nullptr;
    };

    /// Asks for the positions of particle j's first, middle and last neighbour of its first fluid group. The lists
    /// are ascending and their indices come in a few close runs, so three lines cover much of what the sum reads;
    /// asking for every entry costs more than it saves while the columns fit in the cache.
    void prefetchNeighbourPositions(std::size_t j, PositionsOfLastSet& last) const
    {
        const ExternalNeighborInfo& info = external[j];
        if (info.m_firstRigidGroup == 0 || info.m_size < ExternalNeighborInfo::kHeaderBytes)
            return;
        const ParticleColliderInterface* object = info.groupObject(0);
        if (object != last.object) {
            const MerixNeighborBlocks::OtherLiquidBlock<K>* block = table.known(object);
            last.object = object;
            last.x = block && block->liquid ? LiquidNeighborSums::positions(*block->liquid) : nullptr;
        }
        const std::uint16_t n = info.groupCount(0);
        if (n == 0 || !last.x)
            return;
        prefetchLine(last.x + info.groupEntry(0, 0));
        prefetchLine(last.x + info.groupEntry(0, n / 2));
        prefetchLine(last.x + info.groupEntry(0, n - 1));
    }

    /// The last neighbour set a particle's only fluid group named, when its block has a kernel and one factor for
    /// every pair (no per-particle rest densities): such a group needs no table search and no per-pair weight.
    struct SingleGroupBlock
    {
        const ParticleColliderInterface* object = nullptr;
        bool usable = false;
        const K* kernel = nullptr;
        const vec3f* x = nullptr;
        float factor = 0.0f;

        bool covers(const ParticleColliderInterface* set, const MerixNeighborBlocks::OtherLiquidTable<K>& table)
        {
            if (set != object) {
                object = set;
                const MerixNeighborBlocks::OtherLiquidBlock<K>* block = table.known(set);
                usable = block && block->liquid && block->kernel && block->uniform;
                if (usable) {
                    kernel = block->kernel;
                    x = LiquidNeighborSums::positions(*block->liquid);
                    factor = block->factor;
                }
            }
            return usable;
        }
    };

    /// Sums the queued particles ring[head], ring[head + 1], ... of index below `end`, at most up to `last`
    /// (ring entries up to `tail` are queued), and returns the new head.
    [[gnu::noinline]] MERIX_COLOR_GRADIENT_FLATTEN std::size_t sumQueued(
        const std::uint32_t* ring, std::size_t head, std::size_t last, std::size_t tail, std::size_t end) const
    {
        const ExternalNeighborInfo* const lists = external;
        const vec3f* const x = positions;
        vec3f* const out = gradients;
        PositionsOfLastSet lastSet;
        SingleGroupBlock single;
        for (; head < last; ++head) {
            const std::size_t i = ring[head & (kRing - 1)];
            if (i >= end)
                break;
            if (head + kListStage < tail)
                prefetchList(ring[(head + kListStage) & (kRing - 1)]);
            if (head + kPositionStage < tail)
                prefetchNeighbourPositions(ring[(head + kPositionStage) & (kRing - 1)], lastSet);
            const ExternalNeighborInfo& info = lists[i];
            const std::uint16_t groups = std::min(info.m_firstRigidGroup, info.m_size);
            // Most interface particles border one other liquid, the one their predecessor bordered: that group
            // is summed as interfaceSumInline sums it, without resolving its block again.
            if (groups >= ExternalNeighborInfo::kHeaderBytes) {
                const std::uint16_t n = info.groupCount(0);
                if (ExternalNeighborInfo::kHeaderBytes + 4u * n == groups
                    && single.covers(info.groupObject(0), table)) {
                    const vec3f xi = x[i];
                    vec3s gradient;
                    addUniformGroup(*single.kernel, single.x,
                        NeighborList { info.m_bytes + ExternalNeighborInfo::kHeaderBytes, n },
                        PressureLanes::broadcast(xi), xi, single.factor, gradient);
                    out[i] = pairedLaneSums(gradient);
                    continue;
                }
            }
            out[i] = interfaceSumInline(*liquid, table, lists[i], x[i], i, *missing);
        }
        return head;
    }

    void operator()(std::size_t begin, std::size_t end) const
    {
        const NeighborIndices* const own = records;
        const ExternalNeighborInfo* const lists = external;
        vec3f* const out = gradients;
        const std::size_t scanEnd = std::min(withRecords, end + kScanBeyond);
        std::uint32_t ring[kRing];
        std::size_t head = 0;
        std::size_t tail = 0;
        std::size_t scan = begin;
        for (;;) {
            while (tail - head <= kDepth && scan < scanEnd) {
                const std::size_t stop = std::min(scanEnd, scan + kScanStep);
                if (stop + kRecordStreamDistance <= withRecords) {
                    const char* stream = reinterpret_cast<const char*>(own + scan + kRecordStreamDistance);
                    const char* streamEnd = reinterpret_cast<const char*>(own + stop + kRecordStreamDistance);
                    for (; stream < streamEnd; stream += 64)
                        _mm_prefetch(stream, _MM_HINT_T0);
                }
                // Every particle of the block starts at (0,0,0); the interface particles' sums follow.
                for (std::size_t k = scan, zeroEnd = std::min(stop, end); k < zeroEnd; ++k)
                    out[k] = vec3f(0.0f, 0.0f, 0.0f);
                // The flags gathered into a word first: interface particles come in short runs, so a branch on
                // each particle's flag would be mispredicted at nearly every run boundary.
                // Read from the step's end down, so that each flag shifts in at bit 0; four at a time once the
                // rest is a multiple of four.
                static_assert(NeighborIndices::ExternalFluid == 1, "the flag is read as the word's bit");
                const auto flag = [own](std::size_t k) {
                    return static_cast<std::uint64_t>(own[k].m_flags & NeighborIndices::ExternalFluid);
                };
                std::uint64_t flagged = 0;
                std::size_t at = stop;
                for (; (at - scan) % 4 != 0; --at)
                    flagged = (flagged << 1) | flag(at - 1);
                for (; at > scan; at -= 4)
                    flagged = (flagged << 4) | flag(at - 1) << 3 | flag(at - 2) << 2 | flag(at - 3) << 1 | flag(at - 4);
                for (; flagged != 0; flagged &= flagged - 1) {
                    const std::size_t k = scan + static_cast<std::size_t>(__builtin_ctzll(flagged));
                    ring[tail & (kRing - 1)] = static_cast<std::uint32_t>(k);
                    ++tail;
                    _mm_prefetch(reinterpret_cast<const char*>(lists + k), _MM_HINT_T0);
                }
                scan = stop;
            }
            if (head == tail)
                break;
            // Once the scan is done, the rest of the queue; before, all but the kDepth particles kept ahead.
            const std::size_t last = scan < scanEnd ? tail - kDepth : tail;
            const std::size_t next = sumQueued(ring, head, last, tail, end);
            if (next < last)
                break; // the next queued particle lies past the block
            head = next;
        }
        // Particles without records (none while the collider keeps them in step) have no neighbours.
        for (std::size_t i = std::max(begin, withRecords); i < end; ++i)
            out[i] = vec3f(0.0f, 0.0f, 0.0f);
    }
};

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
    // Chunks long enough that the scan's queue, which starts empty in each, spends little of a chunk filling up.
    const ParallelUtils::ScheduleHints hints = ParallelUtils::ScheduleHints::dynamic(256);
    // The other liquids are resolved here, once; the body then runs the sum of computeColorGradient_FluidParticle.
    const bool known = withDensityKernels([&](const auto& kernels) {
        using Pass = MerixColorGradient::InterfacePass<std::decay_t<decltype(kernels.own())>>;
        mapSimulationParticleBlocks(*this, state, { "color gradient" }, dependencies, queue,
            Pass { this, MerixNeighborBlocks::OtherLiquidTable(*this, kernels, m_collider), m_ownNeighbors.data(),
                m_externalNeighbors.data(),
                std::min({ m_ownNeighbors.size(), m_externalNeighbors.size(), std::size_t { getNumParticles() } }),
                m_positions.data(), m_colorGradients.data(), &m_missingPairwiseKernel },
            hints);
    });
    if (!known)
        mapSimulationParticles(
            state, { "color gradient" }, dependencies, queue,
            [this](std::size_t i) { computeColorGradient_FluidParticle(i); }, hints);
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
