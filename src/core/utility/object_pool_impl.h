#pragma once

#ifndef MERIX_OBJECT_POOL_PARTS
#error "core/utility/object_pool_impl.h is part of core/utility/object_pool.h; include that header"
#endif

// Template bodies of ObjectPool; included at the end of object_pool.h.

#include "core/utility/error_reporting.h"

#include <cstdint>
#include <memory>
#include <new>
#include <stdexcept>
#include <type_traits>
#include <utility>

namespace Merix::Core {

namespace ObjectPoolDetail {

[[noreturn, gnu::cold, gnu::noinline]] inline void throwCapabilityError()
{
    throwCritical<std::runtime_error>("Requested number of objects exceeds pool capability");
}

} // namespace ObjectPoolDetail

template <class T>
ObjectPool<T>::ObjectPool(uint64_t blockSize)
    : m_BlockSize(blockSize)
    , m_CurrentBlock(m_Blocks.end())
{ }

template <class T>
ObjectPool<T>::ObjectPool(ObjectPool&& other) noexcept
    : m_BlockSize(other.m_BlockSize)
    , m_CurrentBlock(m_Blocks.end())
{
    takeFrom(other);
}

template <class T>
ObjectPool<T>& ObjectPool<T>::operator=(ObjectPool&& other) noexcept
{
    if (this != &other) {
        m_Blocks.clear();
        takeFrom(other);
    }
    return *this;
}

template <class T>
void ObjectPool<T>::takeFrom(ObjectPool& other) noexcept
{
    // Splicing keeps the nodes, so the current block and every handed-out address stay as they are.
    const bool hasCurrent = other.m_CurrentBlock != other.m_Blocks.end();
    const typename BlockList::iterator current = other.m_CurrentBlock;
    m_Blocks.splice(m_Blocks.end(), other.m_Blocks);
    m_BlockSize = other.m_BlockSize;
    m_CurrentBlock = hasCurrent ? current : m_Blocks.end();
    other.m_CurrentBlock = other.m_Blocks.end();
}

template <class T>
typename ObjectPool<T>::Block& ObjectPool<T>::currentBlockWithCapacity()
{
    if (m_CurrentBlock == m_Blocks.end())
        m_CurrentBlock = m_Blocks.emplace(m_Blocks.end());
    Block& block = *m_CurrentBlock;
    // A block grows only while nothing has been handed out of it, so no object ever moves. The storage
    // is allocated before the capacity changes, so a failed allocation leaves the block consistent.
    if (block.m_Capacity < m_BlockSize)
        block.replaceStorage(DefaultMemoryAllocator::allocate<T>(static_cast<std::size_t>(m_BlockSize)), m_BlockSize);
    return block;
}

template <class T>
template <class... Args>
inline T* ObjectPool<T>::newObject(Args&&... args)
{
    // Builders take one object per tree node: the common case, room in a current block that already has its
    // full capacity, stays small enough to be inlined into their loops.
    if (m_CurrentBlock != m_Blocks.end()) [[likely]] {
        Block& block = *m_CurrentBlock;
        if (block.m_Size < m_BlockSize && block.m_Capacity >= m_BlockSize) [[likely]] {
            T* object = block.m_pData + block.m_Size;
            ::new (static_cast<void*>(object)) T(std::forward<Args>(args)...);
            ++block.m_Size;
            return object;
        }
    }
    return newObjectInNextBlock(std::forward<Args>(args)...);
}

template <class T>
template <class... Args>
T* ObjectPool<T>::newObjectInNextBlock(Args&&... args)
{
    // With a block size of 0 no block could ever take the object.
    if (m_BlockSize == 0)
        ObjectPoolDetail::throwCapabilityError();
    for (;;) {
        Block& block = currentBlockWithCapacity();
        if (block.m_Size < m_BlockSize) {
            T* object = block.m_pData + block.m_Size;
            ::new (static_cast<void*>(object)) T(std::forward<Args>(args)...);
            ++block.m_Size;
            return object;
        }
        ++m_CurrentBlock;
    }
}

template <class T>
T* ObjectPool<T>::newObjects(uint64_t count, uint64_t alignment)
{
    // The block's size counts these objects, so its destruction must not need to run their destructors.
    static_assert(std::is_trivially_destructible_v<T>, "newObjects hands out uninitialised objects");
    if (count >= m_BlockSize)
        ObjectPoolDetail::throwCapabilityError();
    const std::uintptr_t mask = static_cast<std::uintptr_t>(alignment) - 1;
    for (;;) {
        Block& block = currentBlockWithCapacity();
        // Padding in objects: for the byte pools one object is one byte.
        const uint64_t padding
            = (static_cast<std::uintptr_t>(0) - reinterpret_cast<std::uintptr_t>(block.m_pData + block.m_Size)) & mask;
        if (block.m_Size + padding + count <= m_BlockSize) {
            T* objects = block.m_pData + block.m_Size + padding;
            block.m_Size += padding + count;
            return objects;
        }
        ++m_CurrentBlock;
    }
}

template <class T>
void ObjectPool<T>::reset(uint64_t blockSize)
{
    if (blockSize == m_BlockSize) {
        for (Block& block : m_Blocks) {
            if constexpr (!std::is_trivially_destructible_v<T>)
                std::destroy_n(block.m_pData, static_cast<std::size_t>(block.m_Size));
            block.m_Size = 0;
        }
        m_CurrentBlock = m_Blocks.begin();
    } else {
        m_Blocks.clear();
        m_BlockSize = blockSize;
        m_CurrentBlock = m_Blocks.end();
    }
}

} // namespace Merix::Core
