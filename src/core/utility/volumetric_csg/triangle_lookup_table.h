#pragma once

#include "core/utility/generic_triangle.h"
#include "core/utility/math/vec.h"
#include "core/utility/volumetric_csg/dual_contouring_lookup_tables.h"

#include <cstdint>
#include <unordered_map>
#include <utility>
#include <vector>

namespace Merix::Core {

/// Triangles of the cube per corner sign mask, with vertices on the midpoints of the sign-changing
/// edges of the cube [-1, 1]^3, each facing the outside corners. Written for one mask of each
/// rotation class and spread to the others by quarter turns; built once per process on first use.
class TLT
{
public:
    static const TLT& getSingleton();

    TLT();
    TLT(const TLT&) = delete;
    TLT& operator=(const TLT&) = delete;

    /// Gives the masks reached from `mask` by up to six quarter turns (x before y) the turned triangles,
    /// where they have none yet.
    void addBaseConfig(std::uint8_t mask, const std::vector<GenericTriangle<Math::vec3i>>& triangles, int depth);

    /// Quarter turn about x: (x, y, z) to (x, z, -y).
    static Math::vec3i rotateVectorX(const Math::vec3i& v);
    /// Quarter turn about y: (x, y, z) to (-z, y, x).
    static Math::vec3i rotateVectorY(const Math::vec3i& v);

    std::vector<GenericTriangle<Math::vec3i>> m_triangles[256];
    /// The same triangles with each vertex given as its edge number.
    std::vector<GenericTriangle<int>> m_edgeTriangles[256];
    std::unordered_map<Math::vec3i, int> m_edgeIndexAt;
    std::unordered_map<Math::vec3i, std::pair<std::uint8_t, std::uint8_t>> m_edgeCornersAt;
    DirectedEdge m_cubeEdges[12];
};

} // namespace Merix::Core
