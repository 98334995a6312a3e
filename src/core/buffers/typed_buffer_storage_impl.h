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

namespace Merix::Core {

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
    adoptStorage(DefaultMemoryAllocator::allocate<T>(capacity), capacity);
}

template <class T>
void BufferSet::TypedBuffer<T>::fillWithDefault(T* slots, std::size_t count) const
{
    // A list item gets its own copy of the default list; a copy that fails releases the ones made before it.
    std::uninitialized_fill_n(slots, count, m_defaultValue);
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
#pragma omp parallel default(none) shared(items, count, value)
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
