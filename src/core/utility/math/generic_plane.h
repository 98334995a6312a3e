#pragma once

#include "core/utility/math/vec.h"

namespace Merix::Math {

/// The plane of the points x with n·x = d, for a normal n (of unit length where callers rely on distances) and a
/// distance d, in the vector type V and the scalar type S.
template <class V, class S>
struct GenericPlane
{
    V m_normal {};
    S m_distance {};

    /// n·x − d: positive on the side the normal points to, zero on the plane.
    S signedDistance(const V& x) const { return m_normal.dot(x) - m_distance; }
};

using Planed = GenericPlane<vec3d, double>;

/// Orders single-precision positions by their depth below a plane (d − n·x, computed in double), deepest first, so
/// that a max-heap ordered by it keeps the position closest to the plane, or farthest beyond it, on top.
class PlaneDistanceComparator
{
public:
    explicit PlaneDistanceComparator(const Planed* plane = nullptr)
        : m_plane(plane)
    { }

    /// Whether a lies deeper below the plane than b.
    bool operator()(const vec3f& a, const vec3f& b) const { return depth(a) > depth(b); }

    double depth(const vec3f& x) const
    {
        const vec3d& n = m_plane->m_normal;
        return m_plane->m_distance
            - (n[0] * static_cast<double>(x[0]) + n[1] * static_cast<double>(x[1]) + n[2] * static_cast<double>(x[2]));
    }

private:
    const Planed* m_plane;
};

} // namespace Merix::Math
