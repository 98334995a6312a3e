#pragma once

// Operation bodies of the column templates (the storage operations are in typed_buffer_storage_impl.h).
// Included only by the two column units (typed_buffer.cpp, typed_buffer_lists.cpp), which compile them once for each
// element type.

#include "core/buffers/buffer_set.h"
#include "core/buffers/item_assignment.h"
#include "core/buffers/item_text.h"

#include <algorithm>
#include <memory>

namespace Merix::Core {

template <class T>
BufferSet::TypedBuffer<T>::TypedBuffer(const std::string& name, bool enabled, const T& defaultValue)
    : AbstractBuffer(name, enabled)
    , m_defaultValue(defaultValue)
{ }

template <class T>
BufferSet::TypedBuffer<T>::~TypedBuffer()
{
    ItemAssignment::releaseItems(m_data, m_size);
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
std::unique_ptr<BufferSet::AbstractBuffer> BufferSet::TypedBuffer<T>::createEmptyClone() const
{
    auto clone = std::make_unique<TypedBuffer<T>>(name(), isEnabled(), m_defaultValue);
    clone->setFlags(flags());
    return clone;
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

// TypedBufferOfLists: everything but the clone and the per-list streams (typed_buffer_load_impl.h,
// typed_buffer_stream_impl.h) comes from TypedBuffer.

template <class T>
BufferSet::TypedBufferOfLists<T>::~TypedBufferOfLists() = default;

template <class T>
std::unique_ptr<BufferSet::AbstractBuffer> BufferSet::TypedBufferOfLists<T>::createEmptyClone() const
{
    auto clone = std::make_unique<TypedBufferOfLists<T>>(this->name(), this->isEnabled(), this->defaultValue());
    clone->setFlags(this->flags());
    return clone;
}

} // namespace Merix::Core
