#pragma once

// The Morton re-sort of particle sets: one 64-bit key per item, (key, index) records sorted with the engine's
// selected sorting method, every reorderable column permuted into that order. Particle trees are built on the
// sorted records (their split reads the keys); a filter can leave items out, and left-out items gather behind
// the kept ones so that the caller can cut them off by shrinking the set.

#include "core/buffers/buffer_set.h"
#include "core/parallel/id_pair64.h"
#include "core/parallel/omp_wrappers.h"
#include "core/parallel/op_list.h"
#include "core/parallel/per_thread_pool.h"
#include "core/parallel/sort.h"
#include "core/spatial/z_curve.h"
#include "core/utility/error_reporting.h"
#include "core/utility/inline_singleton.h"
#include "core/utility/math/vec.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

namespace Merix::Core {

/// A uniform grid: cell (0, 0, 0) has its lower corner at the origin.
template <class T>
struct GenericGridDomain
{
    T m_cellSize;
    /// 1 / m_cellSize, kept so that keys multiply instead of divide.
    T m_invCellSize;
    Math::vec<3, T> m_origin;
};

/// The key-then-position order of the fluid re-sort: by key, then by the position of the item each record
/// names, x before y before z. A NaN component orders after every number and equal to another NaN, so the
/// order stays a strict weak order (the sorts never leave their range) while numbers keep their order.
class PositionTieBreakOrder
{
public:
    explicit PositionTieBreakOrder(const Math::vec3f* positions)
        : m_positions(positions)
    { }

    bool operator()(const IdPair64& a, const IdPair64& b) const
    {
        const std::uint64_t keyA = a.id;
        const std::uint64_t keyB = b.id;
        if (keyA != keyB)
            return keyA < keyB;
        const Math::vec3f& pa = m_positions[a.ref];
        const Math::vec3f& pb = m_positions[b.ref];
        for (int axis = 0; axis < 3; ++axis) {
            const float x = pa[axis];
            const float y = pb[axis];
            if (x < y)
                return true;
            if (y < x)
                return false;
            if (x != y) { // unordered: a NaN on one side or both
                const bool xNaN = std::isnan(x);
                if (xNaN != std::isnan(y))
                    return !xNaN;
            }
        }
        return false;
    }

private:
    const Math::vec3f* m_positions;
};

// The sorts of both orders are compiled once, in particle_bvh_factory.cpp.
extern template void Sort::sort(IdPair64*, IdPair64*, uint32_t, Sort::SortingMethod, const PositionTieBreakOrder&);
extern template void Sorting::parallelSortWithCache(IdPair64*, IdPair64*, IdPair64*, PositionTieBreakOrder);
extern template void Sorting::parallelSortWithCache(IdPair64*, IdPair64*, IdPair64*, std::less<IdPair64>);

/// Builds the Morton order of particle sets for their trees.
class ParticleBVHFactory
{
public:
    /// The key of a left-out item: above every Morton key, so left-out items sort last.
    static constexpr std::uint64_t kLeftOutKey = std::numeric_limits<std::uint64_t>::max();
    /// Above this many items the key pass runs on every OpenMP thread.
    static constexpr std::uint32_t kParallelKeyThreshold = 5000;

    /// The filter that keeps every item.
    struct DefaultFilterFunc
    {
        bool operator()(std::uint64_t, int, const uint2&) const { return true; }
    };

    /// Per-thread data of the key pass.
    struct ThreadData
    {
        std::int32_t m_threadIndex;
        std::uint64_t m_kept;
    };

    /// Per-thread data of computeDomain: the box of the positions the thread has seen.
    struct DomainThreadData
    {
        Math::vec3f m_min;
        Math::vec3f m_max;
    };

    /// The Morton key of `p` in `domain`: cells floor((p - origin) x inverse cell size), in single precision.
    static std::uint64_t mortonKey(const GenericGridDomain<float>& domain, const Math::vec3f& p)
    {
        const Math::vec3f scaled = (p - domain.m_origin) * domain.m_invCellSize;
        return ZCurve::encode(
            ZCurve::cellCoordinate(scaled[0]), ZCurve::cellCoordinate(scaled[1]), ZCurve::cellCoordinate(scaled[2]));
    }

    /// Sorts the first `count` items of `set` by `key(i)` and permutes every reorderable column into that order.
    /// `filter(i, threadIndex, records)` false leaves item i out: it gets kLeftOutKey. With `positionTieBreak`
    /// and an enabled "Position" column, equal keys are ordered by position (PositionTieBreakOrder). Returns the
    /// process-wide record list (record j describes the item now at j; valid until its next user refills it)
    /// and the number of kept items, which lie in front. Left-out items are gathered behind the kept ones also
    /// when the sorting method does not sort. `count` is the set's item count; more is refused.
    template <class KeyFunc, class FilterFunc = DefaultFilterFunc>
    static std::pair<uint2*, std::uint64_t> reorderBufferSet(BufferSet* set, std::uint32_t count, const KeyFunc& key,
        bool positionTieBreak, const FilterFunc& filter = FilterFunc());

    /// reorderBufferSet with the Morton key of each item's "Position" in `domain`.
    template <class FilterFunc = DefaultFilterFunc>
    static std::pair<uint2*, std::uint64_t> reorderInDomain(BufferSet* set, std::uint32_t count,
        const GenericGridDomain<float>& domain, bool positionTieBreak, const FilterFunc& filter = FilterFunc());

    /// The domain whose longest axis spans 2^19 cells over the box of the first `count` positions (cells of at
    /// least 1e-6), with the box's minimum corner as origin. Refuses a count of 0 ("Zero particles passed to
    /// computeDomain!"), a missing or non-vec3f "Position" column and a count above the set's.
    static GenericGridDomain<float> computeDomain(const BufferSet& set, std::uint32_t count);

private:
    /// Refuses a disabled column, which holds no items ("Buffer <name> is disabled!").
    static void requireEnabled(const BufferSet::AbstractBuffer& column);
    /// Refuses a count above the set's item count before anything is read or written.
    static void checkCount(const BufferSet& set, std::uint32_t count);
    /// The data of the swap column of an enabled vec3f "Position", as sort scratch; null without such a column.
    /// Another element type is refused ("Buffer has wrong type!").
    static IdPair64* positionScratch(BufferSet& set, const Math::vec3f** positions);
    /// Sorts the records by the process-wide method, gathers left-out records behind kept ones where the method
    /// does not sort, validates when asked.
    template <class Order>
    static void sortRecords(IdPair64* first, IdPair64* last, IdPair64* scratch, const Order& order);
    /// Stable gather of the left-out records (key kLeftOutKey) behind the others, for records in index order.
    static void gatherLeftOut(IdPair64* first, IdPair64* last);
};

template <class Order>
void ParticleBVHFactory::sortRecords(IdPair64* first, IdPair64* last, IdPair64* scratch, const Order& order)
{
    const Sort& settings = InlineSingleton<Sort>::Instance();
    const Sort::SortingMethod method = settings.sortingMethod.load(std::memory_order_relaxed);
    const bool validate = settings.validateSorting.load(std::memory_order_relaxed);
    const std::uint32_t threads
        = Sort::roundThreadCount(static_cast<std::uint32_t>(std::max(1, OMP::get_max_threads())));

    switch (method) {
    case Sort::SortingMethod::FullyParallelSort:
        if (threads >= 8 && scratch) {
            Sorting::parallelSortWithCache(first, last, scratch, order);
            break;
        }
        [[fallthrough]];
    case Sort::SortingMethod::STLSort:
    case Sort::SortingMethod::StableSort:
    case Sort::SortingMethod::ParallelSort:
    case Sort::SortingMethod::ParallelStableSort:
    case Sort::SortingMethod::TimSort:
        Sort::sort(first, last, threads, method, order);
        break;
    default:
        // No sort: the records stay in index order, but callers shrink the set by the left-out count.
        gatherLeftOut(first, last);
        break;
    }

    if (validate && last - first > 1) {
        std::uint64_t misplaced = 0;
        for (const IdPair64* it = first + 1; it != last; ++it)
            misplaced += order(*it, *(it - 1)) ? 1 : 0;
        if (misplaced != 0)
            SortDetail::reportUnsortedRange();
    }
}

template <class KeyFunc, class FilterFunc>
std::pair<uint2*, std::uint64_t> ParticleBVHFactory::reorderBufferSet(
    BufferSet* set, std::uint32_t count, const KeyFunc& key, bool positionTieBreak, const FilterFunc& filter)
{
    checkCount(*set, count);
    uint2& records = InlineSingleton<GlobalReorderIds>::Instance();
    records.resize(count);

    std::uint64_t kept = 0;
    {
        auto create = [](int thread) { return ThreadData { thread, 0 }; };
        ParallelUtils::OpList<unsigned char, decltype(create)> list(
            count > kParallelKeyThreshold ? OMP::get_max_threads() : 1, create);
        if (count > 0) {
            IdPair64* const out = records.data();
            list.mapWithLocalData(count, [out, &records, &key, &filter](std::size_t i, ThreadData& local) {
                IdPair64& record = out[i];
                record.id = kLeftOutKey;
                record.ref = static_cast<std::uint32_t>(i);
                if (filter(static_cast<std::uint64_t>(i), local.m_threadIndex, static_cast<const uint2&>(records))) {
                    record.id = key(static_cast<std::uint64_t>(i));
                    ++local.m_kept;
                }
            });
        }
        list.addFold([&kept](ThreadData& local) { kept += local.m_kept; }, ParallelUtils::FoldUnordered);
        list.execute();
    }
    if (count == 0)
        return { &records, 0 };

    const Math::vec3f* positions = nullptr;
    IdPair64* const scratch = positionScratch(*set, &positions);
    IdPair64* const first = records.data();
    IdPair64* const last = first + count;
    if (positionTieBreak && positions)
        sortRecords(first, last, scratch, PositionTieBreakOrder(positions));
    else
        sortRecords(first, last, scratch, std::less<IdPair64>());

    set->reorderItems(records, BufferSet::kFlagReordered, 0, true);
    return { &records, kept };
}

template <class FilterFunc>
std::pair<uint2*, std::uint64_t> ParticleBVHFactory::reorderInDomain(BufferSet* set, std::uint32_t count,
    const GenericGridDomain<float>& domain, bool positionTieBreak, const FilterFunc& filter)
{
    BufferSet::TypedBuffer<Math::vec3f>* column = set->getTypedBuffer<Math::vec3f>("Position");
    requireEnabled(*column);
    BufferSet::TypedBufferRef<Math::vec3f> positions;
    positions.bind(column);
    const auto key = [&positions, &domain](std::uint64_t i) { return mortonKey(domain, positions[i]); };
    return reorderBufferSet(set, count, key, positionTieBreak, filter);
}

} // namespace Merix::Core
