#pragma once

// The closed, noisy subdivided sphere of 2·10^5 triangles that the triangle-scene and run-length volume benchmarks
// share.

#include "core/geometry/indexed_tri_mesh.h"
#include "core/utility/math/vec.h"

#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <tuple>

namespace Merix::Bench {

inline constexpr int kNoisySphereSubdivisions = 100; // 20 · 100² = 2·10^5 triangles

/// The sphere's radius in a direction: a smooth bump pattern of ±3 %.
inline float noisySphereRadius(const Math::vec3f& d)
{
    return 1.0f + 0.03f * std::sin(7.0f * d[0]) * std::sin(9.0f * d[1] + 1.0f) * std::sin(11.0f * d[2] + 2.0f);
}

/// The icosahedron with every face cut into `n`² triangles, vertices pushed onto the noisy sphere; vertices on
/// shared face edges are merged, so the surface is closed.
inline std::unique_ptr<Core::IndexedTriMesh> makeNoisySphere(int n)
{
    {
        const float t = (1.0f + std::sqrt(5.0f)) / 2.0f;
        const Math::vec3f corners[12] = { { -1, t, 0 }, { 1, t, 0 }, { -1, -t, 0 }, { 1, -t, 0 }, { 0, -1, t },
            { 0, 1, t }, { 0, -1, -t }, { 0, 1, -t }, { t, 0, -1 }, { t, 0, 1 }, { -t, 0, -1 }, { -t, 0, 1 } };
        const int faces[20][3] = { { 0, 11, 5 }, { 0, 5, 1 }, { 0, 1, 7 }, { 0, 7, 10 }, { 0, 10, 11 }, { 1, 5, 9 },
            { 5, 11, 4 }, { 11, 10, 2 }, { 10, 7, 6 }, { 7, 1, 8 }, { 3, 9, 4 }, { 3, 4, 2 }, { 3, 2, 6 }, { 3, 6, 8 },
            { 3, 8, 9 }, { 4, 9, 5 }, { 2, 4, 11 }, { 6, 2, 10 }, { 8, 6, 7 }, { 9, 8, 1 } };
        auto m = std::make_unique<Core::IndexedTriMesh>();
        std::map<std::tuple<long, long, long>, std::uint32_t> merged;
        const auto vertex = [&](const Math::vec3f& p) {
            const Math::vec3f d = p / p.length();
            const auto key
                = std::make_tuple(std::lround(d[0] * 1e6f), std::lround(d[1] * 1e6f), std::lround(d[2] * 1e6f));
            const auto found = merged.find(key);
            if (found != merged.end())
                return found->second;
            Core::TNPVertex v;
            v.position = d * noisySphereRadius(d);
            v.normal = d;
            const auto index = static_cast<std::uint32_t>(m->getNumVertices());
            m->appendVertex(v);
            merged.emplace(key, index);
            return index;
        };
        for (const auto& face : faces) {
            const Math::vec3f a = corners[face[0]];
            const Math::vec3f b = corners[face[1]];
            const Math::vec3f c = corners[face[2]];
            const auto at = [&](int i, int j) {
                return vertex(a + (b - a) * (static_cast<float>(i) / n) + (c - a) * (static_cast<float>(j) / n));
            };
            for (int i = 0; i < n; ++i) {
                for (int j = 0; i + j < n; ++j) {
                    m->getTriangles().emplace_back(at(i, j), at(i + 1, j), at(i, j + 1));
                    if (i + j + 1 < n)
                        m->getTriangles().emplace_back(at(i + 1, j), at(i + 1, j + 1), at(i, j + 1));
                }
            }
        }
        return m;
    }
}

/// The sphere of kNoisySphereSubdivisions² triangles per face, made once.
inline const Core::IndexedTriMesh& noisySphere()
{
    static const std::unique_ptr<Core::IndexedTriMesh> mesh = makeNoisySphere(kNoisySphereSubdivisions);
    return *mesh;
}

} // namespace Merix::Bench
