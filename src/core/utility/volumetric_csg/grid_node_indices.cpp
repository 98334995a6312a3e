// Triangles of the grid-node extraction: one quad per sign-changing coarse edge, inside a grid leaf,
// in a face it shares with one neighbour, or on a node edge shared by four.

#include "core/geometry/indexed_tri_mesh.h"
#include "core/utility/volumetric_csg/cube_coordinates.h"
#include "core/utility/volumetric_csg/dual_contouring_lookup_tables.h"
#include "core/utility/volumetric_csg/grid_node.h"
#include "core/utility/volumetric_csg/vertex_scratch.h"

#include <QtCore/QDebug>

namespace Merix::Core {

using Math::vec3i;
using namespace CubeCoordinates;

namespace {

constexpr std::uint8_t kNoLocalVertex = SurfaceCube::kNoEdgeVertex;

/// The surface cube of `node` at cube coordinates of its level, kNoSurfaceCube when there is none.
std::uint16_t surfaceCubeAt(const GridNode& node, const GridNode::ResolutionInfo& info, const vec3i& cube)
{
    if (!cubeInRange(cube, info.cubesPerAxis))
        return GridNode::DCData::kNoSurfaceCube;
    return node.m_dcData->cubeToSurfaceCube[cubeIndex(info, cube)];
}

/// Appends the quad u0, u1, u3, u2 split along u1–u2, facing away from the inside end of the edge.
/// With `skipDegenerate` a triangle that repeats an index is left out.
[[gnu::always_inline]] inline void emitQuad(const std::uint32_t (&u)[4], bool lowerCornerInside, int axis,
    bool skipDegenerate, std::vector<TriangleIndexed>& out)
{
    const bool flip = lowerCornerInside != (axis != 1);
    const TriangleIndexed first = flip ? TriangleIndexed(u[0], u[1], u[2]) : TriangleIndexed(u[2], u[1], u[0]);
    const TriangleIndexed second = flip ? TriangleIndexed(u[1], u[3], u[2]) : TriangleIndexed(u[2], u[3], u[1]);
    const auto proper = [skipDegenerate](const TriangleIndexed& t) {
        return !skipDegenerate || (t.first != t.second && t.second != t.third && t.first != t.third);
    };
    if (proper(first))
        out.push_back(first);
    if (proper(second))
        out.push_back(second);
}

/// Where a coarse coordinate lies along an axis of the node: 0 at its lower end, 1 at its upper end, 2
/// strictly between, 3 outside.
int placeAlong(int coordinate, int cubesPerAxis)
{
    const int inside = static_cast<unsigned>(coordinate) < static_cast<unsigned>(cubesPerAxis) ? 2 : 3;
    return coordinate == 0 ? 0 : coordinate == cubesPerAxis ? 1 : inside;
}

/// The bucket of an edge along `a` from the places of its coordinates along the two other axes (in x, y, z
/// order), -1 for none: inside the node, inside a face off its rim, or on a node edge.
struct BucketTable
{
    std::int8_t bucket[3][4][4];

    constexpr BucketTable()
        : bucket {}
    {
        for (int a = 0; a < 3; ++a) {
            const int b1 = a == 0 ? 1 : 0, b2 = a == 2 ? 1 : 2;
            for (int p1 = 0; p1 < 4; ++p1) {
                for (int p2 = 0; p2 < 4; ++p2) {
                    int b = -1;
                    if (p1 == 2 && p2 == 2)
                        b = GridNode::DCData::kInteriorBucket;
                    else if (p1 == 2 && p2 < 2)
                        b = GridNode::DCData::faceBucket(b2, p2);
                    else if (p2 == 2 && p1 < 2)
                        b = GridNode::DCData::faceBucket(b1, p1);
                    else if (p1 < 2 && p2 < 2)
                        b = GridNode::DCData::lineBucket(a, p1, p2);
                    bucket[a][p1][p2] = static_cast<std::int8_t>(b);
                }
            }
        }
    }
};

constexpr BucketTable kBuckets;

} // namespace

void GridNode::sortTriangulationEdges()
{
    DCData& data = *m_dcData;
    VertexScratch& scratch = vertexScratch();
    const ResolutionInfo info = getResolutionInfo(m_resolutionLevel);
    const int n = info.cubesPerAxis;
    // Most edges lie inside the node: they go straight to the front, the few others are sorted after.
    // Sizes and storage are read once: the byte-wide stores below could otherwise alias them.
    const std::size_t total = m_downscaledEdges.size(), edgeCount = m_surfaceEdges.size();
    const DownscaledEdge* downscaled = m_downscaledEdges.data();
    const SurfaceEdge* surfaceEdges = m_surfaceEdges.data();
    const int cornerCount = info.cornerCount;
    data.edges.resize(total);
    if (scratch.triangulationEdges.size() < total) {
        scratch.triangulationEdges.resize(total);
        scratch.triangulationBuckets.resize(total);
    }
    TriangulationEdge* interiorEdges = data.edges.data();
    TriangulationEdge* boundaryEdges = scratch.triangulationEdges.data();
    std::uint8_t* boundaryBuckets = scratch.triangulationBuckets.data();
    std::size_t interior = 0, boundary = 0;
    for (std::size_t i = 0; i < total; ++i) {
        const DownscaledEdge d = downscaled[i];
        // An entry naming no edge of this node, or a corner beyond the level, gives no triangle on any path.
        if (d.edgeIndex >= edgeCount || d.coarseCorner >= cornerCount)
            continue;
        const SurfaceEdge& edge = surfaceEdges[d.edgeIndex];
        const int a = edge.dir;
        const vec3i c = coarseCorner(info, d.coarseCorner);
        const int b1 = a == 0 ? 1 : 0, b2 = a == 2 ? 1 : 2;
        const int bucket = kBuckets.bucket[a][placeAlong(c[b1], n)][placeAlong(c[b2], n)];
        const TriangulationEdge record { edge.corner0,
            { static_cast<std::uint8_t>(c[0]), static_cast<std::uint8_t>(c[1]), static_cast<std::uint8_t>(c[2]) },
            static_cast<std::uint8_t>(a) };
        if (bucket == DCData::kInteriorBucket) {
            interiorEdges[interior++] = record;
        } else if (bucket > 0) {
            boundaryEdges[boundary] = record;
            boundaryBuckets[boundary++] = static_cast<std::uint8_t>(bucket);
        }
    }
    std::uint32_t counts[DCData::kBucketCount] = {};
    for (std::size_t i = 0; i < boundary; ++i)
        ++counts[boundaryBuckets[i]];
    data.bucketBegin[0] = 0;
    data.bucketBegin[1] = static_cast<std::uint32_t>(interior);
    for (int b = 1; b < DCData::kBucketCount; ++b)
        data.bucketBegin[b + 1] = data.bucketBegin[b] + counts[b];
    std::uint32_t next[DCData::kBucketCount];
    std::copy(data.bucketBegin, data.bucketBegin + DCData::kBucketCount, next);
    for (std::size_t i = 0; i < boundary; ++i)
        interiorEdges[next[boundaryBuckets[i]]++] = boundaryEdges[i];
    data.edges.resize(interior + boundary);
}

void GridNode::generateIndicesDC(const IndexedTriMesh& mesh, std::vector<TriangleIndexed>& out) const
{
    for (const OctreeNode::NodeFace& face : m_nodeFaces)
        generateFaceIndices(face, mesh, out);
    for (const OctreeNode::QuadEdge& edge : m_quadEdges)
        generateEdgeIndices(edge, out);

    const DualContouringLookupTables& tables = DualContouringLookupTables::getSingleton();
    const ResolutionInfo info = getResolutionInfo(m_resolutionLevel);
    const int step = info.step;
    // Cube index steps from an edge's lower corner to the four cubes around it.
    int cubeSteps[3][4];
    for (int a = 0; a < 3; ++a)
        for (int k = 0; k < 4; ++k)
            cubeSteps[a][k] = cubeIndex(info, tables.m_edgeCubeOffsets[a][k]);
    const std::uint16_t* cubeToSurfaceCube = m_dcData->cubeToSurfaceCube.data();
    // The edges whose four cubes all lie in this node.
    for (const TriangulationEdge& edge : m_dcData->bucket(DCData::kInteriorBucket)) {
        const int a = edge.axis;
        const vec3i c(edge.corner[0], edge.corner[1], edge.corner[2]);
        // The other two coordinates lie inside, so with the edge's own inside too no cube needs a check.
        const bool inside = c[a] < info.cubesPerAxis;
        const int base = cubeIndex(info, c);
        std::uint32_t u[4];
        bool complete = true;
        for (int k = 0; k < 4 && complete; ++k) {
            const std::uint16_t i = inside ? cubeToSurfaceCube[base + cubeSteps[a][k]]
                                           : surfaceCubeAt(*this, info, c + tables.m_edgeCubeOffsets[a][k]);
            if (i == DCData::kNoSurfaceCube) {
                qWarning() << "[generateIndices] Could not find required neighbor " << m_area.m_min + c * step;
                complete = false;
                break;
            }
            const SurfaceCube& cube = m_dcData->cubes[i];
            const std::uint8_t local = cube.edgeVertex[SurfaceCube::kSharedEdgeIndex[a][k]];
            // An edge whose cubes see no sign change on it (signs repaired after sampling) has no quad.
            if (local == kNoLocalVertex)
                complete = false;
            u[k] = cube.firstVertex + local;
        }
        if (complete)
            emitQuad(u, m_signs[edge.corner0], a, false, out);
    }
}

void GridNode::generateFaceIndices(
    const OctreeNode::NodeFace& face, const IndexedTriMesh& mesh, std::vector<TriangleIndexed>& out)
{
    const DualContouringLookupTables& tables = DualContouringLookupTables::getSingleton();
    const GridNode* nodes[2]
        = { static_cast<const GridNode*>(face.nodes[0]), static_cast<const GridNode*>(face.nodes[1]) };
    const ResolutionInfo infos[2]
        = { getResolutionInfo(nodes[0]->m_resolutionLevel), getResolutionInfo(nodes[1]->m_resolutionLevel) };
    const int m = nodes[1]->m_resolutionLevel > nodes[0]->m_resolutionLevel ? 1 : 0;
    const GridNode& fine = *nodes[m];
    const ResolutionInfo& fineInfo = infos[m];
    const int levelDiff[2] = { fineInfo.level - infos[0].level, fineInfo.level - infos[1].level };
    const int layer[2] = { infos[0].cubesPerAxis - 1, 0 };
    const int f = face.dir;

    // The finer side's edges in the shared face (its upper face when it is the lower side), off the rim.
    for (const TriangulationEdge& edge : fine.m_dcData->bucket(DCData::faceBucket(f, m == 0 ? 1 : 0))) {
        const int a = edge.axis;
        vec3i c(edge.corner[0], edge.corner[1], edge.corner[2]);
        c[f] = 1;
        const SurfaceCube* cubes[4];
        std::uint8_t local[4];
        const SurfaceCube* sideCubes[2][2] = {};
        int sideCount[2] = { 0, 0 };
        bool found = true;
        for (int k = 0; k < 4 && found; ++k) {
            vec3i cube = c + tables.m_edgeCubeOffsets[a][k];
            const int side = cube[f];
            for (int i = 0; i < 3; ++i)
                cube[i] >>= levelDiff[side];
            cube[f] = layer[side];
            const std::uint16_t i = surfaceCubeAt(*nodes[side], infos[side], cube);
            if (i == DCData::kNoSurfaceCube) {
                qWarning() << "[generateFaceIndices] Could not find required neighbor " << k << ".";
                found = false;
                break;
            }
            cubes[k] = &nodes[side]->m_dcData->cubes[i];
            sideCubes[side][sideCount[side]++] = cubes[k];
            local[k] = cubes[k]->edgeVertex[SurfaceCube::kSharedEdgeIndex[a][k]];
        }
        if (!found)
            continue;

        // A coarse cube standing for both cubes of its side does not have the fine edge as an edge of its
        // own: its vertex is the one whose normal matches the other side's best.
        for (int coarse = 0; coarse < 2; ++coarse) {
            if (sideCubes[coarse][0] != sideCubes[coarse][1])
                continue;
            const int other = 1 - coarse;
            int reference = -1;
            for (int k = 0; k < 4 && reference < 0; ++k)
                if (cubes[k] == sideCubes[other][0])
                    reference = k;
            if (reference < 0 || local[reference] == kNoLocalVertex)
                break;
            const std::size_t vertex = static_cast<std::size_t>(cubes[reference]->firstVertex) + local[reference];
            if (vertex >= mesh.getNumVertices())
                break;
            const std::uint8_t best = bestMatchingVertex(*sideCubes[coarse][0], mesh, mesh.getNormals()[vertex]);
            for (int k = 0; k < 4; ++k)
                if (cubes[k] == sideCubes[coarse][0])
                    local[k] = best;
            break;
        }

        std::uint32_t u[4];
        bool complete = true;
        for (int k = 0; k < 4; ++k) {
            if (local[k] == kNoLocalVertex) {
                qWarning() << "[generateFaceIndices] Could not find vertex in neighbor " << k << ".";
                complete = false;
            }
            u[k] = cubes[k]->firstVertex + local[k];
        }
        if (complete)
            emitQuad(u, fine.m_signs[edge.corner0], a, true, out);
    }
}

void GridNode::generateEdgeIndices(const OctreeNode::QuadEdge& edge, std::vector<TriangleIndexed>& out)
{
    const DualContouringLookupTables& tables = DualContouringLookupTables::getSingleton();
    const int a = edge.dir;
    const int b1 = a == 0 ? 1 : 0, b2 = a == 2 ? 1 : 2;
    const GridNode* nodes[4];
    ResolutionInfo infos[4];
    int s = 0;
    for (int k = 0; k < 4; ++k) {
        nodes[k] = static_cast<const GridNode*>(edge.nodes[k]);
        infos[k] = getResolutionInfo(nodes[k]->m_resolutionLevel);
        if (nodes[k]->m_resolutionLevel > nodes[s]->m_resolutionLevel)
            s = k;
    }
    const GridNode& fine = *nodes[s];
    const vec3i line = nodes[0]->m_area.m_min + vec3i::filled(1 << nodes[0]->m_area.m_level);

    // One quad for the fine edge with finest lower corner p.
    const auto emit = [&](const vec3i& p, std::uint16_t corner0) {
        std::uint32_t u[4];
        for (int k = 0; k < 4; ++k) {
            const vec3i relative = p + tables.m_edgeCubeOffsets[a][k] - nodes[k]->m_area.m_min;
            const int shift = infos[k].shift;
            const vec3i cube(relative[0] >> shift, relative[1] >> shift, relative[2] >> shift);
            const std::uint16_t i = surfaceCubeAt(*nodes[k], infos[k], cube);
            if (i == DCData::kNoSurfaceCube) {
                qWarning() << "[generateEdgeIndices] Could not find required neighbor!";
                return;
            }
            const SurfaceCube& c = nodes[k]->m_dcData->cubes[i];
            const std::uint8_t local = c.edgeVertex[SurfaceCube::kSharedEdgeIndex[a][k]];
            if (local == kNoLocalVertex)
                return;
            u[k] = c.firstVertex + local;
        }
        emitQuad(u, fine.m_signs[corner0], a, false, out);
    };

    const int scale = 1 << infos[s].shift;
    const int rel1 = line[b1] - fine.m_area.m_min[b1], rel2 = line[b2] - fine.m_area.m_min[b2];
    const int end = kCornersPerAxis - 1;
    if ((rel1 == 0 || rel1 == end) && (rel2 == 0 || rel2 == end)) {
        // The line runs along an edge of the finer node: its bucket holds exactly the edges on it.
        for (const TriangulationEdge& e : fine.m_dcData->bucket(DCData::lineBucket(a, rel1 == end, rel2 == end)))
            emit(fine.m_area.m_min + vec3i(e.corner[0], e.corner[1], e.corner[2]) * scale, e.corner0);
        return;
    }
    // Leaves of different sizes: the line may cross the finer node.
    for (const DownscaledEdge& d : fine.m_downscaledEdges) {
        const SurfaceEdge& surfaceEdge = fine.m_surfaceEdges[d.edgeIndex];
        if (surfaceEdge.dir != a)
            continue;
        const vec3i p = fine.m_area.m_min + coarseCorner(infos[s], d.coarseCorner) * scale;
        if (p[b1] == line[b1] && p[b2] == line[b2])
            emit(p, surfaceEdge.corner0);
    }
}

} // namespace Merix::Core
