#include "core/volumes/triangle_mesh_volume.h"

#include "core/utility/error_reporting.h"
#include "core/utility/volumetric_csg/area.h"
#include "core/utility/volumetric_csg/grid_node.h"
#include "core/utility/volumetric_csg/octree_hermite.h"
#include "core/utility/volumetric_csg/sdf_node.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace Merix::Core {

using Math::vec2f;
using Math::vec3f;
using Math::vec3i;

namespace {

constexpr float kMinOffset = 0.000001f;
constexpr float kNoTriangleDistance = 9999999.0f;

/// The per-thread scratch of `fillGridNode` (about 93 KB): made once per thread and reused from leaf to leaf,
/// so filling a leaf allocates nothing and keeps nothing on a worker's stack.
struct FillScratch
{
    bool seen[3][GridNode::kCornerCount];
    SDFNode<4> distances;
};

FillScratch& fillScratch()
{
    thread_local std::unique_ptr<FillScratch> scratch;
    if (!scratch)
        scratch = std::make_unique<FillScratch>();
    return *scratch;
}

/// Signed distance to the closed box, positive inside: the nearest face inside, the Euclidean gap outside.
float boxDistance(const AABB& box, const vec3f& p, bool inside)
{
    float d;
    if (box.isInside(p)) {
        d = std::numeric_limits<float>::max();
        for (int a = 0; a < 3; ++a)
            d = std::min(d, std::min(p[a] - box.min()[a], box.max()[a] - p[a]));
    } else {
        vec3f gap;
        for (int a = 0; a < 3; ++a)
            gap[a] = std::max(0.0f, std::max(box.min()[a] - p[a], p[a] - box.max()[a]));
        d = gap.length();
    }
    return inside ? d : -d;
}

} // namespace

template <class T>
TriangleMeshVolumeBase<T>::TriangleMeshVolumeBase(const std::vector<std::shared_ptr<MeshCache<T>>>& caches)
{
    for (const auto& cache : caches) {
        m_Scene.addMeshCache(cache);
        m_MeshCaches.push_back(cache);
    }
    m_Scene.buildBVH();
    m_Bounds = m_Scene.getRootAABB();
    TriangleMeshVolumeBase<T>::updateInternalSurfaceBorder();
}

template <class T>
TriangleMeshVolumeBase<T>::~TriangleMeshVolumeBase() = default;

template <class T>
void TriangleMeshVolumeBase<T>::updateInternalSurfaceBorder()
{
    m_InternalSurfaceBorder = std::abs(m_SurfaceOffset) + 0.000001f;
}

template <class T>
bool TriangleMeshVolumeBase<T>::intersectsSurface(const AABB& box) const
{
    const vec3f border = vec3f::filled(m_InternalSurfaceBorder);
    return m_Scene.intersectsAABB(AABB(box.min() - border, box.max() + border));
}

template class TriangleMeshVolumeBase<TriangleSurfaceRobust>;

TriangleMeshVolume::TriangleMeshVolume(const std::vector<std::shared_ptr<MeshCache<TriangleSurfaceRobust>>>& caches)
    : TriangleMeshVolumeBase<TriangleSurfaceRobust>(caches)
{
    TriangleMeshVolume::updateInternalSurfaceBorder();
}

TriangleMeshVolume::~TriangleMeshVolume() = default;

void TriangleMeshVolume::updateInternalSurfaceBorder()
{
    m_InternalSurfaceBorder = std::abs(m_SurfaceOffset) + m_ExtraBorderMargin + 0.000001f;
}

void TriangleMeshVolume::prepareSampling(const Area& area, float cellSize)
{
    m_RayVolumes.clear();
    if (m_InsideTest == InsideTest::SeedPointFill) {
        for (const auto& cache : m_MeshCaches)
            cache->m_RayTolerance = static_cast<double>(cellSize * m_RayToleranceFactor);
        // The tree's boxes carry the tolerance; widened triangles must not stick out of their leaves.
        m_Scene.m_bvh->recomputeBoundingVolumes();
    }
    if (m_InsideTest == InsideTest::SurfaceOnly)
        return;

    const vec3f m = area.m_worldMin;
    const float s = area.m_worldSize;
    const vec3f c = m + vec3f::filled(s * 0.5f);
    const vec2f spacing(cellSize, cellSize);
    const vec2f size(s, s);
    const vec3f x(1.0f, 0.0f, 0.0f);
    const vec3f y(0.0f, 1.0f, 0.0f);
    const vec3f z(0.0f, 0.0f, 1.0f);
    const vec3f origins[3] = { vec3f(m[0], c[1], c[2]), vec3f(c[0], m[1], c[2]), vec3f(c[0], c[1], m[2]) };
    const vec3f frames[3][3] = { { x, y, z }, { y, z, x }, { z, x, y } };
    for (int a = 0; a < 3; ++a) {
        auto volume = std::make_unique<RLEVolume>();
        volume->fromMesh(m_Scene, spacing, size, origins[a], frames[a][0], frames[a][1], frames[a][2], m_Bounds);
        m_RayVolumes.push_back(std::move(volume));
    }

    if (m_RobustScanConversion && m_InsideTest == InsideTest::RayVoting) {
        static const vec3f kDiagonals[10] = { vec3f(1, 1, 1), vec3f(1, 1, -1), vec3f(1, -1, 1), vec3f(1, -1, -1),
            vec3f(1, 1, 0), vec3f(1, 0, 1), vec3f(0, 1, 1), vec3f(-1, 0, 1), vec3f(0, 1, -1), vec3f(1, 0, -1) };
        for (const vec3f& d : kDiagonals)
            m_RayVolumes.push_back(RLEVolume::createFromMesh(m_Scene, area, m_Bounds, d));
    }

    if (m_InsideTest == InsideTest::SeedPointFill) {
        RLEVolume::FloodfillPathInfo* path = nullptr;
        if (m_UsePathInfo) {
            m_PathInfo.m_Path.clear();
            path = &m_PathInfo;
        }
        m_FilledVolume = m_RayVolumes[2]->floodfillVolume(m_SeedPoints, m_RayVolumes[0].get(), m_RayVolumes[1].get(),
            cellSize * 0.25f, false, m_SeedPointFilterFunc, path);
        m_FilledVolume.cull(m_CullBox);
        if (m_FloodedVolumeCheck)
            m_FloodedVolumeCheck(m_FilledVolume.runLengthWithin(m_CullBox) * static_cast<double>(cellSize)
                * static_cast<double>(cellSize));
    }
}

bool TriangleMeshVolume::getSign(const vec3f& position) const
{
    if (m_InsideTest == InsideTest::SurfaceOnly || !m_Bounds.isInside(position))
        return false;
    int counter = 0;
    if (m_InsideTest == InsideTest::SeedPointFill)
        return m_FilledVolume.queryPointIsInside(position, counter) > 0;
    if (m_RayVolumes.empty())
        return true;
    int votes = 0;
    for (const auto& volume : m_RayVolumes)
        votes += volume->queryPointIsInside(position, counter);
    return votes >= counter / 2;
}

void TriangleMeshVolume::getSample(const vec3f& position, Sample& sample) const
{
    ClosestLeafResult result(kNoTriangleDistance);
    m_Scene.getClosestLeaf(position, result);
    const float distance = std::sqrt(result.m_squaredDistance);
    sample.m_Distance = getSign(position) ? distance : -distance;
    sample.m_Normal = result.m_normal;
    sample.m_ClosestPoint = result.m_position;
}

void TriangleMeshVolume::fillGridNode(const Area& area, OctreeHermite* octree, GridNode* node) const
{
    // Leaves below level 4 use the first 2^L + 1 corners per axis of the 17³ layout, as computeSigns does.
    const int n = std::min(1 << area.m_level, GridNode::kCornersPerAxis - 1);
    bool anyInside = false;
    for (int i = 0; i <= n; ++i) {
        for (int j = 0; j <= n; ++j) {
            for (int k = 0; k <= n; ++k) {
                const bool inside = getSign(octree->getRealPos(area.m_min + vec3i(i, j, k)));
                node->m_signs[i * 289 + j * 17 + k] = inside;
                anyInside = anyInside || inside;
            }
        }
    }
    if (!anyInside && m_SurfaceOffset >= 0.0f)
        return;

    const float h = octree->m_cellSize;
    const bool noOffset = std::abs(m_SurfaceOffset) < kMinOffset;
    FillScratch& scratch = fillScratch();
    if (m_InsideTest != InsideTest::SurfaceOnly && noOffset) {
        std::memset(scratch.seen, 0, sizeof(scratch.seen));
        // A flooded region ends at the cull box: where an edge leaves it, the surface lies on the box's face, not
        // on the first wall beyond it (the owner's own box lies half a cell outside). Only leaves that reach past
        // the box can hold such edges.
        const bool culled = m_InsideTest == InsideTest::SeedPointFill
            && !(m_CullBox.isInside(area.m_worldMin)
                && m_CullBox.isInside(area.m_worldMin + vec3f::filled(area.m_worldSize)));
        // The fraction and outward normal of the cull face that the edge from `first` along `axis` crosses, when
        // its inside corner lies within the box and its outside corner beyond that face.
        const auto cullFace = [&](int first, int axis, float& t, vec3f& normal) {
            const int second = first + GridNode::kStride[axis];
            const vec3i corner((first / 289) % 17, (first / 17) % 17, first % 17);
            const float start = octree->getRealPos(area.m_min + corner)[axis];
            const bool forward = node->m_signs[first];
            const float inside = forward ? start : start + h;
            const float outside = forward ? start + h : start;
            const float low = m_CullBox.min()[axis];
            const float high = m_CullBox.max()[axis];
            if (!(inside >= low && inside <= high) || node->m_signs[first] == node->m_signs[second])
                return false;
            float face;
            if (outside > high)
                face = high;
            else if (outside < low)
                face = low;
            else
                return false;
            t = std::clamp((face - start) / h, 0.0f, 1.0f);
            normal = vec3f();
            normal[axis] = outside > high ? 1.0f : -1.0f;
            return true;
        };
        const auto addEdge
            = [node, &scratch](int first, unsigned char axis, float t, unsigned int flags, const vec3f& normal) {
                  GridNode::SurfaceEdge& edge = node->addSurfaceEdge();
                  edge.t = t;
                  edge.corner0 = static_cast<std::uint16_t>(first);
                  edge.corner1 = static_cast<std::uint16_t>(first + GridNode::kStride[axis]);
                  edge.dir = axis;
                  edge.smoothGroup = static_cast<std::uint16_t>(flags & 0xFFFFu);
                  edge.setNormal(*node, normal);
                  scratch.seen[axis][first] = true;
              };
        // Without the axis volumes (no sampling run prepared) every edge comes from closest-point samples.
        MERIX_SOFT_ASSERT(m_RayVolumes.size() >= 3);
        if (m_RayVolumes.size() >= 3) {
            for (unsigned char a = 0; a < 3; ++a) {
                m_RayVolumes[a]->getSurfaceEdges(area, a, 1.0f / h,
                    [&](const vec3i& cell, unsigned char axis, float fraction, unsigned int flags,
                        const vec3f& normal) {
                        const int first = cell[0] * 289 + cell[1] * 17 + cell[2];
                        const int second = first + GridNode::kStride[axis];
                        if (node->m_signs[first] == node->m_signs[second] || scratch.seen[axis][first])
                            return;
                        float t;
                        vec3f faceNormal;
                        // A wall crossed beyond the cull face is not where the region ends.
                        if (culled && cullFace(first, axis, t, faceNormal)) {
                            const bool forward = node->m_signs[first];
                            if (forward ? fraction > t : fraction < t) {
                                addEdge(first, axis, t, flags, faceNormal);
                                return;
                            }
                        }
                        addEdge(first, axis, fraction, flags, normal);
                    });
            }
        }
        if (culled) {
            // Edges that leave the box without meeting any wall before the next corner.
            for (int i = 0; i <= n; ++i)
                for (int j = 0; j <= n; ++j)
                    for (int k = 0; k <= n; ++k) {
                        const int first = i * 289 + j * 17 + k;
                        const int index[3] = { i, j, k };
                        for (unsigned char a = 0; a < 3; ++a) {
                            float t;
                            vec3f normal;
                            if (index[a] < n && !scratch.seen[a][first] && cullFace(first, a, t, normal))
                                addEdge(first, a, t, 0u, normal);
                        }
                    }
        }
        node->computeEdges(octree, area, *this, scratch.seen);
        node->setSmoothGroupID(m_SmoothGroupID);
        return;
    }
    if (m_InsideTest == InsideTest::SurfaceOnly && noOffset) {
        node->setSmoothGroupID(m_SmoothGroupID);
        return;
    }

    // Distance path: every search starts from the deepest subtree that alone overlaps the grown leaf box.
    const float radius = m_InternalSurfaceBorder + h;
    const AABB grown(
        area.m_worldMin - vec3f::filled(radius), area.m_worldMin + vec3f::filled(area.m_worldSize + radius));
    const BVHNode* start = m_Scene.m_bvh->root();
    while (start->isInner()) {
        const bool left = start->m_left->m_aabb.intersects(grown);
        const bool right = start->m_right->m_aabb.intersects(grown);
        if (left && !right)
            start = start->m_left;
        else if (left && right)
            break;
        else
            start = start->m_right;
    }
    SDFNode<4>& sdf = scratch.distances;
    std::fill(std::begin(sdf.m_values), std::end(sdf.m_values), -radius);
    std::fill(std::begin(sdf.m_normals), std::end(sdf.m_normals), vec3f());
    const auto& elements = m_Scene.m_bvh->m_container.m_elements;
    for (int i = 0; i <= n; ++i) {
        for (int j = 0; j <= n; ++j) {
            for (int k = 0; k <= n; ++k) {
                const int corner = i * 289 + j * 17 + k;
                const vec3f p = octree->getRealPos(area.m_min + vec3i(i, j, k));
                ClosestLeafResult result(radius * radius);
                m_Scene.m_bvh->getClosestLeaf(start, p, result, static_cast<const TriangleSurfaceRobust*>(nullptr));
                const bool inside = node->m_signs[corner];
                const float d = std::sqrt(result.m_squaredDistance);
                float value = (inside ? d : -d) - m_SurfaceOffset;
                if (result.found() && elements[result.m_index]->meshCache->m_InternalBorder != 0)
                    value = boxDistance(m_CullBox, p, inside);
                sdf.m_values[corner] = value;
                sdf.m_normals[corner] = result.m_normal;
            }
        }
    }
    sdf.convertToGridNode(node);
    node->setSmoothGroupID(m_SmoothGroupID);
}

} // namespace Merix::Core
