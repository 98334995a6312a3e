#include "core/volumes/rle_volume.h"

#include "core/utility/error_reporting.h"
#include "core/utility/volumetric_csg/grid_node.h"
#include "core/utility/volumetric_csg/octree_hermite.h"
#include "core/utility/volumetric_csg/octree_nodes.h"
#include "core/utility/volumetric_csg/octree_traversal.h"
#include "core/volumes/rle_volume_parallel.h"

#include <QtCore/QDebug>

#include <algorithm>
#include <stdexcept>

namespace Merix::Core {

using Math::vec3f;
using Math::vec3i;

namespace {

const char* const kMemoryExceeded = "The memory required for run-length volume encoding exceeds the maximum.";

/// The nearest grid index to `x` (halves away from zero). Coordinates that are not numbers or lie far beyond
/// the grid give -1 or n + 1: rounding them to int would be undefined.
int roundToGrid(float x, int n)
{
    if (std::abs(x) < 1073741824.0f)
        return static_cast<int>(std::round(x));
    return x > 0.0f ? n + 1 : -1;
}

} // namespace

void ParallelFailure::rethrowIfFailed() const
{
    if (!m_First)
        return;
    try {
        std::rethrow_exception(m_First);
    } catch (const std::exception& e) {
        logCritical(e.what());
        throw;
    }
}

RLEVolume::RLEVolume()
{
    setupBuffers();
}

RLEVolume::~RLEVolume()
{
    m_Normals.bind(nullptr);
    m_Hits.bind(nullptr);
}

RLEVolume::RLEVolume(RLEVolume&& other) noexcept
    : RLEVolume()
{
    *this = std::move(other);
}

RLEVolume& RLEVolume::operator=(RLEVolume&& other) noexcept
{
    if (this == &other)
        return *this;
    // The handles change columns first, so that the columns this volume held die without handles.
    m_Hits = std::move(other.m_Hits);
    m_Normals = std::move(other.m_Normals);
    m_Columns = std::move(other.m_Columns);
    copyMappingFrom(other);
    m_Spacing = other.m_Spacing;
    m_Corner = other.m_Corner;
    m_USpan = other.m_USpan;
    m_VSpan = other.m_VSpan;
    return *this;
}

void RLEVolume::setupBuffers()
{
    m_Columns.addUniqueBuffer<HitList>("positionsAndFlags", true, &m_Hits, HitList());
    m_Columns.addDisabledUniqueBuffer<NormalList>("normals", true, &m_Normals, NormalList());
}

bool RLEVolume::normalsEnabled() const
{
    return m_Normals.buffer() && m_Normals.buffer()->isEnabled();
}

void RLEVolume::setNormalsEnabled(bool enabled)
{
    if (m_Normals.buffer() && m_Normals.buffer()->isEnabled() != enabled)
        m_Columns.setBufferEnabled(m_Normals.buffer(), enabled);
}

void RLEVolume::allocateColumns()
{
    if (static_cast<std::int64_t>(m_NumU) * static_cast<std::int64_t>(m_NumV) > kMaxGridProduct)
        throwCritical<std::runtime_error>(kMemoryExceeded);
    m_Columns.resize(0);
    m_Columns.resize(static_cast<std::size_t>(m_NumU + 1) * static_cast<std::size_t>(m_NumV + 1));
}

void RLEVolume::copyMappingFrom(const RLEVolume& other)
{
    m_NumU = other.m_NumU;
    m_NumV = other.m_NumV;
    m_Direction = other.m_Direction;
    m_PlaneOffset = other.m_PlaneOffset;
    std::copy(std::begin(other.m_InverseMap), std::end(other.m_InverseMap), std::begin(m_InverseMap));
    std::copy(std::begin(other.m_ProjectedCorner), std::end(other.m_ProjectedCorner), std::begin(m_ProjectedCorner));
    m_KeptAxes[0] = other.m_KeptAxes[0];
    m_KeptAxes[1] = other.m_KeptAxes[1];
    m_Degenerate = other.m_Degenerate;
}

vec3f RLEVolume::columnPoint(std::size_t c, float t) const
{
    const auto rows = static_cast<std::size_t>(m_NumV + 1);
    const float i = static_cast<float>(c / rows);
    const float j = static_cast<float>(c % rows);
    return m_Corner + m_USpan * (i / static_cast<float>(m_NumU)) + m_VSpan * (j / static_cast<float>(m_NumV))
        + m_Direction * t;
}

void RLEVolume::gridCoordinates(const vec3f& point, float& x, float& y, float& h) const
{
    h = point.dot(m_Direction) - m_PlaneOffset;
    float s = 0.0f;
    float r = 0.0f;
    if (!m_Degenerate) {
        const vec3f q = point - m_Direction * h;
        const float d0 = q[m_KeptAxes[0]] - m_ProjectedCorner[0];
        const float d1 = q[m_KeptAxes[1]] - m_ProjectedCorner[1];
        s = m_InverseMap[0] * d0 + m_InverseMap[1] * d1;
        r = m_InverseMap[2] * d0 + m_InverseMap[3] * d1;
    }
    x = static_cast<float>(m_NumU) * s;
    y = static_cast<float>(m_NumV) * r;
}

RLEVolume::GridPoint RLEVolume::mapPoint(const vec3f& point) const
{
    float x;
    float y;
    GridPoint p;
    gridCoordinates(point, x, y, p.h);
    p.i = roundToGrid(x, m_NumU);
    p.j = roundToGrid(y, m_NumV);
    return p;
}

int RLEVolume::queryPointIsInside(const vec3f& point, int& votes) const
{
    votes += 2;
    const GridPoint p = mapPoint(point);
    if (!onGrid(p)) {
        qInfo() << "Query point " << p.i << " " << p.j << " " << p.h << " is outside of the sampled volume! (size is "
                << m_NumU << ", " << m_NumV << ")";
        return 0;
    }
    const HitList& column = m_Hits[columnIndex(p.i, p.j)];
    const unsigned int n = column.size();
    unsigned int k = 0;
    while (k < n && !(column[k].height > p.h))
        ++k;
    if (k == n)
        return 0;
    return static_cast<int>(k % 2 + (n - k) % 2);
}

RLEVolume::RLEVolume(const std::shared_ptr<OctreeHermite>& octree, bool withNormals)
    : RLEVolume()
{
    const Area& root = octree->m_rootArea;
    const int depth = root.m_level;
    const std::int64_t side = std::int64_t(1) << std::min(depth, 40);
    if (side * side > kMaxGridProduct)
        throwCritical<std::runtime_error>(kMemoryExceeded);
    m_NumU = m_NumV = static_cast<int>(side);
    allocateColumns();
    setNormalsEnabled(withNormals);

    const float edge = root.m_worldSize;
    const vec3f& lower = root.m_worldMin;
    m_Spacing = octree->m_cellSize;
    m_Corner = lower;
    m_USpan = vec3f(edge, 0.0f, 0.0f);
    m_VSpan = vec3f(0.0f, edge, 0.0f);
    m_Direction = vec3f(0.0f, 0.0f, 1.0f);
    m_PlaneOffset = lower[2];
    m_KeptAxes[0] = 0;
    m_KeptAxes[1] = 1;
    m_ProjectedCorner[0] = lower[0];
    m_ProjectedCorner[1] = lower[1];
    const float ex = (lower[0] + edge) - lower[0];
    const float ey = (lower[1] + edge) - lower[1];
    const double det = static_cast<double>(ex) * static_cast<double>(ey);
    double inverse = 4503599627370496.0;
    m_Degenerate = std::abs(det) <= 2.220446049250313e-16;
    if (!m_Degenerate)
        inverse = 1.0 / det;
    m_InverseMap[0] = static_cast<float>(ey * inverse);
    m_InverseMap[3] = static_cast<float>(ex * inverse);

    using Traversal = GenericOctreeTraversal<OctreeNode*, InnerNode*>;
    std::vector<OctreeNode*> leaves;
    OctreeNode* rootNode = octree->m_root.get();
    if (rootNode && rootNode->isInner()) {
        for (int i = 0; i < 8; ++i) {
            OctreeNode* child = static_cast<InnerNode*>(rootNode)->child(i);
            if (child)
                Traversal::bottomUp<OctreeNode*>(
                    child, OctreeNode::kLeafMask, 0, [&leaves](OctreeNode* node) { leaves.push_back(node); });
        }
    }
    if (rootNode && (rootNode->m_type & OctreeNode::kLeafMask) != 0)
        leaves.push_back(rootNode);
    // Stable, so that leaves of equal height and kind keep the traversal's order from run to run.
    std::stable_sort(leaves.begin(), leaves.end(), [](const OctreeNode* a, const OctreeNode* b) {
        const int za = a->m_area.m_min[2];
        const int zb = b->m_area.m_min[2];
        return za < zb || (za == zb && (a->m_type & OctreeNode::kGrid) != 0 && (b->m_type & OctreeNode::kEmpty) != 0);
    });

    const auto columns = static_cast<std::int64_t>(side);
    // Appends a crossing (and its normal) to column (x, y); cells outside the root cell are ignored.
    const auto append = [&](std::int64_t x, std::int64_t y, float position, const vec3f& normal) {
        if (x < 0 || y < 0 || x > columns || y > columns)
            return;
        const std::size_t c = columnIndex(static_cast<int>(x), static_cast<int>(y));
        m_Hits[c].push_back(RayHit { position, 0u });
        if (withNormals)
            m_Normals[c].push_back(normal);
    };
    const auto parity = [&](std::int64_t x, std::int64_t y) {
        if (x < 0 || y < 0 || x > columns || y > columns)
            return true;
        return m_Hits[columnIndex(static_cast<int>(x), static_cast<int>(y))].size() % 2 == 1;
    };
    const vec3f insideNormal(-0.0f, -0.0f, -1.0f);
    const vec3f outsideNormal(0.0f, 0.0f, 1.0f);
    std::vector<const GridNode::SurfaceEdge*> zEdges;
    for (const OctreeNode* node : leaves) {
        const std::int64_t x = node->m_area.m_min[0] - root.m_min[0];
        const std::int64_t y = node->m_area.m_min[1] - root.m_min[1];
        const std::int64_t zCells = node->m_area.m_min[2] - root.m_min[2];
        const auto z = static_cast<float>(zCells);
        if ((node->m_type & OctreeNode::kGrid) != 0) {
            const auto* grid = static_cast<const GridNode*>(node);
            for (int a = 0; a < 16; ++a) {
                for (int b = 0; b < 16; ++b) {
                    const bool inside = grid->m_signs[a * 289 + b * 17];
                    if (parity(x + a, y + b) != inside)
                        append(x + a, y + b, z, inside ? insideNormal : outsideNormal);
                }
            }
            zEdges.clear();
            for (const GridNode::SurfaceEdge& e : grid->m_surfaceEdges) {
                if (e.dir == 2 && e.corner0 < 4624 && e.corner0 % 289 < 272)
                    zEdges.push_back(&e);
            }
            std::sort(zEdges.begin(), zEdges.end(),
                [](const GridNode::SurfaceEdge* p, const GridNode::SurfaceEdge* q) { return p->corner0 < q->corner0; });
            for (const GridNode::SurfaceEdge* e : zEdges) {
                const int k = e->corner0;
                append(x + k / 289, y + (k % 289) / 17, static_cast<float>(k % 17) + z + e->t,
                    withNormals ? e->getNormal(*grid) : vec3f());
            }
        } else {
            const bool inside = (node->m_type & OctreeNode::kInside) != 0;
            const std::int64_t span = std::int64_t(1) << node->m_area.m_level;
            for (std::int64_t a = 0; a <= span; ++a) {
                for (std::int64_t b = 0; b <= span; ++b) {
                    if (parity(x + a, y + b) != inside)
                        append(x + a, y + b, z, inside ? insideNormal : outsideNormal);
                }
            }
        }
    }
}

} // namespace Merix::Core
