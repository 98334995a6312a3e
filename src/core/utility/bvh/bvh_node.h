#pragma once

#include "core/utility/aabb.h"

#include <cstdint>

namespace Merix::Core {

/// The node of every tree over particles, objects, subsamplings, triangles and points: a box, two children
/// and the element range [m_begin, m_end) of the tree's container. The voxel trees have node types of their
/// own and reach the build through `BVHNodeTraits`.
struct BVHNode
{
    /// Bits of `m_flags` that the tree owns; a container's `partitionData` changes only the others.
    static constexpr std::uint8_t kFlagPrelinked = 1;
    static constexpr std::uint8_t kFlagInitialized = 2;
    static constexpr std::uint8_t kTreeFlags = kFlagPrelinked | kFlagInitialized;
    /// Bits 2-3: the split axis (0 x, 1 y, 2 z) that the particle and worker containers record.
    static constexpr int kAxisShift = 2;
    static constexpr std::uint8_t kAxisMask = 3u << kAxisShift;

    static constexpr std::uint8_t kTypeLeaf = 0;
    static constexpr std::uint8_t kTypeInner = 1;

    /// Range, type and user word stay unset: whoever attaches a node sets its range and the build its type,
    /// so pool nodes cost no stores that are overwritten at once.
    BVHNode() { }

    bool isInner() const { return m_type == kTypeInner; }
    std::uint32_t numElements() const { return m_end - m_begin; }
    int splitAxis() const { return (m_flags & kAxisMask) >> kAxisShift; }

    AABB m_aabb;
    BVHNode* m_left = nullptr;
    BVHNode* m_right = nullptr;
    std::uint32_t m_begin;
    std::uint32_t m_end;
    std::uint8_t m_type;
    std::uint8_t m_flags = 0;
    /// Owners' mask word (collider marks, object masks); the build never touches it.
    std::uint16_t m_mask = 0;
    /// Owners' and containers' word (worker numbers, largest query radius as a float); never read by the tree.
    std::uint32_t m_userData;
};

static_assert(sizeof(BVHNode) == 56, "BVHNode keeps its packed field order");

/// What the tree template reads and writes of a node: its size (the count that the build tasks and the
/// chunk rule weigh, 64-bit for the voxel nodes), the inner test, the flag byte, the element range and the
/// children. A node type whose fields differ from BVHNode's specialises this.
template <class Node>
struct BVHNodeTraits
{
    using Count = std::uint32_t;

    static Count size(const Node& node) { return node.m_end - node.m_begin; }
    static bool isInner(const Node& node) { return node.m_type == BVHNode::kTypeInner; }
    static void setInner(Node& node, bool inner) { node.m_type = inner ? BVHNode::kTypeInner : BVHNode::kTypeLeaf; }
    static std::uint8_t& flags(Node& node) { return node.m_flags; }
    static std::uint8_t flags(const Node& node) { return node.m_flags; }
    static void setRange(Node& node, std::uint32_t begin, std::uint32_t end)
    {
        node.m_begin = begin;
        node.m_end = end;
    }
    static Node*& left(Node& node) { return node.m_left; }
    static Node*& right(Node& node) { return node.m_right; }
    static Node* left(const Node& node) { return node.m_left; }
    static Node* right(const Node& node) { return node.m_right; }
};

} // namespace Merix::Core
