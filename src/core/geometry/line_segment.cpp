#include "core/geometry/line_segment.h"

#include "core/geometry/transformed_line_geometry.h"

#include <algorithm>
#include <cmath>

namespace Merix::Core {

namespace {

// Ribbons whose projected edge vectors span less than this are treated as degenerate.
constexpr double kDegenerateRibbonDeterminant = 2.220446049250313e-16;

} // namespace

int LineSegment::ribbonDroppedAxis(const Math::vec3f& normal)
{
    const float nx = std::abs(normal[0]);
    const float ny = std::abs(normal[1]);
    const float nz = std::abs(normal[2]);
    if (ny >= nx && ny >= nz)
        return 1;
    if (nz >= nx)
        return 2;
    return 0;
}

Math::vec3f LineSegment::getStart() const
{
    return m_pOwner->vertices()[m_pOwner->indices()[m_IndexPosition]];
}

Math::vec3f LineSegment::getEnd() const
{
    return m_pOwner->vertices()[m_pOwner->indices()[m_IndexPosition + 1]];
}

Math::vec3f LineSegment::getCenter() const
{
    return (getStart() + getEnd()) * 0.5f;
}

AABB LineSegment::boundingVolume() const
{
    const float width = m_pOwner->traceWidth();
    AABB box;
    box.insertPoint(getStart());
    box.insertPoint(getEnd());
    for (int i = 0; i < 3; ++i) {
        box.min()[i] -= width;
        box.max()[i] += width;
    }
    return box;
}

bool LineSegment::intersectsAABB(const AABB& box) const
{
    const float width = m_pOwner->traceWidth();
    const Math::vec3f start = getStart();
    const Math::vec3f direction = getEnd() - start;
    Math::vec3f lo = box.min();
    Math::vec3f hi = box.max();
    for (int i = 0; i < 3; ++i) {
        lo[i] -= width;
        hi[i] += width;
    }

    // Slab entry and exit parameters along P(t) = start + t·direction; a zero direction component
    // gives an infinite reciprocal, which the comparisons below handle.
    float nearT[3];
    float farT[3];
    for (int i = 0; i < 3; ++i) {
        const float inverse = 1.0f / direction[i];
        const bool negative = inverse < 0.0f;
        nearT[i] = ((negative ? hi[i] : lo[i]) - start[i]) * inverse;
        farT[i] = ((negative ? lo[i] : hi[i]) - start[i]) * inverse;
    }

    if (nearT[0] > farT[1] || nearT[1] > farT[0])
        return false;
    float tNear = std::max(nearT[0], nearT[1]);
    float tFar = std::min(farT[0], farT[1]);
    if (tNear > farT[2] || nearT[2] > tFar)
        return false;
    tNear = std::max(tNear, nearT[2]);
    tFar = std::min(tFar, farT[2]);
    return tNear < 1.0f && tFar > 0.0f;
}

const LineSegment* LineSegment::rayIntersectUpdate(Ray::Intersection& intersection, const Ray& ray) const
{
    const Math::vec3f start = getStart();
    const Math::vec3f end = getEnd();
    const float width = m_pOwner->traceWidth();
    const float halfWidth = width * 0.5f;

    Math::vec3f along = end - start;
    along.pseudoNormalize();
    const Math::vec3f widenedStart = start - along * halfWidth;
    const Math::vec3f widenedEnd = end + along * halfWidth;

    Math::vec3f side = Math::vec3f::crossProduct(ray.direction(), along);
    side.pseudoNormalize();
    Math::vec3f normal = Math::vec3f::crossProduct(along, side);
    normal.pseudoNormalize();
    // A zero normal (ray parallel to the segment, or a zero-length segment) gives a zero
    // denominator below: no ribbon faces this ray.
    if (normal.squaredLength() < 1e-6f)
        return nullptr;

    const Math::vec3f p0 = widenedStart - side * halfWidth;
    const Math::vec3f p1 = widenedStart + side * halfWidth;
    const Math::vec3f p2 = widenedEnd - side * halfWidth;
    const float planeOffset = normal.dot(p0);

    // Solve in the plane of the two axes that keep most of the ribbon's area, taken in cyclic order.
    const int dropped = ribbonDroppedAxis(normal);
    const int v = (dropped + 1) % 3;
    const int u = (dropped + 2) % 3;
    const Math::vec3f e1 = p1 - p0;
    const Math::vec3f e2 = p2 - p0;
    const double det = double(e1[v]) * double(e2[u]) - double(e2[v]) * double(e1[u]);
    const bool degenerate = std::abs(det) <= kDegenerateRibbonDeterminant;

    const float denominator = ray.direction().dot(normal);
    if (denominator == 0.0f)
        return nullptr;
    const float t = (planeOffset - normal.dot(ray.origin())) / denominator;
    if (!(t >= 0.0f && t < intersection.m_Distance))
        return nullptr;

    const Math::vec3f hitPoint = ray.posAt(t);
    if (m_pOwner->m_ClippingFunction(hitPoint, intersection.m_Flags != 0))
        return nullptr;

    float beta = 0.0f;
    if (!degenerate) {
        const float inverse00 = static_cast<float>(e2[u] / det);
        const float inverse01 = static_cast<float>(-e2[v] / det);
        const float inverse10 = static_cast<float>(-e1[u] / det);
        const float inverse11 = static_cast<float>(e1[v] / det);
        const float hv = hitPoint[v] - p0[v];
        const float hu = hitPoint[u] - p0[u];
        const float alpha = inverse00 * hv + inverse01 * hu;
        beta = inverse10 * hv + inverse11 * hu;
        if (!(alpha >= 0.0f && beta >= 0.0f && alpha <= 1.0f && beta <= 1.0f))
            return nullptr;
    }

    intersection.m_Distance = t;
    intersection.m_Coordinate = beta;
    return this;
}

} // namespace Merix::Core
