#pragma once

#ifndef MERIX_BUFFER_SET_PARTS
#error "core/buffers/typed_buffer_ref.h is part of core/buffers/buffer_set.h; include that header"
#endif

#include "core/utility/error_reporting.h"

#include <cstddef>
#include <stdexcept>
#include <type_traits>

namespace Merix::Core {

/// A typed handle of a column: item i is one load and an index away. While bound, the handle is registered with
/// its column, which writes its new item array into the handle whenever the array moves and unbinds the handle
/// when the column is destroyed. Because the column stores the handle's address, handles are moved only through
/// the move operations (which re-register them) and never copied.
template <class T>
class BufferSet::TypedBufferRef
{
public:
    using value_type = T;

    /// Unbound: null item array and no column.
    TypedBufferRef() = default;
    /// The new handle takes the source's place in its column's handle list; the source ends unbound.
    TypedBufferRef(TypedBufferRef&& other) noexcept { takeBinding(other); }
    TypedBufferRef& operator=(TypedBufferRef&& other) noexcept
    {
        if (this != &other) {
            detach();
            takeBinding(other);
        }
        return *this;
    }
    TypedBufferRef(const TypedBufferRef&) = delete;
    TypedBufferRef& operator=(const TypedBufferRef&) = delete;
    ~TypedBufferRef() { detach(); }

    /// Binds the handle to `column` (null unbinds it), leaving the column it was bound to. Only the growth of
    /// the new column's handle list can fail (std::bad_alloc); the handle is then unchanged.
    void bind(TypedBuffer<T>* column)
    {
        if (column)
            column->m_bufferRefs.push_back(this);
        // A handle rebound to its own column is listed twice for a moment; the older entry goes here.
        detach();
        m_buffer = column;
        m_data = nullptr;
        if (column)
            column->updateBufferRef();
    }

    /// The column's item array, null when unbound or without storage.
    T* data() const { return m_data; }
    /// The bound column, null when unbound.
    TypedBuffer<T>* buffer() const { return m_buffer; }
    T& operator[](std::size_t index) const { return m_data[index]; }

private:
    friend class TypedBuffer<T>;

    void detach() noexcept
    {
        if (m_buffer)
            m_buffer->notifyBufferRefDestruction(this);
    }

    void takeBinding(TypedBufferRef& other) noexcept
    {
        m_data = other.m_data;
        m_buffer = other.m_buffer;
        if (m_buffer) {
            m_buffer->replaceBufferRef(&other, this);
            other.m_buffer = nullptr;
        }
    }

    T* m_data = nullptr;
    TypedBuffer<T>* m_buffer = nullptr;
};

/// An unregistered view of a column for one task (a loop, an export): the item array as it was when the view
/// was made. It does not follow a reallocation, so it is not kept across structural changes of the set. T may
/// be constant for read-only access, B is then the constant column class.
template <class T, class B>
class BufferSet::TempTypedBufferRef
{
public:
    using value_type = T;
    using Column = B;
    using ColumnBase = std::conditional_t<std::is_const_v<B>, const AbstractBuffer, AbstractBuffer>;

    TempTypedBufferRef() = default;
    /// A view of `column` (null gives an empty view). A column of another element type fails with a critical
    /// message and std::invalid_argument: "Trying to create a TempTypedBufferRef for a buffer with a mismatching
    /// type!".
    explicit TempTypedBufferRef(ColumnBase* column)
    {
        if (!column)
            return;
        if (column->typeIndex() != std::type_index(typeid(std::remove_const_t<T>)))
            throwCritical<std::invalid_argument>(
                "Trying to create a TempTypedBufferRef for a buffer with a mismatching type!");
        m_buffer = static_cast<B*>(column);
        m_data = m_buffer->typedData();
    }

    T* data() const { return m_data; }
    B* buffer() const { return m_buffer; }
    T& operator[](std::size_t index) const { return m_data[index]; }

private:
    T* m_data = nullptr;
    B* m_buffer = nullptr;
};

} // namespace Merix::Core
