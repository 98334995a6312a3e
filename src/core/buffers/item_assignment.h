#pragma once

// How one column item takes another's value, hands its storage to another slot, or lets its storage go. Every
// column operation that moves or copies items goes through these, so plain items and list items follow one rule
// everywhere: plain items own nothing; a list item copied gets a fresh block of its own and releases its old one
// afterwards; a list item moved hands over its header (pointer, size, capacity) and nothing else.

#include "core/buffers/element_types.h"
#include "core/utility/error_reporting.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

namespace Merix::Core::ItemAssignment {

/// Ends the process after a critical message. A list copy that runs out of memory inside an operation that may
/// not throw (a parallel region, or an operation whose callers run it from parallel steps) has no way to report
/// the failure, and going on would leave an item the caller believes copied.
[[noreturn, gnu::cold, gnu::noinline]] inline void listCopyFailed() noexcept
{
    logCritical("Out of memory while copying a list item!");
    std::abort();
}

/// `target` takes the value of `source` (which may be `target` itself). Plain items are assigned component by
/// component (a ParentIdAndLevel field by field, so the target's padding bytes stay as they are). A list item
/// gets a fresh block of the source's size rounded up to the list's step, made before the target changes; its
/// old block is released afterwards. Never throws: a list copy without memory ends the process.
template <class T>
inline void assignItem(T& target, const T& source) noexcept
{
    if constexpr (IsListElementType<T>::value) {
        try {
            target = source;
        } catch (...) {
            listCopyFailed();
        }
    } else if constexpr (std::is_same_v<T, ParentIdAndLevel>) {
        target.parentId = source.parentId;
        target.parentLevel = source.parentLevel;
    } else {
        target = source;
    }
}

/// Moves `count` live items from `from` into the uninitialised slots at `to` (the ranges do not overlap); the
/// slots at `from` are uninitialised afterwards. Plain items are copied as bytes; list items hand over their
/// headers, so no element is copied and no list storage is allocated or released.
template <class T>
inline void relocateItems(T* from, std::size_t count, T* to) noexcept
{
    if (count == 0)
        return;
    if constexpr (std::is_trivially_copyable_v<T>) {
        std::memcpy(static_cast<void*>(to), static_cast<const void*>(from), count * sizeof(T));
    } else {
        static_assert(std::is_nothrow_move_constructible_v<T>, "list items move by their headers");
        for (std::size_t i = 0; i < count; ++i) {
            ::new (static_cast<void*>(to + i)) T(std::move(from[i]));
            std::destroy_at(from + i);
        }
    }
}

/// Exchanges two items; list items exchange their headers and keep their storage.
template <class T>
inline void exchangeItems(T& a, T& b) noexcept
{
    if constexpr (IsListElementType<T>::value)
        a.swap(b);
    else
        std::swap(a, b);
}

/// Ends the lives of `count` items from `items` in position order: each list item releases its storage (size and
/// capacity 0); plain items own nothing and are left as they are.
template <class T>
inline void releaseItems(T* items, std::size_t count) noexcept
{
    if constexpr (!std::is_trivially_destructible_v<T>)
        if (count != 0)
            std::destroy_n(items, count);
}

} // namespace Merix::Core::ItemAssignment
