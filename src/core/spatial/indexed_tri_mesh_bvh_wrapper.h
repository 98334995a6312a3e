#pragma once

// The tree over a solid's own indexed triangle mesh, seen through a per-axis scale (the solid's sampling space).
// The elements are the mesh's own triangles: the build reorders the mesh's triangle list in place. Each build
// computes every triangle's box once, when it sets up the root, and moves the boxes along with the triangles, so
// the splits read a box per element instead of gathering three vertices for it at every level. The container
// decides its nodes itself: the pass that moves a node's triangles to their sides also gathers each side's
// bounds, so every child starts from its bounds instead of reading its range once more.

#include "core/geometry/indexed_tri_mesh.h"
#include "core/spatial/splitting_tools.h"
#include "core/utility/aabb.h"
#include "core/utility/bvh/bvh.h"
#include "core/utility/bvh/bvh_node.h"
#include "core/utility/math/vec.h"
#include "core/utility/object_pool.h"

#include <cstdint>
#include <utility>
#include <vector>

namespace Merix::Core {

/// The leaf container of the indexed-mesh tree. It owns nothing: the mesh must outlive every build, query and
/// leaf walk. Vertex indices are not checked against the vertex count (the mesh's own contract). Everything
/// const only reads the mesh, from any number of threads while no build runs.
class IndexedTriMeshBVHWrapper
{
public:
    /// A node of at most this many triangles is a leaf.
    static constexpr std::uint32_t kLeafSize = 10;
    static constexpr std::uint64_t kMinNodesPerPoolBlock = 256;

    /// Nodes per pool block for a build over `numTriangles` on `numThreads` threads: about a tenth of each
    /// thread's share, never under 256 (unsigned 32-bit arithmetic).
    static std::uint64_t nodesPerPoolBlock(std::uint32_t numTriangles, int numThreads);

    /// Vertex `index` of the mesh multiplied per axis by the scale.
    Math::vec3f getScaledVertex(unsigned int index) const
    {
        const Math::vec3f& p = m_mesh->getPositions()[index];
        return Math::vec3f(p[0] * m_scale[0], p[1] * m_scale[1], p[2] * m_scale[2]);
    }
    /// The empty box grown by the three scaled vertices, no margin: a coordinate that is not a number moves
    /// no bound, and a triangle wholly beyond ±9999 on an axis gets a box reaching to ±9999 there.
    AABB getLeafBoundingVolume(const TriangleIndexed& triangle) const
    {
        AABB box;
        box.insertPoint(getScaledVertex(triangle.first));
        box.insertPoint(getScaledVertex(triangle.second));
        box.insertPoint(getScaledVertex(triangle.third));
        return box;
    }
    /// The centre of the element box, recomputed at every call.
    Math::vec3f getLeafCenter(const TriangleIndexed& triangle) const
    {
        return getLeafBoundingVolume(triangle).center();
    }
    /// The node's box: the union of the valid element boxes of its range; the empty box for none.
    void computeBoundingVolume(BVHNode* node, bool /*parallel*/) const;

    /// A triangle of the list being built beside its box, as the split sees it; swapping two swaps both.
    struct BuildElement
    {
        TriangleIndexed* triangle;
        AABB* box;

        friend void swap(BuildElement a, BuildElement b)
        {
            std::swap(*a.triangle, *b.triangle);
            std::swap(*a.box, *b.box);
        }
    };
    /// The box `getLeafBoundingVolume(*element.triangle)` gave when the build set up its root.
    AABB getLeafBoundingVolume(const BuildElement& element) const { return *element.box; }
    Math::vec3f getLeafCenter(const BuildElement& element) const { return element.box->center(); }

    // What the tree's build asks.

    /// The mesh's triangle count; 0 without a mesh.
    std::uint32_t numElements() const;
    /// The root covers every triangle. Over none it is an empty leaf with the empty box, so a mesh that lost
    /// its triangles no longer looks like its old self to the box query. Computes the build's element boxes.
    std::uint32_t setupRoot(BVHNode& root);
    /// Decides `node` (and with `recursive` its whole subtree) as the generic split of `SplittingTools`
    /// would, leaves of at most 10 triangles, and sets its initialised flag; only inside a build, after
    /// `setupRoot`. The children of a node decided alone keep their bounds for their own pass in
    /// `m_userData`.
    void initializeNode(BVHNode* node, bool recursive, ObjectPool<BVHNode>& pool);
    /// The generic split of the node's range of the mesh's triangle list by the build's boxes, which
    /// `initializeNode` gives the same answer as; only inside a build, after `setupRoot`.
    std::uint32_t partitionData(BVHNode* node, int numThreads);

    IndexedTriMesh* m_mesh = nullptr;
    Math::vec3f m_scale { 1.0f, 1.0f, 1.0f };

private:
    /// Element boxes of the last build, in the order of the mesh's triangle list; kept for the next build's
    /// memory. Only the build reads them: queries and refits recompute boxes from the mesh.
    std::vector<AABB> m_buildBoxes;
    /// Bounds of the children that a node decided alone left for a later pass, one slot each; a child
    /// without a slot (`m_userData` at or above the slot count) reads its range.
    std::vector<SplittingTools::ThreadData> m_pendingBounds;
    /// Slots handed out in this build; passes hand them out concurrently.
    std::uint32_t m_numPendingBounds = 0;

    void decideNode(BVHNode* node, const SplittingTools::ThreadData& bounds, bool recursive, ObjectPool<BVHNode>& pool);
    SplittingTools::ThreadData rangeBounds(const BVHNode* node, int numThreads) const;
};

using IndexedTriMeshBVH = BVH<IndexedTriMeshBVHWrapper, BVHNode>;

/// True when the closed box overlaps a leaf box reached through inner nodes whose boxes overlap it too; the
/// leaves' triangles are not tested, so it is conservative. A node of another kind than leaf or inner, and a
/// bound that is not a number, answer false.
template <>
template <>
bool IndexedTriMeshBVH::intersectsAABB<AABB>(const BVHNode* node, const AABB& box) const;

extern template class BVH<IndexedTriMeshBVHWrapper, BVHNode>;

} // namespace Merix::Core
