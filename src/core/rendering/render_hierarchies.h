#pragma once

// The ray tracer's trees: the engine's tree template over the world-space triangle records of its mesh caches
// and over the segments of its transformed line geometries. Only the element adaptors are new here; the split
// and the node construction are the ones every tree over element pointers shares.

#include "core/geometry/mesh_cache.h"
#include "core/rendering/transformed_line_geometry.h"
#include "core/spatial/bvh.h"
#include "core/spatial/bvh_default_leaf_container.h"
#include "core/utility/aabb.h"
#include "core/utility/line_segment.h"
#include "core/utility/math/vec.h"

#include <cstdint>

namespace Merix::Core {

/// A renderer triangle: the box of its three world vertices, from the empty box and without tolerance (the
/// ray test has its own), split by the centre stored with the record.
template <>
struct BVHLeafElement<Renderer::TriangleSurface>
{
    static AABB boundingVolume(const Renderer::TriangleSurface& t)
    {
        AABB box;
        box.insertPoint(t.vertices[0]);
        box.insertPoint(t.vertices[1]);
        box.insertPoint(t.vertices[2]);
        return box;
    }
    static Math::vec3f center(const Renderer::TriangleSurface& t) { return t.center; }
    /// Every vertex of the range inserted into the empty box.
    static AABB leafBox(const Renderer::TriangleSurface* const* elements, std::uint32_t begin, std::uint32_t end)
    {
        AABB box;
        for (std::uint32_t i = begin; i < end; ++i) {
            const Renderer::TriangleSurface& t = *elements[i];
            box.insertPoint(t.vertices[0]);
            box.insertPoint(t.vertices[1]);
            box.insertPoint(t.vertices[2]);
        }
        return box;
    }
};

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
