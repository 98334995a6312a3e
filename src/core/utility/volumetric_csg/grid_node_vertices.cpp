// Vertex placement of the grid leaves: the choice of a leaf's vertex-generation level, the per-cube tests
// of one level, and the vertices of the surface cubes.

#include "core/utility/volumetric_csg/cube_coordinates.h"
#include "core/utility/volumetric_csg/dual_contouring_lookup_tables.h"
#include "core/utility/volumetric_csg/generic_dc_grid.h"
#include "core/utility/volumetric_csg/grid_node.h"
#include "core/utility/volumetric_csg/vertex_scratch.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>

#include <emmintrin.h>

namespace Merix::Core {

using Math::vec3f;
using Math::vec3i;
using namespace CubeCoordinates;

namespace {

/// A cube has at most twelve crossings.
constexpr int kMaxCrossings = 12;

using Crossing = VertexScratch::Crossing;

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
    if (info.level == 4) {
        // The finest level: a whole row of sixteen masks at once, most of them uniform.
        std::uint8_t masks[16];
        for (int x = 0; x < 16; ++x) {
            for (int y = 0; y < 16; ++y) {
                for (unsigned bits = finestRowMasks(signs, x, y, masks); bits != 0; bits &= bits - 1) {
                    const int z = std::countr_zero(bits);
                    if (const int result = visit(x, y, z, masks[z]))
                        return result;
                }
            }
        }
        return 0;
    }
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

/// Crossings of those of the cube's `edges` that have a surface edge, and when asked for, the surface edge
/// and cube edge number of each; a sign change without a surface edge (inconsistent data) is left out.
int gatherCrossings(const GridNode& node, const GridNode::ResolutionInfo& info, const std::uint16_t* coarseEdges,
    int corner, const std::vector<DirectedEdge>& edges, const std::vector<vec3f>& positions, Crossing* out,
    std::uint16_t* surfaceEdges = nullptr, std::uint8_t* cubeEdges = nullptr)
{
    const vec3f* normals = node.m_storeNormals ? node.m_edgeNormals.data() : nullptr;
    int count = 0;
    for (const DirectedEdge& edge : edges) {
        const std::uint16_t j = cubeEdgeSurfaceEdge(info, coarseEdges, corner, edge);
        if (j == GridNode::kNoSurfaceEdge)
            continue;
        out[count].point = positions[j];
        out[count].normal = normals ? normals[j] : vec3f();
        if (surfaceEdges) {
            surfaceEdges[count] = j;
            cubeEdges[count] = edge.index;
        }
        ++count;
    }
    return count;
}

/// m_clusterEdges flattened per mask: the number of clusters, the size of each and their cube edge
/// numbers one cluster after the other (a mask has at most four clusters and twelve edges).
struct MaskClusters
{
    std::uint8_t clusterCount;
    std::uint8_t size[4];
    std::uint8_t edges[12];
};

const MaskClusters* maskClusters()
{
    static const std::array<MaskClusters, 256> table = [] {
        const DualContouringLookupTables& tables = DualContouringLookupTables::getSingleton();
        std::array<MaskClusters, 256> flat {};
        for (int m = 0; m < 256; ++m) {
            int e = 0;
            flat[m].clusterCount = static_cast<std::uint8_t>(tables.m_clusterEdges[m].size());
            for (std::size_t c = 0; c < tables.m_clusterEdges[m].size(); ++c) {
                flat[m].size[c] = static_cast<std::uint8_t>(tables.m_clusterEdges[m][c].size());
                for (const DirectedEdge& edge : tables.m_clusterEdges[m][c])
                    flat[m].edges[e++] = edge.index;
            }
        }
        return flat;
    }();
    return table.data();
}

/// The vertices a surface cube has made so far: smoothing group and normal of each one's first edge (the
/// normal stays where the caller keeps it; nothing here is cleared per cube) and the vertex record.
struct CubeVertices
{
    int count = 0;
    std::uint16_t group[kMaxCrossings];
    const vec3f* normal[kMaxCrossings];
    TNPVertex* vertex[kMaxCrossings];
};

/// Makes room for one cube's vertices (at most one per crossing) without moving them while the cube is
/// placed; the list still grows geometrically.
void reserveCubeVertices(std::vector<TNPVertex>& vertices)
{
    if (vertices.capacity() - vertices.size() < static_cast<std::size_t>(kMaxCrossings))
        vertices.reserve(std::max(2 * vertices.capacity(), vertices.size() + kMaxCrossings));
}

/// The dot product above which two crossings of a cluster share a vertex. A node without normals gives every
/// crossing the zero normal: grouping by normals would give each crossing a vertex of its own at the cluster's
/// position, and the triangles of neighbouring cubes would no longer share their vertices (an open mesh), so
/// there all crossings of a smoothing group share one vertex.
float groupingThreshold(const GridNode& node, const GenericDCGrid& grid)
{
    return node.m_storeNormals ? grid.m_normalGroupingThreshold : -std::numeric_limits<float>::max();
}

/// Appends the vertices of one sign cluster at `position`: one for its first edge, then one for each
/// further edge that no earlier vertex of the cluster takes (same smoothing group, normals closer than the
/// grouping threshold); a taken edge adds its normal to that vertex. Fills the cube's edgeVertex entries.
/// normalOf(e) is the normal of the cluster's e-th crossing; `vertices` has room for every crossing.
template <class NormalOf>
void placeClusterVertices(const GridNode::SurfaceEdge* surfaceEdgeRecords, float groupingThreshold,
    const vec3f& position, const NormalOf& normalOf, const std::uint16_t* surfaceEdges, const std::uint8_t* cubeEdges,
    int count, SurfaceCube& cube, CubeVertices& made, std::vector<TNPVertex>& vertices)
{
    const int first = made.count;
    for (int e = 0; e < count; ++e) {
        const vec3f& normal = normalOf(e);
        const std::uint16_t group = surfaceEdgeRecords[surfaceEdges[e]].smoothGroup;
        int shared = -1;
        for (int k = first; k < made.count && e > 0; ++k) {
            if (made.group[k] == group && made.normal[k]->dot(normal) > groupingThreshold) {
                shared = k;
                break;
            }
        }
        if (shared >= 0) {
            cube.edgeVertex[cubeEdges[e]] = static_cast<std::uint8_t>(shared);
            made.vertex[shared]->normal += normal;
            continue;
        }
        cube.edgeVertex[cubeEdges[e]] = static_cast<std::uint8_t>(made.count);
        made.group[made.count] = group;
        made.normal[made.count] = &normal;
        // Written in place: a record assembled on the stack and copied would be read back before its
        // parts are stored.
        TNPVertex& vertex = vertices.emplace_back();
        vertex.normal = normal;
        vertex.position = position;
        made.vertex[made.count++] = &vertex;
    }
}

/// relaxedProjection of clusters of `count` crossings each (surface edge numbers into `points` and
/// `normals`), eight at a time in two SSE registers per coordinate, with the same operations in the same
/// order, so every result equals relaxedProjection's bit for bit. A lane whose projection has stopped
/// hands over its result and takes the next cluster at once, so no lane idles while others iterate.
class ProjectionLanes
{
public:
    static constexpr int kLanes = 8;

    ProjectionLanes(int count, const vec3f* points, const vec3f* normals, int iterations, float tolerance)
        : m_count(count)
        , m_points(points)
        , m_normals(normals)
        , m_iterations(iterations)
        , m_tolerance(tolerance)
    { }

    /// Projects the clusters ids[0 … n), cluster c reading its crossings from crossings[c], into out[c].
    template <class CrossingsOf>
    void run(const std::uint32_t* ids, std::size_t n, const CrossingsOf& crossingsOf, vec3f* out)
    {
        std::size_t next = 0;
        unsigned active = 0;
        for (int l = 0; l < kLanes && next < n; ++l, ++next) {
            load(l, ids[next], crossingsOf(ids[next]));
            active |= 1u << l;
        }
        if (m_iterations <= 0) {
            // Only the mass points: every lane is done at once.
            for (; active != 0 || next < n;) {
                for (unsigned bits = active; bits != 0; bits &= bits - 1)
                    out[m_cluster[std::countr_zero(bits)]] = lane(std::countr_zero(bits));
                active = 0;
                for (int l = 0; l < kLanes && next < n; ++l, ++next) {
                    load(l, ids[next], crossingsOf(ids[next]));
                    active |= 1u << l;
                }
            }
            return;
        }
        while (active != 0) {
            alignas(16) float error[kLanes];
            pass(error);
            for (unsigned bits = active; bits != 0; bits &= bits - 1) {
                const int l = std::countr_zero(bits);
                if (!(m_tolerance > error[l]) && ++m_passes[l] < m_iterations)
                    continue;
                out[m_cluster[l]] = lane(l);
                if (next < n) {
                    load(l, ids[next], crossingsOf(ids[next]));
                    ++next;
                } else {
                    active &= ~(1u << l);
                }
            }
        }
    }

private:
    /// Puts a cluster into lane l at its mass point.
    void load(int l, std::uint32_t cluster, const std::uint16_t* crossings)
    {
        float sum[3] = { 0.0f, 0.0f, 0.0f };
        for (int i = 0; i < m_count; ++i) {
            const vec3f& p = m_points[crossings[i]];
            const vec3f& n = m_normals[crossings[i]];
            for (int a = 0; a < 3; ++a) {
                m_p[i][a][l] = p[a];
                m_n[i][a][l] = n[a];
                sum[a] += p[a];
            }
        }
        const float divisor = static_cast<float>(m_count);
        for (int a = 0; a < 3; ++a)
            m_v[a][l] = sum[a] / divisor;
        m_cluster[l] = cluster;
        m_passes[l] = 0;
    }

    vec3f lane(int l) const { return vec3f(m_v[0][l], m_v[1][l], m_v[2][l]); }

    /// One pass of every lane; each lane's error sum goes to `error`.
    void pass(float* error)
    {
        const __m128 factor = _mm_set1_ps(0.6f);
        __m128 w[2][3], e[2];
        for (int g = 0; g < 2; ++g) {
            for (int a = 0; a < 3; ++a)
                w[g][a] = _mm_load_ps(m_v[a] + 4 * g);
            e[g] = _mm_setzero_ps();
        }
        for (int i = 0; i < m_count; ++i) {
            for (int g = 0; g < 2; ++g) {
                __m128 n[3];
                for (int a = 0; a < 3; ++a)
                    n[a] = _mm_load_ps(m_n[i][a] + 4 * g);
                const __m128 d
                    = _mm_add_ps(_mm_add_ps(_mm_mul_ps(_mm_sub_ps(_mm_load_ps(m_p[i][0] + 4 * g), w[g][0]), n[0]),
                                     _mm_mul_ps(_mm_sub_ps(_mm_load_ps(m_p[i][1] + 4 * g), w[g][1]), n[1])),
                        _mm_mul_ps(_mm_sub_ps(_mm_load_ps(m_p[i][2] + 4 * g), w[g][2]), n[2]));
                const __m128 move = _mm_mul_ps(factor, d);
                for (int a = 0; a < 3; ++a)
                    w[g][a] = _mm_add_ps(w[g][a], _mm_mul_ps(n[a], move));
                e[g] = _mm_add_ps(e[g], _mm_mul_ps(d, d));
            }
        }
        // Every lane in use was still running, so every lane takes its pass.
        for (int g = 0; g < 2; ++g) {
            for (int a = 0; a < 3; ++a)
                _mm_store_ps(m_v[a] + 4 * g, w[g][a]);
            _mm_store_ps(error + 4 * g, e[g]);
        }
    }

    const int m_count;
    const vec3f* m_points;
    const vec3f* m_normals;
    const int m_iterations;
    const float m_tolerance;
    alignas(16) float m_p[kMaxCrossings][3][kLanes];
    alignas(16) float m_n[kMaxCrossings][3][kLanes];
    alignas(16) float m_v[3][kLanes];
    std::uint32_t m_cluster[kLanes];
    int m_passes[kLanes];
};

/// The position of each of the first `clusterCount` clusters of the scratch record, the clusters of each
/// crossing count together.
void projectClusters(VertexScratch& scratch, std::size_t clusterCount, const vec3f* points, const vec3f* normals,
    int iterations, float tolerance)
{
    const VertexScratch::Cluster* clusters = scratch.clusters.data();
    std::uint32_t* order = scratch.clusterOrder.data();
    std::size_t begin[kMaxCrossings + 2] = {};
    for (std::size_t c = 0; c < clusterCount; ++c)
        ++begin[clusters[c].count + 1];
    for (int k = 1; k <= kMaxCrossings + 1; ++k)
        begin[k] += begin[k - 1];
    std::size_t next[kMaxCrossings + 1];
    std::copy(begin, begin + kMaxCrossings + 1, next);
    for (std::size_t c = 0; c < clusterCount; ++c)
        order[next[clusters[c].count]++] = static_cast<std::uint32_t>(c);

    const std::uint16_t* crossingEdges = scratch.crossingSurfaceEdges.data();
    const auto crossingsOf
        = [clusters, crossingEdges](std::uint32_t c) { return crossingEdges + clusters[c].firstCrossing; };
    for (int count = 1; count <= kMaxCrossings; ++count) {
        if (begin[count + 1] == begin[count])
            continue;
        ProjectionLanes lanes(count, points, normals, iterations, tolerance);
        lanes.run(order + begin[count], begin[count + 1] - begin[count], crossingsOf, scratch.clusterPositions.data());
    }
}

} // namespace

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
    reserveCubeVertices(vertices);
    CubeVertices made;
    // Each cube edge belongs to one cluster: the cube's crossings fit one array, cluster after cluster.
    Crossing crossings[kMaxCrossings];
    std::uint16_t surfaceEdges[kMaxCrossings];
    std::uint8_t cubeEdges[kMaxCrossings];
    int used = 0;
    for (const std::vector<DirectedEdge>& cluster : tables.m_clusterEdges[mask]) {
        Crossing* own = crossings + used;
        const int count = gatherCrossings(
            *this, info, coarseEdges, coarseCorner, cluster, positions, own, surfaceEdges + used, cubeEdges + used);
        if (count == 0)
            continue;
        const vec3f position = relaxedProjection(own, count, grid->m_maxVertexIterations, grid->m_vertexTolerance);
        placeClusterVertices(
            m_surfaceEdges.data(), groupingThreshold(*this, *grid), position,
            [own](int e) -> const vec3f& { return own[e].normal; }, surfaceEdges + used, cubeEdges + used, count, cube,
            made, vertices);
        used += count;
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
    const vec3f* normals = m_edgeNormals.data();
    if (!m_storeNormals) {
        scratch.zeroNormals.assign(m_surfaceEdges.size(), vec3f());
        normals = scratch.zeroNormals.data();
    }

    // What processSurfaceCube does cube by cube, in three sweeps so that the clusters' projections run
    // eight at a time: the surface cubes with the surface edges of their clusters, the positions, then the
    // records and vertices in cube order. Every filled coarse edge lies in at most four cubes, once in each.
    const std::size_t capacity = 4 * m_downscaledEdges.size() + kMaxCrossings;
    if (scratch.crossingSurfaceEdges.size() < capacity) {
        scratch.crossingSurfaceEdges.resize(capacity);
        scratch.crossingCubeEdges.resize(capacity);
        scratch.clusters.resize(capacity);
        scratch.clusterPositions.resize(capacity);
        scratch.clusterOrder.resize(capacity);
    }
    // The table entry of each cube edge relative to the cube's lower coarse corner.
    int edgeOffset[12];
    for (const DirectedEdge& edge : kCubeEdgeTable)
        edgeOffset[edge.index] = edge.axis * info.cornerCount + ((edge.corner >> 2) & 1) * info.cornersPerSlice
            + ((edge.corner >> 1) & 1) * info.cornersPerAxis + (edge.corner & 1);
    const MaskClusters* clusterTable = maskClusters();
    std::uint16_t* crossingEdges = scratch.crossingSurfaceEdges.data();
    std::uint8_t* crossingCubeEdges = scratch.crossingCubeEdges.data();
    VertexScratch::Cluster* clusters = scratch.clusters.data();
    std::size_t crossingCount = 0, clusterCount = 0, cubeCount = 0;
    forEachSurfaceCube(info, m_signs, [&](int x, int y, int z, std::uint8_t mask) {
        scratch.cubeMasks[cubeCount] = mask;
        scratch.cubeIndices[cubeCount] = static_cast<std::uint16_t>(cubeIndex(info, vec3i(x, y, z)));
        const int corner = coarseCornerIndex(info, x, y, z);
        const MaskClusters& entry = clusterTable[mask];
        const std::uint8_t* edges = entry.edges;
        for (int k = 0; k < entry.clusterCount; ++k) {
            int count = 0;
            for (int e = 0; e < entry.size[k]; ++e) {
                const std::uint16_t j = coarseEdges[corner + edgeOffset[edges[e]]];
                if (j == kNoSurfaceEdge)
                    continue;
                crossingEdges[crossingCount + count] = j;
                crossingCubeEdges[crossingCount + count] = edges[e];
                ++count;
            }
            edges += entry.size[k];
            if (count == 0)
                continue;
            clusters[clusterCount++] = VertexScratch::Cluster { static_cast<std::uint32_t>(crossingCount),
                static_cast<std::uint16_t>(cubeCount), static_cast<std::uint8_t>(count) };
            crossingCount += static_cast<std::size_t>(count);
        }
        ++cubeCount;
        return 0;
    });
    projectClusters(
        scratch, clusterCount, scratch.positions.data(), normals, grid->m_maxVertexIterations, grid->m_vertexTolerance);

    std::vector<SurfaceCube>& cubes = m_dcData->cubes;
    cubes.resize(cubeCount);
    m_vertices.clear();
    // At most one vertex per crossing: no record moves while the cubes are placed.
    m_vertices.reserve(crossingCount);
    const SurfaceEdge* surfaceEdgeRecords = m_surfaceEdges.data();
    const float threshold = groupingThreshold(*this, *grid);
    std::size_t c = 0;
    for (std::size_t i = 0; i < cubeCount; ++i) {
        SurfaceCube& cube = cubes[i];
        m_dcData->cubeToSurfaceCube[scratch.cubeIndices[i]] = static_cast<std::uint16_t>(i);
        cube.cornerMask = scratch.cubeMasks[i];
        cube.firstVertex = static_cast<std::uint32_t>(m_vertices.size());
        CubeVertices made;
        for (; c < clusterCount && clusters[c].cube == i; ++c) {
            const std::uint16_t* surfaceEdges = crossingEdges + clusters[c].firstCrossing;
            placeClusterVertices(
                surfaceEdgeRecords, threshold, scratch.clusterPositions[c],
                [normals, surfaceEdges](int e) -> const vec3f& { return normals[surfaceEdges[e]]; }, surfaceEdges,
                crossingCubeEdges + clusters[c].firstCrossing, clusters[c].count, cube, made, m_vertices);
        }
    }
    sortTriangulationEdges();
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
