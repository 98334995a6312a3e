#include "core/rendering/render_hierarchies.h"

#include "core/domains/clipping_object.h"
#include "core/rendering/surface_object.h"

namespace Merix::Core {

template class BVH<BVHDefaultLeafContainer<Renderer::TriangleSurface>, BVHNode>;
template class BVH<BVHDefaultLeafContainer<LineSegment>, BVHNode>;

namespace Renderer {

using Math::vec3f;

namespace {

/// How far outside a triangle, in barycentric weight, a hit still counts: edges shared by two triangles are
/// then never missed between them.
constexpr float kRenderWeightTolerance = -1e-5f;

struct TriangleLeafTest
{
    void operator()(const TriangleSurface* record, const Ray& ray, TriangleHit& hit) const
    {
        // The plane and the weights come first: they reject most triangles from the record alone, before its
        // surface is reached through the cache.
        const TriangleProjection& block = record->projection;
        const vec3f& u = ray.direction();
        const vec3f& o = ray.origin();
        const float c = block.normal.dot(u);
        if (c == 0.0f)
            return;
        const float distance = hit.second.m_Distance;
        const float t = (block.planeOffset - block.normal.dot(o)) / c;
        if (!(t >= 0.0f && t < distance))
            return;
        // A degenerate record has no usable weights: a sliver would otherwise be hit anywhere in its plane.
        if (block.degenerate)
            return;
        const vec3f p = ray.posAt(t);
        const float da = p[block.projectionAxes[0]] - block.projectionOrigin[0];
        const float db = p[block.projectionAxes[1]] - block.projectionOrigin[1];
        const float w1 = block.weightMatrix[0] * da + block.weightMatrix[1] * db;
        if (w1 < kRenderWeightTolerance)
            return;
        const float w2 = block.weightMatrix[2] * da + block.weightMatrix[3] * db;
        const float w0 = 1.0f - (w1 + w2);
        if (w2 < kRenderWeightTolerance || w0 < kRenderWeightTolerance)
            return;
        const SurfaceObject& surface = *record->meshCache->m_Owner;
        if (surface.excludeFromReflections() && hit.second.m_Flags != 0)
            return;
        if (c >= 0.0f && !surface.tracedBackfaces())
            return;
        const float offsetT = t + surface.tracedIntersectionOffset();
        if (offsetT > distance)
            return;
        if (isClipped(ray.posAt(offsetT), surface.tracedClippingSlot()))
            return;
        hit.first = record;
        hit.second.m_Distance = offsetT;
        hit.second.m_Coordinate = w1;
        hit.second.m_Coordinate2 = w2;
        hit.second.m_Coordinate3 = w0;
    }
};

struct SegmentLeafTest
{
    void operator()(const LineSegment* segment, const Ray& ray, SegmentHit& hit) const
    {
        if (const LineSegment* found = segment->rayIntersectUpdate(hit.second, ray))
            hit.first = found;
    }
};

} // namespace

void closestTriangleHit(const TriangleHierarchy& tree, const Ray& ray, TriangleHit& hit)
{
    rayIntersectClosestElement(tree, tree.root(), ray, hit, 0.0f, TriangleLeafTest());
}

void closestSegmentHit(const LineSegmentHierarchy& tree, const Ray& ray, SegmentHit& hit)
{
    rayIntersectClosestElement(tree, tree.root(), ray, hit, 0.0f, SegmentLeafTest());
}

bool isClipped(const vec3f& point, const ClippingSlot::Input* slot)
{
    if (!slot)
        return false;
    bool clipped = false;
    slot->forEachConnectedObject([&](ClippingObject* clipping) {
        if (!clipped && clipping->activeForCurrentCamera() && clipping->behavior() != Node::NodeState::inactive
            && clipping->isClipped(point))
            clipped = true;
    });
    return clipped;
}

void rebuildTriangleScene(TriangleScene& scene)
{
    scene.buildBVH();
    // The tree leaves the root box alone when there is nothing to build over; the scene box must not be the
    // last frame's then.
    if (scene.m_bvh->m_container.m_elements.empty())
        scene.m_bvh->root()->m_aabb = AABB();
}

} // namespace Renderer
} // namespace Merix::Core
