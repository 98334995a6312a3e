#pragma once

#include "core/spatial/voxel_container.h"
#include "core/utility/bvh/bvh.h"
#include "core/utility/math/vec.h"

#include <cstdint>

namespace Merix::Core {

/// The tree fields of every voxel node: the two children and the node's block of voxels (origin, log2 extents
/// and the flag byte, which the build copies whole from parent to child). Node types that carry more (the
/// simplification's candidate statistics) derive from it with themselves as `Self`, so their links keep their
/// own type; the derived fields follow these.
template <class Self>
struct SpaceDivisionNodeFields
{
    Self* m_left = nullptr;
    Self* m_right = nullptr;
    Math::vec3i m_voxelOrigin;
    Math::vec<3, std::uint8_t> m_log2Extent;
    /// Bit 0 pre-linked, bit 1 initialised (as in BVHNode), bit 7 inner.
    std::uint8_t m_flags = 0;
};

/// A node of the voxel tree that finds the grid cells near a solid: a block of voxels and nothing else, so a
/// node's box is recomputed from its block whenever it is needed.
struct SpaceDivisionNode : SpaceDivisionNodeFields<SpaceDivisionNode>
{ };

static_assert(sizeof(SpaceDivisionNode) == 32, "SpaceDivisionNode holds two links and one block record");

template <>
struct BVHNodeTraits<SpaceDivisionNode> : VoxelNodeTraits<SpaceDivisionNode>
{ };

/// The voxel tree of rigid surface sampling: halved where the solid's sampling mesh asks for it, built once per
/// sampling pass and walked by its single-voxel leaves.
using SpaceDivisionBVH = BVH<VoxelContainer<SpaceDivisionNode>, SpaceDivisionNode>;

} // namespace Merix::Core
