#pragma once

#include "core/utility/inline_singleton.h"

#include <cstddef>
#include <cstdint>
#include <new>

namespace Merix::Core {

template <class T, class SizeType, class Allocator, std::size_t N>
class SmallVector;
template <class T>
class ObjectPool;

/// Storage from the global array allocation, in bytes: no element constructor runs, the small vector
/// constructs elements itself where it needs them.
struct DefaultMemoryAllocator
{
    template <class T>
    static T* allocate(std::size_t count)
    {
        // Byte storage is only aligned to the default new alignment.
        static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__,
                      "DefaultMemoryAllocator cannot align over-aligned element types");
        if (count == 0)
            return nullptr;
        if (count > static_cast<std::size_t>(-1) / sizeof(T))
            throw std::bad_alloc();
        return static_cast<T*>(::operator new[](count * sizeof(T)));
    }

    template <class T>
    static void deallocate(T* storage) noexcept
    {
        ::operator delete[](static_cast<void*>(storage));
    }
};

/// Byte storage from the calling OpenMP thread's pool of the per-thread memory pool in use, without a
/// lock. Storage is never given back one allocation at a time: it is reclaimed when the owner of the
/// pools resets them, so vectors using this allocator must not outlive that reset.
class GlobalPooledAllocator
{
public:
    /// One byte pool per OpenMP thread, indexed by the thread number.
    using MemoryPools = SmallVector<ObjectPool<unsigned char>, int32_t, DefaultMemoryAllocator, 8>;

    /// The pools that allocations come from. The phase owning them sets this before its pooled parallel
    /// work starts; it is read without synchronisation.
    void setPool(MemoryPools* pools) { m_pPool = pools; }
    MemoryPools* pool() const { return m_pPool; }

    /// `byteCount` bytes from the pool of the calling thread (thread 0 outside a parallel region), starting at
    /// a multiple of `alignment` (a power of two up to the default new alignment).
    unsigned char* allocateBytes(std::size_t byteCount, std::size_t alignment = 1);

    template <class T>
    static T* allocate(std::size_t count);

    template <class T>
    static void deallocate(T*) noexcept
    {
    }

private:
    MemoryPools* m_pPool = nullptr;
};

template <class T>
T* GlobalPooledAllocator::allocate(std::size_t count)
{
    // Pool blocks start at the default new alignment; within a block the storage is padded to the element's.
    static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__,
                  "GlobalPooledAllocator cannot align over-aligned element types");
    if (count == 0)
        return nullptr;
    if (count > static_cast<std::size_t>(-1) / sizeof(T))
        throw std::bad_alloc();
    return reinterpret_cast<T*>(InlineSingleton<GlobalPooledAllocator>::Instance().allocateBytes(count * sizeof(T), alignof(T)));
}

} // namespace Merix::Core
