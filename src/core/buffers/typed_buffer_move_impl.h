#pragma once

// Item moves within a column (range swaps, listed items to the tail or into a run) and the deferred gather into
// another column. Included only by the two column units (typed_buffer.cpp, typed_buffer_lists.cpp), which compile them
// once for each element type.
//
// The moves only exchange items: the item array, count and capacity stay, so bound handles need no update, and a
// list item takes its header (storage, size, capacity) along without allocating or releasing anything. Their
// position lists come from imported file data, so each list is checked in one pass before anything moves: a
// broken list is refused with the column unchanged.

#include "core/buffers/buffer_set.h"
#include "core/buffers/item_assignment.h"
#include "core/parallel/omp_wrappers.h"
#include "core/parallel/op_list.h"
#include "core/utility/error_reporting.h"

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace Merix::Core {

namespace ItemMoves {

/// True when the positions ascend strictly and all lie below `itemCount`. Without early exit or branches, so that
/// the pass over a list of millions of positions vectorises: it runs before every move.
inline bool ascendingBelow(const std::vector<unsigned int>& positions, std::uint64_t itemCount) noexcept
{
    const std::size_t n = positions.size();
    if (n == 0)
        return true;
    const unsigned int* p = positions.data();
    bool broken = p[n - 1] >= itemCount; // ascending, the last entry is the largest
    for (std::size_t i = 1; i < n; ++i)
        broken |= p[i - 1] >= p[i];
    return !broken;
}

[[noreturn, gnu::cold, gnu::noinline]] inline void refuse(
    const std::string& column, const char* what, const char* reason)
{
    throwCritical<std::invalid_argument>("Cannot " + std::string(what) + " of buffer " + column + ": " + reason);
}

constexpr const char* kBrokenPositions = "item positions must ascend without repeats and lie below the item count!";

} // namespace ItemMoves

template <class T>
void BufferSet::TypedBuffer<T>::swapRanges(unsigned int first, unsigned int second, unsigned int count)
{
    if (count == 0)
        return;
    // 64-bit bounds: neither the check nor the start of the second run may wrap around 2^32.
    const std::uint64_t low = std::min(first, second);
    const std::uint64_t high = std::max(first, second);
    if (high + count > m_size)
        ItemMoves::refuse(name(), "swap ranges", "the ranges reach past the item count!");
    // Overlapping runs exchange only the parts they do not share; the shared part stays in place.
    const std::uint64_t pairs = std::min<std::uint64_t>(high - low, count);
    const std::uint64_t start = std::max<std::uint64_t>(low + count, high);
    if (pairs == 0)
        return;
    T* const items = m_data;
    // The pairs are split in 64-bit arithmetic: a signed 32-bit count would lose runs of 2^31 pairs or more.
#pragma omp parallel default(none) shared(items, pairs, low, start)
    {
        const auto [begin, end] = threadBlock(pairs, OMP::get_num_threads(), OMP::get_thread_num());
        for (std::uint64_t k = begin; k < end; ++k)
            ItemAssignment::exchangeItems(items[low + k], items[start + k]);
    }
}

template <class T>
void BufferSet::TypedBuffer<T>::swapToEnd(const std::vector<unsigned int>& indices)
{
    const std::size_t n = indices.size();
    if (n == 0 || m_size == 0)
        return;
    if (!ItemMoves::ascendingBelow(indices, m_size))
        ItemMoves::refuse(name(), "move items to the end", ItemMoves::kBrokenPositions);
    // Three cursors: the tail walks down the last n positions; a listed item already standing at the tail is
    // passed from the back of the list, any other tail item changes places with the next listed item from the front.
    std::uint64_t tail = m_size - 1;
    std::size_t front = 0;
    std::int64_t back = static_cast<std::int64_t>(n) - 1;
    while (static_cast<std::int64_t>(front) <= back) {
        if (indices[static_cast<std::size_t>(back)] == tail) {
            --back;
        } else {
            ItemAssignment::exchangeItems(m_data[indices[front]], m_data[tail]);
            ++front;
        }
        --tail;
    }
}

template <class T>
void BufferSet::TypedBuffer<T>::swapToRange(
    const std::vector<unsigned int>& indices, unsigned int begin, unsigned int end)
{
    const std::size_t n = indices.size();
    if (n == 0)
        return;
    if (!ItemMoves::ascendingBelow(indices, m_size))
        ItemMoves::refuse(name(), "move items into a range", ItemMoves::kBrokenPositions);
    if (begin > end || n > end - begin || begin + n > m_size)
        ItemMoves::refuse(name(), "move items into a range", "the range has no room for every listed item!");

    std::uint64_t fill = begin;
    auto place = [&](auto from, auto to) {
        for (; from != to; ++from)
            ItemAssignment::exchangeItems(m_data[fill++], m_data[*from]);
    };
    // The listed items inside the run come first, so that no later exchange moves one of them out of the run
    // before it is placed; then those below the run, then those above it.
    const auto lo = std::lower_bound(indices.begin(), indices.end(), begin);
    const auto hi = std::lower_bound(lo, indices.end(), end);
    place(lo, hi);
    place(indices.begin(), lo);
    place(hi, indices.end());
}

template <class T>
void BufferSet::TypedBuffer<T>::reorderItemsCopy(
    const uint2& indices, std::size_t count, AbstractBuffer* target, OpList* list)
{
    if (count == 0)
        return;
    // Items of another size written into the destination's array would overrun it.
    if (target->typeIndex() != typeIndex())
        throwCritical<std::runtime_error>("Buffers must have the same type!");
    // The body keeps the columns and the records, not their arrays: a column may be reallocated, and the record
    // vector grown, between appending and the run.
    const TypedBuffer<T>* const source = this;
    TypedBuffer<T>* const destination = static_cast<TypedBuffer<T>*>(target);
    const uint2* const records = &indices;
    list->map(
        count,
        [source, destination, records](
            std::size_t i) { ItemAssignment::assignItem(destination->m_data[i], source->m_data[(*records)[i].ref]); },
        ParallelUtils::ScheduleHints {}, ParallelUtils::BarrierAfter);
}

} // namespace Merix::Core
