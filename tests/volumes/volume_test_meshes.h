#pragma once

// Closed test meshes for the volume tests: axis-aligned cubes as twelve outward-facing triangles, kept alive
// with their mesh caches for one test.

#include "core/geometry/indexed_tri_mesh.h"
#include "core/geometry/mesh_cache.h"
#include "core/spatial/bvh_scene.h"

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace Merix::Test {

using RobustCache = Core::MeshCache<Core::TriangleSurfaceRobust>;
using RobustScene = Core::BVHScene<Core::TriangleSurfaceRobust>;

class TestMeshes
{
public:
    /// A closed cube from `lo` to `hi`, outward-facing triangles, vertex normals pointing from the centre.
    /// With `inverted` the triangles face inwards (a cavity's wall).
    std::shared_ptr<RobustCache> cube(const Math::vec3f& lo, const Math::vec3f& hi, bool inverted = false)
    {
        return cubes({ { lo, hi } }, inverted);
    }

    /// Several closed cubes (minimum and maximum corner each) as one mesh, in the order given.
    std::shared_ptr<RobustCache> cubes(
        const std::vector<std::pair<Math::vec3f, Math::vec3f>>& corners, bool inverted = false)
    {
        auto mesh = std::make_unique<Core::IndexedTriMesh>();
        std::uint32_t first = 0;
        for (const auto& [lo, hi] : corners) {
            const Math::vec3f centre = (lo + hi) * 0.5f;
            for (int k = 0; k < 8; ++k) {
                const Math::vec3f p((k & 4) ? hi[0] : lo[0], (k & 2) ? hi[1] : lo[1], (k & 1) ? hi[2] : lo[2]);
                Core::TNPVertex vertex;
                vertex.position = p;
                Math::vec3f n = p - centre;
                n.pseudoNormalize();
                vertex.normal = inverted ? -n : n;
                mesh->appendVertex(vertex);
            }
            // Faces as quads (counter-clockwise seen from outside), each cut into two triangles.
            static constexpr std::uint32_t kQuads[6][4] = {
                { 0, 1, 3, 2 }, // x = lo
                { 4, 6, 7, 5 }, // x = hi
                { 0, 4, 5, 1 }, // y = lo
                { 2, 3, 7, 6 }, // y = hi
                { 0, 2, 6, 4 }, // z = lo
                { 1, 5, 7, 3 }, // z = hi
            };
            for (const auto& quad : kQuads) {
                const std::uint32_t q[4] = { first + quad[0], first + quad[1], first + quad[2], first + quad[3] };
                if (inverted) {
                    mesh->getTriangles().emplace_back(q[0], q[2], q[1]);
                    mesh->getTriangles().emplace_back(q[0], q[3], q[2]);
                } else {
                    mesh->getTriangles().emplace_back(q[0], q[1], q[2]);
                    mesh->getTriangles().emplace_back(q[0], q[2], q[3]);
                }
            }
            first += 8;
        }
        auto cache = std::make_shared<RobustCache>();
        cache->m_Mesh = mesh.get();
        m_meshes.push_back(std::move(mesh));
        return cache;
    }

    /// A scene over the given caches, built.
    std::unique_ptr<RobustScene> scene(const std::vector<std::shared_ptr<RobustCache>>& caches)
    {
        auto scene = std::make_unique<RobustScene>();
        for (const auto& cache : caches)
            scene->addMeshCache(cache);
        scene->buildBVH();
        return scene;
    }

private:
    std::vector<std::unique_ptr<Core::IndexedTriMesh>> m_meshes;
};

} // namespace Merix::Test
