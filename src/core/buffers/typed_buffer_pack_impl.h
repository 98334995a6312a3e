#pragma once

// Index packing of the column templates: filterByIndices copies listed items into records of a packed area,
// scatterItems copies records back into listed items. Included only by the two column units (typed_buffer.cpp,
// typed_buffer_lists.cpp), which compile them once for each element type.
//
// Each call queues one map over the listed positions whose block body is compiled per element type: the copy of
// one item is inlined, with no call per item. The body reads the column's item array at the start of every block,
// so a column reallocated between the call and the run is read or written at its new array.

#include "core/buffers/buffer_set.h"
#include "core/buffers/item_assignment.h"
#include "core/parallel/op_list.h"

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <cstring>
#include <type_traits>
#include <vector>

namespace Merix::Core {

namespace PackDetail {

/// The record of a list item in a packed area is a list object of the column's type, owning its own block.
template <class T>
T& listRecord(char* area, std::size_t position)
{
    return *reinterpret_cast<T*>(area + position * sizeof(T));
}
template <class T>
const T& listRecord(const char* area, std::size_t position)
{
    return *reinterpret_cast<const T*>(area + position * sizeof(T));
}

/// `target` takes the elements of `source` in a fresh block. A source record with elements but no block (bytes
/// that never were a list of this process) yields an empty list with the rounded capacity rather than a read
/// through a null pointer.
template <class T>
inline void copyList(T& target, const T& source) noexcept
{
    if (source.data() == nullptr && source.size() != 0) [[unlikely]] {
        T empty;
        try {
            empty.reserve(source.size());
        } catch (...) {
            ItemAssignment::listCopyFailed();
        }
        target.swap(empty);
        return;
    }
    ItemAssignment::assignItem(target, source);
}

/// Pack: the record at `record` takes item `item`. Plain items are copied as their bytes (a bool keeps whatever
/// byte it holds); a ParentIdAndLevel writes its two fields only, so bytes 5 to 7 of the record stay as they were.
template <class T>
inline void packItem(char* record, const T& item) noexcept
{
    if constexpr (std::is_same_v<T, ParentIdAndLevel>) {
        std::memcpy(record + offsetof(ParentIdAndLevel, parentId), &item.parentId, sizeof(item.parentId));
        std::memcpy(record + offsetof(ParentIdAndLevel, parentLevel), &item.parentLevel, sizeof(item.parentLevel));
    } else {
        std::memcpy(record, static_cast<const void*>(&item), sizeof(T));
    }
}

/// Unpack: item `item` takes the record at `record`, by the same rules.
template <class T>
inline void unpackItem(T& item, const char* record) noexcept
{
    if constexpr (std::is_same_v<T, ParentIdAndLevel>) {
        std::memcpy(&item.parentId, record + offsetof(ParentIdAndLevel, parentId), sizeof(item.parentId));
        std::memcpy(&item.parentLevel, record + offsetof(ParentIdAndLevel, parentLevel), sizeof(item.parentLevel));
    } else {
        std::memcpy(static_cast<void*>(&item), record, sizeof(T));
    }
}

/// Whether no index occurs twice (debug builds check the indices of a scatter on several threads).
inline bool distinctIndices(const unsigned int* indices, std::size_t count)
{
    std::vector<unsigned int> sorted(indices, indices + count);
    std::sort(sorted.begin(), sorted.end());
    return std::adjacent_find(sorted.begin(), sorted.end()) == sorted.end();
}

} // namespace PackDetail

template <class T>
void BufferSet::TypedBuffer<T>::filterByIndices(
    const unsigned int* indices, std::size_t count, char* out, ParallelUtils::AbstractQueue* queue)
{
    if (count == 0)
        return;
    TypedBuffer<T>* const column = this;
    auto body = [column, indices, out](std::size_t begin, std::size_t end) {
        // Locals, not the captures: a store through the byte pointer may alias the closure, which would make
        // every item reload them.
        const T* const items = column->m_data;
        const unsigned int* const positions = indices;
        char* const area = out;
        for (std::size_t i = begin; i < end; ++i) {
            if constexpr (IsListElementType<T>::value)
                PackDetail::copyList(PackDetail::listRecord<T>(area, i), items[positions[i]]);
            else
                PackDetail::packItem(area + i * sizeof(T), items[positions[i]]);
        }
    };
    queue->mapWithoutLocalData(
        count, ParallelUtils::blockBody(body), ParallelUtils::ScheduleHints {}, ParallelUtils::BarrierAfter);
}

template <class T>
void BufferSet::TypedBuffer<T>::scatterItems(
    const unsigned int* indices, std::size_t count, char* in, ParallelUtils::AbstractQueue* queue)
{
    if (count == 0)
        return;
#ifndef NDEBUG
    assert((queue->numThreads() <= 1 || PackDetail::distinctIndices(indices, count))
        && "scatterItems on several threads needs distinct indices");
#endif
    TypedBuffer<T>* const column = this;
    auto body = [column, indices, in](std::size_t begin, std::size_t end) {
        T* const items = column->m_data;
        const unsigned int* const positions = indices;
        const char* const area = in;
        for (std::size_t i = begin; i < end; ++i) {
            // On several threads a repeated index would have two threads replace one item (and, for lists,
            // release one block twice): distinct indices are the caller's promise, checked in debug builds above.
            if constexpr (IsListElementType<T>::value)
                PackDetail::copyList(items[positions[i]], PackDetail::listRecord<T>(area, i));
            else
                PackDetail::unpackItem(items[positions[i]], area + i * sizeof(T));
        }
    };
    queue->mapWithoutLocalData(
        count, ParallelUtils::blockBody(body), ParallelUtils::ScheduleHints {}, ParallelUtils::BarrierAfter);
}

} // namespace Merix::Core
