#include "core/spatial/indexed_tri_mesh_bvh_wrapper.h"

#include "core/parallel/omp_wrappers.h"
#include "core/parallel/op_list.h"
#include "core/spatial/splitting_tools.h"

#include <algorithm>
#include <cstddef>

namespace Merix::Core {

namespace {

/// The mesh's triangle list and the build's boxes indexed together, for the generic split.
struct IndexedTriMeshBuildList
{
    TriangleIndexed* triangles;
    AABB* boxes;

    IndexedTriMeshBVHWrapper::BuildElement operator[](std::uint32_t i) const { return { triangles + i, boxes + i }; }
};

/// Meshes up to this size compute their element boxes on the calling thread.
constexpr std::uint32_t kSerialElementBoxes = 5000;

} // namespace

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

std::uint32_t IndexedTriMeshBVHWrapper::setupRoot(BVHNode& root)
{
    const std::uint32_t count = numElements();
    root.m_begin = 0;
    root.m_end = count;
    if (count == 0)
        root.m_aabb = AABB();
    m_buildBoxes.resize(count);
    const TriangleIndexed* triangles = count ? m_mesh->getTriangles().data() : nullptr;
    AABB* boxes = m_buildBoxes.data();
    const auto boxOf = [this, triangles, boxes](std::size_t i) { boxes[i] = getLeafBoundingVolume(triangles[i]); };
    if (count <= kSerialElementBoxes || OMP::in_parallel_region()) {
        for (std::uint32_t i = 0; i < count; ++i)
            boxOf(i);
    } else {
        ParallelUtils::OpList<unsigned char, ParallelUtils::NoThreadLocalData> list(OMP::get_max_threads());
        list.map(count, boxOf);
        list.execute();
    }
    return count;
}

std::uint32_t IndexedTriMeshBVHWrapper::partitionData(BVHNode* node, int numThreads)
{
    IndexedTriMeshBuildList list { m_mesh->getTriangles().data(), m_buildBoxes.data() };
    return SplittingTools::partitionData(this, list, node, kLeafSize, numThreads);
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
