#pragma once

// The leaf container of the voxel trees: a grid of cubic voxels, 2^e along each axis, halved cell by cell
// where a subdivision interface asks for it. It holds no elements: a node is its integer cell, the split is a
// halving and a node's size is its voxel count. The build template reaches it through its hooks
// (`validateBuild`, `setupRoot`, `initializeNode`) and through `VoxelNodeTraits`.

#include "core/spatial/spatial_subdivision_interface.h"
#include "core/utility/aabb.h"
#include "core/utility/bvh/bvh.h"
#include "core/utility/math/vec.h"
#include "core/utility/object_pool.h"

#include <cstdint>

namespace Merix::Core {

/// An axis-aligned block of voxels: its minimum corner in voxels from the grid origin and the log2 of its
/// extent along each axis.
struct VoxelCell
{
    Math::vec3i m_voxelOrigin;
    Math::vec<3, std::uint8_t> m_log2Extent;
    std::uint8_t m_flags = 0;
};

/// Limits of the cell fields: 2^e must be a positive signed 32-bit value and the voxel count of a cell a
/// 64-bit one.
inline constexpr unsigned kMaxVoxelLog2Extent = 30;
inline constexpr unsigned kMaxVoxelLog2ExtentSum = 63;

/// 2^e voxels along one axis.
constexpr std::int32_t voxelExtent(std::uint8_t log2Extent)
{
    return std::int32_t(1) << log2Extent;
}

/// 2^ex x 2^ey x 2^ez in 64 bits.
constexpr std::uint64_t voxelCount(const Math::vec<3, std::uint8_t>& log2Extent)
{
    return static_cast<std::uint64_t>(voxelExtent(log2Extent[0]))
        * static_cast<std::uint64_t>(voxelExtent(log2Extent[1]))
        * static_cast<std::uint64_t>(voxelExtent(log2Extent[2]));
}

/// What the tree template reads of a voxel node (children `m_left`, `m_right`, cell fields `m_voxelOrigin`,
/// `m_log2Extent`, flag byte `m_flags`): sizes are voxel counts and the inner bit of the flags replaces the
/// node type. A voxel node has no element range, so setting one changes nothing: the empty root of a cleared
/// or failed tree is a leaf over its old cell.
template <class Node>
struct VoxelNodeTraits
{
    using Count = std::uint64_t;
    static constexpr std::uint8_t kFlagInner = 0x80;

    static Count size(const Node& node) { return voxelCount(node.m_log2Extent); }
    static bool isInner(const Node& node) { return (node.m_flags & kFlagInner) != 0; }
    static void setInner(Node& node, bool inner)
    {
        node.m_flags = inner ? static_cast<std::uint8_t>(node.m_flags | kFlagInner)
                             : static_cast<std::uint8_t>(node.m_flags & ~kFlagInner);
    }
    static std::uint8_t& flags(Node& node) { return node.m_flags; }
    static std::uint8_t flags(const Node& node) { return node.m_flags; }
    static void setRange(Node&, std::uint32_t, std::uint32_t) { }
    static Node*& left(Node& node) { return node.m_left; }
    static Node*& right(Node& node) { return node.m_right; }
    static Node* left(const Node& node) { return node.m_left; }
    static Node* right(const Node& node) { return node.m_right; }
};

/// The leaf container of a voxel tree over nodes of type Node. The user sets every field before a build;
/// the root cell normally starts at voxel (0, 0, 0).
template <class Node>
class VoxelContainer
{
public:
    using Traits = VoxelNodeTraits<Node>;

    /// Refuses, before the tree is touched, a root cell whose extents or reach exceed the cell fields (one stray
    /// particle far from the rest can ask for such a grid), and a cell of several voxels without an interface.
    void validateBuild() const;

    /// Lays the grid over `subject`'s root box and makes `subject` the interface: voxels of factor x spacing
    /// (formed in double, kept as float), the grid origin at the box's minimum corner and a root cell at voxel
    /// (0, 0, 0) of 2^e voxels per axis, the smallest power of two that covers the box; an invalid box gives one
    /// voxel at the world origin. Refused with a critical message and std::invalid_argument, every field left
    /// as it was: a voxel size that is not positive and finite, a voxel count that is not finite ("negative
    /// value passed to nextPowerOfTwo!"), one above 2^30 on an axis, and a root cell that `validateBuild` would
    /// refuse.
    void setupGrid(double factor, double spacing, SpatialSubdivisionInterface* subject);
    /// Gives the root the root cell; returns its voxel count.
    std::uint64_t setupRoot(Node& root) const;
    /// Halves `node` along its longest axis (ties to the lower axis) when it has more than one voxel and the
    /// interface asks for it, else makes it a leaf. With `recursive` the whole subtree is built, depth first.
    void initializeNode(Node* node, bool recursive, ObjectPool<Node>& pool) const;

    /// The world box of a cell: origin + voxel size x voxel index, the integer corner formed first.
    AABB cellBox(const Node& node) const;

    /// Asked for every cell of more than one voxel; not owned.
    SpatialSubdivisionInterface* m_subdivision = nullptr;
    float m_voxelSize = 1.0f;
    /// 1 / `m_voxelSize`, kept beside it for the user; the tree never reads it.
    float m_inverseVoxelSize = 1.0f;
    /// World position of the minimum corner of voxel (0, 0, 0).
    Math::vec3f m_origin;
    VoxelCell m_rootCell;

private:
    /// The existing child (a pre-linked array node) or a new pool node, handed out zero apart from its links.
    static Node* takeChild(Node*& slot, ObjectPool<Node>& pool);
};

} // namespace Merix::Core

#define MERIX_VOXEL_CONTAINER_PARTS
#include "core/spatial/voxel_container_impl.h"
