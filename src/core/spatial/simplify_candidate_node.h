#pragma once

#include "core/spatial/space_division_node.h"
#include "core/spatial/voxel_container.h"
#include "core/utility/bvh/bvh.h"
#include "core/utility/math/vec.h"

#include <cstdint>

namespace Merix::Core {

/// A node of the fluid simplification's candidate tree: a voxel cell whose fine particles may merge into one
/// coarse particle. The tree fields are the space-division node's; the candidate statistics after them belong to
/// the simplification, which fills them while it walks the chunks. Every node is handed out zero in all fields.
struct SimplifyCandidateNode : SpaceDivisionNodeFields<SimplifyCandidateNode>
{
    // Candidate statistics, all weighted by the overlap of particles and cell; the tree never reads them.
    float m_weight = 0.0f;
    Math::vec3f m_meanVelocity;
    /// Per axis the sum of squared velocity deviations; the standard deviation once the cell is evaluated.
    Math::vec3f m_velocitySpread;
    /// Sums of pressure, temperature and spacing; their means once the cell is evaluated.
    float m_pressureSum = 0.0f;
    float m_temperatureSum = 0.0f;
    float m_spacingSum = 0.0f;
    /// The largest single contribution and the ID and level of the particle it came from.
    float m_maxWeight = 0.0f;
    std::uint32_t m_parentId = 0;
    std::uint8_t m_parentLevel = 0;
    /// The cell passed the fill, diameter and velocity tests; a coarse particle was made of it.
    bool m_eligible = false;
    bool m_merged = false;
};

template <>
struct BVHNodeTraits<SimplifyCandidateNode> : VoxelNodeTraits<SimplifyCandidateNode>
{ };

/// The candidate tree: built once per simplification call, cut into chunks and walked in parallel.
using SimplifyCandidateBVH = BVH<VoxelContainer<SimplifyCandidateNode>, SimplifyCandidateNode>;

} // namespace Merix::Core
