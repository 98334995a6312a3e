#include "core/utility/aabb.h"

#include "core/utility/math/math_misc.h"

#include <algorithm>

namespace Merix::Core {

namespace {

// The triangle projects onto an edge axis as the interval spanned by two of its vertices (the
// third projects like one of them), so two dot products suffice.
bool separatedOnEdgeAxis(
    const Math::vec3f& axis, const Math::vec3f& a, const Math::vec3f& b, const Math::vec3f* corners)
{
    const float pa = axis.dot(a);
    const float pb = axis.dot(b);
    const float triangleMin = std::min(pa, pb);
    const float triangleMax = std::max(pa, pb);
    float boxLo;
    float boxHi;
    Math::MathMisc::projectAABBOnAxis(axis, corners, boxLo, boxHi);
    return boxLo > triangleMax || triangleMin > boxHi;
}

} // namespace

bool AABB::intersectsTriangle(const Math::vec3f& t0, const Math::vec3f& t1, const Math::vec3f& t2, float planeOffset,
    const Math::vec3f& normal) const
{
    // Cheapest axes first: the coordinate axes, then the triangle's plane, then the nine edge axes.
    for (int i = 0; i < 3; ++i) {
        const float triangleMin = std::min({ t0[i], t1[i], t2[i] });
        const float triangleMax = std::max({ t0[i], t1[i], t2[i] });
        if (m_Min[i] > triangleMax || triangleMin > m_Max[i])
            return false;
    }

    const Math::vec3f corners[2] = { m_Min, m_Max };
    float boxLo;
    float boxHi;
    Math::MathMisc::projectAABBOnAxis(normal, corners, boxLo, boxHi);
    if (boxLo > planeOffset || planeOffset > boxHi)
        return false;

    struct Edge
    {
        Math::vec3f direction;
        const Math::vec3f* first;
        const Math::vec3f* second;
    };
    const Edge edges[3] = { { t1 - t0, &t0, &t2 }, { t2 - t0, &t0, &t1 }, { t2 - t1, &t0, &t1 } };
    for (const Edge& edge : edges) {
        const Math::vec3f& e = edge.direction;
        // The edge crossed with the x, y and z axis; a zero axis never separates, since every
        // projection is then 0.
        const Math::vec3f axes[3] = { { 0.0f, e[2], -e[1] }, { -e[2], 0.0f, e[0] }, { e[1], -e[0], 0.0f } };
        for (const Math::vec3f& axis : axes)
            if (separatedOnEdgeAxis(axis, *edge.first, *edge.second, corners))
                return false;
    }
    return true;
}

} // namespace Merix::Core
