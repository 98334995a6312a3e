#pragma once

#include "core/solids/sph_rigid.h"
#include "core/spatial/indexed_tri_mesh_bvh_wrapper.h"
#include "core/spatial/spatial_subdivision_interface.h"
#include "core/utility/aabb.h"

namespace Merix::Core {

/// The solid's own triangle mesh indexed in its sampling space, with the box that sampling lays its grids over.
/// It tells the voxel trees of surface sampling which cells lie near the mesh: its answer is the tree's
/// conservative box query from the root. Built before sampling, then only read, from any number of threads.
class SphRigid::SamplingMeshBVH final : public SpatialSubdivisionInterface
{
public:
    using Tree = IndexedTriMeshBVH;

    /// No mesh, scale (1, 1, 1), the 2047 pre-linked nodes with an empty root leaf, the empty root box.
    SamplingMeshBVH();

    /// Rebuilds the tree over `mesh` (not owned; its triangle list is reordered) seen through `scale`: pools of
    /// max(256, n / (10 T)) nodes per block, leaves of at most 10 triangles, parallel splits above 1000.
    void buildMeshBVH(IndexedTriMesh* mesh, const Math::vec3f& scale);
    /// Whether `box` overlaps a leaf box of the mesh's tree; a tree never built answers for its empty root.
    bool needsSubdivision(const AABB& box) const override;
    /// The stored root box.
    AABB getRootAABB() const override;

    Tree m_bvh;
    AABB m_rootAABB;
};

} // namespace Merix::Core
