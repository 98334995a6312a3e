#pragma once

// The meshes of the boundary-sampling benchmarks: a closed unit cube (12 triangles, sampled at spacing 0.005) and a
// sphere of radius 0.5 (2 x 500 x 499 triangles, spacing 0.0025).

#include "core/geometry/indexed_tri_mesh.h"
#include "core/geometry/mesh_generator.h"
#include "core/utility/aabb.h"
#include "core/utility/math/vec.h"

namespace Merix::Bench {

/// Shape 0 the cube, 1 the sphere; built once.
inline const Core::IndexedTriMesh& samplingBenchMesh(int shape)
{
    static const Core::IndexedTriMesh cube = [] {
        Core::IndexedTriMesh mesh;
        Core::MeshGenerator::addCuboidToMesh(&mesh, Core::AABB(Math::vec3f(0, 0, 0), Math::vec3f(1, 1, 1)));
        return mesh;
    }();
    static const Core::IndexedTriMesh sphere = [] {
        Core::IndexedTriMesh mesh;
        Core::MeshGenerator::addSphereToMesh(
            &mesh, 0.5f, 500, 500, Math::vec3f(0, 0, 0), 0.0f, 3.14159265f, true, true);
        return mesh;
    }();
    return shape == 0 ? cube : sphere;
}

inline double samplingBenchSpacing(int shape)
{
    return shape == 0 ? 0.005 : 0.0025;
}

} // namespace Merix::Bench
