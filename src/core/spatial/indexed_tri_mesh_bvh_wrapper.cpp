#include "core/spatial/indexed_tri_mesh_bvh_wrapper.h"

#include "core/spatial/splitting_tools.h"

#include <algorithm>

namespace Merix::Core {

std::uint64_t IndexedTriMeshBVHWrapper::nodesPerPoolBlock(std::uint32_t numTriangles, int numThreads)
{
    const std::uint32_t threads = static_cast<std::uint32_t>(std::max(1, numThreads));
    return std::max<std::uint64_t>(kMinNodesPerPoolBlock, numTriangles / (kLeafSize * threads));
}

void IndexedTriMeshBVHWrapper::computeBoundingVolume(BVHNode* node, bool) const
{
    AABB box;
    if (node->m_begin < node->m_end) {
        const TriangleIndexed* triangles = m_mesh->getTriangles().data();
        for (std::uint32_t i = node->m_begin; i < node->m_end; ++i)
            box.merge(getLeafBoundingVolume(triangles[i]));
    }
    node->m_aabb = box;
}

std::uint32_t IndexedTriMeshBVHWrapper::numElements() const
{
    return m_mesh ? static_cast<std::uint32_t>(m_mesh->getNumTriangles()) : 0;
}

std::uint32_t IndexedTriMeshBVHWrapper::setupRoot(BVHNode& root) const
{
    const std::uint32_t count = numElements();
    root.m_begin = 0;
    root.m_end = count;
    if (count == 0)
        root.m_aabb = AABB();
    return count;
}

std::uint32_t IndexedTriMeshBVHWrapper::partitionData(BVHNode* node, int numThreads)
{
    return SplittingTools::partitionData(this, m_mesh->getTriangles(), node, kLeafSize, numThreads);
}

template <>
template <>
bool IndexedTriMeshBVH::intersectsAABB<AABB>(const BVHNode* node, const AABB& box) const
{
    for (;;) {
        // Closed intervals: boxes that only touch overlap; a NaN fails.
        if (!node->m_aabb.intersects(box))
            return false;
        if (node->m_type == BVHNode::kTypeLeaf)
            return true;
        if (node->m_type != BVHNode::kTypeInner)
            return false;
        if (intersectsAABB(node->m_left, box))
            return true;
        node = node->m_right;
    }
}

template class BVH<IndexedTriMeshBVHWrapper, BVHNode>;

} // namespace Merix::Core
