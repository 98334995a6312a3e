#pragma once

// Operation bodies of the column templates. Included only by typed_buffer.cpp, which compiles them once for
// each element type.

#include "core/buffers/buffer_set.h"
#include "core/buffers/item_text.h"
#include "core/parallel/run_errors.h"
#include "core/utility/error_reporting.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <type_traits>

namespace Merix::Core {

template <class T>
BufferSet::TypedBuffer<T>::TypedBuffer(const std::string& name, bool enabled, const T& defaultValue)
    : AbstractBuffer(name, enabled)
    , m_defaultValue(defaultValue)
{ }

template <class T>
BufferSet::TypedBuffer<T>::~TypedBuffer()
{
    destroyItems(0, m_size);
    DefaultMemoryAllocator::deallocate(m_data);
    m_data = nullptr;
    m_size = 0;
    m_capacity = 0;
    // The handles outlive the column: they are left unbound, so their own destruction notifies nobody.
    for (TypedBufferRef<T>* handle : m_bufferRefs)
        handle->m_data = nullptr;
    for (TypedBufferRef<T>* handle : m_bufferRefs)
        handle->m_buffer = nullptr;
}

template <class T>
void BufferSet::TypedBuffer<T>::destroyItems(std::size_t begin, std::size_t end) noexcept
{
    if constexpr (!std::is_trivially_destructible_v<T>)
        if (begin < end)
            std::destroy(m_data + begin, m_data + end);
}

template <class T>
void BufferSet::TypedBuffer<T>::reallocate(std::size_t capacity)
{
    T* storage = DefaultMemoryAllocator::allocate<T>(capacity);
    if (m_size != 0) {
        if constexpr (std::is_trivially_copyable_v<T>) {
            std::memcpy(static_cast<void*>(storage), static_cast<const void*>(m_data), m_size * sizeof(T));
        } else {
            // List items hand their storage over; no element is copied.
            static_assert(std::is_nothrow_move_constructible_v<T>);
            std::uninitialized_move_n(m_data, m_size, storage);
            destroyItems(0, m_size);
        }
    }
    DefaultMemoryAllocator::deallocate(m_data);
    m_data = storage;
    m_capacity = capacity;
    updateBufferRef();
}

template <class T>
void BufferSet::TypedBuffer<T>::clear()
{
    destroyItems(0, m_size);
    m_size = 0;
    m_capacity = 0;
    DefaultMemoryAllocator::deallocate(m_data);
    m_data = nullptr;
    updateBufferRef();
}

template <class T>
void BufferSet::TypedBuffer<T>::reserve(std::size_t capacity)
{
    if (capacity != m_capacity)
        reallocate(std::max<std::size_t>(capacity, m_size));
    updateBufferRef();
}

template <class T>
void BufferSet::TypedBuffer<T>::resize(std::size_t count, std::size_t capacity)
{
    if (capacity != m_capacity)
        reallocate(std::max<std::size_t>(capacity, m_size));
    if (count > m_size) {
        if (count > m_capacity)
            reallocate(grownBufferCapacity(m_capacity, count));
        // For lists each new item gets its own copy of the default list; a failed copy leaves the count as it
        // was (the copies made so far are released).
        std::uninitialized_fill(m_data + m_size, m_data + count, m_defaultValue);
    } else {
        destroyItems(count, m_size);
    }
    m_size = count;
    updateBufferRef();
}

template <class T>
std::unique_ptr<BufferSet::AbstractBuffer> BufferSet::TypedBuffer<T>::createEmptyClone() const
{
    auto clone = std::make_unique<TypedBuffer<T>>(name(), isEnabled(), m_defaultValue);
    clone->setFlags(flags());
    return clone;
}

template <class T>
void BufferSet::TypedBuffer<T>::resetData()
{
    T* const items = m_data;
    const T& value = m_defaultValue;
    const int count = static_cast<int>(m_size);
    ParallelUtils::RunErrors errors;
#pragma omp parallel default(none) shared(items, value, count, errors)
    {
        const auto [begin, end] = threadBlock(count, OMP::get_num_threads(), OMP::get_thread_num());
        if constexpr (std::is_trivially_copyable_v<T>) {
            std::fill(items + begin, items + end, value);
        } else {
            try {
                // Assignment builds the copy before the item lets its old list go.
                for (int i = begin; i < end; ++i)
                    items[i] = value;
            } catch (...) {
                errors.capture();
            }
        }
    }
    errors.rethrowIfFailed();
}

template <class T>
void BufferSet::TypedBuffer<T>::overwriteItem(
    const AbstractBuffer& source, std::size_t targetIndex, std::size_t sourceIndex)
{
    m_data[targetIndex] = static_cast<const TypedBuffer<T>&>(source).m_data[sourceIndex];
}

template <class T>
void BufferSet::TypedBuffer<T>::copy(
    AbstractBuffer* target, std::size_t sourceStart, std::size_t targetStart, std::size_t count) const
{
    if (count == 0)
        return;
    T* const destination = static_cast<TypedBuffer<T>*>(target)->m_data + targetStart;
    const T* const source = m_data + sourceStart;
    if constexpr (std::is_trivially_copyable_v<T>) {
        std::memmove(static_cast<void*>(destination), static_cast<const void*>(source), count * sizeof(T));
    } else {
        // Lists are assigned first to last, each copy made before the item it replaces lets go.
        for (std::size_t i = 0; i < count; ++i)
            destination[i] = source[i];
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

template <class T>
std::string BufferSet::TypedBuffer<T>::itemToString(std::size_t index) const
{
    return ItemText::toString(m_data[index]);
}

template <class T>
std::optional<QuantityWrapper> BufferSet::TypedBuffer<T>::itemToQuantity(std::size_t index) const
{
    return ItemText::toQuantity(m_data[index], unit());
}

template <class T>
void BufferSet::TypedBuffer<T>::notifyBufferRefDestruction(void* handle)
{
    const auto found = std::find(m_bufferRefs.begin(), m_bufferRefs.end(), handle);
    if (found == m_bufferRefs.end())
        return;
    (*found)->m_buffer = nullptr;
    m_bufferRefs.erase(found);
}

template <class T>
void BufferSet::TypedBuffer<T>::updateBufferRef()
{
    for (TypedBufferRef<T>* handle : m_bufferRefs)
        handle->m_data = m_data;
}

template <class T>
void BufferSet::TypedBuffer<T>::replaceBufferRef(TypedBufferRef<T>* from, TypedBufferRef<T>* to) noexcept
{
    const auto found = std::find(m_bufferRefs.begin(), m_bufferRefs.end(), from);
    if (found != m_bufferRefs.end())
        *found = to;
}

// Operations of the reordering, packing and stream subsystems, which this build does not provide yet.

template <class T>
void BufferSet::TypedBuffer<T>::reorderItems(const uint2&, std::size_t, AbstractBuffer*, OpList*)
{
    throwNotImplemented("reorderItems");
}

template <class T>
void BufferSet::TypedBuffer<T>::reorderItems(const std::vector<unsigned int>&, std::size_t, AbstractBuffer*, OpList*)
{
    throwNotImplemented("reorderItems");
}

template <class T>
void BufferSet::TypedBuffer<T>::reorderItemsCopy(const uint2&, std::size_t, AbstractBuffer*, OpList*)
{
    throwNotImplemented("reorderItemsCopy");
}

template <class T>
void BufferSet::TypedBuffer<T>::swapToRange(const std::vector<unsigned int>&, unsigned int, unsigned int)
{
    throwNotImplemented("swapToRange");
}

template <class T>
void BufferSet::TypedBuffer<T>::swapToEnd(const std::vector<unsigned int>&)
{
    throwNotImplemented("swapToEnd");
}

template <class T>
void BufferSet::TypedBuffer<T>::swapRanges(unsigned int, unsigned int, unsigned int)
{
    throwNotImplemented("swapRanges");
}

template <class T>
void BufferSet::TypedBuffer<T>::filterByIndices(const unsigned int*, std::size_t, char*, ParallelUtils::AbstractQueue*)
{
    throwNotImplemented("filterByIndices");
}

template <class T>
void BufferSet::TypedBuffer<T>::scatterItems(const unsigned int*, std::size_t, char*, ParallelUtils::AbstractQueue*)
{
    throwNotImplemented("scatterItems");
}

template <class T>
void BufferSet::TypedBuffer<T>::loadFromStream(std::istream&, std::size_t, std::size_t, bool)
{
    throwNotImplemented("loadFromStream");
}

template <class T>
void BufferSet::TypedBuffer<T>::writeToStream(
    std::ostream&, std::size_t, std::size_t, unsigned int, const StreamProgress&)
{
    throwNotImplemented("writeToStream");
}

// TypedBufferOfLists: everything but the clone and the per-list streams comes from TypedBuffer.

template <class T>
BufferSet::TypedBufferOfLists<T>::~TypedBufferOfLists() = default;

template <class T>
std::unique_ptr<BufferSet::AbstractBuffer> BufferSet::TypedBufferOfLists<T>::createEmptyClone() const
{
    auto clone = std::make_unique<TypedBufferOfLists<T>>(this->name(), this->isEnabled(), this->defaultValue());
    clone->setFlags(this->flags());
    return clone;
}

template <class T>
void BufferSet::TypedBufferOfLists<T>::loadFromStream(std::istream&, std::size_t, std::size_t, bool)
{
    this->throwNotImplemented("loadFromStream");
}

template <class T>
void BufferSet::TypedBufferOfLists<T>::writeToStream(
    std::ostream&, std::size_t, std::size_t, unsigned int, const typename TypedBuffer<T>::StreamProgress&)
{
    this->throwNotImplemented("writeToStream");
}

} // namespace Merix::Core
