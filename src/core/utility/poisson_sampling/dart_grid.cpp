#include "core/utility/poisson_sampling/dart_grid.h"

#include "core/utility/error_reporting.h"

#include <new>
#include <stdexcept>

namespace Merix::Core {

namespace {

constexpr std::size_t kInitialSlots = 1024;

} // namespace

DartGrid::DartGrid(std::uint32_t bucketCount)
    : m_bucketCount(bucketCount)
    , m_modMagic(bucketCount == 0 ? 0 : ~std::uint64_t { 0 } / bucketCount + 1)
{
    if (bucketCount == 0)
        throwCritical<std::invalid_argument>("A dart grid needs at least one bucket.");
}

DartGrid::~DartGrid() = default;

void DartGrid::insert(const Math::vec3f& point)
{
    std::uint32_t node;
    if (m_freeList != kNone) {
        node = m_freeList;
        m_freeList = m_nodes[node].next;
        m_nodes[node] = Node { point, kNone };
    } else {
        if (m_nodes.size() >= kNone)
            throw std::bad_alloc();
        node = static_cast<std::uint32_t>(m_nodes.size());
        m_nodes.push_back(Node { point, kNone });
    }
    Slot& slot = findOrAddSlot(computeBucket(computeCellCoordinate(point)));
    if (slot.head == kNone)
        slot.head = node;
    else
        m_nodes[slot.tail].next = node;
    slot.tail = node;
    ++m_count;
}

bool DartGrid::erase(const Math::vec3f& point)
{
    if (m_table.empty())
        return false;
    const std::uint32_t bucket = computeBucket(computeCellCoordinate(point));
    const std::size_t mask = m_table.size() - 1;
    for (std::size_t s = slotHash(bucket) & mask;; s = (s + 1) & mask) {
        Slot& slot = m_table[s];
        if (slot.bucket == kNone)
            return false;
        if (slot.bucket != bucket)
            continue;
        std::uint32_t previous = kNone;
        for (std::uint32_t n = slot.head; n != kNone; previous = n, n = m_nodes[n].next) {
            const Math::vec3f& p = m_nodes[n].point;
            if (!(p[0] == point[0] && p[1] == point[1] && p[2] == point[2]))
                continue;
            if (previous == kNone)
                slot.head = m_nodes[n].next;
            else
                m_nodes[previous].next = m_nodes[n].next;
            if (slot.tail == n)
                slot.tail = previous;
            m_nodes[n].next = m_freeList;
            m_freeList = n;
            --m_count;
            return true;
        }
        return false;
    }
}

void DartGrid::clear()
{
    for (Slot& slot : m_table)
        slot = Slot();
    m_slotsUsed = 0;
    m_count = 0;
    m_freeList = kNone;
    m_nodes.clear();
}

DartGrid::Slot& DartGrid::findOrAddSlot(std::uint32_t bucket)
{
    // At most half the slots in use, so probe runs stay short.
    if (2 * (m_slotsUsed + 1) > m_table.size())
        growTable();
    const std::size_t mask = m_table.size() - 1;
    for (std::size_t s = slotHash(bucket) & mask;; s = (s + 1) & mask) {
        Slot& slot = m_table[s];
        if (slot.bucket == bucket)
            return slot;
        if (slot.bucket == kNone) {
            slot.bucket = bucket;
            ++m_slotsUsed;
            return slot;
        }
    }
}

void DartGrid::growTable()
{
    std::vector<Slot> old;
    old.swap(m_table);
    m_table.assign(old.empty() ? kInitialSlots : 2 * old.size(), Slot());
    const std::size_t mask = m_table.size() - 1;
    for (const Slot& slot : old) {
        if (slot.bucket == kNone)
            continue;
        std::size_t s = slotHash(slot.bucket) & mask;
        while (m_table[s].bucket != kNone)
            s = (s + 1) & mask;
        m_table[s] = slot;
    }
}

} // namespace Merix::Core
