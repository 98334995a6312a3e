#pragma once

#include "core/spatial/bvh.h"
#include "core/spatial/space_division_node.h"
#include "core/spatial/voxel_container.h"
#include "core/utility/math/vec.h"

#include <cstdint>

namespace Merix::Core {

/// A node of the fluid simplification's candidate tree: a voxel cell whose fine particles may merge into one
/// coarse particle. The tree fields are the space-division node's; the candidate statistics after them belong to
/// the simplification, which fills them while it walks the chunks. Every node is handed out zero in all fields.
struct SimplifyCandidateNode : SpaceDivisionNodeFields<SimplifyCandidateNode>
{
    // Candidate statistics; the tree never reads or writes them.
    float m_weight = 0.0f;
    Math::vec3f m_meanPosition;
    /// Per axis, the weighted sum of squared deviations from the mean position.
    Math::vec3f m_squaredDeviationSum;
    /// Weighted sums of three further particle quantities.
    Math::vec3f m_quantitySums;
    /// The largest single weight merged in, with the quantity and the index of that contribution.
    float m_largestWeight = 0.0f;
    float m_largestWeightQuantity = 0.0f;
    std::uint8_t m_largestWeightIndex = 0;
    std::uint8_t m_markers[2] = { 0, 0 };
};

template <>
struct BVHNodeTraits<SimplifyCandidateNode> : VoxelNodeTraits<SimplifyCandidateNode>
{ };

/// The candidate tree: built once per simplification call, cut into chunks and walked in parallel.
using SimplifyCandidateBVH = BVH<VoxelContainer<SimplifyCandidateNode>, SimplifyCandidateNode>;

} // namespace Merix::Core
