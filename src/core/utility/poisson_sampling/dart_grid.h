#pragma once

#include "core/utility/grid/hash_grid.h"
#include "core/utility/math/vec.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <vector>

namespace Merix::Core {

/// The spatial hash of accepted samples that the Poisson-disk samplers and the volume fill share, in radius
/// units: a point belongs to the cell (floor x, floor y, floor z), and a cell to the bucket
/// ((i·73856093) XOR (j·19349663) XOR (k·83492791)) mod bucketCount, in wrapping 32-bit arithmetic. Several
/// cells may share a bucket, so queries compare exact distances.
///
/// Storage is flat: the points live in one pool, each bucket that holds a point is a chain through that pool
/// in insertion order, and only buckets in use have an entry in an open-addressing table. A grid of millions
/// of buckets therefore costs nothing before its first point. Not safe for concurrent writes; concurrent
/// reads are.
class DartGrid : public HashGrid
{
public:
    /// The bucket count the volume fill and both samplers use (a prime).
    static constexpr std::uint32_t kDefaultBucketCount = 12582917u;

    /// A bucket count of 0 is refused with a critical message and std::invalid_argument.
    explicit DartGrid(std::uint32_t bucketCount = kDefaultBucketCount);
    DartGrid(const DartGrid&) = default;
    DartGrid& operator=(const DartGrid&) = default;
    ~DartGrid() override;

    std::uint32_t bucketCount() const { return m_bucketCount; }
    /// Points held.
    std::size_t size() const { return m_count; }
    bool empty() const { return m_count == 0; }

    /// The integer cell of a point in radius units (floor of each component).
    Math::vec3i computeCellCoordinate(const Math::vec3f& point) const
    {
        return Math::vec3i(static_cast<int>(std::floor(point[0])), static_cast<int>(std::floor(point[1])),
            static_cast<int>(std::floor(point[2])));
    }
    std::uint32_t computeBucket(const Math::vec3i& cell) const
    {
        const std::uint32_t hash = (static_cast<std::uint32_t>(cell[0]) * 73856093u)
            ^ (static_cast<std::uint32_t>(cell[1]) * 19349663u) ^ (static_cast<std::uint32_t>(cell[2]) * 83492791u);
        // hash mod bucketCount through a precomputed reciprocal (exact for 32-bit operands): a division per
        // bucket would dominate the 27-cell queries.
        const std::uint64_t low = m_modMagic * hash;
        return static_cast<std::uint32_t>((static_cast<unsigned __int128>(low) * m_bucketCount) >> 64);
    }

    /// Appends the point to the bucket of its cell.
    void insert(const Math::vec3f& point);
    /// Removes the first point of the bucket of `point`'s cell that equals it exactly; the others keep their
    /// order. False when there is none.
    bool erase(const Math::vec3f& point);
    /// Drops every point; the table keeps its size.
    void clear();

    /// Calls f(point) for the points of one bucket in insertion order.
    template <class F>
    void forEachInBucket(std::uint32_t bucket, F&& f) const
    {
        for (std::uint32_t n = head(bucket); n != kNone; n = m_nodes[n].next)
            f(m_nodes[n].point);
    }

    /// Calls f(point) for every point held, bucket by bucket (in no particular order of buckets).
    template <class F>
    void forEachPoint(F&& f) const
    {
        for (const Slot& slot : m_table)
            if (slot.bucket != kNone)
                for (std::uint32_t n = slot.head; n != kNone; n = m_nodes[n].next)
                    f(m_nodes[n].point);
    }

    /// The chains of the 27 buckets around one cell, kept by the caller for several queries near each other
    /// (the candidates of one dart): a query reuses the buckets its cells share with the previous one and
    /// looks up only the others. Valid while the grid is unchanged; reset it after an insert or erase.
    class Neighbourhood
    {
    public:
        void reset() { m_valid = false; }

    private:
        friend class DartGrid;
        Math::vec3i m_cell;
        std::uint32_t m_heads[27];
        bool m_valid = false;
    };

    /// Calls f(point) for the buckets of the 27 cells around `point`'s cell (x outermost, z innermost); a
    /// bucket shared by two of those cells is visited for each.
    template <class F>
    void forEachNear(const Math::vec3f& point, F&& f) const
    {
        Neighbourhood near;
        forEachNear(point, near, f);
    }
    /// The same through `near`, which then describes `point`'s cell.
    template <class F>
    void forEachNear(const Math::vec3f& point, Neighbourhood& near, F&& f) const
    {
        nearHeads(point, near);
        for (std::uint32_t first : near.m_heads)
            for (std::uint32_t n = first; n != kNone; n = m_nodes[n].next)
                f(m_nodes[n].point);
    }

    /// True when a point of the 27 cells around `point` lies at squared distance below `threshold`.
    bool conflicts(const Math::vec3f& point, float threshold) const
    {
        Neighbourhood near;
        return conflicts(point, threshold, near);
    }
    /// The same through `near`, which then describes `point`'s cell.
    bool conflicts(const Math::vec3f& point, float threshold, Neighbourhood& near) const
    {
        if (m_count == 0)
            return false;
        nearHeads(point, near);
        for (std::uint32_t first : near.m_heads)
            for (std::uint32_t n = first; n != kNone; n = m_nodes[n].next)
                if ((m_nodes[n].point - point).squaredLength() < threshold)
                    return true;
        return false;
    }

private:
    static constexpr std::uint32_t kNone = 0xFFFFFFFFu;

    /// A bucket in use: its number and the first and last point of its chain (kNone when emptied).
    struct Slot
    {
        std::uint32_t bucket = kNone;
        std::uint32_t head = kNone;
        std::uint32_t tail = kNone;
    };

    std::uint32_t head(std::uint32_t bucket) const
    {
        if (m_table.empty())
            return kNone;
        const std::size_t mask = m_table.size() - 1;
        for (std::size_t s = slotHash(bucket) & mask;; s = (s + 1) & mask) {
            const Slot& slot = m_table[s];
            if (slot.bucket == bucket)
                return slot.head;
            if (slot.bucket == kNone)
                return kNone;
        }
    }
    /// Makes `near` describe the 27 buckets around `point`'s cell: the first point of each. Buckets of cells
    /// `near` already held are copied; the table slots and then the first points of the others are fetched
    /// before any is read, so their cache misses overlap.
    void nearHeads(const Math::vec3f& point, Neighbourhood& near) const
    {
        const Math::vec3i cell = computeCellCoordinate(point);
        if (near.m_valid && cell == near.m_cell)
            return;
        if (m_table.empty()) {
            std::fill(std::begin(near.m_heads), std::end(near.m_heads), kNone);
            near.m_cell = cell;
            near.m_valid = true;
            return;
        }
        const std::size_t mask = m_table.size() - 1;
        std::uint32_t heads[27];
        std::uint32_t buckets[27];
        std::size_t tableSlots[27];
        std::uint8_t missing[27];
        int missingCount = 0;
        // The offset of the new cell from the held one, when every held cell is reachable (otherwise all
        // 27 are looked up).
        std::int64_t shift[3] = { 3, 3, 3 };
        if (near.m_valid)
            for (int a = 0; a < 3; ++a)
                shift[a] = std::int64_t { cell[a] } - near.m_cell[a];
        int q = 0;
        for (int dx = -1; dx <= 1; ++dx)
            for (int dy = -1; dy <= 1; ++dy)
                for (int dz = -1; dz <= 1; ++dz, ++q) {
                    const std::int64_t rx = shift[0] + dx;
                    const std::int64_t ry = shift[1] + dy;
                    const std::int64_t rz = shift[2] + dz;
                    if (rx >= -1 && rx <= 1 && ry >= -1 && ry <= 1 && rz >= -1 && rz <= 1) {
                        heads[q] = near.m_heads[(rx + 1) * 9 + (ry + 1) * 3 + (rz + 1)];
                        continue;
                    }
                    buckets[q] = computeBucket(Math::vec3i(cell[0] + dx, cell[1] + dy, cell[2] + dz));
                    tableSlots[q] = slotHash(buckets[q]) & mask;
                    __builtin_prefetch(&m_table[tableSlots[q]]);
                    missing[missingCount++] = static_cast<std::uint8_t>(q);
                }
        for (int m = 0; m < missingCount; ++m) {
            q = missing[m];
            heads[q] = kNone;
            for (std::size_t s = tableSlots[q];; s = (s + 1) & mask) {
                const Slot& slot = m_table[s];
                if (slot.bucket == buckets[q]) {
                    heads[q] = slot.head;
                    if (slot.head != kNone)
                        __builtin_prefetch(&m_nodes[slot.head]);
                    break;
                }
                if (slot.bucket == kNone)
                    break;
            }
        }
        std::copy(std::begin(heads), std::end(heads), std::begin(near.m_heads));
        near.m_cell = cell;
        near.m_valid = true;
    }
    static std::size_t slotHash(std::uint32_t bucket)
    {
        return static_cast<std::size_t>((std::uint64_t { bucket } * 0x9E3779B97F4A7C15ull) >> 32);
    }
    Slot& findOrAddSlot(std::uint32_t bucket);
    void growTable();

    /// A point and the next point of its bucket (or of the free list once removed).
    struct Node
    {
        Math::vec3f point;
        std::uint32_t next;
    };

    std::uint32_t m_bucketCount;
    /// ⌈2^64 / bucketCount⌉ for the modulo.
    std::uint64_t m_modMagic;
    std::size_t m_count = 0;
    std::size_t m_slotsUsed = 0;
    std::uint32_t m_freeList = kNone;
    std::vector<Slot> m_table;
    std::vector<Node> m_nodes;
};

} // namespace Merix::Core
