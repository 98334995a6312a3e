#pragma once

// Shape checks shared by the builder and file tests, computed from positions and triangles only.

#include "core/geometry/indexed_tri_mesh.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <tuple>

namespace Merix::Test {

/// An OBJ file of three groups "hull", "deck" and "mast", one triangle each at z = 0, 1 and 2, facing +z.
inline const std::string kThreeGroups = "v 0 0 0\nv 1 0 0\nv 0 1 0\nv 0 0 1\nv 1 0 1\nv 0 1 1\nv 0 0 2\nv 1 0 2\n"
                                        "v 0 1 2\ng hull\nf 1 2 3\ng deck\nf 4 5 6\ng mast\nf 7 8 9\n";

using Core::IndexedTriMesh;
using Math::vec3f;

inline void expectNear(const vec3f& actual, const vec3f& expected, float tolerance = 1e-6f)
{
    for (int i = 0; i < 3; ++i)
        EXPECT_NEAR(actual[i], expected[i], tolerance) << "component " << i;
}

inline vec3f position(const IndexedTriMesh& mesh, std::uint32_t index)
{
    return mesh.getPositions()[index];
}

/// (p1 − p0) × (p2 − p0): the face's direction, twice its area long.
inline vec3f faceNormal(const IndexedTriMesh& mesh, const Core::TriangleIndexed& t)
{
    const vec3f p0 = position(mesh, t.first);
    return vec3f::crossProduct(position(mesh, t.second) - p0, position(mesh, t.third) - p0);
}

/// Σ p0·(p1 × p2) / 6 in double: the enclosed volume of a closed surface whose faces point outward,
/// negative when they point inward.
inline double signedVolume(const IndexedTriMesh& mesh)
{
    double sum = 0.0;
    for (const Core::TriangleIndexed& t : mesh.getTriangles()) {
        const auto toDouble = [&](std::uint32_t index) {
            const vec3f p = position(mesh, index);
            return Math::vec3d(p[0], p[1], p[2]);
        };
        const Math::vec3d a = toDouble(t.first);
        const Math::vec3d b = toDouble(t.second);
        const Math::vec3d c = toDouble(t.third);
        sum += a.dot(Math::vec3d::crossProduct(b, c));
    }
    return sum / 6.0;
}

/// Number of directed edges that no triangle runs the other way, matching corners by position (builders
/// and files give each face its own vertices). 0 for a closed, consistently oriented surface.
inline int unmatchedEdges(const IndexedTriMesh& mesh)
{
    using Key = std::tuple<float, float, float, float, float, float>;
    std::map<Key, int> edges;
    const auto key = [&](std::uint32_t from, std::uint32_t to) {
        const vec3f a = position(mesh, from);
        const vec3f b = position(mesh, to);
        return Key(a[0], a[1], a[2], b[0], b[1], b[2]);
    };
    for (const Core::TriangleIndexed& t : mesh.getTriangles()) {
        const std::uint32_t corners[3] = { t.first, t.second, t.third };
        for (int i = 0; i < 3; ++i)
            ++edges[key(corners[i], corners[(i + 1) % 3])];
    }
    int unmatched = 0;
    for (const auto& [edge, count] : edges) {
        const auto& [ax, ay, az, bx, by, bz] = edge;
        const auto reverse = edges.find(Key(bx, by, bz, ax, ay, az));
        const int other = reverse == edges.end() ? 0 : reverse->second;
        unmatched += count > other ? count - other : 0;
    }
    return unmatched;
}

/// Triangles whose face direction does not point away from `center`, for shapes convex around it.
inline int facesNotAwayFrom(const IndexedTriMesh& mesh, const vec3f& center)
{
    int count = 0;
    for (const Core::TriangleIndexed& t : mesh.getTriangles()) {
        const vec3f centroid = (position(mesh, t.first) + position(mesh, t.second) + position(mesh, t.third)) / 3.0f;
        if (faceNormal(mesh, t).dot(centroid - center) <= 0.0f)
            ++count;
    }
    return count;
}

/// Every index of every triangle is below the vertex count.
inline bool indicesInRange(const IndexedTriMesh& mesh)
{
    for (const Core::TriangleIndexed& t : mesh.getTriangles())
        if (t.first >= mesh.getNumVertices() || t.second >= mesh.getNumVertices() || t.third >= mesh.getNumVertices())
            return false;
    return true;
}

} // namespace Merix::Test
