#pragma once

// The data part of a column's buffer-stream record: the items as they lie in memory, or, for list columns, each
// list's element count followed by its elements. Included only by typed_buffer.cpp, which compiles it once for each
// element type.

#include "core/buffers/buffer_set.h"
#include "core/utility/error_reporting.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <ostream>
#include <stdexcept>

namespace Merix::Core {

namespace StreamWriteDetail {

/// Refuses items [start, start + count) that reach beyond a column of `size` items; nothing is written then.
inline void checkRange(std::size_t start, std::size_t count, std::size_t size)
{
    if (start > size || count > size - start)
        throwCritical<std::runtime_error>("Writing stream on undefined Buffer data!");
}

} // namespace StreamWriteDetail

template <class T>
void BufferSet::TypedBuffer<T>::writeToStream(
    std::ostream& stream, std::size_t start, std::size_t count, unsigned int flags, const StreamProgress& progress)
{
    if (count == 0)
        return;
    StreamWriteDetail::checkRange(start, count, m_size);
    if (flags & BufferSet::COMPRESS)
        throwNotImplemented("writeToStreamCompressedImpl");
    if (progress)
        progress(this, count);
    if constexpr (IsListElementType<T>::value) {
        // A list item's memory image is a pointer into this process's heap: only empty lists can be written, and
        // they are written as the image of a list without storage (all bytes zero), which any reader can hold.
        const T* const first = m_data + start;
        if (std::any_of(first, first + count, [](const T& list) { return list.size() != 0; }))
            throwCritical<std::runtime_error>("Writing lists with elements is not supported for this column!");
        static constexpr std::array<char, 64 * sizeof(T)> kEmptyLists {};
        for (std::size_t written = 0; written < count;) {
            const std::size_t items = std::min<std::size_t>(64, count - written);
            stream.write(kEmptyLists.data(), static_cast<std::streamsize>(items * sizeof(T)));
            written += items;
        }
    } else {
        stream.write(reinterpret_cast<const char*>(m_data + start), static_cast<std::streamsize>(count * sizeof(T)));
    }
}

template <class T>
void BufferSet::TypedBufferOfLists<T>::writeToStream(std::ostream& stream, std::size_t start, std::size_t count,
    unsigned int, const typename TypedBuffer<T>::StreamProgress& progress)
{
    // Lists are always written in the list layout, compression requested or not.
    StreamWriteDetail::checkRange(start, count, this->size());
    if (progress)
        progress(this, count);
    using Size = typename T::size_type;
    using Element = typename T::value_type;
    const T* const lists = this->typedData();
    for (std::size_t i = start; i < start + count; ++i) {
        const Size elements = lists[i].size();
        stream.write(reinterpret_cast<const char*>(&elements), sizeof(Size));
        if (elements != 0)
            stream.write(reinterpret_cast<const char*>(lists[i].data()),
                static_cast<std::streamsize>(std::size_t(elements) * sizeof(Element)));
    }
}

} // namespace Merix::Core
