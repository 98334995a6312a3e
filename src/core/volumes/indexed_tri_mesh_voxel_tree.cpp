// The mesh's volumetric structure: its voxel tree sampled from the solid of the mesh alone, and the mesh
// rebuilt as the surface of a given tree.

#include "core/geometry/indexed_tri_mesh.h"

#include "core/geometry/mesh_cache.h"
#include "core/utility/error_reporting.h"
#include "core/utility/precise_timer.h"
#include "core/utility/volumetric_csg/octree_hermite.h"
#include "core/volumes/triangle_mesh_volume.h"

#include <QtCore/QDebug>

#include <chrono>
#include <stdexcept>

namespace Merix::Core {

namespace {

/// The solid of `mesh` alone: one world-space cache with the identity transform. The mesh must outlive it.
std::shared_ptr<TriangleMeshVolume> meshVolume(const IndexedTriMesh& mesh)
{
    auto cache = std::make_shared<MeshCache<TriangleSurfaceRobust>>();
    cache->m_Mesh = &mesh;
    return std::make_shared<TriangleMeshVolume>(
        std::vector<std::shared_ptr<MeshCache<TriangleSurfaceRobust>>> { cache });
}

} // namespace

std::shared_ptr<OctreeHermite> IndexedTriMesh::buildVolumetricDataStructure(int maxDepth)
{
    if (m_VoxelTree && !m_VoxelTreeObserver->m_Dirty && m_VoxelTree->m_rootArea.m_level == maxDepth)
        return m_VoxelTree;
    m_VoxelTreeObserver->m_Dirty = false;
    const auto volume = meshVolume(*this);
    // A local start time: the named timers are one process-wide table.
    const PreciseTimer::TimePoint start = std::chrono::system_clock::now();
    m_VoxelTree = OctreeHermite::sampleVolumeByMaxDepth(volume, maxDepth, false, false, false);
    qInfo() << "Sampling took " << PreciseTimer::getTimeSince(start) << ".";
    m_VoxelTree->printSizeStatistics();
    return m_VoxelTree;
}

std::shared_ptr<OctreeHermite> IndexedTriMesh::buildVolumetricDataStructureContainingAABB(
    const AABB& box, int maxDepth) const
{
    const auto volume = meshVolume(*this);
    AABB bounds = volume->getAABB();
    bool valid = true;
    for (int i = 0; i < 3; ++i)
        valid = valid && box.min()[i] <= box.max()[i];
    if (valid) {
        bounds.insertPoint(box.min());
        bounds.insertPoint(box.max());
    }
    m_VoxelTree = OctreeHermite::sampleVolume(volume, bounds, maxDepth, 0, false, false, false);
    return m_VoxelTree;
}

void IndexedTriMesh::initFromVoxelTree(std::shared_ptr<OctreeHermite> tree)
{
    if (!tree)
        throwCritical<std::invalid_argument>("[IndexedTriMesh::initFromVoxelTree] No voxel tree given.");
    m_VoxelTree = std::move(tree);
    m_VoxelTree->generateMesh(*this, false, Math::vec3f(1.0f, 1.0f, 1.0f));
    m_DirtyFlag.setDirty();
    m_VoxelTreeObserver->m_Dirty = false;
}

} // namespace Merix::Core
