#pragma once

// Storage operations of the column templates: reserving and resizing, clearing and refilling, copying items and
// exchanging storage. Included only by the two column units (typed_buffer.cpp, typed_buffer_lists.cpp), which compile
// them once for each element type.
//
// Every operation that allocates, releases or exchanges a column's item array ends with updateBufferRef(), also
// when nothing moved, so a bound handle never keeps a pointer into released storage.

#include "core/buffers/buffer_set.h"
#include "core/buffers/item_assignment.h"
#include "core/parallel/omp_wrappers.h"
#include "core/utility/error_reporting.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <type_traits>
#include <utility>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace Merix::Core {

namespace TypedBufferStorage {

/// Asks for transparent huge pages over the whole 2 MiB pages of a large new item array. Its first touch then
/// takes one fault per 2 MiB instead of one per 4 KiB, which dominates filling a fresh column of 10^6 items. Only
/// advice: the contents and the allocation stay as they are, and a refusal changes nothing.
inline void adviseHugePages([[maybe_unused]] void* storage, [[maybe_unused]] std::size_t bytes) noexcept
{
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    constexpr std::uintptr_t kHugePage = std::uintptr_t { 1 } << 21;
    if (!storage || bytes < kHugePage)
        return;
    const auto begin = reinterpret_cast<std::uintptr_t>(storage);
    const std::uintptr_t first = (begin + kHugePage - 1) & ~(kHugePage - 1);
    const std::uintptr_t last = (begin + bytes) & ~(kHugePage - 1);
    if (last > first)
        ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#endif
}

} // namespace TypedBufferStorage

template <class T>
void BufferSet::TypedBuffer<T>::adoptStorage(T* storage, std::size_t capacity) noexcept
{
    if (m_data)
        ItemAssignment::relocateItems(m_data, m_size, storage);
    DefaultMemoryAllocator::deallocate(m_data);
    m_data = storage;
    m_capacity = capacity;
}

template <class T>
void BufferSet::TypedBuffer<T>::reallocate(std::size_t capacity)
{
    // The new array comes first: when it cannot be had, the column is as it was.
    T* const storage = DefaultMemoryAllocator::allocate<T>(capacity);
    TypedBufferStorage::adviseHugePages(storage, capacity * sizeof(T));
    adoptStorage(storage, capacity);
}

template <class T>
void BufferSet::TypedBuffer<T>::fillWithDefault(T* items, std::size_t count) const
{
    // Plain items of a large append are filled by the team, which also spreads the first touch of fresh storage;
    // inside a parallel region the calling thread fills them alone.
    if constexpr (std::is_trivially_copyable_v<T>) {
        constexpr std::uint64_t kParallelFillItems = std::uint64_t { 1 } << 16;
        if (count >= kParallelFillItems && !OMP::in_parallel_region() && OMP::get_max_threads() > 1) {
            const std::uint64_t total = count;
            const T value = m_defaultValue;
#pragma omp parallel default(none) shared(items, total, value)
            {
                const auto [begin, end] = threadBlock(total, OMP::get_num_threads(), OMP::get_thread_num());
                const T local = value;
                std::uninitialized_fill_n(items + begin, end - begin, local);
            }
            return;
        }
        // From a copy of the default, as above: the stores could alias the member and reload it per item.
        const T value = m_defaultValue;
        std::uninitialized_fill_n(items, count, value);
        return;
    }
    // A list item gets its own copy of the default list; a copy that fails releases the ones made before it.
    std::uninitialized_fill_n(items, count, m_defaultValue);
}

template <class T>
void BufferSet::TypedBuffer<T>::reserve(std::size_t capacity)
{
    if (capacity != m_capacity) {
        const std::size_t target = std::max<std::size_t>(capacity, m_size);
        if (target != m_capacity)
            reallocate(target);
    }
    updateBufferRef();
}

template <class T>
void BufferSet::TypedBuffer<T>::resize(std::size_t count, std::size_t capacity)
{
    // The hint is adopted exactly (never below the items held); growth by the rule starts from there. Both are
    // settled before anything changes, so the column needs one new array at most, which is allocated and filled
    // with the new items before the old items move in: a failed allocation or list copy leaves the column as it
    // was.
    std::size_t target = capacity != m_capacity ? std::max<std::size_t>(capacity, m_size) : m_capacity;
    if (count > m_size && count > target)
        target = grownBufferCapacity(target, count);
    // Items that the caller overwrites at once need no default; items that own storage always get one.
    const bool fill = !(std::is_trivially_copyable_v<T> && m_newItemsOverwritten);

    if (target != m_capacity) {
        T* const storage = DefaultMemoryAllocator::allocate<T>(target);
        TypedBufferStorage::adviseHugePages(storage, target * sizeof(T));
        if (count > m_size && fill) {
            try {
                fillWithDefault(storage + m_size, count - m_size);
            } catch (...) {
                DefaultMemoryAllocator::deallocate(storage);
                throw;
            }
        }
        adoptStorage(storage, target);
    } else if (count > m_size && fill) {
        fillWithDefault(m_data + m_size, count - m_size);
    }
    // Dropped plain items stay in their slots untouched; dropped lists release their storage.
    if (count < m_size)
        ItemAssignment::releaseItems(m_data + count, m_size - count);
    m_size = count;
    updateBufferRef();
}

template <class T>
void BufferSet::TypedBuffer<T>::clear()
{
    ItemAssignment::releaseItems(m_data, m_size);
    m_size = 0;
    m_capacity = 0;
    DefaultMemoryAllocator::deallocate(m_data);
    m_data = nullptr;
    updateBufferRef();
}

template <class T>
void BufferSet::TypedBuffer<T>::resetData()
{
    T* const items = m_data;
    // 64-bit shares: a column of 2^31 items or more is filled whole.
    const std::uint64_t count = m_size;
    const T& value = m_defaultValue;
    // A short column is filled by the calling thread: waking the team costs more than the fill (a frame's load
    // resets a few dozen columns of a small liquid).
    constexpr std::uint64_t kSerialFill = 16384;
#pragma omp parallel default(none) shared(items, count, value) if (count >= kSerialFill)
    {
        const auto [begin, end] = threadBlock(count, OMP::get_num_threads(), OMP::get_thread_num());
        // Each thread reads a plain default from a copy of its own, which no item store can alias, so the fill
        // runs as a plain vector store loop; a default list is shared by reference (a copy of it would allocate).
        using Default = std::conditional_t<IsListElementType<T>::value, const T&, const T>;
        Default local = value;
        for (std::uint64_t i = begin; i < end; ++i)
            ItemAssignment::assignItem(items[i], local);
    }
}

template <class T>
void BufferSet::TypedBuffer<T>::overwriteItem(
    const AbstractBuffer& source, std::size_t targetIndex, std::size_t sourceIndex) noexcept
{
    ItemAssignment::assignItem(m_data[targetIndex], static_cast<const TypedBuffer<T>&>(source).m_data[sourceIndex]);
}

template <class T>
void BufferSet::TypedBuffer<T>::copy(
    AbstractBuffer* target, std::size_t sourceStart, std::size_t targetStart, std::size_t count) const noexcept
{
    if (count == 0)
        return;
    T* const destination = static_cast<TypedBuffer<T>*>(target)->m_data + targetStart;
    const T* const source = m_data + sourceStart;
    if constexpr (!IsListElementType<T>::value) {
        std::memmove(static_cast<void*>(destination), static_cast<const void*>(source), count * sizeof(T));
    } else if (target == this && targetStart > sourceStart) {
        // Within one column with the destination after the source, back to front: every source item is read
        // before the copy overwrites it, as through a temporary.
        for (std::size_t i = count; i-- > 0;)
            ItemAssignment::assignItem(destination[i], source[i]);
    } else {
        for (std::size_t i = 0; i < count; ++i)
            ItemAssignment::assignItem(destination[i], source[i]);
    }
}

template <class T>
void BufferSet::TypedBuffer<T>::swapData(AbstractBuffer* other)
{
    if (other->typeIndex() != typeIndex())
        throwCritical<std::runtime_error>("Buffers must have the same type!");
    auto* partner = static_cast<TypedBuffer<T>*>(other);
    std::swap(m_data, partner->m_data);
    std::swap(m_size, partner->m_size);
    std::swap(m_capacity, partner->m_capacity);
    updateBufferRef();
    partner->updateBufferRef();
}

} // namespace Merix::Core
