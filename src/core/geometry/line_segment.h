#pragma once

#include "core/utility/aabb.h"
#include "core/utility/math/vec.h"
#include "core/utility/ray.h"

#include <cstdint>

namespace Merix::Core {

class TransformedLineGeometry;

/// One segment of a transformed line list, the leaf element of the renderer's tree over line
/// drawables. It refers to the vertices whose indices stand at `indexPosition` and the next position
/// of the owner's index array, and is drawn as a flat ribbon of the owner's trace width that turns
/// about the segment to face the ray. A plain reference: copyable, owns nothing.
class LineSegment
{
public:
    LineSegment(const TransformedLineGeometry* owner, std::uint32_t indexPosition)
        : m_pOwner(owner)
        , m_IndexPosition(indexPosition)
    { }

    const TransformedLineGeometry* owner() const { return m_pOwner; }
    std::uint32_t indexPosition() const { return m_IndexPosition; }

    Math::vec3f getStart() const;
    Math::vec3f getEnd() const;
    Math::vec3f getCenter() const;
    /// The box around both end points grown by the full trace width on every side: twice the
    /// ribbon's half width, so it is conservative.
    AABB boundingVolume() const;
    /// True when the segment meets `box` grown by the trace width on every side.
    bool intersectsAABB(const AABB& box) const;
    /// Tests the ray against the segment's ribbon. On a hit strictly closer than the record's
    /// distance, and not ignored by the owner's clipping function, writes the distance and the
    /// coordinate along the ribbon to the record and returns this segment; otherwise returns null
    /// and leaves the record unchanged.
    const LineSegment* rayIntersectUpdate(Ray::Intersection& intersection, const Ray& ray) const;

    /// The axis (0 = x, 1 = y, 2 = z) that the ribbon test projects away: the one of the largest
    /// |normal| component, ties to y first, then z, then x.
    static int ribbonDroppedAxis(const Math::vec3f& normal);

private:
    const TransformedLineGeometry* m_pOwner;
    std::uint32_t m_IndexPosition;
};

} // namespace Merix::Core
