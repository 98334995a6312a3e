#pragma once

#include "core/utility/memory_allocators.h"

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace Merix::Core {

namespace SmallVectorDetail {

/// The list record: element pointer, size, capacity. Columns hold millions of records back to back, so the
/// record with 16-bit counts is packed to 4-byte alignment and takes 12 bytes instead of 16; its pointer
/// may then sit at an address that is not a multiple of 8, so nothing may bind a reference to it.
template <class T, class SizeType, bool Packed = sizeof(SizeType) == 2>
struct Record
{
    T* m_pData = nullptr;
    SizeType m_Size = 0;
    SizeType m_Capacity = 0;
};

#pragma pack(push, 4)
template <class T, class SizeType>
struct Record<T, SizeType, true>
{
    T* m_pData = nullptr;
    SizeType m_Size = 0;
    SizeType m_Capacity = 0;
};
#pragma pack(pop)

} // namespace SmallVectorDetail

/// A growable array with a compact header: size and capacity are stored as SizeType, and the
/// capacity is always 0 or a multiple of N. Millions of per-particle lists exist at once, so the header
/// stays small and growth (x1.5 + 1, rounded to N) reallocates rarely.
///
/// Allocation runs no constructors. Elements that own resources (non-trivially destructible types such
/// as object pools) are constructed by `resize`, moved on growth and destroyed by `clear`; plain
/// elements are left uninitialised by `resize` and copied bitwise on growth.
template <class T, class SizeType, class Allocator, std::size_t N>
class SmallVector : private SmallVectorDetail::Record<T, SizeType>
{
    static_assert(N > 0, "SmallVector needs a capacity step of at least one element");
    static_assert(std::is_integral_v<SizeType>, "SmallVector needs an integral size type");

public:
    using value_type = T;
    using size_type = SizeType;
    using iterator = T*;
    using const_iterator = const T*;

    SmallVector() = default;

    /// `count` elements constructed from `value`; capacity `count` rounded up to N. Only for compound
    /// element types: the atomic flag and counter lists, which cannot be copied and so are constructed
    /// from a value in place.
    template <class V>
        requires(std::is_compound_v<T> && std::is_constructible_v<T, const V&>)
    SmallVector(std::size_t count, const V& value);

    /// The copy's capacity is the source's size rounded up to N, not the source's capacity.
    SmallVector(const SmallVector& other)
        requires std::is_copy_constructible_v<T>;
    SmallVector(SmallVector&& other) noexcept;
    SmallVector& operator=(const SmallVector& other)
        requires std::is_copy_constructible_v<T>;
    SmallVector& operator=(SmallVector&& other) noexcept;
    ~SmallVector();

    SizeType size() const { return this->m_Size; }
    SizeType capacity() const { return this->m_Capacity; }
    bool empty() const { return this->m_Size == 0; }

    T* data() { return this->m_pData; }
    const T* data() const { return this->m_pData; }
    T& operator[](std::size_t index) { return this->m_pData[index]; }
    const T& operator[](std::size_t index) const { return this->m_pData[index]; }

    iterator begin() { return this->m_pData; }
    iterator end() { return this->m_pData + this->m_Size; }
    const_iterator begin() const { return this->m_pData; }
    const_iterator end() const { return this->m_pData + this->m_Size; }

    /// Grows the capacity to hold at least `count` elements. Throws std::runtime_error (after a
    /// critical message) when the grown capacity does not fit SizeType; the vector is then unchanged.
    void reserve(std::size_t count);
    /// `reserve(count)`, then the size becomes `count`. Plain elements added are left uninitialised.
    void resize(std::size_t count);
    void push_back(const T& value)
        requires std::is_copy_constructible_v<T>;
    void push_back(T&& value)
        requires std::is_move_constructible_v<T>;
    /// Destroys the elements and releases the storage; the storage is not kept for reuse.
    void clear();
    /// Exchanges storage, size and capacity; no element moves.
    void swap(SmallVector& other) noexcept;
    /// New storage of exactly the current capacity, holding the current elements.
    void reallocate();

    /// The capacity that `reserve(count)` takes from `capacity`: ×1.5 + 1 (single precision, truncated) until it
    /// holds `count` (0 becomes `count` directly), rounded up to a multiple of N; a result beyond SizeType throws
    /// as `reserve` does. Public for the packed neighbour-list records, which grow by the same rule.
    static SizeType grownCapacity(std::uint64_t capacity, std::uint64_t count);

private:
    // The pool sizes its blocks directly and reallocates them.
    template <class>
    friend class ObjectPool;

    void relocateTo(T* storage) noexcept;
    void replaceStorage(T* storage, SizeType capacity) noexcept;
    template <class U>
    void growAndAppend(U&& value);
};

} // namespace Merix::Core

#define MERIX_SMALL_VECTOR_PARTS
#include "core/utility/small_vector_impl.h"
