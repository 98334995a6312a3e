#pragma once

// The ray tracer's trees: the engine's tree template over the world-space triangle records of its mesh caches
// (the triangle scene's adaptor, with its nearest-point and box tests) and over the segments of its transformed
// line geometries, and the closest-hit walk both share. The split and the node construction are the ones every
// tree over element pointers shares.

#include "core/geometry/line_segment.h"
#include "core/geometry/mesh_cache.h"
#include "core/geometry/transformed_line_geometry.h"
#include "core/objects/connections.h"
#include "core/spatial/bvh_default_leaf_container.h"
#include "core/spatial/bvh_scene.h"
#include "core/utility/aabb.h"
#include "core/utility/bvh/bvh.h"
#include "core/utility/math/vec.h"
#include "core/utility/ray.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

namespace Merix::Core {

/// A path-line segment: its own widened box, split by its midpoint. A leaf widens the box of all its end
/// points once, by the largest trace width among its segments (never by a negative one), so a leaf over
/// segments of several widths is larger than the union of their boxes that a split node gets.
template <>
struct BVHLeafElement<LineSegment>
{
    static AABB boundingVolume(const LineSegment& s) { return s.boundingVolume(); }
    static Math::vec3f center(const LineSegment& s) { return s.getCenter(); }
    static AABB leafBox(const LineSegment* const* elements, std::uint32_t begin, std::uint32_t end)
    {
        AABB box;
        if (begin == end)
            return box;
        float width = 0.0f;
        for (std::uint32_t i = begin; i < end; ++i) {
            const LineSegment& s = *elements[i];
            box.insertPoint(s.getStart());
            box.insertPoint(s.getEnd());
            const float w = s.owner()->traceWidth();
            if (w > width)
                width = w;
        }
        const Math::vec3f grow(width, width, width);
        box.min() -= grow;
        box.max() += grow;
        return box;
    }
};

namespace Renderer {

/// The tree over the triangle records of the renderer's mesh caches.
using TriangleHierarchy = BVH<BVHDefaultLeafContainer<TriangleSurface>, BVHNode>;
/// The tree over the segments of the renderer's line geometries.
using LineSegmentHierarchy = BVH<BVHDefaultLeafContainer<LineSegment>, BVHNode>;

/// A closest-hit record: the element hit (null for none) and the intersection.
using TriangleHit = std::pair<const TriangleSurface*, Ray::Intersection>;
using SegmentHit = std::pair<const LineSegment*, Ray::Intersection>;

/// The triangle scene of the tracer: its tree, its caches and the nearest-point and box queries, and a compact
/// copy of the tree for the closest-hit walk. The walk over the tree itself follows a node's child pointers and
/// each leaf element's pointer to its record, which lie wherever their caches put them; the copy holds the
/// nodes in 32 bytes each, the two children of a node side by side in one cache line, pairs in depth-first
/// order, and each element's plane and weight block in the order of the tree's element list, so a leaf's
/// blocks lie side by side. The copy is made by every build of the scene.
class TriangleScene : public BVHScene<TriangleSurface>
{
public:
    /// A node of the copy: its box; for an inner node the index of its first child (the second follows it)
    /// and its split axis, for a leaf its range in the element list.
    struct alignas(32) WalkNode
    {
        static constexpr std::uint32_t kLeafBit = 0x80000000u;

        bool isLeaf() const { return (info & kLeafBit) != 0; }
        /// Inner nodes only.
        std::uint32_t firstChild() const { return first; }
        int splitAxis() const { return static_cast<int>(info & 3u); }
        /// Leaves only.
        std::uint32_t begin() const { return first; }
        std::uint32_t end() const { return first + (info & ~kLeafBit); }

        /// The box's minimum (x, y, z), then its maximum.
        float bounds[6] = { 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f };
        std::uint32_t first = 0;
        std::uint32_t info = 0;
    };

    /// What the walk reads of an element before it takes it: the record's plane and weight block, field by field
    /// as TriangleProjection holds them, the number of its cache's surface in walkSurfaces() and that surface's
    /// traced back-face flag as the build found it (surfaces are prepared for tracing before the scene is built).
    /// The number takes the place a pointer would pad to 56 bytes: 48-byte blocks put four elements into three
    /// cache lines, and the facing test needs no load beyond the block.
    struct WalkBlock
    {
        WalkBlock() = default;
        WalkBlock(const TriangleProjection& p, std::uint32_t surface)
            : normal(p.normal)
            , planeOffset(p.planeOffset)
            , weightMatrix { p.weightMatrix[0], p.weightMatrix[1], p.weightMatrix[2], p.weightMatrix[3] }
            , projectionOrigin { p.projectionOrigin[0], p.projectionOrigin[1] }
            , surfaceIndex(surface)
            , projectionAxes { p.projectionAxes[0], p.projectionAxes[1] }
            , degenerate(p.degenerate)
        { }

        Math::vec3f normal;
        float planeOffset = 0.0f;
        float weightMatrix[4] = { 0.0f, 0.0f, 0.0f, 0.0f };
        float projectionOrigin[2] = { 0.0f, 0.0f };
        std::uint32_t surfaceIndex = 0;
        std::uint8_t projectionAxes[2] = { 0, 1 };
        std::uint8_t degenerate = 0;
        std::uint8_t tracedBackfaces = 0;
    };

    /// Builds the tree over every record of the caches (BVHScene::buildBVH) and copies it for the walk; the
    /// caches' owners must be set. A scene without triangles gets the empty root box, not the box of the build
    /// before.
    void buildBVH();

    /// The copy of the last build: the nodes (the root first; the second one is not used, so that children
    /// pairs start on a cache line), and the blocks of the element list.
    const WalkNode* walkNodes() const { return m_walkNodes; }
    std::size_t walkNodeCount() const { return m_walkNodeCount; }
    const std::vector<WalkBlock>& walkBlocks() const { return m_walkBlocks; }
    /// The surfaces of the caches, in the order of the scene's cache list; a block names its surface here.
    const std::vector<const SurfaceObject*>& walkSurfaces() const { return m_walkSurfaces; }
    /// Nodes on the longest path from the root to a leaf, the root and the leaf included.
    std::uint32_t walkDepth() const { return m_walkDepth; }

private:
    /// One node more than the copy needs: it starts where the children pairs align with cache lines.
    std::vector<WalkNode> m_walkStorage;
    const WalkNode* m_walkNodes = nullptr;
    std::size_t m_walkNodeCount = 0;
    std::vector<WalkBlock> m_walkBlocks;
    std::vector<const SurfaceObject*> m_walkSurfaces;
    std::uint32_t m_walkDepth = 0;
};

/// The span [enter, exit] in which a ray lies inside all three slabs whose entry and exit distances are given,
/// axes taken in order x, y, z; false when the slabs do not overlap.
inline bool combineSlabs(const float* nearT, const float* farT, float& enter, float& exit)
{
    if (nearT[0] > farT[1] || nearT[1] > farT[0])
        return false;
    enter = std::max(nearT[0], nearT[1]);
    exit = std::min(farT[0], farT[1]);
    if (enter > farT[2] || nearT[2] > exit)
        return false;
    enter = std::max(enter, nearT[2]);
    exit = std::min(exit, farT[2]);
    return true;
}

/// The entry and exit distance of the ray through the node box, or false when it misses. Strict early outs, so
/// grazing rays go on. A slab whose product is not a number (origin on the slab plane of an axis the ray runs
/// parallel to) does not constrain: the origin lies in that slab, and NaN would otherwise reject the box.
inline bool rayEntersBox(const AABB& box, const Ray& ray, float& enter, float& exit)
{
    const Math::vec3f corners[2] = { box.min(), box.max() };
    const Math::vec3f& o = ray.origin();
    const Math::vec3f& r = ray.inverseDirection();
    float nearT[3];
    float farT[3];
    for (int a = 0; a < 3; ++a) {
        const std::uint8_t s = ray.sign(a);
        nearT[a] = (corners[s][a] - o[a]) * r[a];
        farT[a] = (corners[1 - s][a] - o[a]) * r[a];
        if (std::isnan(nearT[a]))
            nearT[a] = -std::numeric_limits<float>::infinity();
        if (std::isnan(farT[a]))
            farT[a] = std::numeric_limits<float>::infinity();
    }
    return combineSlabs(nearT, farT, enter, exit);
}

/// The closest-hit walk of the trees over element pointers: a node is searched while the hit's distance lies
/// beyond its entry and its exit beyond `minDistance`; the near child along the split axis by recursion, the far
/// one by the loop, against the distance the near one may have shortened. `leafTest(element, ray, hit)` improves
/// the hit from one element; the elements of a leaf are offered in list order.
template <class Tree, class Element, class LeafTest>
void rayIntersectClosestElement(const Tree& tree, const BVHNode* node, const Ray& ray,
    std::pair<const Element*, Ray::Intersection>& hit, float minDistance, LeafTest&& leafTest)
{
    const Element* const* elements = tree.m_container.m_elements.data();
    while (node) {
        float enter;
        float exit;
        if (!rayEntersBox(node->m_aabb, ray, enter, exit))
            return;
        if (!(hit.second.m_Distance > enter && exit > minDistance))
            return;
        if (!node->isInner()) {
            // The records of a leaf lie apart in memory: asking for all of them first overlaps their misses.
            for (std::uint32_t i = node->m_begin; i < node->m_end; ++i)
                __builtin_prefetch(elements[i]);
            for (std::uint32_t i = node->m_begin; i < node->m_end; ++i)
                leafTest(elements[i], ray, hit);
            return;
        }
        const int axis = node->splitAxis();
        const bool rightFirst = axis < 3 && ray.sign(axis) != 0;
        rayIntersectClosestElement(tree, rightFirst ? node->m_right : node->m_left, ray, hit, minDistance, leafTest);
        node = rightFirst ? node->m_left : node->m_right;
    }
}

/// The closest triangle hit strictly nearer than the hit's distance: facing (or of a surface that renders back
/// faces), not clipped, not of a surface hidden from reflections when the intersection's flag is set. The
/// distance includes the surface's intersection offset; the trailing floats receive the weights of the second,
/// third and first vertex. Walks the scene's copy of its tree.
void closestTriangleHit(const TriangleScene& scene, const Ray& ray, TriangleHit& hit);
/// The same search over the tree alone, through its nodes' child pointers and its elements' records: the same
/// nodes in the same order, the same tests, the same hit.
void closestTriangleHit(const TriangleHierarchy& tree, const Ray& ray, TriangleHit& hit);
/// The closest segment ribbon hit strictly nearer than the hit's distance.
void closestSegmentHit(const LineSegmentHierarchy& tree, const Ray& ray, SegmentHit& hit);

/// Whether an active clipping object connected to `slot` clips the point; false without a slot.
bool isClipped(const Math::vec3f& point, const ClippingSlot::Input* slot);

/// Rebuilds the triangle tree over every record of the scene's caches and its copy for the walk
/// (TriangleScene::buildBVH).
void rebuildTriangleScene(TriangleScene& scene);

/// Nodes per pool block of both render trees.
inline constexpr std::uint64_t kHierarchyPoolBlockSize = 4096;

/// Rebuilds a render tree over the elements its owner put into the container: pool blocks of 4096 nodes,
/// every pass that has tasks on all OpenMP threads.
template <class Hierarchy>
void buildHierarchy(Hierarchy& tree)
{
    tree.buildBVH(typename Hierarchy::ThreadedBuildInterface(kHierarchyPoolBlockSize, 1));
}

} // namespace Renderer

extern template class BVH<BVHDefaultLeafContainer<Renderer::TriangleSurface>, BVHNode>;
extern template class BVH<BVHDefaultLeafContainer<LineSegment>, BVHNode>;

} // namespace Merix::Core
