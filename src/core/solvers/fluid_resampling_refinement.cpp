// Splitting marked coarse particles into the next finer solver of their chain.

#include "core/parallel/omp_wrappers.h"
#include "core/parallel/op_list.h"
#include "core/solids/rigid_particle_subsampling.h"
#include "core/solids/uniform_rigid_sampling.h"
#include "core/solvers/fluid_resampling.h"
#include "core/solvers/fluid_resampling_detail.h"
#include "core/solvers/particle_history.h"
#include "core/solvers/sph_solver.h"
#include "core/utility/error_reporting.h"
#include "core/utility/math/quat.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <numeric>
#include <stdexcept>
#include <typeindex>
#include <typeinfo>
#include <vector>

namespace Merix::Core {

namespace {

using FluidResamplingDetail::cubicShape;
using Math::vec3f;

/// What the split reads of the coarse solver, resolved once before the pass.
struct SplitSource
{
    const SphSolver* solver = nullptr;
    std::uint8_t* flags = nullptr;
    const vec3f* positions = nullptr;
    const unsigned int* ids = nullptr;
    const float* pressures = nullptr;
    const float* temperatures = nullptr;
    float offsetLength = 0.0f;
    bool align = false;
    bool wallFactor = false;
    std::uint8_t parentLevel = 0;
    // Boundary kernel and corrections of the wall factor.
    float rigidInverseRadius = 0.0f;
    float rigidNormalisation = 0.0f;
    double corrections = 1.0;
    float rigidSpacing = 1.0f;
};

/// The boundary measure B of particle i from its stored solid neighbours.
float boundaryMeasure(const SplitSource& source, std::size_t i)
{
    const ExternalNeighborInfo& external = source.solver->m_externalNeighbors[i];
    const std::uint16_t rigidBegin = std::min(external.m_firstRigidGroup, external.m_size);
    const vec3f x = source.positions[i];
    float sum = 0.0f;
    external.forEachGroup(rigidBegin, external.m_size,
        [&](const ParticleColliderInterface* object, std::uint16_t offset, std::uint16_t count) {
            if (object->objectMask() == 0)
                return;
            const auto* cell = static_cast<const RigidParticleSubsampling*>(object);
            const float ratio = static_cast<float>(cell->sampling()->getSpacing()) / source.rigidSpacing;
            const float r2 = ratio * ratio;
            const vec3f* positions = cell->positionRef().data();
            const float* scales = cell->volumeScales();
            for (std::size_t k = 0; k < count; ++k) {
                const std::uint32_t j = external.groupEntry(offset, k);
                const float q = (positions[j] - x).length() * source.rigidInverseRadius;
                sum += scales[j] * cubicShape(q) * r2;
            }
        });
    return static_cast<float>(static_cast<double>(sum * source.rigidNormalisation) * source.corrections);
}

/// A column of the fine solver that children are written to directly: enabled there and carried by the parent
/// solver (what a batch appended by name would fill). A column of another element type is refused before
/// anything changes, as an append refuses it.
template <class T>
BufferSet::AbstractBuffer* childColumn(BufferSet& columns, const char* name, bool carried)
{
    BufferSet::AbstractBuffer* column = carried ? columns.findBuffer(name) : nullptr;
    if (!column || !column->isEnabled())
        return nullptr;
    if (column->typeIndex() != std::type_index(typeid(T)))
        throwCritical<std::invalid_argument>("Buffer has wrong type!");
    return column;
}

template <class T>
T* itemsOf(BufferSet::AbstractBuffer* column)
{
    return column ? static_cast<T*>(column->data()) : nullptr;
}

/// A column of the fine solver that children do not carry, with the fill of its new items' default: run by run in
/// the pass that completes them (while they are in cache) or in the streaming pass before it, instead of when the
/// solver grows.
struct DeferredDefault
{
    BufferSet::AbstractBuffer* column = nullptr;
    void (*fill)(BufferSet::AbstractBuffer*, std::size_t, std::size_t) = nullptr;
};

template <class T>
void fillDefaultItems(BufferSet::AbstractBuffer* column, std::size_t begin, std::size_t stop)
{
    auto* typed = static_cast<BufferSet::TypedBuffer<T>*>(column);
    // A copy, so the stores need not reload the default through a reference that might alias them.
    const T value = typed->defaultValue();
    T* const items = typed->typedData();
    if constexpr (sizeof(T) % 16 != 0) {
        // Whole sixteen-byte stores from a pattern of whole items: items of a struct type (colours, vectors) are
        // otherwise stored item by item in pieces, and the many stores waiting for their lines keep few lines in
        // flight.
        constexpr std::size_t kPerStore = 16 / std::gcd(sizeof(T), std::size_t { 16 });
        T pattern[kPerStore];
        std::fill_n(pattern, kPerStore, value);
        for (; begin + kPerStore <= stop; begin += kPerStore)
            std::memcpy(static_cast<void*>(items + begin), pattern, sizeof(pattern));
    }
    std::fill(items + begin, items + stop, value);
}

/// The deferred default of `column` when it holds one of the plain item types; otherwise the grown solver
/// fills it as usual.
template <class T, class... Others>
bool deferDefault(BufferSet::AbstractBuffer* column, std::vector<DeferredDefault>& deferred)
{
    if (column->typeIndex() == std::type_index(typeid(T))) {
        deferred.push_back({ column, &fillDefaultItems<T> });
        return true;
    }
    if constexpr (sizeof...(Others) > 0)
        return deferDefault<Others...>(column, deferred);
    else
        return false;
}

// Most parents carry no request: the flags are tested eight at a time, as one word of their request bits.
static_assert(std::endian::native == std::endian::little, "the flag words are read in little-endian order");
constexpr std::uint64_t kRequestBits = 0x0101010101010101ull * FluidResampling::kFlagRefine;
/// Where the request bit sits in its byte.
constexpr int kRequestShift = std::countr_zero(static_cast<unsigned>(FluidResampling::kFlagRefine));
static_assert((FluidResampling::kFlagRefine & (FluidResampling::kFlagRefine - 1)) == 0, "the request is one bit");

std::uint64_t requestBitsAt(const std::uint8_t* flags)
{
    std::uint64_t word;
    std::memcpy(&word, flags, sizeof(word));
    return word & kRequestBits;
}

/// The number of flags in [i, end) that carry the refinement request.
std::size_t countMarked(const std::uint8_t* flags, std::size_t i, std::size_t end)
{
    std::size_t marked = 0;
    for (; i + 8 <= end; i += 8)
        // One bit per byte: the bytes summed by one multiplication into the top byte.
        marked += static_cast<std::size_t>(((requestBitsAt(flags + i) >> kRequestShift) * 0x0101010101010101ull) >> 56);
    for (; i < end; ++i)
        marked += (flags[i] & FluidResampling::kFlagRefine) != 0 ? 1u : 0u;
    return marked;
}

/// The first index in [i, end) whose flags carry the refinement request, else `end`.
std::size_t nextMarked(const std::uint8_t* flags, std::size_t i, std::size_t end)
{
    for (; i + 8 <= end; i += 8)
        if (const std::uint64_t marked = requestBitsAt(flags + i); marked != 0)
            return i + static_cast<std::size_t>(std::countr_zero(marked)) / 8;
    while (i < end && (flags[i] & FluidResampling::kFlagRefine) == 0)
        ++i;
    return i;
}

/// The rotation that turns the x axis onto v / |v|.
Math::quatf alignmentOf(const vec3f& v, float speed)
{
    const vec3f dir = v * (1.0f / speed);
    const float theta = std::acos(std::clamp(dir[0], -1.0f, 1.0f));
    vec3f axis(0.0f, -dir[2], dir[1]);
    if (axis.length() <= 1e-4f) {
        axis = vec3f(0.0f, 0.0f, 1.0f);
    } else {
        axis = axis * (1.0f / axis.length());
        if (const float len = axis.length(); len > 0.0f)
            axis = axis * (1.0f / len);
    }
    Math::quatf q(std::cos(0.5f * theta), axis * std::sin(0.5f * theta));
    q.normalize();
    return q;
}

} // namespace

bool FluidResampling::performFluidRefinement(SphSolver* coarse, SphSolver* fine)
{
    const unsigned d = fine->dimensionExponent();
    const unsigned n = 1u << d;
    const vec3f axes(static_cast<float>((n - 1) & 1u), static_cast<float>(((n - 1) >> 1) & 1u),
        static_cast<float>(((n - 1) >> 2) & 1u));
    const unsigned stride = d == 3 ? 1u : d == 2 ? 2u : 4u;
    const std::size_t before = fine->getNumParticles();

    BufferSet& columns = coarse->particleColumns();
    SplitSource source;
    source.solver = coarse;
    source.flags = coarse->particleStates();
    source.positions = coarse->positionRef().data();
    source.ids = columns.getTypedBuffer<unsigned int>("ID")->typedData();
    source.pressures = FluidResamplingDetail::enabledColumn<float>(columns, "Pressure");
    source.temperatures = FluidResamplingDetail::enabledColumn<float>(columns, "temperature");
    source.offsetLength = static_cast<float>(0.5 * coarse->particleRadius());
    // One-dimensional children stay on the solver's axis (y), where the dimension fit keeps them; a turn would
    // move them off it.
    source.align = d > 1 && coarse->alignRefinedParticlesByVelocity();
    source.wallFactor = coarse->neighborsReady();
    source.parentLevel = static_cast<std::uint8_t>(coarse->getSimplificationLevel());
    const auto& rigidKernel = coarse->cubicSplineKernels().boundary();
    source.rigidInverseRadius = rigidKernel.inverseSupportRadius();
    source.rigidNormalisation = rigidKernel.radiusAgnosticValueCoefficient();
    source.corrections = coarse->densityCorrection() * coarse->samplingCorrection();
    source.rigidSpacing = static_cast<float>(coarse->noBoundaryGap() ? 0.5 * coarse->spacing() : coarse->spacing());
    // Without the column the parents are at rest.
    const vec3f* const parentVelocities = FluidResamplingDetail::enabledColumn<vec3f>(columns, "Velocity");

    const int threads = OMP::get_max_threads();
    const std::size_t count = coarse->getNumParticles();
    const std::size_t numRecords = coarse->m_ownNeighbors.size();
    // Contiguous blocks of parents, several per thread for balance. A first pass counts the marked parents per
    // block; the fine solver then grows once and the children are written straight to their final slots, in
    // coarse index order whatever the schedule.
    const std::size_t blocks = std::min<std::size_t>(count, static_cast<std::size_t>(threads) * 8);
    const auto blockBegin = [count, blocks](std::size_t b) { return count / blocks * b + std::min(b, count % blocks); };
    std::vector<std::size_t> firstChild(blocks + 1, 0);
    BufferSet& fineColumns = fine->particleColumns();
    const auto carries = [&columns](const char* name) {
        const BufferSet::AbstractBuffer* column = columns.findBuffer(name);
        return column && column->isEnabled();
    };
    BufferSet::AbstractBuffer* const positionColumn = childColumn<vec3f>(fineColumns, "Position", true);
    BufferSet::AbstractBuffer* const parentColumn = childColumn<ParentIdAndLevel>(fineColumns, "ParentInfos", true);
    BufferSet::AbstractBuffer* const velocityColumn = childColumn<vec3f>(fineColumns, "Velocity", carries("Velocity"));
    BufferSet::AbstractBuffer* const pressureColumn = childColumn<float>(fineColumns, "Pressure", carries("Pressure"));
    BufferSet::AbstractBuffer* const temperatureColumn
        = childColumn<float>(fineColumns, "temperature", carries("temperature"));
    std::vector<BufferSet::AbstractBuffer*> written;
    for (BufferSet::AbstractBuffer* column :
        { positionColumn, parentColumn, velocityColumn, pressureColumn, temperatureColumn })
        if (column)
            written.push_back(column);
    // The columns the completion writes again (IDs and flags, the density the solver's hook sets) get their
    // defaults run by run in the split, in cache, instead of in a pass of their own; the other plain columns
    // children do not carry are filled in one streaming pass before it, which is cheaper for them.
    std::vector<DeferredDefault> deferred;
    for (const char* name : { "ID", "Flags", "Density" })
        if (BufferSet::AbstractBuffer* column = fineColumns.findBuffer(name); column && column->isEnabled()
            && std::find(written.begin(), written.end(), column) == written.end()
            && deferDefault<unsigned int, std::uint8_t, float>(column, deferred))
            written.push_back(column);
    std::vector<DeferredDefault> streamed;
    for (const std::unique_ptr<BufferSet::AbstractBuffer>& column : fineColumns.buffers())
        if (column->isEnabled() && std::find(written.begin(), written.end(), column.get()) == written.end()
            && deferDefault<unsigned int, std::uint8_t, float, vec3f, Color32, int, double>(column.get(), streamed))
            written.push_back(column.get());
    const unsigned int firstId = fine->nextParticleId();
    // The child offsets of a unit half-spacing, in the table's order; one-dimensional children lie along y.
    vec3f unitOffsets[8];
    for (unsigned j = 0; j < n; ++j) {
        const unsigned c = j * stride;
        const auto sign = [c](unsigned bit) { return ((c >> bit) & 1u) != 0 ? 1.0f : -1.0f; };
        const vec3f o(sign(2) * axes[0], sign(1) * axes[1], sign(0) * axes[2]);
        unitOffsets[j] = d == 1 ? vec3f(0.0f, o[0], 0.0f) : o;
    }
    // Set once the fine solver has grown.
    std::size_t total = 0;
    ParticleHistory::AppendedRecords lineage;
    vec3f* positions = nullptr;
    vec3f* childVelocities = nullptr;
    float* pressures = nullptr;
    float* temperatures = nullptr;
    ParentIdAndLevel* parents = nullptr;
    std::uint8_t* fineFlags = nullptr;
    unsigned int* fineIds = nullptr;
    // The fine solver and its lineage grow once. The pass writing the children also completes and settles them
    // while they are still in cache: hook, dimension fit, IDs and scripted marks as an append does them, then the
    // final flags and the lineage. Only the offset of the other workers' IDs is left for after the exchange.
    const auto grow = [&] {
        for (std::size_t b = 0; b < blocks; ++b)
            firstChild[b + 1] += firstChild[b];
        total = firstChild[blocks];
        if (total == 0)
            return;
        fineColumns.resizeForOverwrite(before + total, written);
        lineage = fine->getParticleHistory()->appendForOverwrite(total);
        positions = itemsOf<vec3f>(positionColumn) + before;
        childVelocities = velocityColumn ? itemsOf<vec3f>(velocityColumn) + before : nullptr;
        pressures = pressureColumn ? itemsOf<float>(pressureColumn) + before : nullptr;
        temperatures = temperatureColumn ? itemsOf<float>(temperatureColumn) + before : nullptr;
        parents = parentColumn ? itemsOf<ParentIdAndLevel>(parentColumn) + before : nullptr;
        fineFlags = fine->particleStates();
        fineIds = fineColumns.getTypedBuffer<unsigned int>("ID")->typedData();
    };
    // Children are completed in runs of about this many, small enough to stay in cache.
    constexpr std::size_t kRun = 1024;
    constexpr std::size_t kPrefetchAhead = 64;
    // Fewer items of a vec3f column than fit into one cache line, so that stepping by it skips no line.
    constexpr std::size_t kVectorsPerLine = 64 / sizeof(vec3f);
    const auto settle = [&](std::size_t begin, std::size_t stop) {
        for (const DeferredDefault& column : deferred)
            column.fill(column.column, before + begin, before + stop);
        fine->setCustomDataInAddedRange(before, before + begin, before + stop, firstId, true);
        // Copies: the byte stores would otherwise reload the captured pointers per particle.
        std::uint8_t* const childFlags = fineFlags + before;
        const unsigned int* const childIds = fineIds + before;
        std::uint32_t* const lineageIds = lineage.ids;
        for (std::size_t k = begin; k < stop; ++k) {
            childFlags[k] = FluidResamplingDetail::finalAppendedFlags(childFlags[k]);
            lineageIds[k] = childIds[k];
        }
    };
    // One region for the whole split, so the team meets three times: after the count, after the growth, at the end.
    // A map over no blocks appends nothing; the growth then finds no children.
    ParallelUtils::OpList<> list(threads);
    list.map(
        blocks,
        [&](std::size_t b) { firstChild[b + 1] = countMarked(source.flags, blockBegin(b), blockBegin(b + 1)) * n; },
        ParallelUtils::ScheduleHints::dynamic(1));
    list.addMaster(grow);
    const std::size_t fillChunks = static_cast<std::size_t>(threads) * 4;
    // The split writes none of these columns, so it need not wait for them.
    list.map(
        fillChunks,
        [&](std::size_t c) {
            if (total == 0)
                return;
            const std::size_t begin = before + total * c / fillChunks;
            const std::size_t stop = before + total * (c + 1) / fillChunks;
            for (const DeferredDefault& column : streamed)
                column.fill(column.column, begin, stop);
        },
        ParallelUtils::ScheduleHints::dynamic(1), ParallelUtils::NoBarrier);
    list.map(
        blocks,
        [&, n](std::size_t b) {
            // Nothing was marked: the fine solver has not grown.
            if (total == 0)
                return;
            // The columns in locals of the task: the byte stores of the flags could otherwise alias every pointer
            // reached through the captures and force reloads per parent.
            std::uint8_t* const parentFlags = source.flags;
            const vec3f* const parentPositions = source.positions;
            const vec3f* const velocitiesOfParents = parentVelocities;
            const float* const parentPressures = source.pressures;
            const float* const parentTemperatures = source.temperatures;
            const unsigned int* const parentIds = source.ids;
            const std::uint8_t parentLevel = source.parentLevel;
            const float offsetLength = source.offsetLength;
            const bool align = source.align;
            const bool wallFactor = source.wallFactor;
            vec3f* const childPositions = positions;
            vec3f* const velocitiesOfChildren = childVelocities;
            float* const childPressures = pressures;
            float* const childTemperatures = temperatures;
            ParentIdAndLevel* const childParents = parents;
            std::uint32_t* const lineageParents = lineage.parentIds;
            std::uint8_t* const lineageLevels = lineage.parentLevels;
            std::size_t first = firstChild[b];
            std::size_t settled = first;
            const std::size_t end = blockBegin(b + 1);
            // The parents' positions and velocities are read sparsely; the lines of the next few parents are
            // asked for ahead, each line once, so the loads do not stall the pass.
            std::size_t requested = blockBegin(b);
            // A split parent loses its request, so the search goes on from the next one.
            for (std::size_t i = nextMarked(parentFlags, blockBegin(b), end); i < end;
                 i = nextMarked(parentFlags, i + 1, end)) {
                requested = std::max(requested, i);
                for (const std::size_t ahead = std::min(i + kPrefetchAhead, end); requested < ahead;
                     requested += kVectorsPerLine) {
                    __builtin_prefetch(parentPositions + requested);
                    if (velocitiesOfParents)
                        __builtin_prefetch(velocitiesOfParents + requested);
                }
                parentFlags[i] = kFlagDeleted;
                float e = offsetLength;
                if (wallFactor && i < numRecords
                    && (coarse->m_ownNeighbors[i].m_flags & NeighborIndices::ExternalRigid) != 0) {
                    const float m = (boundaryMeasure(source, i) - 0.2f) / 0.2f;
                    if (m >= 1.0f)
                        e = 0.5f * e;
                    else if (m > 0.0f)
                        e = e * ((1.0f - m) + 0.5f * m);
                }
                const vec3f v = velocitiesOfParents ? velocitiesOfParents[i] : vec3f(0.0f, 0.0f, 0.0f);
                const float speed = v.length();
                const vec3f x = parentPositions[i];
                if (align && speed > 1e-6f) {
                    const Math::quatf rotation = alignmentOf(v, speed);
                    for (unsigned j = 0; j < n; ++j)
                        childPositions[first + j] = x + rotation.rotatedVector(unitOffsets[j] * e);
                } else {
                    for (unsigned j = 0; j < n; ++j)
                        childPositions[first + j] = x + unitOffsets[j] * e;
                }
                if (velocitiesOfChildren)
                    std::fill_n(velocitiesOfChildren + first, n, v);
                if (childPressures)
                    std::fill_n(childPressures + first, n, parentPressures[i]);
                if (childTemperatures)
                    std::fill_n(childTemperatures + first, n, parentTemperatures[i]);
                const ParentIdAndLevel parent { parentIds[i], parentLevel };
                if (childParents)
                    std::fill_n(childParents + first, n, parent);
                std::fill_n(lineageParents + first, n, parent.parentId);
                std::fill_n(lineageLevels + first, n, parent.parentLevel);
                first += n;
                if (first - settled >= kRun) {
                    settle(settled, first);
                    settled = first;
                }
            }
            settle(settled, first);
        },
        ParallelUtils::ScheduleHints::dynamic(1));
    list.execute();
    if (total == 0) {
        synchronizeAddedParticleIdsMpi(fine, 0);
        return false;
    }
    fine->setNextParticleId(firstId + static_cast<unsigned int>(total));
    fine->onNumParticlesChanged(false);
    // The workers before this one added `offset` particles: their IDs come first (wrapping).
    if (const auto offset = static_cast<std::uint32_t>(synchronizeAddedParticleIdsMpi(fine, total)); offset != 0) {
        ParallelUtils::OpList<> shift(threads);
        shift.map(total, [&, offset](std::size_t k) {
            fineIds[before + k] += offset;
            lineage.ids[k] += offset;
        });
        shift.execute();
    }
    fine->notifyRefinement();
    coarse->notifyRefinement();
    coarse->setSortingConsistentWithCollider(false, true);
    return true;
}

} // namespace Merix::Core
