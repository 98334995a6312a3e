// Volume, centre and bounds of grid leaves and octrees. Everything here only reads the tree.

#include "core/utility/volumetric_csg/dual_contouring_lookup_tables.h"
#include "core/utility/volumetric_csg/grid_node.h"
#include "core/utility/volumetric_csg/octree_hermite.h"
#include "core/utility/volumetric_csg/octree_traversal.h"

#include "core/utility/precise_timer.h"

#include <QtCore/QDebug>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <iostream>
#include <sstream>

namespace Merix::Core {

using Math::vec3f;
using Math::vec3i;
using Traversal = GenericOctreeTraversal<OctreeNode*, InnerNode*>;

namespace {

constexpr std::uint16_t kNoEdge = 0xFFFF;
constexpr float kBoxStart = 9999.0f;

void growBy(AABB& box, const vec3f& p)
{
    for (int a = 0; a < 3; ++a) {
        if (box.min()[a] > p[a])
            box.min()[a] = p[a];
        if (box.max()[a] < p[a])
            box.max()[a] = p[a];
    }
}

bool isSolidLeaf(const OctreeNode* node)
{
    return (node->m_type & OctreeNode::kGrid) != 0
        || (node->m_type & (OctreeNode::kEmpty | OctreeNode::kInside)) == (OctreeNode::kEmpty | OctreeNode::kInside);
}

/// The two lines the box queries print when the subtree holds no grid leaf.
void reportNoGridNodes(const OctreeNode* node)
{
    std::cout << "No grid nodes present!" << std::endl;
    if (node)
        std::cout << "Node flags: " << static_cast<char>(node->m_type) << std::endl;
}

} // namespace

float GridNode::getVolume() const
{
    const ResolutionInfo info = getResolutionInfo(3);
    const float c = m_area.m_worldSize / 8;
    const float cube = c * c * c;
    const int step = info.step;
    float volume = 0.0f;
    for (int x = 0; x < info.cubesPerAxis; ++x)
        for (int y = 0; y < info.cubesPerAxis; ++y)
            for (int z = 0; z < info.cubesPerAxis; ++z) {
                const int corner = step * (kStride[0] * x + kStride[1] * y + z);
                const std::uint8_t mask
                    = getCubeBitMask(corner, step * kStride[0], step * kStride[1], step * kStride[2], m_signs);
                if (mask == 255)
                    volume += cube;
                else if (mask != 0)
                    volume += 0.5f * cube;
            }
    return volume;
}

void GridNode::getAABB(AABB& box) const
{
    const float e = m_area.m_worldSize * 0.0625f;
    int i = 0;
    for (int x = 0; x < kCornersPerAxis; ++x)
        for (int y = 0; y < kCornersPerAxis; ++y)
            for (int z = 0; z < kCornersPerAxis; ++z, ++i)
                if (m_signs[i])
                    growBy(box, m_area.m_worldMin + vec3f(float(x), float(y), float(z)) * e);
}

void GridNode::getCenterOfVolume(vec3f& weightedSum, double& volume) const
{
    // Per-call table on the stack: the surface edge on each (axis, lower corner), or kNoEdge.
    std::uint16_t edgeAt[3][kCornerCount];
    std::fill(&edgeAt[0][0], &edgeAt[0][0] + 3 * kCornerCount, kNoEdge);
    for (std::size_t i = 0; i < m_surfaceEdges.size(); ++i)
        edgeAt[m_surfaceEdges[i].dir][m_surfaceEdges[i].corner0] = static_cast<std::uint16_t>(i);

    const DualContouringLookupTables& tables = DualContouringLookupTables::getSingleton();
    const float e = m_area.m_worldSize * 0.0625f;
    const float full = e * e * e;
    for (int x = 0; x < kCornersPerAxis - 1; ++x)
        for (int y = 0; y < kCornersPerAxis - 1; ++y)
            for (int z = 0; z < kCornersPerAxis - 1; ++z) {
                const int corner = kStride[0] * x + kStride[1] * y + z;
                const std::uint8_t mask = getCubeBitMask(corner, m_signs);
                if (mask == 0)
                    continue;
                const vec3f c = m_area.m_worldMin + vec3f(float(x), float(y), float(z)) * e + vec3f::filled(0.5f * e);
                double v = full;
                if (mask != 255) {
                    vec3f lo = vec3f::filled(kBoxStart), hi = vec3f::filled(-kBoxStart);
                    auto grow = [&lo, &hi](const vec3f& p) {
                        for (int a = 0; a < 3; ++a) {
                            lo[a] = std::min(lo[a], p[a]);
                            hi[a] = std::max(hi[a], p[a]);
                        }
                    };
                    for (int bit = 0; bit < 8; ++bit)
                        if ((mask & (1u << bit)) == 0)
                            grow(vec3f(static_cast<float>((bit >> 2) & 1), static_cast<float>((bit >> 1) & 1),
                                static_cast<float>(bit & 1)));
                    for (const DirectedEdge& edge : tables.m_signChangeEdges[mask]) {
                        const vec3i offset((edge.corner >> 2) & 1, (edge.corner >> 1) & 1, edge.corner & 1);
                        const int lower = corner + kStride[0] * offset[0] + kStride[1] * offset[1] + offset[2];
                        const std::uint16_t index = edgeAt[edge.axis][lower];
                        // A sign change without a crossing record has no point to add; the corners bound it.
                        if (index == kNoEdge)
                            continue;
                        vec3f p(static_cast<float>(offset[0]), static_cast<float>(offset[1]),
                            static_cast<float>(offset[2]));
                        p[edge.axis] += m_surfaceEdges[index].t;
                        grow(p);
                    }
                    bool meets = true;
                    for (int a = 0; a < 3; ++a)
                        meets = meets && lo[a] <= 1.0f && hi[a] >= 0.0f;
                    if (meets) {
                        float outside = 1.0f;
                        for (int a = 0; a < 3; ++a)
                            outside *= std::min(hi[a], 1.0f) - std::max(lo[a], 0.0f);
                        v = std::max(v - double(outside * full), 0.0);
                    }
                }
                for (int a = 0; a < 3; ++a)
                    weightedSum[a] += static_cast<float>(double(c[a]) * v);
                volume += v;
            }
}

AABB OctreeHermite::getAccurateAABB(OctreeNode* node)
{
    AABB box(vec3f::filled(kBoxStart), vec3f::filled(-kBoxStart));
    bool anyGridLeaf = false;
    std::vector<vec3f> positions;
    Traversal::bottomUp<GridNode*>(node, OctreeNode::kGrid, 0, [&](GridNode* leaf) {
        anyGridLeaf = true;
        leaf->computeEdgePositions(this, positions);
        for (const vec3f& p : positions)
            growBy(box, p);
    });
    if (anyGridLeaf)
        return box;
    reportNoGridNodes(node);
    return AABB(vec3f(), vec3f());
}

OBB OctreeHermite::getAccurateOBB(OctreeNode* node)
{
    std::vector<vec3f> points;
    std::vector<vec3f> positions;
    bool anyGridLeaf = false;
    Traversal::bottomUp<GridNode*>(node, OctreeNode::kGrid, 0, [&](GridNode* leaf) {
        anyGridLeaf = true;
        leaf->computeEdgePositions(this, positions);
        points.insert(points.end(), positions.begin(), positions.end());
    });
    if (anyGridLeaf)
        return OBB::computeBestFitting(points.data(), points.size());
    reportNoGridNodes(node);
    return OBB();
}

vec3f OctreeHermite::getCenterOfVolume(float& volume) const
{
    volume = 0.0f;
    vec3f sum;
    Traversal::bottomUp<OctreeNode*>(m_root.get(), OctreeNode::kLeafMask, 0, [&](OctreeNode* leaf) {
        if (!isSolidLeaf(leaf))
            return;
        const float size = leaf->m_area.m_worldSize;
        float w = size * size * size;
        if (leaf->m_type & OctreeNode::kGrid)
            w *= 0.5f;
        volume += w;
        sum += (vec3f::filled(size) + leaf->m_area.m_worldMin * 2.0f) * 0.5f * w;
    });
    return volume > 0.0f ? sum / volume : vec3f();
}

vec3f OctreeHermite::getCenterOfVolume() const
{
    float volume = 0.0f;
    return getCenterOfVolume(volume);
}

vec3f OctreeHermite::getCenterOfVolumeAccurate(OctreeNode* node, double& volume) const
{
    volume = 0.0;
    vec3f sum;
    Traversal::bottomUp<OctreeNode*>(node, OctreeNode::kLeafMask, 0, [&](OctreeNode* leaf) {
        if (leaf->m_type & OctreeNode::kGrid) {
            static_cast<const GridNode*>(leaf)->getCenterOfVolume(sum, volume);
            return;
        }
        if ((leaf->m_type & OctreeNode::kInside) == 0)
            return;
        const float size = leaf->m_area.m_worldSize;
        const float w = size * size * size;
        volume += double(w);
        sum += leaf->m_area.center() * w;
    });
    if (volume > 0.0)
        for (int a = 0; a < 3; ++a)
            sum[a] = static_cast<float>(double(sum[a]) / volume);
    return sum;
}

vec3f OctreeHermite::getCenterOfVolumeAccurate(double& volume) const
{
    // A local start time, as in sampling: the named timers are one process-wide table.
    const PreciseTimer::TimePoint start = std::chrono::system_clock::now();
    const vec3f center = getCenterOfVolumeAccurate(m_root.get(), volume);
    if (m_verbose)
        qInfo() << "[OctreeSF] getCenterOfVolumeAccurate took " << PreciseTimer::getTimeSince(start);
    return center;
}

void OctreeHermite::printSizeStatistics()
{
    const AABB box = getAccurateAABB(m_root.get());
    const float inverse = 1.0f / m_cellSize;
    vec3i resolution;
    for (int a = 0; a < 3; ++a)
        resolution[a] = static_cast<int>(std::ceil((box.max()[a] - box.min()[a]) * inverse));
    const float megabytes = static_cast<float>(countMemory(OctreeNode::kEmpty)) * 1e-6f
        + static_cast<float>(countMemory(OctreeNode::kInner)) * 1e-6f
        + static_cast<float>(countMemory(OctreeNode::kGrid)) * 1e-6f;
    // Written as whole sentences: the debug stream would put blanks around every item.
    std::ostringstream usage;
    usage << "Voxel tree has an effective grid resolution of " << resolution << " and consumes " << megabytes << " MB.";
    qInfo().noquote() << QString::fromStdString(usage.str());
    ensureHasGridNodesArray();
    qInfo().noquote() << QString("Voxel tree has %1 grid nodes.").arg(m_gridNodes.size());
}

} // namespace Merix::Core
