#pragma once

#ifndef MERIX_SMALL_VECTOR_PARTS
#error "core/utility/small_vector_impl.h is part of core/utility/small_vector.h; include that header"
#endif

// Template bodies of SmallVector; included at the end of small_vector.h.

#include "core/utility/error_reporting.h"

#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>
#include <utility>

namespace Merix::Core {

namespace SmallVectorDetail {

// Out of line and cold, so the growth check stays small in the inlined callers.
[[noreturn, gnu::cold, gnu::noinline]] inline void throwCapacityError()
{
    throwCritical<std::runtime_error>("Requested size in SmallVector::reserve exceeds data type capacity!");
}

} // namespace SmallVectorDetail

template <class T, class SizeType, class Allocator, std::size_t N>
template <class V>
    requires(std::is_compound_v<T> && std::is_constructible_v<T, const V&>)
SmallVector<T, SizeType, Allocator, N>::SmallVector(std::size_t count, const V& value)
{
    if (count == 0)
        return;
    reserve(count);
    std::uninitialized_fill_n(this->m_pData, count, value);
    this->m_Size = static_cast<SizeType>(count);
}

template <class T, class SizeType, class Allocator, std::size_t N>
SmallVector<T, SizeType, Allocator, N>::SmallVector(const SmallVector& other)
    requires std::is_copy_constructible_v<T>
{
    if (other.m_Size == 0)
        return;
    const SizeType capacity = grownCapacity(0, static_cast<std::uint64_t>(other.m_Size));
    T* storage = Allocator::template allocate<T>(static_cast<std::size_t>(capacity));
    try {
        std::uninitialized_copy_n(other.m_pData, static_cast<std::size_t>(other.m_Size), storage);
    } catch (...) {
        Allocator::deallocate(storage);
        throw;
    }
    this->m_pData = storage;
    this->m_Size = other.m_Size;
    this->m_Capacity = capacity;
}

template <class T, class SizeType, class Allocator, std::size_t N>
SmallVector<T, SizeType, Allocator, N>::SmallVector(SmallVector&& other) noexcept
{
    // Field by field through values: the pointer of a packed record must not be bound to a reference.
    this->m_pData = other.m_pData;
    this->m_Size = other.m_Size;
    this->m_Capacity = other.m_Capacity;
    other.m_pData = nullptr;
    other.m_Size = 0;
    other.m_Capacity = 0;
}

template <class T, class SizeType, class Allocator, std::size_t N>
SmallVector<T, SizeType, Allocator, N>& SmallVector<T, SizeType, Allocator, N>::operator=(const SmallVector& other)
    requires std::is_copy_constructible_v<T>
{
    SmallVector copy(other);
    swap(copy);
    return *this;
}

template <class T, class SizeType, class Allocator, std::size_t N>
SmallVector<T, SizeType, Allocator, N>& SmallVector<T, SizeType, Allocator, N>::operator=(SmallVector&& other) noexcept
{
    if (this != &other) {
        clear();
        swap(other);
    }
    return *this;
}

template <class T, class SizeType, class Allocator, std::size_t N>
SmallVector<T, SizeType, Allocator, N>::~SmallVector()
{
    clear();
}

template <class T, class SizeType, class Allocator, std::size_t N>
SizeType SmallVector<T, SizeType, Allocator, N>::grownCapacity(std::uint64_t capacity, std::uint64_t count)
{
    constexpr std::uint64_t kLargest = static_cast<std::uint64_t>(std::numeric_limits<SizeType>::max());
    constexpr float kUint64Range = 18446744073709551616.0f; // 2^64
    std::uint64_t grown = capacity == 0 ? count : capacity;
    while (grown < count) {
        // Single precision with truncation is part of the rule: 7 grows to 11, not 12.
        const float next = static_cast<float>(grown) * 1.5f + 1.0f;
        if (next >= kUint64Range)
            SmallVectorDetail::throwCapacityError();
        grown = static_cast<std::uint64_t>(next);
    }
    if (grown > kLargest)
        SmallVectorDetail::throwCapacityError();
    const std::uint64_t remainder = grown % N;
    if (remainder != 0) {
        if (kLargest - grown < N - remainder)
            SmallVectorDetail::throwCapacityError();
        grown += N - remainder;
    }
    return static_cast<SizeType>(grown);
}

template <class T, class SizeType, class Allocator, std::size_t N>
void SmallVector<T, SizeType, Allocator, N>::relocateTo(T* storage) noexcept
{
    static_assert(std::is_trivially_copyable_v<T> || std::is_nothrow_move_constructible_v<T>,
                  "SmallVector elements are copied bitwise or moved without throwing on growth");
    if (this->m_Size == 0)
        return;
    const std::size_t count = static_cast<std::size_t>(this->m_Size);
    if constexpr (std::is_trivially_copyable_v<T>) {
        std::memcpy(static_cast<void*>(storage), static_cast<const void*>(this->m_pData), count * sizeof(T));
    } else {
        std::uninitialized_move_n(this->m_pData, count, storage);
        std::destroy_n(this->m_pData, count);
    }
}

template <class T, class SizeType, class Allocator, std::size_t N>
void SmallVector<T, SizeType, Allocator, N>::replaceStorage(T* storage, SizeType capacity) noexcept
{
    relocateTo(storage);
    Allocator::deallocate(this->m_pData);
    this->m_pData = storage;
    this->m_Capacity = capacity;
}

template <class T, class SizeType, class Allocator, std::size_t N>
void SmallVector<T, SizeType, Allocator, N>::reserve(std::size_t count)
{
    if (static_cast<std::uint64_t>(this->m_Capacity) >= count)
        return;
    const SizeType capacity = grownCapacity(static_cast<std::uint64_t>(this->m_Capacity), count);
    replaceStorage(Allocator::template allocate<T>(static_cast<std::size_t>(capacity)), capacity);
}

template <class T, class SizeType, class Allocator, std::size_t N>
void SmallVector<T, SizeType, Allocator, N>::resize(std::size_t count)
{
    reserve(count);
    const std::size_t size = static_cast<std::size_t>(this->m_Size);
    if constexpr (!std::is_trivially_destructible_v<T>) {
        // Elements that own resources must be live objects, or clear() would destroy garbage and a
        // shrink would leak what the dropped elements own.
        if (count > size)
            std::uninitialized_value_construct_n(this->m_pData + size, count - size);
        else
            std::destroy_n(this->m_pData + count, size - count);
    }
    this->m_Size = static_cast<SizeType>(count);
}

template <class T, class SizeType, class Allocator, std::size_t N>
template <class U>
void SmallVector<T, SizeType, Allocator, N>::growAndAppend(U&& value)
{
    const SizeType capacity = grownCapacity(static_cast<std::uint64_t>(this->m_Capacity), std::uint64_t(this->m_Size) + 1);
    T* storage = Allocator::template allocate<T>(static_cast<std::size_t>(capacity));
    // The new element is built before the old storage goes: `value` may be one of this vector's elements.
    try {
        ::new (static_cast<void*>(storage + this->m_Size)) T(std::forward<U>(value));
    } catch (...) {
        Allocator::deallocate(storage);
        throw;
    }
    replaceStorage(storage, capacity);
    ++this->m_Size;
}

template <class T, class SizeType, class Allocator, std::size_t N>
void SmallVector<T, SizeType, Allocator, N>::push_back(const T& value)
    requires std::is_copy_constructible_v<T>
{
    if (this->m_Size < this->m_Capacity) {
        ::new (static_cast<void*>(this->m_pData + this->m_Size)) T(value);
        ++this->m_Size;
    } else {
        growAndAppend(value);
    }
}

template <class T, class SizeType, class Allocator, std::size_t N>
void SmallVector<T, SizeType, Allocator, N>::push_back(T&& value)
    requires std::is_move_constructible_v<T>
{
    if (this->m_Size < this->m_Capacity) {
        ::new (static_cast<void*>(this->m_pData + this->m_Size)) T(std::move(value));
        ++this->m_Size;
    } else {
        growAndAppend(std::move(value));
    }
}

template <class T, class SizeType, class Allocator, std::size_t N>
void SmallVector<T, SizeType, Allocator, N>::clear()
{
    if constexpr (!std::is_trivially_destructible_v<T>)
        std::destroy_n(this->m_pData, static_cast<std::size_t>(this->m_Size));
    Allocator::deallocate(this->m_pData);
    this->m_pData = nullptr;
    this->m_Size = 0;
    this->m_Capacity = 0;
}

template <class T, class SizeType, class Allocator, std::size_t N>
void SmallVector<T, SizeType, Allocator, N>::swap(SmallVector& other) noexcept
{
    T* const data = this->m_pData;
    const SizeType size = this->m_Size;
    const SizeType capacity = this->m_Capacity;
    this->m_pData = other.m_pData;
    this->m_Size = other.m_Size;
    this->m_Capacity = other.m_Capacity;
    other.m_pData = data;
    other.m_Size = size;
    other.m_Capacity = capacity;
}

template <class T, class SizeType, class Allocator, std::size_t N>
void SmallVector<T, SizeType, Allocator, N>::reallocate()
{
    replaceStorage(Allocator::template allocate<T>(static_cast<std::size_t>(this->m_Capacity)), this->m_Capacity);
}

} // namespace Merix::Core
