// The two dual-contouring extractors of the Hermite octree, the links between grid leaves they use, and
// the front door choosing between them.

#include "core/geometry/indexed_tri_mesh.h"
#include "core/parallel/omp_wrappers.h"
#include "core/utility/object_pool.h"
#include "core/utility/precise_timer.h"
#include "core/utility/small_vector.h"
#include "core/utility/volumetric_csg/dual_contouring_lookup_tables.h"
#include "core/utility/volumetric_csg/grid_node.h"
#include "core/utility/volumetric_csg/grid_node_octree_wrapper.h"
#include "core/utility/volumetric_csg/octree_hermite.h"
#include "core/utility/volumetric_csg/octree_traversal.h"
#include "core/utility/volumetric_csg/static_blocks.h"
#include "core/utility/volumetric_csg/surface_extraction_tools.h"
#include "core/utility/volumetric_csg/triangle_lookup_table.h"

#include <QtCore/QDebug>
#include <QtCore/QString>

#include <chrono>
#include <cstdint>
#include <vector>

namespace Merix::Core {

using Math::vec3f;
using Traversal = GenericOctreeTraversal<OctreeNode*, InnerNode*>;

namespace {

using Wrapper = GridNodeOctreeWrapper;
/// Per-thread lists of the adaptive extractor, indexed by thread number.
template <class T>
using PerThread = SmallVector<T, std::int32_t, DefaultMemoryAllocator, 1>;

PreciseTimer::TimePoint phaseStart()
{
    return std::chrono::system_clock::now();
}

/// Appends the per-grid-leaf triangle lists to the mesh in grid-leaf order.
void mergeTriangleLists(const std::vector<std::vector<TriangleIndexed>>& lists, IndexedTriMesh* mesh)
{
    std::size_t total = 0;
    for (const std::vector<TriangleIndexed>& list : lists)
        total += list.size();
    std::vector<TriangleIndexed>& triangles = mesh->getTriangles();
    triangles.reserve(total);
    for (const std::vector<TriangleIndexed>& list : lists)
        triangles.insert(triangles.end(), list.begin(), list.end());
}

void copyVertices(const std::vector<TNPVertex>& vertices, std::size_t offset, IndexedTriMesh* mesh)
{
    vec3f* positions = mesh->getPositions().data();
    vec3f* normals = mesh->getNormals().data();
    for (std::size_t j = 0; j < vertices.size(); ++j) {
        positions[offset + j] = vertices[j].position;
        normals[offset + j] = vertices[j].normal;
    }
}

} // namespace

void OctreeHermite::ensureHasGridNodeResolutions()
{
    if (m_gridNodeResolutionsStamp == m_modificationCount)
        return;
    ensureHasGridNodesArray();
    forEachInStaticBlocks(static_cast<long>(m_gridNodes.size()),
        [this](long i) { m_gridNodes[i]->computeRequiredGridResolution(m_maxError, m_maxNormalDeviation, this); });
    m_gridNodeResolutionsStamp = m_modificationCount;
}

void OctreeHermite::ensureHasDCNeighbors()
{
    if (m_dcNeighborsStamp == m_modificationCount)
        return;
    ensureHasGridNodesArray();
    for (GridNode* node : m_gridNodes) {
        node->m_nodeFaces.clear();
        node->m_quadEdges.clear();
    }
    if (m_root && m_root->isInner()) {
        Traversal::forEachFaceAndEdge(
            m_root.get(), OctreeNode::kInner | OctreeNode::kGrid,
            [](OctreeNode* lower, OctreeNode* upper, std::uint8_t dir) {
                static_cast<GridNode*>(lower)->m_nodeFaces.push_back(OctreeNode::NodeFace { { lower, upper }, dir });
            },
            [](OctreeNode* q0, OctreeNode* q1, OctreeNode* q2, OctreeNode* q3, std::uint8_t dir) {
                static_cast<GridNode*>(q0)->m_quadEdges.push_back(OctreeNode::QuadEdge { { q0, q1, q2, q3 }, dir });
            });
    }
    m_dcNeighborsStamp = m_modificationCount;
}

void OctreeHermite::generateMesh(IndexedTriMesh& mesh, bool useOctreeDC, const vec3f& scale)
{
    const PreciseTimer::TimePoint start = phaseStart();
    if (useOctreeDC)
        extractMesh_OctreeDC(scale, &mesh);
    else
        extractMesh_GridNodeDC(scale, &mesh);
    if (!m_verbose)
        return;
    qInfo() << "[OctreeHermite::generateMesh] Took " << PreciseTimer::getTimeSince(start);
    const std::size_t vertices = mesh.getPositions().data() ? mesh.getNumVertices() : 0;
    qInfo().noquote() << QString("[OctreeHermite::generateMesh] Generated %1 triangles and %2 vertices.")
                             .arg(mesh.getNumTriangles())
                             .arg(vertices);
}

void OctreeHermite::extractMesh_GridNodeDC(const vec3f& scale, IndexedTriMesh* mesh)
{
    // The tables exist before any parallel region.
    TLT::getSingleton();
    DualContouringLookupTables::getSingleton();
    simplify();

    PreciseTimer::TimePoint start = phaseStart();
    ensureHasGridNodesArray();
    ensureHasGridNodeResolutions();
    ensureHasDCNeighbors();
    const long count = static_cast<long>(m_gridNodes.size());
    forEachInStaticBlocks(count, [this](long i) { m_gridNodes[i]->allocateDCData(); });
    if (m_verbose)
        qInfo() << "[OctreeSF::extractMesh_GridNodeDC] Preparation took " << PreciseTimer::getTimeSince(start);

    start = phaseStart();
    forEachInStaticBlocks(count, [this](long i) { m_gridNodes[i]->generateVerticesDC(this); });
    if (m_verbose)
        qInfo() << "[OctreeSF::extractMesh_GridNodeDC] Vertex generation took " << PreciseTimer::getTimeSince(start);

    // Global vertex numbers in grid-leaf order, whatever the thread count.
    std::int32_t sum = 0;
    std::vector<std::int32_t> offsets(m_gridNodes.size());
    for (std::size_t i = 0; i < m_gridNodes.size(); ++i) {
        GridNode* node = m_gridNodes[i];
        offsets[i] = sum;
        for (SurfaceCube& cube : node->m_dcData->cubes)
            cube.firstVertex += static_cast<std::uint32_t>(sum);
        sum += static_cast<std::int32_t>(node->m_vertices.size());
    }
    mesh->resize(static_cast<std::size_t>(sum), 0);
    for (std::size_t i = 0; i < m_gridNodes.size(); ++i)
        copyVertices(m_gridNodes[i]->m_vertices, static_cast<std::size_t>(offsets[i]), mesh);
    SurfaceExtractionTools::postProcessMesh(mesh, scale);

    start = phaseStart();
    std::vector<std::vector<TriangleIndexed>> lists(m_gridNodes.size());
    forEachInStaticBlocks(count, [this, mesh, &lists](long i) {
        // A leaf's quads are about as many as its coarse edges: one allocation per list.
        lists[i].reserve(2 * m_gridNodes[i]->m_downscaledEdges.size());
        m_gridNodes[i]->generateIndicesDC(*mesh, lists[i]);
    });
    if (m_verbose)
        qInfo() << "[OctreeSF::extractMesh_GridNodeDC] Index generation took " << PreciseTimer::getTimeSince(start);
    mergeTriangleLists(lists, mesh);

    forEachInStaticBlocks(count, [this](long i) { m_gridNodes[i]->freeDCData(); });
    m_dcNeighborsStamp = kNeverBuilt;
    freeGridNodesArray();
}

void OctreeHermite::extractMesh_OctreeDC(const vec3f& scale, IndexedTriMesh* mesh)
{
    if (m_maxError == 0.0f) {
        extractMesh_GridNodeDC(scale, mesh);
        return;
    }
    TLT::getSingleton();
    DualContouringLookupTables::getSingleton();
    const int threads = OMP::get_max_threads();

    PreciseTimer::TimePoint start = phaseStart();
    ensureHasGridNodesArray();
    ensureHasDCNeighbors();
    PerThread<std::vector<TNPVertex>> vertexLists;
    PerThread<ObjectPool<Wrapper::SubdividedNode>> subdividedPools;
    PerThread<ObjectPool<Wrapper::SurfaceLeafNode>> leafPools;
    vertexLists.resize(static_cast<std::size_t>(threads));
    subdividedPools.resize(static_cast<std::size_t>(threads));
    leafPools.resize(static_cast<std::size_t>(threads));

    const long count = static_cast<long>(m_gridNodes.size());
#pragma omp parallel for schedule(guided, 1)
    for (long i = 0; i < count; ++i) {
        const int t = OMP::get_thread_num();
        GridNode* node = m_gridNodes[i];
        node->updateOctreeWrapper();
        Wrapper::NodePools pools { &subdividedPools[t], &leafPools[t] };
        node->m_octreeWrapper->constructDualContouringTree(
            m_maxError, m_maxNormalDeviation, m_maxVertexIterations, this, vertexLists[t], pools);
    }
    if (m_verbose)
        qInfo() << "[OctreeHermite::extractMesh_OctreeDC] Vertex generation took " << PreciseTimer::getTimeSince(start);

    std::vector<std::uint32_t> offsets(static_cast<std::size_t>(threads));
    std::int32_t total = 0;
    for (int t = 0; t < threads; ++t) {
        offsets[t] = static_cast<std::uint32_t>(total);
        total += static_cast<std::int32_t>(vertexLists[t].size());
    }
    forEachInStaticBlocks(threads, [&](long t) {
        for (auto& block : leafPools[t].blocks())
            for (std::uint64_t j = 0; j < block.size(); ++j)
                block[j].m_cube.firstVertex += offsets[t];
    });
    mesh->resize(static_cast<std::size_t>(total), 0);
    forEachInStaticBlocks(threads, [&](long t) {
        copyVertices(vertexLists[t], offsets[t], mesh);
        std::vector<TNPVertex>().swap(vertexLists[t]);
    });
    SurfaceExtractionTools::postProcessMesh(mesh, scale);

    start = phaseStart();
    std::vector<std::vector<TriangleIndexed>> lists(m_gridNodes.size());
    const bool concave = m_triangulateConcaveQuadsCorrectly;
#pragma omp parallel for schedule(guided, 1)
    for (long i = 0; i < count; ++i) {
        std::vector<TriangleIndexed>& list = lists[i];
        m_gridNodes[i]->m_octreeWrapper->forEachDCEdge([&list, mesh, concave](Wrapper::Node* q0, Wrapper::Node* q1,
                                                           Wrapper::Node* q2, Wrapper::Node* q3, std::uint8_t dir) {
            SurfaceCube* cubes[4] = { &static_cast<Wrapper::SurfaceLeafNode*>(q0)->m_cube,
                &static_cast<Wrapper::SurfaceLeafNode*>(q1)->m_cube,
                &static_cast<Wrapper::SurfaceLeafNode*>(q2)->m_cube,
                &static_cast<Wrapper::SurfaceLeafNode*>(q3)->m_cube };
            SurfaceCube::triangulateEdge(dir, cubes, concave, *mesh, list);
        });
    }
    mergeTriangleLists(lists, mesh);
    if (m_verbose)
        qInfo() << "[OctreeHermite::extractMesh_OctreeDC] Triangulation took " << PreciseTimer::getTimeSince(start);

    forEachInStaticBlocks(threads, [&](long t) {
        subdividedPools[t] = ObjectPool<Wrapper::SubdividedNode>();
        leafPools[t] = ObjectPool<Wrapper::SurfaceLeafNode>();
    });
    forEachInStaticBlocks(count, [this](long i) { m_gridNodes[i]->freeOctreeWrapper(); });
}

} // namespace Merix::Core
