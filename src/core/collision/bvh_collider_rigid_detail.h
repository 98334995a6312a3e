#pragma once

// Pieces shared by the boundary-particle steps of the BVH collider, the cells' trees and chunks
// (bvh_collider_rigid.cpp) and the volumes of the boundary particles (bvh_collider_rigid_densities.cpp): a cell's
// positions, whether its solid takes part, and the flag slots of the nodes of its tree.

#include "core/solids/rigid_particle_subsampling.h"
#include "core/solids/sph_rigid.h"
#include "core/spatial/bvh_collider.h"
#include "core/spatial/collider_object.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace Merix::Core::BVHColliderRigidDetail {

inline const Math::vec3f* cellPositions(const RigidParticleSubsampling& cell)
{
    return cell.particlesConst()->getTypedBuffer<Math::vec3f>("Position")->typedData();
}

inline bool isInactive(const RigidParticleSubsampling& cell)
{
    return cell.baseRigid()->behavior() == Node::NodeState::inactive;
}

constexpr std::uint16_t kPendingDensityFlags = BVHCollider::DensityFlagVisited | BVHCollider::DensityFlagMarked;

/// The flag slot of a node of a cell's tree: a leaf at twice its first element, an inner node one below twice
/// its split. Leaves hold disjoint non-empty ranges and splits lie strictly inside, so the slots are distinct,
/// and a subtree over [b, e) uses only slots in [2b - 1, 2e): the flags of a chunk are one block of bytes.
inline std::uint32_t densitySlot(const BVHNode* node)
{
    return node->isInner() ? 2 * node->m_left->m_end - 1 : 2 * node->m_begin;
}

/// One flag byte per slot of the tree over `elements` particles (an empty tree still has its root).
inline std::size_t densitySlotCount(std::uint32_t elements)
{
    return std::max<std::size_t>(1, 2 * static_cast<std::size_t>(elements));
}

/// Slots and cleared flags for a tree the initial sums have not numbered: a cell's new tree before its first
/// build, or one changed by other means. A numbered tree keeps its flags.
inline void ensureDensitySlots(RigidParticleSubsampling& cell)
{
    BVHNode* root = cell.colliderObject()->m_bvh.root();
    const std::size_t count = densitySlotCount(root->numElements());
    if (cell.m_densityFlags.size() == count)
        return;
    ParticleBVH::postOrderTraversal(
        root, [](BVHNode* node) { node->m_userData = densitySlot(node); }, [](const BVHNode*) { return true; });
    cell.m_densityFlags.assign(count, 0);
}

/// The chunks' mark bytes read from their roots: after the chunks were cut anew.
inline void rescanChunkMarks(
    const std::vector<BVHCollider::RigidChunk>& chunks, std::vector<std::uint8_t>& marks, std::uint8_t carriesMarks)
{
    marks.assign(chunks.size(), 0);
    for (std::size_t k = 0; k < chunks.size(); ++k)
        if ((BVHCollider::densityFlags(*chunks[k].m_subsampling, *chunks[k].m_node) & kPendingDensityFlags) != 0)
            marks[k] = carriesMarks;
}

} // namespace Merix::Core::BVHColliderRigidDetail
