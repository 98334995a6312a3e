#include "core/utility/volumetric_csg/octree_hermite.h"

#include "core/utility/error_reporting.h"
#include "core/utility/precise_timer.h"
#include "core/utility/volumetric_csg/dual_contouring_lookup_tables.h"
#include "core/utility/volumetric_csg/grid_node.h"
#include "core/utility/volumetric_csg/octree_traversal.h"
#include "core/utility/volumetric_csg/solid_volume.h"
#include "core/utility/volumetric_csg/triangle_lookup_table.h"

#include <QtCore/QDebug>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <exception>

namespace Merix::Core {

using Math::vec3f;
using Math::vec3i;
using Traversal = GenericOctreeTraversal<OctreeNode*, InnerNode*>;

namespace {

float largestExtent(const AABB& box)
{
    const vec3f size = box.size();
    float extent = size[0];
    if (size[1] > extent)
        extent = size[1];
    if (size[2] > extent)
        extent = size[2];
    return extent;
}

} // namespace

OctreeHermite::OctreeHermite(const Area& area)
{
    setFrameFrom(area);
    m_root = std::make_unique<EmptyNode>(area, false);
}

OctreeHermite::OctreeHermite(const OctreeHermite& other)
    : GenericDCGrid()
{
    if (other.m_root)
        m_root.reset(other.m_root->clone());
    cloneFlat(other);
}

OctreeHermite::~OctreeHermite() = default;

void OctreeHermite::setFrameFrom(const Area& area)
{
    m_rootArea = area;
    m_cellSize = area.m_worldSize / std::ldexp(1.0f, area.m_level);
    m_invCellSize = 1.0f / m_cellSize;
    m_origin = area.m_worldMin;
}

void OctreeHermite::cloneFlat(const OctreeHermite& other)
{
    m_rootArea = other.m_rootArea;
    m_cellSize = other.m_cellSize;
    m_invCellSize = other.m_invCellSize;
    m_origin = other.m_origin;
    m_nextSmoothGroupID = other.m_nextSmoothGroupID;
    m_verbose = other.m_verbose;
    m_modificationCount = 0;
    m_dcNeighborsStamp = kNeverBuilt;
    m_floodFillNeighborsStamp = kNeverBuilt;
    m_gridNodesStamp = kNeverBuilt;
    m_gridNodeResolutionsStamp = kNeverBuilt;
}

std::shared_ptr<OctreeHermite> OctreeHermite::clone() const
{
    return std::make_shared<OctreeHermite>(*this);
}

Area OctreeHermite::computeOctreeRootArea(const AABB& box, float cellSize, int level)
{
    const float extent = largestExtent(box);
    float size = std::ldexp(1.0f, level) * cellSize;
    while (extent > size) {
        size = size + size;
        ++level;
        if (level > kMaxRootLevel) {
            logCritical("[GenericOctree::computeOctreeRootArea] Octree height computation failed, cellSize too small "
                        "or volume AABB too large.");
            break;
        }
    }
    const vec3f center = (box.min() + box.max()) * 0.5f;
    return Area(vec3i(0, 0, 0), static_cast<std::uint8_t>(level), center - vec3f::filled(size / 2), size);
}

std::shared_ptr<OctreeHermite> OctreeHermite::sampleVolume(const std::shared_ptr<SolidVolume>& volume, const AABB& box,
    int maxDepth, int smoothGroup, bool threaded, bool verbose, bool storeNormals)
{
    // The tables exist before any parallel work starts.
    TLT::getSingleton();
    DualContouringLookupTables::getSingleton();

    std::shared_ptr<OctreeHermite> octree(new OctreeHermite());
    octree->m_storeNormals = storeNormals;
    octree->m_verbose = verbose;
    const float extent = largestExtent(box);
    octree->m_cellSize = extent / std::ldexp(1.0f, maxDepth);
    octree->m_invCellSize = 1.0f / octree->m_cellSize;
    const int used = volume->setSmoothGroupID(static_cast<std::uint16_t>(smoothGroup));
    octree->m_rootArea = Area(vec3i(0, 0, 0), static_cast<std::uint8_t>(maxDepth), box.min(), extent);
    octree->m_origin = box.min();
    volume->prepareSampling(octree->m_rootArea, octree->m_cellSize);

    // A local start time: the process-wide named timers would collide between octrees sampled at once.
    const PreciseTimer::TimePoint start = std::chrono::system_clock::now();
    octree->m_root = threaded ? octree->createNodeThreaded(octree->m_rootArea, volume.get())
                              : octree->createNode(octree->m_rootArea, volume.get());
    ++octree->m_modificationCount;
    volume->postProcessVolume(octree.get());
    octree->m_nextSmoothGroupID = static_cast<std::uint16_t>(smoothGroup + used);
    if (verbose)
        qInfo() << "[OctreeHermite] createNode took " << PreciseTimer::getTimeSince(start);
    return octree;
}

std::shared_ptr<OctreeHermite> OctreeHermite::sampleVolumeByCellSize(
    const std::shared_ptr<SolidVolume>& volume, float cellSize, bool threaded, bool verbose, bool storeNormals)
{
    AABB box = volume->getAABB();
    const vec3f margin = vec3f::filled(3 * cellSize);
    box = AABB(box.min() - margin, box.max() + margin);
    const Area area = computeOctreeRootArea(box, cellSize, 0);
    vec3f snapped;
    for (int i = 0; i < 3; ++i)
        snapped[i] = std::floor(area.m_worldMin[i] / cellSize) * cellSize;
    return sampleVolume(volume, AABB(snapped, snapped + vec3f::filled(area.m_worldSize)), area.m_level, 0, threaded,
        verbose, storeNormals);
}

std::shared_ptr<OctreeHermite> OctreeHermite::sampleVolumeByMaxDepth(
    const std::shared_ptr<SolidVolume>& volume, int maxDepth, bool threaded, bool verbose, bool storeNormals)
{
    const AABB box = volume->getAABB();
    const vec3f margin = vec3f::filled(2 * largestExtent(box) / std::ldexp(1.0f, maxDepth));
    return sampleVolume(
        volume, AABB(box.min() - margin, box.max() + margin), maxDepth, 0, threaded, verbose, storeNormals);
}

std::unique_ptr<OctreeNode> OctreeHermite::createNode(const Area& area, SolidVolume* volume)
{
    if (!volume->cubeNeedsSubdivision(area))
        return std::make_unique<EmptyNode>(area, *volume);
    if (area.m_level <= kGridLeafLevel) {
        auto leaf = std::make_unique<GridNode>(area, m_storeNormals);
        volume->fillGridNode(area, this, leaf.get());
        return leaf;
    }
    auto inner = std::make_unique<InnerNode>(area);
    for (int i = 0; i < 8; ++i)
        inner->m_children[i] = createNode(area.child(i), volume);
    return inner;
}

std::unique_ptr<OctreeNode> OctreeHermite::createNode_DeferredSampling(
    const Area& area, SolidVolume* volume, std::vector<GridNode*>& pending)
{
    if (!volume->cubeNeedsSubdivision(area))
        return std::make_unique<EmptyNode>(area, *volume);
    if (area.m_level <= kGridLeafLevel) {
        auto leaf = std::make_unique<GridNode>(area, m_storeNormals);
        pending.push_back(leaf.get());
        return leaf;
    }
    auto inner = std::make_unique<InnerNode>(area);
    for (int i = 0; i < 8; ++i)
        inner->m_children[i] = createNode_DeferredSampling(area.child(i), volume, pending);
    return inner;
}

std::unique_ptr<OctreeNode> OctreeHermite::createNodeThreaded(const Area& area, SolidVolume* volume)
{
    std::vector<GridNode*> pending;
    std::unique_ptr<OctreeNode> root = createNode_DeferredSampling(area, volume, pending);
    const long count = static_cast<long>(pending.size());
    // Each leaf is written by one thread only; the volume reads shared, unchanging data. An exception must
    // not leave the parallel region: the first one is kept and thrown once the loop is done, as the serial
    // build would throw it.
    std::exception_ptr failure;
    std::atomic<bool> failed { false };
#pragma omp parallel for schedule(guided, 1)
    for (long i = 0; i < count; ++i) {
        if (failed.load(std::memory_order_relaxed))
            continue;
        try {
            volume->fillGridNode(pending[i]->m_area, this, pending[i]);
        } catch (...) {
#pragma omp critical(merix_octree_fill_failure)
            if (!failure)
                failure = std::current_exception();
            failed.store(true, std::memory_order_relaxed);
        }
    }
    if (failure)
        std::rethrow_exception(failure);
    return root;
}

void OctreeHermite::simplify()
{
    m_root = simplifyNode(std::move(m_root));
    ++m_modificationCount;
}

std::unique_ptr<OctreeNode> OctreeHermite::simplifyNode(std::unique_ptr<OctreeNode> node)
{
    if (node && node->isInner()) {
        auto* inner = static_cast<InnerNode*>(node.get());
        for (std::unique_ptr<OctreeNode>& child : inner->m_children)
            child = simplifyNode(std::move(child));
    }
    return simplifyNodeFlat(std::move(node));
}

std::unique_ptr<OctreeNode> OctreeHermite::simplifyNodeFlat(std::unique_ptr<OctreeNode> node)
{
    if (!node)
        return node;
    if (node->isInner()) {
        auto* inner = static_cast<InnerNode*>(node.get());
        std::uint8_t kinds = 0xFF;
        for (const std::unique_ptr<OctreeNode>& child : inner->m_children)
            kinds &= child ? child->m_type : 0;
        if ((kinds & OctreeNode::kEmpty) == 0)
            return node;
        // The children are all uniform; only child 0's sign is consulted.
        const bool inside = (inner->m_children[0]->m_type & OctreeNode::kInside) != 0;
        return std::make_unique<EmptyNode>(node->m_area, inside);
    }
    if (node->m_type & OctreeNode::kGrid) {
        auto* grid = static_cast<GridNode*>(node.get());
        if (grid->m_surfaceEdges.empty())
            return std::make_unique<EmptyNode>(node->m_area, grid->getSign(vec3i(0, 0, 0)));
    }
    return node;
}

void OctreeHermite::setSimplificationThreshold(float maxError, float maxNormalDeviation)
{
    m_gridNodeResolutionsStamp = kNeverBuilt;
    m_maxError = maxError;
    m_maxNormalDeviation = maxNormalDeviation;
    ensureHasGridNodesArray();
    for (GridNode* node : m_gridNodes)
        node->m_stateFlags &= ~GridNode::kResolutionComputed;
}

void OctreeHermite::ensureHasGridNodesArray()
{
    if (m_gridNodesStamp == m_modificationCount)
        return;
    m_gridNodes.clear();
    m_gridNodes.reserve(static_cast<std::size_t>(countLeaves()));
    Traversal::bottomUp<GridNode*>(
        m_root.get(), OctreeNode::kGrid, 0, [this](GridNode* node) { m_gridNodes.push_back(node); });
    m_gridNodesStamp = m_modificationCount;
}

void OctreeHermite::freeGridNodesArray()
{
    m_gridNodes.clear();
    m_gridNodesStamp = kNeverBuilt;
}

int OctreeHermite::countNodes() const
{
    int count = 0;
    Traversal::bottomUp<OctreeNode*>(m_root.get(), OctreeNode::kAllMask, 0, [&count](OctreeNode*) { ++count; });
    return count;
}

int OctreeHermite::countLeaves() const
{
    int count = 0;
    Traversal::bottomUp<OctreeNode*>(m_root.get(), OctreeNode::kGrid, 0, [&count](OctreeNode*) { ++count; });
    return count;
}

unsigned long OctreeHermite::countMemory(int kindMask) const
{
    unsigned long bytes = 0;
    Traversal::bottomUp<OctreeNode*>(
        m_root.get(), kindMask, 0, [&bytes](OctreeNode* node) { node->countMemory(bytes); });
    return bytes;
}

void OctreeHermite::runSignConsistencyCheck()
{
    if (!m_root || !m_root->isInner())
        return;
    Traversal::forEachFaceAndEdge(
        m_root.get(), OctreeNode::kInner | OctreeNode::kGrid,
        [](OctreeNode* lower, OctreeNode* upper, std::uint8_t dir) {
            GridNode::faceSignConsistencyCheck(OctreeNode::NodeFace { { lower, upper }, dir });
        },
        [](OctreeNode* q0, OctreeNode* q1, OctreeNode* q2, OctreeNode* q3, std::uint8_t dir) {
            GridNode::edgeSignConsistencyCheck(OctreeNode::QuadEdge { { q0, q1, q2, q3 }, dir });
        });
}

void OctreeHermite::ensureHasFloodFillNeighbors()
{
    if (m_floodFillNeighborsStamp == m_modificationCount)
        return;
    // Room for a leaf among neighbours of its own size before the walk; a rebuild keeps the capacity.
    constexpr std::size_t kFaces = 6;
    Traversal::bottomUp<OctreeLeafNode*>(m_root.get(), OctreeNode::kLeafMask, 0, [](OctreeLeafNode* leaf) {
        leaf->m_neighbors.clear();
        if (leaf->m_neighbors.capacity() < kFaces)
            leaf->m_neighbors.reserve(kFaces);
    });
    if (m_root && m_root->isInner()) {
        Traversal::forEachFace(
            m_root.get(), OctreeNode::kAllMask, [](OctreeNode* lower, OctreeNode* upper, std::uint8_t dir) {
                auto* lo = static_cast<OctreeLeafNode*>(lower);
                auto* hi = static_cast<OctreeLeafNode*>(upper);
                lo->m_neighbors.push_back(OctreeLeafNode::Neighbor { dir, false, hi });
                hi->m_neighbors.push_back(OctreeLeafNode::Neighbor { dir, true, lo });
            });
    }
    m_floodFillNeighborsStamp = m_modificationCount;
}

AABB OctreeHermite::getAABB() const
{
    return AABB(m_rootArea.m_worldMin, m_rootArea.worldMax());
}

} // namespace Merix::Core
