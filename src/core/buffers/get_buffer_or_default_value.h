#pragma once

#include "core/buffers/buffer_set.h"

#include <cstddef>
#include <string>

namespace Merix::Core {

/// Per-item reads of an optional column: the column's items while it exists and is enabled, otherwise one
/// constant default. Made for one task; it does not follow structural changes of the set.
template <class T>
class GetBufferOrDefaultValue
{
public:
    using View = BufferSet::TempTypedBufferRef<T, BufferSet::TypedBuffer<T>>;

    /// Views the first column named `name` when it is enabled. A column of another element type fails with a
    /// critical message and std::invalid_argument ("Trying to create a TempTypedBufferRef for a buffer with a
    /// mismatching type!").
    GetBufferOrDefaultValue(BufferSet& set, const std::string& name, const T& defaultValue)
        : m_defaultValue(defaultValue)
    {
        BufferSet::AbstractBuffer* column = set.findBuffer(name);
        if (column && column->isEnabled())
            m_view = View(column);
    }

    /// Item `index` of the column while it is enabled, else the default.
    const T& operator[](std::size_t index) const
    {
        if (m_view.buffer() && m_view.buffer()->isEnabled())
            return m_view[index];
        return m_defaultValue;
    }

    /// The viewed item array and column; null when the default is served.
    T* data() const { return m_view.data(); }
    BufferSet::TypedBuffer<T>* buffer() const { return m_view.buffer(); }
    const T& defaultValue() const { return m_defaultValue; }

private:
    T m_defaultValue;
    View m_view;
};

} // namespace Merix::Core
