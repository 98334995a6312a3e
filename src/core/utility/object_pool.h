#pragma once

#include "core/utility/small_vector.h"

#include <cstdint>
#include <list>

namespace Merix::Core {

/// Hands out objects from a list of fixed-size blocks. Objects never move and are never freed one by
/// one: they live until `reset` or the pool's destruction. `reset` with an unchanged block size keeps
/// every block, so a pool reset every step stops allocating once it has reached its peak.
///
/// One pool is used by one thread at a time; per-thread pools sit in a SmallVector indexed by thread.
template <class T>
class ObjectPool
{
public:
    using Block = SmallVector<T, uint64_t, DefaultMemoryAllocator, 8>;
    using BlockList = std::list<Block>;

    static constexpr uint64_t kDefaultBlockSize = 4096;

    explicit ObjectPool(uint64_t blockSize = kDefaultBlockSize);
    ObjectPool(ObjectPool&& other) noexcept;
    ObjectPool& operator=(ObjectPool&& other) noexcept;
    ObjectPool(const ObjectPool&) = delete;
    ObjectPool& operator=(const ObjectPool&) = delete;
    ~ObjectPool() = default;

    /// A T constructed in place from `args`.
    template <class... Args>
    T* newObject(Args&&... args);
    /// `count` contiguous, uninitialised objects. A request of a whole block or more is refused with a
    /// critical message and std::runtime_error; the pool is then unchanged. With `alignment` (a power of two
    /// up to the default new alignment, where blocks start) the first object's address is a multiple of it:
    /// byte pools serve lists of wider elements this way.
    T* newObjects(uint64_t count, uint64_t alignment = 1);
    /// Empties the pool for reuse. With the current block size every block is kept (marked empty);
    /// with another one every block is released and the new size taken.
    void reset(uint64_t blockSize);

    uint64_t blockSize() const { return m_BlockSize; }
    /// The blocks, oldest first. Spare blocks (those after the current one) may be moved between pools
    /// or empty blocks appended: a block gets its full capacity when it becomes current.
    BlockList& blocks() { return m_Blocks; }
    const BlockList& blocks() const { return m_Blocks; }
    /// The block being filled; the list's end when there is none.
    typename BlockList::iterator currentBlock() const { return m_CurrentBlock; }

private:
    template <class... Args>
    [[gnu::noinline]] T* newObjectInNextBlock(Args&&... args);
    Block& currentBlockWithCapacity();
    void takeFrom(ObjectPool& other) noexcept;

    BlockList m_Blocks;
    uint64_t m_BlockSize;
    typename BlockList::iterator m_CurrentBlock;
};

} // namespace Merix::Core

#define MERIX_OBJECT_POOL_PARTS
#include "core/utility/object_pool_impl.h"
