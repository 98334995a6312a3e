#pragma once

#ifndef MERIX_VOXEL_CONTAINER_PARTS
#error "core/spatial/voxel_container_impl.h is part of core/spatial/voxel_container.h; include that header"
#endif

// Template bodies of VoxelContainer; included at the end of voxel_container.h.

#include "core/utility/error_reporting.h"
#include "core/utility/math/math_utils.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <tuple>

namespace Merix::Core {

namespace VoxelContainerDetail {

inline std::string cellText(const VoxelCell& cell)
{
    const auto& o = cell.m_voxelOrigin;
    const auto& e = cell.m_log2Extent;
    return "origin (" + std::to_string(o[0]) + ", " + std::to_string(o[1]) + ", " + std::to_string(o[2])
        + ") with log2 extents (" + std::to_string(e[0]) + ", " + std::to_string(e[1]) + ", " + std::to_string(e[2])
        + ")";
}

/// Refuses a root cell whose extents or reach exceed the cell fields, or one of several voxels without an
/// interface to ask.
inline void validateRootCell(const VoxelCell& cell, bool hasSubdivision)
{
    unsigned sum = 0;
    bool withinRange = true;
    for (int axis = 0; axis < 3; ++axis) {
        const unsigned e = cell.m_log2Extent[axis];
        sum += e;
        if (e > kMaxVoxelLog2Extent) {
            withinRange = false;
            break;
        }
        // The cell's upper corner, origin + 2^e, is formed in 32 bits for every box below the root.
        const std::int64_t upper = std::int64_t(cell.m_voxelOrigin[axis]) + (std::int64_t(1) << e);
        withinRange = withinRange && upper <= std::numeric_limits<std::int32_t>::max();
    }
    if (!withinRange || sum > kMaxVoxelLog2ExtentSum)
        throwCritical<std::invalid_argument>("Voxel tree root cell at " + cellText(cell)
            + " is too large: each extent may be at most " + std::to_string(kMaxVoxelLog2Extent)
            + ", the extents together at most " + std::to_string(kMaxVoxelLog2ExtentSum)
            + ", and the cell must end inside the 32-bit voxel grid");
    if (!hasSubdivision && voxelCount(cell.m_log2Extent) > 1)
        throwCritical<std::invalid_argument>(
            "Voxel tree root cell at " + cellText(cell) + " has no subdivision interface");
}

/// The log2 extent of the root cell along one axis: the exponent of the smallest power of two of voxels that
/// covers `extent`. The count is checked while it is still a float, since converting a non-finite or
/// oversized value to an integer is undefined.
inline std::uint8_t gridLog2Extent(float extent, float voxelSize, int axis)
{
    const float count = std::ceil(extent / voxelSize);
    if (!std::isfinite(count) || count < 0.0f)
        throwCritical<std::invalid_argument>("negative value passed to nextPowerOfTwo!");
    constexpr float kLargestCount = static_cast<float>(1 << kMaxVoxelLog2Extent);
    if (count > kLargestCount)
        throwCritical<std::invalid_argument>("Voxel grid needs " + std::to_string(count) + " voxels along axis "
            + std::to_string(axis) + ", more than the 2^" + std::to_string(kMaxVoxelLog2Extent)
            + " a root cell can span");
    return static_cast<std::uint8_t>(std::get<1>(Math::MathUtils::nextPowerOfTwoWithExpo(static_cast<int>(count))));
}

} // namespace VoxelContainerDetail

template <class Node>
void VoxelContainer<Node>::validateBuild() const
{
    VoxelContainerDetail::validateRootCell(m_rootCell, m_subdivision != nullptr);
}

template <class Node>
void VoxelContainer<Node>::setupGrid(double factor, double spacing, SpatialSubdivisionInterface* subject)
{
    if (!subject)
        throwCritical<std::invalid_argument>("Voxel grid set-up needs a subject to lay the grid over");
    const float voxelSize = static_cast<float>(factor * spacing);
    if (!(voxelSize > 0.0f) || !std::isfinite(voxelSize))
        throwCritical<std::invalid_argument>("Voxel grid needs a positive finite voxel size, got "
            + std::to_string(voxelSize) + " from factor " + std::to_string(factor) + " and spacing "
            + std::to_string(spacing));

    const AABB box = subject->getRootAABB();
    Math::vec3f origin(0.0f, 0.0f, 0.0f);
    Math::vec3f extent(0.0f, 0.0f, 0.0f);
    if (box.isValid()) {
        origin = box.min();
        extent = box.max() - box.min();
    }
    VoxelCell cell { Math::vec3i(0, 0, 0), Math::vec<3, std::uint8_t>(0, 0, 0), 0 };
    for (int axis = 0; axis < 3; ++axis)
        cell.m_log2Extent[axis] = VoxelContainerDetail::gridLog2Extent(extent[axis], voxelSize, axis);
    VoxelContainerDetail::validateRootCell(cell, true);

    m_subdivision = subject;
    m_voxelSize = voxelSize;
    m_inverseVoxelSize = 1.0f / voxelSize;
    m_origin = origin;
    m_rootCell = cell;
}

template <class Node>
std::uint64_t VoxelContainer<Node>::setupRoot(Node& root) const
{
    Node* const left = root.m_left;
    Node* const right = root.m_right;
    const std::uint8_t prelinked = root.m_flags & BVHNode::kFlagPrelinked;
    root = Node {};
    root.m_left = left;
    root.m_right = right;
    root.m_flags = prelinked;
    root.m_voxelOrigin = m_rootCell.m_voxelOrigin;
    root.m_log2Extent = m_rootCell.m_log2Extent;
    return voxelCount(root.m_log2Extent);
}

template <class Node>
AABB VoxelContainer<Node>::cellBox(const Node& node) const
{
    AABB box;
    for (int axis = 0; axis < 3; ++axis) {
        const std::int32_t lower = node.m_voxelOrigin[axis];
        const std::int32_t upper = lower + voxelExtent(node.m_log2Extent[axis]);
        box.min()[axis] = static_cast<float>(lower) * m_voxelSize + m_origin[axis];
        box.max()[axis] = static_cast<float>(upper) * m_voxelSize + m_origin[axis];
    }
    return box;
}

template <class Node>
Node* VoxelContainer<Node>::takeChild(Node*& slot, ObjectPool<Node>& pool)
{
    if (!slot) {
        slot = pool.newObject();
        return slot;
    }
    // A pre-linked array node starts afresh as a pool node does, so its user data (the simplification's
    // statistics) never carries over from a previous build.
    Node* const left = slot->m_left;
    Node* const right = slot->m_right;
    const std::uint8_t prelinked = slot->m_flags & BVHNode::kFlagPrelinked;
    *slot = Node {};
    slot->m_left = left;
    slot->m_right = right;
    slot->m_flags = prelinked;
    return slot;
}

template <class Node>
void VoxelContainer<Node>::initializeNode(Node* node, bool recursive, ObjectPool<Node>& pool) const
{
    const auto& extent = node->m_log2Extent;
    const bool singleVoxel = extent[0] == 0 && extent[1] == 0 && extent[2] == 0;
    if (singleVoxel || !m_subdivision->needsSubdivision(cellBox(*node))) {
        Traits::setInner(*node, false);
        node->m_flags |= BVHNode::kFlagInitialized;
        return;
    }

    Traits::setInner(*node, true);
    int axis = extent[1] > extent[0] ? 1 : 0;
    if (extent[2] > extent[axis])
        axis = 2;

    Node* const left = takeChild(node->m_left, pool);
    left->m_voxelOrigin = node->m_voxelOrigin;
    left->m_log2Extent = extent;
    --left->m_log2Extent[axis];
    if (recursive)
        initializeNode(left, true, pool);

    // Taken only now, so that a recursive build lays each subtree out contiguously in the pool.
    Node* const right = takeChild(node->m_right, pool);
    right->m_voxelOrigin = node->m_voxelOrigin;
    right->m_log2Extent = extent;
    --right->m_log2Extent[axis];
    right->m_voxelOrigin[axis] += voxelExtent(right->m_log2Extent[axis]);
    if (recursive)
        initializeNode(right, true, pool);

    node->m_flags |= BVHNode::kFlagInitialized;
}

} // namespace Merix::Core
