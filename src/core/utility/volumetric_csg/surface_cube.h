#pragma once

#include "core/utility/math/vec.h"

#include <array>
#include <cstdint>
#include <vector>

namespace Merix::Core {

class IndexedTriMesh;
struct TriangleIndexed;

/// One surface-crossing cube of a grid leaf at its vertex-generation level, with the vertices it owns.
struct SurfaceCube
{
    static constexpr std::uint32_t kNoVertex = 999999999u;
    static constexpr std::uint8_t kNoEdgeVertex = 255;

    /// Per edge axis and position k = 2·side(a) + side(b) of a cube around an edge (a < b the other two
    /// axes): the cube edge lying on the shared edge, and that edge's lower corner.
    static const std::uint8_t kSharedEdgeIndex[3][4];
    static const std::uint8_t kSharedEdgeLowerCorner[3][4];

    /// Appends the zero, one or two triangles of one sign-changing minimal edge along `d` whose four
    /// surrounding cubes are `cubes` (positions k as above; cubes may be coarser than the edge and shared).
    /// The mesh holds the final vertices. A cube without a vertex for the edge is reported as critical and
    /// the edge gives nothing; so does a vertex index beyond the mesh.
    static void triangulateEdge(std::uint8_t d, SurfaceCube* cubes[4], bool triangulateConcaveQuads,
        const IndexedTriMesh& mesh, std::vector<TriangleIndexed>& out);

    std::uint8_t cornerMask = 0;
    /// log2 of the cube's edge in finest cells (set for the leaves of a grid leaf's private tree).
    std::uint8_t level = 0;
    /// First vertex in the list the cube's vertices were appended to.
    std::uint32_t firstVertex = kNoVertex;
    /// Per cube edge: which of the cube's vertices serves it, counted from firstVertex.
    std::array<std::uint8_t, 12> edgeVertex { kNoEdgeVertex, kNoEdgeVertex, kNoEdgeVertex, kNoEdgeVertex, kNoEdgeVertex,
        kNoEdgeVertex, kNoEdgeVertex, kNoEdgeVertex, kNoEdgeVertex, kNoEdgeVertex, kNoEdgeVertex, kNoEdgeVertex };
};

/// The vertex of a cube, among its vertices, whose mesh normal agrees best with `reference` (the first
/// of equals; 0 when none beats −1).
std::uint8_t bestMatchingVertex(const SurfaceCube& cube, const IndexedTriMesh& mesh, const Math::vec3f& reference);

} // namespace Merix::Core
