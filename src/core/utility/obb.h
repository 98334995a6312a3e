#pragma once

#include "core/utility/aabb.h"
#include "core/utility/math/matrix.h"
#include "core/utility/math/vec.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace Merix::Math {
template <typename T>
class quat;
} // namespace Merix::Math

namespace Merix::Core {

/// Oriented box of single-precision floats: the orientation, whose columns u0, u1, u2 are the
/// box's axes in world space, the centre c and the half extents a along those axes. The box is
/// the set of points c + s0·a0·u0 + s1·a1·u1 + s2·a2·u2 with every |s_i| ≤ 1. Nothing is checked:
/// negative or NaN half extents and non-orthonormal orientations are used as given. The overlap
/// tests use no tolerance; touching boxes intersect.
class OBB
{
public:
    /// Identity orientation, centre at the origin, zero half extents.
    OBB() = default;
    /// Identity orientation around the box.
    explicit OBB(const AABB& box);
    /// Orientation R; the box centre rotated about the world origin, the box's half sizes.
    OBB(const AABB& box, const Math::matrix33f& rotation);
    OBB(const AABB& box, const Math::quat<float>& rotation);
    /// `size` holds the full edge lengths.
    OBB(const Math::vec3f& center, const Math::quat<float>& rotation, const Math::vec3f& size);

    const Math::matrix33f& orientation() const { return m_Orientation; }
    const Math::vec3f& center() const { return m_Center; }
    const Math::vec3f& halfExtents() const { return m_HalfExtents; }
    /// Axis u_j, column j of the orientation.
    Math::vec3f axis(int j) const { return m_Orientation.column(j); }

    void setOrientation(const Math::matrix33f& orientation) { m_Orientation = orientation; }
    void setCenter(const Math::vec3f& center) { m_Center = center; }
    void setHalfExtents(const Math::vec3f& halfExtents) { m_HalfExtents = halfExtents; }

    /// c ← R·c and orientation ← R: the previous orientation is replaced, not combined, as for a
    /// box built axis-aligned.
    void rotate(const Math::matrix33f& rotation);
    /// Grows the box along its own axes to contain p; the orientation stays.
    void insertPoint(const Math::vec3f& p);
    /// The axis-aligned box around this box.
    AABB getAABB() const;
    /// Corner i (0 to 7): + along u0 when bit 2 of i is set, along u1 for bit 1, along u2 for bit 0.
    Math::vec3f getCorner(int i) const;

    /// Inclusive on the faces, so a flattened box still holds its boundary. Written out component by component so
    /// that per-particle loops inline it.
    [[gnu::always_inline]] bool contains(const Math::vec3f& p) const
    {
        const float e0 = p[0] - m_Center[0];
        const float e1 = p[1] - m_Center[1];
        const float e2 = p[2] - m_Center[2];
        const Math::matrix33f& a = m_Orientation;
        const float d0 = a(0, 0) * e0 + a(1, 0) * e1 + a(2, 0) * e2;
        const float d1 = a(0, 1) * e0 + a(1, 1) * e1 + a(2, 1) * e2;
        const float d2 = a(0, 2) * e0 + a(1, 2) * e1 + a(2, 2) * e2;
        // Without branches: all three comparisons are made.
        return (static_cast<int>(std::abs(d0) <= m_HalfExtents[0]) & static_cast<int>(std::abs(d1) <= m_HalfExtents[1])
                   & static_cast<int>(std::abs(d2) <= m_HalfExtents[2]))
            != 0;
    }
    /// The squared distance from p to the box: per axis, the square of how far p's projection lies beyond the half
    /// extent; 0 inside and on the faces.
    [[gnu::always_inline]] float squaredDistance(const Math::vec3f& p) const
    {
        const float e0 = p[0] - m_Center[0];
        const float e1 = p[1] - m_Center[1];
        const float e2 = p[2] - m_Center[2];
        const Math::matrix33f& a = m_Orientation;
        const float o0 = std::max(std::abs(a(0, 0) * e0 + a(1, 0) * e1 + a(2, 0) * e2) - m_HalfExtents[0], 0.0f);
        const float o1 = std::max(std::abs(a(0, 1) * e0 + a(1, 1) * e1 + a(2, 1) * e2) - m_HalfExtents[1], 0.0f);
        const float o2 = std::max(std::abs(a(0, 2) * e0 + a(1, 2) * e1 + a(2, 2) * e2) - m_HalfExtents[2], 0.0f);
        return o0 * o0 + o1 * o1 + o2 * o2;
    }

    /// True when the closed boxes share a point (fifteen separating axes, face axes first).
    bool intersectsOBB(const OBB& other) const;
    bool intersectsAABB(const AABB& box) const;

    /// Moves and shrinks both boxes along the face axis of least penetration so that they meet
    /// instead of overlapping. True when they did not overlap or were separated; false, with both
    /// boxes unchanged, when no face axis leaves both a positive extent.
    bool removeOverlap(OBB& other);

    /// The box fitted to `count` points by their principal axes, or the axis-aligned box of the
    /// points when that is smaller. No points give identity orientation, centre (0, 0, 0) and half
    /// extents (−99999, −99999, −99999).
    static OBB computeBestFitting(const Math::vec3f* points, std::uint64_t count);

    /// Self-check of the overlap test, reported by soft assertion.
    static void runTests();

private:
    Math::matrix33f m_Orientation;
    Math::vec3f m_Center;
    Math::vec3f m_HalfExtents;
};

} // namespace Merix::Core
