#include "core/volumes/rle_volume.h"

#include "core/geometry/mesh_cache.h"
#include "core/parallel/omp_wrappers.h"
#include "core/spatial/bvh_scene.h"
#include "core/utility/error_reporting.h"
#include "core/utility/math/quat.h"
#include "core/utility/math/simd_float4.h"
#include "core/volumes/rle_volume_parallel.h"

#include <emmintrin.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>
#include <type_traits>
#include <vector>

namespace Merix::Core {

using Math::vec2f;
using Math::vec3f;

namespace {

constexpr double kMinDeterminant = 2.220446049250313e-16;
constexpr double kSingularInverse = 4503599627370496.0;

/// The grid count round(size / spacing). Not a number or negative is refused: no grid has such a count.
/// A count beyond the int range is reported as the memory limit it exceeds.
int gridCount(float size, float spacing)
{
    const double q = std::round(static_cast<double>(size) / static_cast<double>(spacing));
    if (!(q >= 0.0))
        throwCritical<std::invalid_argument>(
            "Run-length volume grid: size and spacing must give a non-negative number of steps.");
    if (q > 2147483647.0)
        throwCritical<std::runtime_error>("The memory required for run-length volume encoding exceeds the maximum.");
    return static_cast<int>(q);
}

vec3f normalizedOrZero(const vec3f& v)
{
    const float length = v.length();
    return length > 0.0f ? v / length : v;
}

/// Columns per tile side; a tile's rays fit one mask word.
constexpr int kTileEdge = 8;
constexpr int kTileRays = kTileEdge * kTileEdge;
using TileMask = std::uint64_t;
static_assert(kTileRays <= 64 && kTileRays % 4 == 0, "a tile's rays must fill whole lane groups of one mask word");

/// The rays of one tile: all share one direction, whose reciprocal and signs `shared` holds; their origins
/// also by axis, four lanes at a time.
struct RayTile
{
    alignas(16) float origin[3][kTileRays] {};
    /// The first two frame coordinates of each origin, which the robust triangles' edge functions read.
    alignas(16) float frame[2][kTileRays] {};
    Ray rays[kTileRays];
    Ray shared;
};

/// The slab test of the tree's ray walk (`BVH::rayHitsBox`) for four rays of one direction at once, the same
/// operations in the same order on each lane, so each lane decides exactly as the scalar test would: the ray
/// enters the box at a finite distance and leaves it ahead of its origin. Returns one bit per passing lane.
int raysHitBox(const AABB& box, const RayTile& tile, int first)
{
    using Math::simd_float4;
    const Math::vec3f& r = tile.shared.inverseDirection();
    const std::uint8_t* s = tile.shared.signs();
    const Math::vec3f corners[2] = { box.min(), box.max() };
    const simd_float4 ox(_mm_load_ps(tile.origin[0] + first));
    const simd_float4 oy(_mm_load_ps(tile.origin[1] + first));
    const simd_float4 oz(_mm_load_ps(tile.origin[2] + first));
    const simd_float4 tx0 = (simd_float4(corners[s[0]][0]) - ox) * simd_float4(r[0]);
    const simd_float4 ty1 = (simd_float4(corners[1 - s[1]][1]) - oy) * simd_float4(r[1]);
    const simd_float4 tx1 = (simd_float4(corners[1 - s[0]][0]) - ox) * simd_float4(r[0]);
    const simd_float4 ty0 = (simd_float4(corners[s[1]][1]) - oy) * simd_float4(r[1]);
    // a > b ? a : b and a < b ? a : b, NaN lanes taking the second operand, as the scalar selections do.
    simd_float4 t0 = max(tx0, ty0);
    simd_float4 t1 = min(tx1, ty1);
    const simd_float4 tz1 = (simd_float4(corners[1 - s[2]][2]) - oz) * simd_float4(r[2]);
    const simd_float4 tz0 = (simd_float4(corners[s[2]][2]) - oz) * simd_float4(r[2]);
    const simd_float4 missed = (tx0 > ty1) | (ty0 > tx1) | (t0 > tz1) | (tz0 > t1);
    t0 = max(t0, tz0);
    t1 = min(t1, tz1);
    const simd_float4 ahead = (t0 <= simd_float4(std::numeric_limits<float>::max())) & (t1 > simd_float4(0.0f));
    return _mm_movemask_ps(ahead.m_Value) & ~_mm_movemask_ps(missed.m_Value);
}

/// The edge rule of the robust triangle test (`TriangleLeafElement::rayIntersectRange`) for the tile's rays of
/// `mask`: the same operations in the same order on each lane, so a ray passes here exactly when it passes there.
/// The triangle's remaining tests and its hit record stay with that test.
TileMask raysPassEdges(const TriangleSurfaceRobust& record, const RayTile& tile, TileMask mask)
{
    using Math::simd_float4;
    const auto tolerance = static_cast<float>(record.meshCache->m_RayTolerance);
    simd_float4 e0[3], e1[3], e2[3], widening[3], zeroPasses[3];
    for (int e = 0; e < 3; ++e) {
        const vec3f& edge = record.rayEdges[e];
        e0[e] = simd_float4(edge[0]);
        e1[e] = simd_float4(edge[1]);
        e2[e] = simd_float4(edge[2]);
        widening[e] = simd_float4(tolerance * (std::abs(edge[0]) + std::abs(edge[1])));
        // A value of exactly 0 passes on the edges that the sign rule gives this side.
        zeroPasses[e]
            = _mm_castsi128_ps(_mm_set1_epi32((edge[0] > 0.0f || (edge[0] == 0.0f && edge[1] > 0.0f)) ? -1 : 0));
    }
    const bool widened = tolerance > 0.0f;
    TileMask passing = 0;
    for (int first = 0; first < kTileRays; first += 4) {
        const auto lanes = static_cast<int>((mask >> first) & 0xF);
        if (lanes == 0)
            continue;
        const simd_float4 x(_mm_load_ps(tile.frame[0] + first));
        const simd_float4 y(_mm_load_ps(tile.frame[1] + first));
        int passes = lanes;
        for (int e = 0; e < 3 && passes != 0; ++e) {
            simd_float4 value = e0[e] * x + e1[e] * y + e2[e];
            if (widened)
                value = value + widening[e];
            const simd_float4 pass = (value > simd_float4(0.0f)) | ((value == simd_float4(0.0f)) & zeroPasses[e]);
            passes &= _mm_movemask_ps(pass.m_Value);
        }
        passing |= static_cast<TileMask>(passes) << first;
    }
    return passing;
}

/// The tree's ray walk (slab test per node, left subtree before right, every triangle of a passing leaf) for
/// the rays of `mask` at once: ray k meets exactly the nodes and leaves its own walk would, in the same order,
/// and appends its hits to hits[k].
template <class Tree, class Hit>
void walkTile(const Tree& tree, const BVHNode* node, TileMask mask, const RayTile& tile, std::vector<Hit>* hits)
{
    for (;;) {
        TileMask entered = 0;
        for (int first = 0; first < kTileRays; first += 4) {
            const auto lanes = static_cast<int>((mask >> first) & 0xF);
            if (lanes != 0)
                entered |= static_cast<TileMask>(raysHitBox(node->m_aabb, tile, first) & lanes) << first;
        }
        if (entered == 0)
            return;
        if (!node->isInner()) {
            if constexpr (std::is_same_v<typename Hit::first_type, const TriangleSurfaceRobust*>) {
                // Triangle by triangle, only the rays that pass its edges take the full test: each ray still
                // gets its hits in the leaf's order.
                for (std::uint32_t i = node->m_begin; i < node->m_end; ++i) {
                    const TileMask passing = raysPassEdges(*tree.m_container.m_elements[i], tile, entered);
                    for (TileMask m = passing; m != 0; m &= m - 1) {
                        const int k = std::countr_zero(m);
                        tree.m_container.rayIntersectAll(i, i + 1, tile.rays[k], hits[k]);
                    }
                }
            } else {
                for (TileMask m = entered; m != 0; m &= m - 1) {
                    const int k = std::countr_zero(m);
                    tree.m_container.rayIntersectAll(node->m_begin, node->m_end, tile.rays[k], hits[k]);
                }
            }
            return;
        }
        walkTile(tree, node->m_left, entered, tile, hits);
        node = node->m_right;
        mask = entered;
    }
}

} // namespace

template <class T>
void RLEVolume::fromMesh(BVHScene<T>& scene, const vec2f& spacing, const vec2f& size, const vec3f& origin,
    const vec3f& direction, const vec3f& u, const vec3f& v, const AABB& bounds)
{
    using Hit = std::pair<const T*, Ray::Intersection>;

    const int nu = gridCount(size[0], spacing[0]);
    const int nv = gridCount(size[1], spacing[1]);
    m_NumU = nu;
    m_NumV = nv;
    if (static_cast<std::int64_t>(nu) * static_cast<std::int64_t>(nv) > kMaxGridProduct)
        throwCritical<std::runtime_error>("The memory required for run-length volume encoding exceeds the maximum.");

    const vec3f du = u * spacing[0];
    const vec3f dv = v * spacing[1];

    // When the grid plane cuts the bounds, the rays start far enough behind it for every box to lie ahead.
    const float hp = origin.dot(direction);
    float lowest = 0.0f;
    float highest = 0.0f;
    for (int k = 0; k < 8; ++k) {
        const vec3f corner((k & 4) ? bounds.max()[0] : bounds.min()[0], (k & 2) ? bounds.max()[1] : bounds.min()[1],
            (k & 1) ? bounds.max()[2] : bounds.min()[2]);
        const float h = corner.dot(direction);
        lowest = k == 0 ? h : std::min(lowest, h);
        highest = k == 0 ? h : std::max(highest, h);
    }
    const vec3f extent = bounds.max() - bounds.min();
    const float backOff
        = lowest <= hp && hp <= highest ? 2.0f * std::max(extent[0], std::max(extent[1], extent[2])) : 0.0f;

    m_Spacing = spacing[0];
    m_Corner = origin - u * size[0] * 0.5f - v * size[1] * 0.5f;
    m_USpan = u * (std::abs(size[0]) < 1e-6f ? 1.0f : size[0]);
    m_VSpan = v * (std::abs(size[1]) < 1e-6f ? 1.0f : size[1]);

    if (!(direction.squaredLength() < 1e-6f)) {
        const float ax = std::abs(direction[0]);
        const float ay = std::abs(direction[1]);
        const float az = std::abs(direction[2]);
        int a0 = 1;
        int a1 = 2;
        if (ay >= ax && ay >= az) {
            a0 = 2;
            a1 = 0;
        } else if (ax <= az && ay <= az) {
            a0 = 0;
            a1 = 1;
        }
        m_KeptAxes[0] = static_cast<std::uint8_t>(a0);
        m_KeptAxes[1] = static_cast<std::uint8_t>(a1);
        m_ProjectedCorner[0] = m_Corner[a0];
        m_ProjectedCorner[1] = m_Corner[a1];
        const vec3f uEdge = (m_Corner + m_USpan) - m_Corner;
        const vec3f vEdge = (m_Corner + m_VSpan) - m_Corner;
        const double det = static_cast<double>(uEdge[a0]) * vEdge[a1] - static_cast<double>(vEdge[a0]) * uEdge[a1];
        double inverse = kSingularInverse;
        m_Degenerate = std::abs(det) <= kMinDeterminant;
        if (!m_Degenerate)
            inverse = 1.0 / det;
        m_InverseMap[0] = static_cast<float>(vEdge[a1] * inverse);
        m_InverseMap[1] = static_cast<float>(-vEdge[a0] * inverse);
        m_InverseMap[2] = static_cast<float>(-uEdge[a1] * inverse);
        m_InverseMap[3] = static_cast<float>(uEdge[a0] * inverse);
        m_Direction = direction;
        m_PlaneOffset = direction.dot(m_Corner);
    } else {
        m_Degenerate = true;
    }

    // Every triangle in the frame (u, v, direction) once, so that a column needs only 2-D edge functions.
    for (const auto& cache : scene.m_meshes) {
        std::vector<T>& records = cache->m_Surfaces;
        const auto count = static_cast<long>(records.size());
        ParallelFailure failure;
#pragma omp parallel for schedule(static)
        for (long t = 0; t < count; ++t)
            failure.run([&] { records[t].prepareRayFrame(u, v, direction); });
        failure.rethrowIfFailed();
    }

    allocateColumns();
    const bool withNormals = normalsEnabled();
    const auto columns = static_cast<long>(numColumns());
    const auto rows = static_cast<long>(nv + 1);
    // The columns go in tiles of kTileEdge x kTileEdge neighbours that walk the tree together: each node box is
    // loaded once per tile and each passing leaf's triangles once for all the tile's rays that reach it. Every
    // ray still takes its own box tests and collects its own hits in the order of a walk of its own.
    const long lines = columns / rows;
    const long tileRows = (rows + kTileEdge - 1) / kTileEdge;
    const long tiles = (lines + kTileEdge - 1) / kTileEdge * tileRows;
    const auto& tree = *scene.m_bvh;
    ParallelFailure failure;
#pragma omp parallel
    {
        std::unique_ptr<RayTile> rays;
        std::vector<std::vector<Hit>> hits;
        failure.run([&] {
            rays = std::make_unique<RayTile>();
            rays->shared = Ray(vec3f(0.0f, 0.0f, 0.0f), m_Direction);
            hits.resize(kTileRays);
            for (std::vector<Hit>& list : hits)
                list.reserve(64);
        });
#pragma omp for schedule(guided, 1)
        for (long tile = 0; tile < tiles; ++tile) {
            failure.run([&] {
                const long i0 = tile / tileRows * kTileEdge;
                const long j0 = tile % tileRows * kTileEdge;
                TileMask mask = 0;
                for (int a = 0; a < kTileEdge && i0 + a < lines; ++a) {
                    for (int b = 0; b < kTileEdge && j0 + b < rows; ++b) {
                        const int k = a * kTileEdge + b;
                        const auto i = static_cast<float>(i0 + a);
                        const auto j = static_cast<float>(j0 + b);
                        const vec3f o = du * i + m_Corner + dv * j - m_Direction * backOff;
                        rays->rays[k] = Ray(o, m_Direction);
                        for (int axis = 0; axis < 3; ++axis)
                            rays->origin[axis][k] = o[axis];
                        float* frame = rays->rays[k].auxiliary();
                        frame[0] = u.dot(o);
                        frame[1] = v.dot(o);
                        frame[2] = direction.dot(o);
                        rays->frame[0][k] = frame[0];
                        rays->frame[1][k] = frame[1];
                        hits[k].clear();
                        mask |= TileMask(1) << k;
                    }
                }
                walkTile(tree, tree.root(), mask, *rays, hits.data());
                for (TileMask m = mask; m != 0; m &= m - 1) {
                    const int k = std::countr_zero(m);
                    const long c = (i0 + k / kTileEdge) * rows + j0 + k % kTileEdge;
                    std::vector<Hit>& list = hits[k];
                    std::sort(list.begin(), list.end(), compareIntersections<T>);
                    HitList& column = m_Hits[static_cast<std::size_t>(c)];
                    column.reserve(list.size());
                    for (const Hit& hit : list)
                        column.push_back(
                            RayHit { hit.second.m_Distance - backOff, static_cast<std::uint32_t>(hit.second.m_Flags) });
                    if (withNormals) {
                        NormalList& normals = m_Normals[static_cast<std::size_t>(c)];
                        normals.reserve(list.size());
                        for (const Hit& hit : list) {
                            const float* n = hit.second.m_Auxiliary;
                            normals.push_back(normalizedOrZero(vec3f(n[0], n[1], n[2])));
                        }
                    }
                }
            });
        }
    }
    failure.rethrowIfFailed();
}

template <class T>
std::unique_ptr<RLEVolume> RLEVolume::createFromMesh(
    BVHScene<T>& scene, const Area& area, const AABB& bounds, vec3f direction)
{
    direction.normalize();
    int smallest = std::abs(direction[0]) <= std::abs(direction[1]) ? 0 : 1;
    if (std::abs(direction[2]) < std::abs(direction[smallest]))
        smallest = 2;
    vec3f u;
    vec3f v;
    if (std::abs(direction[smallest]) < 1e-6f) {
        u[smallest] = 1.0f;
        v = vec3f::crossProduct(direction, u);
        v.normalize();
    } else {
        const Math::quatd rotation = Math::quatd::rotationBetween(Math::vec3d(0.0, 0.0, 1.0), direction, 0.0001);
        u = Math::cast<float>(rotation.rotatedVector(Math::vec3d(1.0, 0.0, 0.0)));
        v = Math::cast<float>(rotation.rotatedVector(Math::vec3d(0.0, 1.0, 0.0)));
        u.normalize();
        v.normalize();
    }

    const float edge = area.m_worldSize;
    const vec3f lower = area.m_worldMin;
    const vec3f upper = lower + vec3f::filled(edge);
    const vec3f center = (lower + upper) * 0.5f;
    const float extentU = edge * (std::abs(u[0]) + std::abs(u[1]) + std::abs(u[2]));
    const float extentV = edge * (std::abs(v[0]) + std::abs(v[1]) + std::abs(v[2]));
    const float diagonal = (upper - lower).length();
    const vec3f origin = center - direction * diagonal;
    const float n = std::ldexp(1.0f, area.m_level);
    // Off the coordinate axes the in-plane step is halved, so the columns still meet every lattice cell.
    float spacingU = extentU / n;
    if (std::abs(extentU / n - edge / n) >= 1e-6f)
        spacingU *= 0.5f;
    float spacingV = extentV / n;
    if (std::abs(extentV / n - edge / n) >= 1e-6f)
        spacingV *= 0.5f;

    auto volume = std::make_unique<RLEVolume>();
    volume->fromMesh(scene, vec2f(spacingU, spacingV), vec2f(extentU, extentV), origin, direction, u, v, bounds);
    return volume;
}

template void RLEVolume::fromMesh<TriangleSurfaceRobust>(BVHScene<TriangleSurfaceRobust>&, const vec2f&, const vec2f&,
    const vec3f&, const vec3f&, const vec3f&, const vec3f&, const AABB&);
template std::unique_ptr<RLEVolume> RLEVolume::createFromMesh<TriangleSurfaceRobust>(
    BVHScene<TriangleSurfaceRobust>&, const Area&, const AABB&, vec3f);

} // namespace Merix::Core
