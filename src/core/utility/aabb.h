#pragma once

#include "core/utility/math/vec.h"

namespace Merix::Core {

/// Axis-aligned box of single-precision floats: the minimum corner, then the maximum corner.
///
/// The default box is the empty box, minimum (9999, 9999, 9999) and maximum (−9999, −9999, −9999),
/// the start of every box built point by point. The sentinels are ordinary coordinates to every
/// comparison: inserting a point beyond them keeps the sentinel on the corner it does not move.
/// No test here uses a tolerance; touching boxes intersect.
class AABB
{
public:
    static constexpr float kEmptyMinimum = 9999.0f;
    static constexpr float kEmptyMaximum = -9999.0f;

    constexpr AABB()
        : m_Min(kEmptyMinimum, kEmptyMinimum, kEmptyMinimum)
        , m_Max(kEmptyMaximum, kEmptyMaximum, kEmptyMaximum)
    { }
    constexpr AABB(const Math::vec3f& min, const Math::vec3f& max)
        : m_Min(min)
        , m_Max(max)
    { }

    constexpr const Math::vec3f& min() const { return m_Min; }
    constexpr const Math::vec3f& max() const { return m_Max; }
    constexpr Math::vec3f& min() { return m_Min; }
    constexpr Math::vec3f& max() { return m_Max; }

    /// Maximum ≥ minimum on every axis; the empty box and every inverted box are not valid.
    constexpr bool isValid() const { return m_Max[0] >= m_Min[0] && m_Max[1] >= m_Min[1] && m_Max[2] >= m_Min[2]; }

    Math::vec3f center() const { return (m_Min + m_Max) * 0.5f; }
    Math::vec3f size() const { return m_Max - m_Min; }

    /// Per axis: a smaller coordinate moves the minimum, independently a larger one the maximum.
    constexpr void insertPoint(const Math::vec3f& p)
    {
        for (int i = 0; i < 3; ++i) {
            if (p[i] < m_Min[i])
                m_Min[i] = p[i];
            if (p[i] > m_Max[i])
                m_Max[i] = p[i];
        }
    }

    /// Grows the box to contain `other`; an invalid (empty, inverted or NaN) other box is ignored, and the empty box
    /// takes `other` as it is (inserted corners would leave a sentinel on a box beyond +-9999).
    constexpr void merge(const AABB& other)
    {
        if (!other.isValid())
            return;
        if (*this == AABB()) {
            *this = other;
            return;
        }
        insertPoint(other.m_Min);
        insertPoint(other.m_Max);
    }

    /// True when the closed boxes share a point.
    constexpr bool intersects(const AABB& other) const
    {
        for (int i = 0; i < 3; ++i)
            if (!(m_Max[i] >= other.m_Min[i] && other.m_Max[i] >= m_Min[i]))
                return false;
        return true;
    }

    /// The same test against this box grown by `margin` on every side (a negative margin shrinks it).
    constexpr bool intersects(const AABB& other, float margin) const
    {
        for (int i = 0; i < 3; ++i)
            if (!(other.m_Min[i] <= m_Max[i] + margin && other.m_Max[i] >= m_Min[i] - margin))
                return false;
        return true;
    }

    /// The intersection box; disjoint boxes give an inverted box, which `merge` ignores.
    constexpr AABB overlapAABB(const AABB& other) const
    {
        AABB result = *this;
        for (int i = 0; i < 3; ++i) {
            if (other.m_Min[i] > m_Min[i])
                result.m_Min[i] = other.m_Min[i];
            if (other.m_Max[i] < m_Max[i])
                result.m_Max[i] = other.m_Max[i];
        }
        return result;
    }

    /// True when p lies in the closed box.
    constexpr bool isInside(const Math::vec3f& p) const
    {
        for (int i = 0; i < 3; ++i)
            if (!(m_Min[i] <= p[i] && p[i] <= m_Max[i]))
                return false;
        return true;
    }

    /// Separating-axis test of the triangle (t0, t1, t2) against the closed box. `normal` is the
    /// triangle's normal and `planeOffset` = normal·t0, both computed once by the caller.
    bool intersectsTriangle(const Math::vec3f& t0, const Math::vec3f& t1, const Math::vec3f& t2, float planeOffset,
        const Math::vec3f& normal) const;

    friend constexpr bool operator==(const AABB& a, const AABB& b) { return a.m_Min == b.m_Min && a.m_Max == b.m_Max; }

private:
    Math::vec3f m_Min;
    Math::vec3f m_Max;
};

static_assert(sizeof(AABB) == 6 * sizeof(float) && std::is_trivially_copyable_v<AABB>);

} // namespace Merix::Core
