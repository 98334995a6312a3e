// Vertex placement of the grid leaves: the choice of a leaf's vertex-generation level, the per-cube tests
// of one level, and the vertices of the surface cubes.

#include "core/utility/volumetric_csg/cube_coordinates.h"
#include "core/utility/volumetric_csg/dual_contouring_lookup_tables.h"
#include "core/utility/volumetric_csg/generic_dc_grid.h"
#include "core/utility/volumetric_csg/grid_node.h"
#include "core/utility/volumetric_csg/vertex_scratch.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

namespace Merix::Core {

using Math::vec3f;
using Math::vec3i;
using namespace CubeCoordinates;

namespace {

/// A cube has at most twelve crossings.
constexpr int kMaxCrossings = 12;

struct Crossing
{
    vec3f point;
    vec3f normal;
};

int coarseCornerIndex(const GridNode::ResolutionInfo& info, int x, int y, int z)
{
    return x * info.cornersPerSlice + y * info.cornersPerAxis + z;
}

/// The corner mask of cube (x, y, z) of the level, read from the finest signs at its coarse corners.
std::uint8_t coarseCubeMask(const GridNode::ResolutionInfo& info, int x, int y, int z, const bool* signs)
{
    const int step = info.step;
    const int base = (x * GridNode::kStride[0] + y * GridNode::kStride[1] + z) * step;
    return GridNode::getCubeBitMask(
        base, GridNode::kStride[0] * step, GridNode::kStride[1] * step, GridNode::kStride[2] * step, signs);
}

/// Calls visit(x, y, z, mask) for every surface cube of the level, x outermost and z innermost; a non-zero
/// result of visit ends the walk and is returned.
template <class Visit>
int forEachSurfaceCube(const GridNode::ResolutionInfo& info, const bool* signs, const Visit& visit)
{
    for (int x = 0; x < info.cubesPerAxis; ++x) {
        for (int y = 0; y < info.cubesPerAxis; ++y) {
            for (int z = 0; z < info.cubesPerAxis; ++z) {
                const std::uint8_t mask = coarseCubeMask(info, x, y, z, signs);
                if (mask == 0 || mask == 255)
                    continue;
                if (const int result = visit(x, y, z, mask))
                    return result;
            }
        }
    }
    return 0;
}

/// The surface edge standing for a cube edge of the cube whose lower coarse corner is `corner`.
std::uint16_t cubeEdgeSurfaceEdge(
    const GridNode::ResolutionInfo& info, const std::uint16_t* coarseEdges, int corner, const DirectedEdge& edge)
{
    const int cx = (edge.corner >> 2) & 1, cy = (edge.corner >> 1) & 1, cz = edge.corner & 1;
    const int coarse = corner + cx * info.cornersPerSlice + cy * info.cornersPerAxis + cz;
    return coarseEdges[edge.axis * info.cornerCount + coarse];
}

/// The mass point of the crossings moved towards their tangent planes, at most `iterations` passes.
vec3f relaxedProjection(const Crossing* crossings, int count, int iterations, float tolerance)
{
    vec3f v;
    for (int i = 0; i < count; ++i)
        v += crossings[i].point;
    v = v / static_cast<float>(count);
    for (int pass = 0; pass < iterations; ++pass) {
        float error = 0.0f;
        for (int i = 0; i < count; ++i) {
            const float d = (crossings[i].point - v).dot(crossings[i].normal);
            v = v + crossings[i].normal * (0.6f * d);
            error += d * d;
        }
        if (tolerance > error)
            break;
    }
    return v;
}

/// Crossings of the cube's sign-changing edges that have a surface edge; a sign change without one
/// (inconsistent data) is left out.
int gatherCrossings(const GridNode& node, const GridNode::ResolutionInfo& info, const std::uint16_t* coarseEdges,
    int corner, const std::vector<DirectedEdge>& edges, const std::vector<vec3f>& positions, Crossing* out)
{
    int count = 0;
    for (const DirectedEdge& edge : edges) {
        const std::uint16_t j = cubeEdgeSurfaceEdge(info, coarseEdges, corner, edge);
        if (j == GridNode::kNoSurfaceEdge)
            continue;
        out[count].point = positions[j];
        out[count].normal = node.m_surfaceEdges[j].getNormal(node);
        ++count;
    }
    return count;
}

} // namespace

VertexScratch& vertexScratch()
{
    thread_local std::unique_ptr<VertexScratch> scratch;
    if (!scratch)
        scratch = std::make_unique<VertexScratch>();
    return *scratch;
}

std::uint16_t* VertexScratch::clearedCoarseEdges(int level)
{
    std::uint16_t* table = coarseEdges + kCoarseOffset[level];
    std::fill(table, coarseEdges + kCoarseOffset[level + 1], GridNode::kNoSurfaceEdge);
    return table;
}

bool GridNode::downscaleEdges(const ResolutionInfo& info, bool topologicalSafety, bool stopAtFirstFailure,
    std::uint16_t* coarseEdges, std::vector<DownscaledEdge>* out, bool* acceptedCubes) const
{
    const DualContouringLookupTables& tables = DualContouringLookupTables::getSingleton();
    const int shift = info.shift, step = info.step, cubesPerAxis = info.cubesPerAxis;
    for (std::size_t j = 0; j < m_surfaceEdges.size(); ++j) {
        const SurfaceEdge& edge = m_surfaceEdges[j];
        const int a = edge.dir;
        const int a1 = (a + 1) % 3, a2 = (a + 2) % 3;
        const vec3i corner = finestCorner(edge.corner0);
        const vec3i coarse = shiftRight(corner, shift);
        const int r1 = corner[a1] % step, r2 = corner[a2] % step;
        if (r1 == 0 && r2 == 0) {
            const int c = coarseCornerIndex(info, coarse[0], coarse[1], coarse[2]);
            std::uint16_t& entry = coarseEdges[a * info.cornerCount + c];
            if (entry == kNoSurfaceEdge) {
                entry = static_cast<std::uint16_t>(j);
                if (out)
                    out->push_back(DownscaledEdge { static_cast<std::uint16_t>(j), static_cast<std::uint16_t>(c) });
                continue;
            }
            // A second crossing on one coarse edge would vanish at this level.
            if (stopAtFirstFailure)
                return false;
            if (acceptedCubes) {
                for (int k = 0; k < 4; ++k) {
                    const vec3i cube = shiftRight(corner + tables.m_edgeCubeOffsets[a][k], shift);
                    if (cubeInRange(cube, cubesPerAxis))
                        acceptedCubes[cubeIndex(info, cube)] = false;
                }
            }
        } else if ((r1 == 0) != (r2 == 0) && topologicalSafety) {
            const int normalAxis = r1 == 0 ? a1 : a2;
            const int inFaceAxis = r1 == 0 ? a2 : a1;
            const vec3i base = coarse * step;
            const int baseIndex = base[0] * kStride[0] + base[1] * kStride[1] + base[2];
            if (faceContainsSignChange(m_signs, static_cast<std::uint16_t>(baseIndex),
                    static_cast<std::uint16_t>(kStride[a] * step),
                    static_cast<std::uint16_t>(kStride[inFaceAxis] * step)))
                continue;
            if (stopAtFirstFailure)
                return false;
            if (acceptedCubes) {
                vec3i lower = coarse;
                lower[normalAxis] -= 1;
                for (const vec3i& cube : { coarse, lower })
                    if (cubeInRange(cube, cubesPerAxis))
                        acceptedCubes[cubeIndex(info, cube)] = false;
            }
        }
    }
    return true;
}

int GridNode::generateCandidateVertices(const ResolutionInfo& info, const std::vector<vec3f>& positions,
    GenericDCGrid* grid, int iterations, const std::uint16_t* coarseEdges, VertexCandidate* candidates,
    bool* acceptedCubes) const
{
    const DualContouringLookupTables& tables = DualContouringLookupTables::getSingleton();
    const float tolerance = grid->m_vertexTolerance;
    const vec3i& p = m_area.m_min;
    Crossing crossings[kMaxCrossings];
    return forEachSurfaceCube(info, m_signs, [&](int x, int y, int z, std::uint8_t mask) {
        const int ci = cubeIndex(info, vec3i(x, y, z));
        VertexCandidate& candidate = candidates[ci];
        candidate.valid = true;
        const int count = gatherCrossings(*this, info, coarseEdges, coarseCornerIndex(info, x, y, z),
            tables.m_signChangeEdges[mask], positions, crossings);

        int failure = 0;
        if (tables.m_clusterEdges[mask].size() >= 2) {
            failure = 1;
        } else if (count == 0) {
            // Nothing to place a vertex from: the cube cannot stand at this level.
            failure = 2;
        } else {
            candidate.position = relaxedProjection(crossings, count, iterations, tolerance);
            const int cube[3] = { x, y, z };
            for (int i = 0; i < 3 && failure == 0; ++i) {
                const float lo
                    = static_cast<float>(cube[i] * info.step + p[i]) * grid->m_cellSize + grid->m_origin[i] - tolerance;
                const float hi = static_cast<float>((cube[i] + 1) * info.step + p[i]) * grid->m_cellSize
                    + grid->m_origin[i] + tolerance;
                // Written so that a NaN position fails too.
                if (!(candidate.position[i] >= lo && candidate.position[i] <= hi))
                    failure = 2;
            }
        }
        if (failure != 0) {
            if (!acceptedCubes)
                return failure;
            acceptedCubes[ci] = false;
            return 0;
        }
        vec3f normal;
        for (int i = 0; i < count; ++i)
            normal += crossings[i].normal;
        normal.pseudoNormalize();
        candidate.normal = normal;
        return 0;
    });
}

bool GridNode::testCandidateVertices(const ResolutionInfo& info, const std::vector<vec3f>& positions, float maxError,
    float maxNormalDeviation, const VertexCandidate* candidates, bool* acceptedCubes) const
{
    const DualContouringLookupTables& tables = DualContouringLookupTables::getSingleton();
    const int limit = acceptedCubes ? info.cubeCount : 1;
    int failures = 0;
    for (std::size_t j = 0; j < m_surfaceEdges.size(); ++j) {
        const SurfaceEdge& edge = m_surfaceEdges[j];
        const vec3i corner = finestCorner(edge.corner0);
        const vec3f& point = positions[j];
        const vec3f normal = edge.getNormal(*this);
        int collected[4];
        int count = 0;
        for (int k = 0; k < 4; ++k) {
            const vec3i cube = shiftRight(corner + tables.m_edgeCubeOffsets[edge.dir][k], info.shift);
            if (!cubeInRange(cube, info.cubesPerAxis))
                continue;
            const int ci = cubeIndex(info, cube);
            if ((acceptedCubes && !acceptedCubes[ci])
                || std::find(collected, collected + count, ci) != collected + count)
                continue;
            collected[count++] = ci;
        }
        for (int k = 0; k < count; ++k) {
            const VertexCandidate& candidate = candidates[collected[k]];
            const bool fails = !candidate.valid || std::fabs((point - candidate.position).dot(normal)) > maxError
                || std::fabs(1.0f - candidate.normal.dot(normal)) > maxNormalDeviation;
            if (!fails)
                continue;
            if (acceptedCubes)
                acceptedCubes[collected[k]] = false;
            ++failures;
        }
        if (failures >= limit)
            return false;
    }
    return true;
}

bool GridNode::testGridResolution(int level, float maxError, float maxNormalDeviation, GenericDCGrid* grid,
    const std::vector<vec3f>& positions, std::vector<DownscaledEdge>& out, bool& downscaled,
    bool& failedOnCluster) const
{
    VertexScratch& scratch = vertexScratch();
    const ResolutionInfo info = getResolutionInfo(static_cast<std::uint8_t>(level));
    downscaled = false;
    std::uint16_t* coarseEdges = scratch.clearedCoarseEdges(level);
    downscaled = downscaleEdges(info, grid->m_ensureTopologicalSafety, true, coarseEdges, &out, nullptr);
    if (!downscaled)
        return false;
    VertexCandidate* candidates = scratch.candidates;
    std::memset(static_cast<void*>(candidates), 0, sizeof(VertexCandidate) * info.cubeCount);
    const int result = generateCandidateVertices(
        info, positions, grid, std::min(grid->m_maxVertexIterations, 5), coarseEdges, candidates, nullptr);
    if (result != 0) {
        failedOnCluster = result == 1;
        return false;
    }
    return testCandidateVertices(info, positions, maxError, maxNormalDeviation, candidates, nullptr);
}

void GridNode::computeRequiredGridResolution(float maxError, float maxNormalDeviation, GenericDCGrid* grid)
{
    if (m_stateFlags & kResolutionComputed)
        return;
    m_resolutionLevel = 255;
    m_stateFlags |= kResolutionComputed;

    if (maxError > 0.0f) {
        VertexScratch& scratch = vertexScratch();
        computeEdgePositions(grid, scratch.positions);
        std::vector<DownscaledEdge>& list = scratch.downscaledEdges;
        for (int i = 0; i < 4; ++i) {
            const int level = grid->m_simplifyBottomUp ? 3 - i : i;
            bool failedOnCluster = false, downscaled = false;
            list.clear();
            if (testGridResolution(
                    level, maxError, maxNormalDeviation, grid, scratch.positions, list, downscaled, failedOnCluster)) {
                m_resolutionLevel = static_cast<std::uint8_t>(level);
                m_downscaledEdges.assign(list.begin(), list.end());
                if (!grid->m_simplifyBottomUp)
                    return;
            } else if (grid->m_simplifyBottomUp && !failedOnCluster) {
                break;
            }
        }
        if (m_resolutionLevel != 255)
            return;
    }

    m_resolutionLevel = 4;
    m_downscaledEdges.resize(m_surfaceEdges.size());
    for (std::size_t j = 0; j < m_surfaceEdges.size(); ++j)
        m_downscaledEdges[j] = DownscaledEdge { static_cast<std::uint16_t>(j), m_surfaceEdges[j].corner0 };
}

void GridNode::testCubesAtLayer(int level, float maxError, float maxNormalDeviation, int iterations,
    GenericDCGrid* grid, const std::vector<vec3f>& positions, std::uint16_t* coarseEdges, bool* acceptedCubes) const
{
    const ResolutionInfo info = getResolutionInfo(static_cast<std::uint8_t>(level));
    std::fill(acceptedCubes, acceptedCubes + info.cubeCount, true);
    downscaleEdges(info, grid->m_ensureTopologicalSafety, false, coarseEdges, nullptr, acceptedCubes);
    VertexCandidate* candidates = vertexScratch().candidates;
    std::memset(static_cast<void*>(candidates), 0, sizeof(VertexCandidate) * info.cubeCount);
    generateCandidateVertices(info, positions, grid, iterations, coarseEdges, candidates, acceptedCubes);
    testCandidateVertices(info, positions, maxError, maxNormalDeviation, candidates, acceptedCubes);
}

void GridNode::processSurfaceCube(std::uint8_t mask, std::uint16_t coarseCorner, const ResolutionInfo& info,
    const std::uint16_t* coarseEdges, const std::vector<vec3f>& positions, GenericDCGrid* grid, SurfaceCube& cube,
    std::vector<TNPVertex>& vertices) const
{
    const DualContouringLookupTables& tables = DualContouringLookupTables::getSingleton();
    cube.cornerMask = mask;
    cube.edgeVertex.fill(SurfaceCube::kNoEdgeVertex);
    cube.firstVertex = static_cast<std::uint32_t>(vertices.size());
    std::uint16_t representative[kMaxCrossings];
    int count = 0;

    for (const std::vector<DirectedEdge>& cluster : tables.m_clusterEdges[mask]) {
        // The cluster's edges that have a surface edge, with it.
        DirectedEdge edges[kMaxCrossings];
        std::uint16_t surfaceEdges[kMaxCrossings];
        Crossing crossings[kMaxCrossings];
        int usable = 0;
        for (const DirectedEdge& edge : cluster) {
            const std::uint16_t j = cubeEdgeSurfaceEdge(info, coarseEdges, coarseCorner, edge);
            if (j == kNoSurfaceEdge)
                continue;
            edges[usable] = edge;
            surfaceEdges[usable] = j;
            crossings[usable].point = positions[j];
            crossings[usable].normal = m_surfaceEdges[j].getNormal(*this);
            ++usable;
        }
        if (usable == 0)
            continue;

        const int first = count;
        const vec3f position
            = relaxedProjection(crossings, usable, grid->m_maxVertexIterations, grid->m_vertexTolerance);
        TNPVertex vertex {};
        vertex.normal = crossings[0].normal;
        vertex.position = position;
        vertices.push_back(vertex);
        representative[count] = surfaceEdges[0];
        cube.edgeVertex[edges[0].index] = static_cast<std::uint8_t>(count);
        ++count;

        for (int e = 1; e < usable; ++e) {
            const SurfaceEdge& surfaceEdge = m_surfaceEdges[surfaceEdges[e]];
            const vec3f& normal = crossings[e].normal;
            cube.edgeVertex[edges[e].index] = SurfaceCube::kNoEdgeVertex;
            int shared = -1;
            for (int k = first; k < count && shared < 0; ++k) {
                const SurfaceEdge& rep = m_surfaceEdges[representative[k]];
                if (rep.smoothGroup == surfaceEdge.smoothGroup
                    && rep.getNormal(*this).dot(normal) > grid->m_normalGroupingThreshold)
                    shared = k;
            }
            if (shared >= 0) {
                cube.edgeVertex[edges[e].index] = static_cast<std::uint8_t>(shared);
                vertices[cube.firstVertex + shared].normal += normal;
                continue;
            }
            cube.edgeVertex[edges[e].index] = static_cast<std::uint8_t>(count);
            representative[count] = surfaceEdges[e];
            vertex.normal = normal;
            vertex.position = position;
            vertices.push_back(vertex);
            ++count;
        }
    }
}

void GridNode::generateVerticesDC(GenericDCGrid* grid)
{
    if (!m_dcData)
        allocateDCData();
    VertexScratch& scratch = vertexScratch();
    const ResolutionInfo info = getResolutionInfo(m_resolutionLevel);
    std::uint16_t* coarseEdges = scratch.clearedCoarseEdges(info.level);
    computeEdgePositions(grid, scratch.positions);
    for (const DownscaledEdge& d : m_downscaledEdges)
        if (d.edgeIndex < m_surfaceEdges.size() && d.coarseCorner < info.cornerCount)
            coarseEdges[m_surfaceEdges[d.edgeIndex].dir * info.cornerCount + d.coarseCorner] = d.edgeIndex;

    m_vertices.clear();
    std::vector<SurfaceCube>& cubes = m_dcData->cubes;
    forEachSurfaceCube(info, m_signs, [&](int x, int y, int z, std::uint8_t mask) {
        m_dcData->cubeToSurfaceCube[cubeIndex(info, vec3i(x, y, z))] = static_cast<std::uint16_t>(cubes.size());
        cubes.emplace_back();
        processSurfaceCube(mask, static_cast<std::uint16_t>(coarseCornerIndex(info, x, y, z)), info, coarseEdges,
            scratch.positions, grid, cubes.back(), m_vertices);
        return 0;
    });
}

void GridNode::generateVertexForEachCube(int depth, GenericDCGrid* grid, std::vector<vec3f>& out) const
{
    const DualContouringLookupTables& tables = DualContouringLookupTables::getSingleton();
    VertexScratch& scratch = vertexScratch();
    const int level = 4 - depth;
    const ResolutionInfo info = getResolutionInfo(static_cast<std::uint8_t>(level));
    std::uint16_t* coarseEdges = scratch.clearedCoarseEdges(level);
    downscaleEdges(info, false, false, coarseEdges, nullptr, nullptr);
    computeEdgePositions(grid, scratch.positions);
    const int iterations = std::min(grid->m_maxVertexIterations, 3);
    Crossing crossings[kMaxCrossings];
    forEachSurfaceCube(info, m_signs, [&](int x, int y, int z, std::uint8_t mask) {
        const int count = gatherCrossings(*this, info, coarseEdges, coarseCornerIndex(info, x, y, z),
            tables.m_signChangeEdges[mask], scratch.positions, crossings);
        if (count > 0)
            out.push_back(relaxedProjection(crossings, count, iterations, grid->m_vertexTolerance));
        return 0;
    });
}

} // namespace Merix::Core
