#pragma once

#include "core/utility/memory_allocators.h"
#include "core/utility/small_vector.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace Merix::Core {

class ParticleColliderInterface;
struct ExternalNeighborInfo;

namespace NeighborListDetail {

/// New pooled storage for a list of `size` elements that grows from `capacity` (updated) to hold `count`, by the
/// growth rule of `Storage`; the elements are copied, the old storage is left to its pool.
template <class Storage, class T>
T* grow(T* data, std::uint16_t size, std::uint16_t& capacity, std::size_t count)
{
    const std::uint16_t grown = Storage::grownCapacity(capacity, count);
    T* storage = GlobalPooledAllocator::allocate<T>(grown);
    if (size != 0)
        std::memcpy(storage, data, std::size_t { size } * sizeof(T));
    capacity = grown;
    return storage;
}

} // namespace NeighborListDetail

// Both records are packed so that the per-particle arrays are flat (14 and 16 bytes). Their pointer fields may
// then sit at any even address: members are read and written by value only, never bound to references.
#pragma pack(push, 1)

/// The neighbours of one particle within its own object: `m_size` particle indices in pooled storage of
/// `m_capacity` entries (a multiple of 8), and the summary bits of the particle's external list.
struct NeighborIndices
{
    /// Summary bits of the external list, set by finalizeNeighbors.
    enum Flags : std::uint16_t {
        ExternalFluid = 1, ///< fluid groups present
        ExternalRigid = 2, ///< rigid groups present
        Remote = 4, ///< a neighbour lies in a solver holding other workers' particles
    };
    /// Growth rule and allocator of the own lists: 16-bit counts, capacity steps of 8 entries, pooled storage.
    using Storage = SmallVector<std::uint32_t, std::uint16_t, GlobalPooledAllocator, 8>;
    /// Own lists longer than this cannot be told apart from an overflow of a signed 16-bit count.
    static constexpr std::uint16_t kMaxEntries = 32767;

    std::uint32_t* m_indices;
    std::uint16_t m_size;
    std::uint16_t m_capacity;
    std::uint16_t m_flags;

    /// Grows the storage (pooled, old storage abandoned) to hold at least `count` entries. Beyond the 16-bit
    /// capacity: "Requested size in SmallVector::reserve exceeds data type capacity!"; a request of a whole pool
    /// block or more: "Requested number of objects exceeds pool capability" (critical message and
    /// std::runtime_error each); the list then keeps its entries.
    void reserve(std::size_t count)
    {
        std::uint16_t capacity = m_capacity;
        if (capacity >= count)
            return;
        m_indices = NeighborListDetail::grow<Storage>(m_indices, m_size, capacity, count);
        m_capacity = capacity;
    }

    void push_back(std::uint32_t index)
    {
        const std::uint16_t size = m_size;
        if (size == m_capacity)
            reserve(std::size_t { size } + 1);
        m_indices[size] = index;
        m_size = static_cast<std::uint16_t>(size + 1);
    }

    /// Empty, without storage and without flags (the storage stays with its pool).
    void clear()
    {
        m_indices = nullptr;
        m_size = 0;
        m_capacity = 0;
        m_flags = 0;
    }

    /// Closes the particle's lists after building: writes the count of the open external group or drops it when
    /// empty, releases an empty external list, fixes the rigid boundary and sets `m_flags`. An own list longer
    /// than 32767 entries fails with "Neighbors bytes exceed short range!" (critical message and
    /// std::runtime_error). Returns the external list's final byte size.
    std::uint16_t finalizeNeighbors(ExternalNeighborInfo* external);
};

/// The neighbours of one particle in other objects: a byte stream of groups, each the neighbour object's collider
/// interface address (8 bytes), a 16-bit entry count and that many 32-bit particle indices, unaligned. Fluid groups
/// come first; rigid groups start at `m_firstRigidGroup` (0xFFFF while none was opened).
struct ExternalNeighborInfo
{
    using Storage = SmallVector<unsigned char, std::uint16_t, GlobalPooledAllocator, 64>;
    static constexpr std::uint16_t kNoRigidGroup = 0xFFFF;
    static constexpr std::uint16_t kHeaderBytes = 10;

    unsigned char* m_bytes;
    std::uint16_t m_size;
    std::uint16_t m_capacity;
    std::uint16_t m_firstRigidGroup;
    /// Offset of the header of the group that entries are appended to; its count is written when the next group
    /// opens or by finalizeNeighbors.
    std::uint16_t m_currentGroup;

    /// Grows the pooled storage to at least `byteCount` bytes (a multiple of 64), with the errors of
    /// NeighborIndices::reserve.
    void reserve(std::size_t byteCount)
    {
        std::uint16_t capacity = m_capacity;
        if (capacity >= byteCount)
            return;
        m_bytes = NeighborListDetail::grow<Storage>(m_bytes, m_size, capacity, byteCount);
        m_capacity = capacity;
    }

    /// Makes `object` the group entries go to: nothing when it already is; a current group without entries is
    /// renamed; otherwise closes the current group and appends a header with count 0. Opening the first rigid group
    /// records `m_firstRigidGroup`; callers open every fluid group before any rigid one.
    void openGroup(const ParticleColliderInterface* object, bool rigid)
    {
        const std::uint16_t size = m_size;
        const std::uint16_t current = m_currentGroup;
        if (size != 0 && groupObject(current) == object)
            return;
        if (size != 0 && size - kHeaderBytes == current) {
            // The open group received no entry: its header names the new object instead.
            std::memcpy(m_bytes + current, &object, sizeof(object));
            if (rigid && m_firstRigidGroup == kNoRigidGroup)
                m_firstRigidGroup = current;
            return;
        }
        reserve(std::size_t { size } + kHeaderBytes);
        if (size != 0)
            writeCount(current, static_cast<std::uint16_t>((size - current - kHeaderBytes) / 4));
        if (rigid && m_firstRigidGroup == kNoRigidGroup)
            m_firstRigidGroup = size;
        std::memcpy(m_bytes + size, &object, sizeof(object));
        writeCount(size, 0);
        m_currentGroup = size;
        m_size = static_cast<std::uint16_t>(size + kHeaderBytes);
    }

    /// Appends one particle index of the current group's object.
    void append(std::uint32_t index)
    {
        const std::uint16_t size = m_size;
        reserve(std::size_t { size } + sizeof(index));
        std::memcpy(m_bytes + size, &index, sizeof(index));
        m_size = static_cast<std::uint16_t>(size + sizeof(index));
    }

    /// Empty, without storage and without rigid groups.
    void clear()
    {
        m_bytes = nullptr;
        m_size = 0;
        m_capacity = 0;
        m_firstRigidGroup = kNoRigidGroup;
        m_currentGroup = 0;
    }

    /// The object of the group whose header starts at `offset`.
    ParticleColliderInterface* groupObject(std::uint16_t offset) const
    {
        ParticleColliderInterface* object;
        std::memcpy(&object, m_bytes + offset, sizeof(object));
        return object;
    }
    /// The entry count of the group at `offset` (0 for the open group until it is closed).
    std::uint16_t groupCount(std::uint16_t offset) const
    {
        std::uint16_t count;
        std::memcpy(&count, m_bytes + offset + sizeof(void*), sizeof(count));
        return count;
    }
    /// Entry `k` of the group at `offset`.
    std::uint32_t groupEntry(std::uint16_t offset, std::size_t k) const
    {
        std::uint32_t index;
        std::memcpy(&index, m_bytes + offset + kHeaderBytes + k * sizeof(index), sizeof(index));
        return index;
    }
    /// Calls `f(object, offset, count)` for each group of [begin, end) in stream order.
    template <class F>
    void forEachGroup(std::uint16_t begin, std::uint16_t end, F&& f) const
    {
        for (std::uint32_t offset = begin; offset < end;) {
            const auto at = static_cast<std::uint16_t>(offset);
            const std::uint16_t count = groupCount(at);
            f(groupObject(at), at, count);
            offset += kHeaderBytes + 4u * count;
        }
    }

private:
    void writeCount(std::uint16_t offset, std::uint16_t count)
    {
        std::memcpy(m_bytes + offset + sizeof(void*), &count, sizeof(count));
    }
};

#pragma pack(pop)

static_assert(sizeof(NeighborIndices) == 14, "own neighbour records are packed to 14 bytes");
static_assert(sizeof(ExternalNeighborInfo) == 16, "external neighbour records are packed to 16 bytes");

/// An own record of an emptied or new particle: no storage, no entries, no flags.
inline constexpr NeighborIndices kEmptyNeighborIndices { nullptr, 0, 0, 0 };
/// An external record of an emptied or new particle.
inline constexpr ExternalNeighborInfo kEmptyExternalNeighborInfo { nullptr, 0, 0, ExternalNeighborInfo::kNoRigidGroup,
    0 };

/// A read view of one neighbour group: `m_size` unsigned 32-bit particle indices into one neighbour object,
/// stored from `m_data` on, possibly unaligned (groups of an external list follow each other byte-packed).
struct NeighborList
{
    const void* m_data = nullptr;
    std::uint16_t m_size = 0;

    std::size_t size() const { return m_size; }
    std::uint32_t operator[](std::size_t k) const
    {
        std::uint32_t index;
        std::memcpy(&index, static_cast<const unsigned char*>(m_data) + 4 * k, sizeof(index));
        return index;
    }
};

} // namespace Merix::Core
