#pragma once

// Reordering of the column templates: the steps that permute a column through a swap column of the same element
// type, appended to the caller's operation list. Included only by the two column units (typed_buffer.cpp,
// typed_buffer_lists.cpp), which compile them once for each element type.
//
// One body serves every element type; only the item step differs, chosen at compile time: a plain item is copied,
// a list item exchanges its header with the other column's, so list storage changes owner with its item and is
// never copied, allocated or released while the list runs.

#include "core/buffers/buffer_set.h"
#include "core/buffers/item_assignment.h"
#include "core/parallel/op_list.h"
#include "core/utility/error_reporting.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <type_traits>
#include <vector>

namespace Merix::Core {

namespace ReorderDetail {

/// Source indices of the vector form. Holds the caller's list by reference: the steps read it when they run,
/// taking its array once per block (`entries()`) and the source index of position i from it (`at`).
struct VectorSourceIndex
{
    const std::vector<unsigned int>* indices;
    const unsigned int* entries() const { return indices->data(); }
    static std::uint64_t at(const unsigned int* entries, std::size_t i) { return entries[i]; }
};

/// Source indices of the record form: the record's `ref`; the key is not read.
struct RecordSourceIndex
{
    const uint2* records;
    const IdPair64* entries() const { return records->data(); }
    static std::uint64_t at(const IdPair64* entries, std::size_t i) { return entries[i].ref; }
};

/// Exchanges two list headers (pointer, size and capacity) as raw bytes through a local buffer: no element is
/// touched, nothing is allocated or released, and no two headers ever own the same block.
template <class T>
inline void exchangeHeaders(T& a, T& b) noexcept
{
    static_assert(IsListElementType<T>::value);
    unsigned char header[sizeof(T)];
    std::memcpy(header, static_cast<const void*>(&a), sizeof(T));
    std::memcpy(static_cast<void*>(&a), static_cast<const void*>(&b), sizeof(T));
    std::memcpy(static_cast<void*>(&b), header, sizeof(T));
}

/// The item step of a reordering: `target` takes the item of `source`. Plain items are copied unchanged (a bool
/// as its stored byte, a parent record field by field); list items exchange headers, so `source` receives the
/// list `target` held.
template <class T>
inline void takeItem(T& target, T& source) noexcept
{
    if constexpr (IsListElementType<T>::value)
        exchangeHeaders(target, source);
    else if constexpr (std::is_same_v<T, ParentIdAndLevel>)
        ItemAssignment::assignItem(target, source);
    else
        std::memcpy(static_cast<void*>(&target), static_cast<const void*>(&source), sizeof(T));
}

} // namespace ReorderDetail

template <class T>
void BufferSet::TypedBuffer<T>::reorderItems(
    const uint2& indices, std::size_t count, AbstractBuffer* swapColumn, OpList* list)
{
    reorderItemsGeneric(ReorderDetail::RecordSourceIndex { &indices }, count, swapColumn, list);
}

template <class T>
void BufferSet::TypedBuffer<T>::reorderItems(
    const std::vector<unsigned int>& indices, std::size_t count, AbstractBuffer* swapColumn, OpList* list)
{
    reorderItemsGeneric(ReorderDetail::VectorSourceIndex { &indices }, count, swapColumn, list);
}

template <class T>
template <class SourceIndex>
void BufferSet::TypedBuffer<T>::reorderItemsGeneric(
    const SourceIndex& sourceIndex, std::size_t count, AbstractBuffer* swapColumn, OpList* list)
{
    // The steps address the swap column's items as T: a column of another type would be overrun (or receive list
    // headers of another width) long before the exchange could notice, and inside a parallel region. So the type
    // is checked here, on the caller's thread, before anything is appended.
    if (swapColumn->typeIndex() != typeIndex())
        throwCritical<std::runtime_error>("Buffers must have the same type!");
    auto* const swap = static_cast<TypedBuffer<T>*>(swapColumn);
    TypedBuffer<T>* const column = this;
    const ParallelUtils::ScheduleHints staticBlocks {};

    // The item arrays and the index list are looked up when each step runs, once per block: an earlier step of
    // the same list may have exchanged the arrays. Taken once per block, they stay in registers while the block's
    // items are stored (a per-item lookup would reload them after every store through a byte copy).
    if (count > 0) {
        const auto gather = [column, sourceIndex, swap](std::size_t begin, std::size_t end) {
            T* const target = swap->m_data;
            T* const source = column->m_data;
            const auto entries = sourceIndex.entries();
            for (std::size_t i = begin; i < end; ++i)
                ReorderDetail::takeItem(target[i], source[SourceIndex::at(entries, i)]);
        };
        list->mapWithoutLocalData(count, ParallelUtils::blockBody(gather), staticBlocks, ParallelUtils::BarrierAfter);
    }
    // The item count is read now, when the steps are appended.
    if (count == size()) {
        list->addMaster([swapColumn, column] { static_cast<AbstractBuffer*>(column)->swapData(swapColumn); },
            ParallelUtils::BarrierAfter);
    } else if (count > 0) {
        const auto copyBack = [column, swap](std::size_t begin, std::size_t end) {
            T* const target = column->m_data;
            T* const source = swap->m_data;
            for (std::size_t i = begin; i < end; ++i)
                ReorderDetail::takeItem(target[i], source[i]);
        };
        list->mapWithoutLocalData(count, ParallelUtils::blockBody(copyBack), staticBlocks, ParallelUtils::BarrierAfter);
    }
}

} // namespace Merix::Core
