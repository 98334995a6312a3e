#include "core/utility/volumetric_csg/surface_cube.h"

#include "core/geometry/indexed_tri_mesh.h"
#include "core/utility/error_reporting.h"
#include "core/utility/volumetric_csg/grid_node.h"
#include "core/utility/volumetric_csg/surface_extraction_tools.h"

#include <span>
#include <string>

namespace Merix::Core {

using Math::vec3f;

const std::uint8_t SurfaceCube::kSharedEdgeIndex[3][4] = { { 10, 2, 9, 1 }, { 11, 3, 8, 0 }, { 7, 6, 5, 4 } };
const std::uint8_t SurfaceCube::kSharedEdgeLowerCorner[3][4] = { { 3, 2, 1, 0 }, { 5, 4, 1, 0 }, { 6, 4, 2, 0 } };

namespace {

std::span<const vec3f> meshPositions(const IndexedTriMesh& mesh)
{
    const vec3f* data = mesh.getPositions().data();
    return data ? std::span<const vec3f>(data, mesh.getNumVertices()) : std::span<const vec3f>();
}

} // namespace

std::uint8_t bestMatchingVertex(const SurfaceCube& cube, const IndexedTriMesh& mesh, const vec3f& reference)
{
    int count = 1;
    for (const std::uint8_t local : cube.edgeVertex)
        if (local != SurfaceCube::kNoEdgeVertex && local + 1 > count)
            count = local + 1;
    const std::size_t vertexCount = meshPositions(mesh).size();
    std::uint8_t best = 0;
    float bestDot = -1.0f;
    for (int j = 0; j < count; ++j) {
        // A vertex the mesh does not have takes no part; the caller reports the index.
        const std::size_t index = static_cast<std::size_t>(cube.firstVertex) + static_cast<std::size_t>(j);
        if (index >= vertexCount)
            break;
        const float dot = mesh.getNormals()[index].dot(reference);
        if (dot > bestDot) {
            bestDot = dot;
            best = static_cast<std::uint8_t>(j);
        }
    }
    return best;
}

void SurfaceCube::triangulateEdge(std::uint8_t d, SurfaceCube* cubes[4], bool triangulateConcaveQuads,
    const IndexedTriMesh& mesh, std::vector<TriangleIndexed>& out)
{
    int r = 0;
    for (int k = 1; k < 4; ++k)
        if (cubes[k]->level < cubes[r]->level)
            r = k;
    const int lower = kSharedEdgeLowerCorner[d][r];
    const int upper = lower + (4 >> d);
    const bool s = ((cubes[r]->cornerMask >> lower) & 1) != 0;
    if (s == (((cubes[r]->cornerMask >> upper) & 1) != 0))
        return;

    const std::uint8_t finest = cubes[r]->level;
    std::uint8_t local[4];
    for (int k = 0; k < 4; ++k)
        local[k] = cubes[k]->level == finest ? cubes[k]->edgeVertex[kSharedEdgeIndex[d][k]] : 0;

    const std::span<const vec3f> positions = meshPositions(mesh);
    if (local[r] != kNoEdgeVertex) {
        const std::size_t reference = static_cast<std::size_t>(cubes[r]->firstVertex) + local[r];
        if (reference < positions.size()) {
            const vec3f normal = mesh.getNormals()[reference];
            for (int k = 0; k < 4; ++k)
                if (cubes[k]->level > finest)
                    local[k] = bestMatchingVertex(*cubes[k], mesh, normal);
        }
    }

    std::uint32_t v[4];
    bool inRange = true;
    for (int k = 0; k < 4; ++k) {
        if (local[k] == kNoEdgeVertex) {
            logCritical("[triangulateEdge] Could not find vertex in neighbor " + std::to_string(k) + ".");
            return;
        }
        v[k] = cubes[k]->firstVertex + local[k];
        if (!GridNode::vertexIndexInRange(v, k, positions))
            inRange = false;
    }
    // A broken vertex numbering must not reach the mesh: the edge gives nothing.
    if (!inRange)
        return;

    if (triangulateConcaveQuads && v[0] != v[1] && v[1] != v[3] && v[3] != v[2] && v[2] != v[0]) {
        SurfaceExtractionTools::addConcaveEdgeQuad(v, s, d, positions.data(), out);
        return;
    }
    const bool flip = s != (d != 1);
    const TriangleIndexed first = flip ? TriangleIndexed(v[0], v[1], v[2]) : TriangleIndexed(v[2], v[1], v[0]);
    const TriangleIndexed second = flip ? TriangleIndexed(v[1], v[3], v[2]) : TriangleIndexed(v[2], v[3], v[1]);
    for (const TriangleIndexed& t : { first, second })
        if (t.first != t.second && t.second != t.third && t.first != t.third)
            out.push_back(t);
}

} // namespace Merix::Core
