// Surface sampling of a level independent of the mesh's tessellation: a box of lattice voxels gets one particle
// at the surface point nearest to every surface voxel's centre and further ones wherever the surface in a voxel
// is still uncovered; whole levels are sampled box by box in parallel, cells as their eight octants.

#include "core/geometry/indexed_tri_mesh.h"
#include "core/parallel/omp_wrappers.h"
#include "core/solids/rigid_particle_subsampling.h"
#include "core/solids/sampling_mesh_bvh.h"
#include "core/solids/sph_rigid.h"
#include "core/solids/sph_rigid_liquid_plane.h"
#include "core/solids/uniform_rigid_sampling.h"
#include "core/spatial/space_division_node.h"
#include "core/utility/error_reporting.h"
#include "core/utility/math/math_misc.h"

#include <QtCore/QDebug>

#include <xmmintrin.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <string>

namespace Merix::Core {

namespace {

using Math::vec3f;
using Math::vec3i;
using CachedTriangle = UniformRigidSampling::CachedTriangle;
using SurfacePoint = UniformRigidSampling::SurfacePoint;
using SurfaceVoxel = UniformRigidSampling::SurfaceVoxel;
using Resources = UniformRigidSampling::CachedSamplingResources;

constexpr std::uint16_t kNoVoxel = 0xFFFF;
constexpr char kNearbyOverflow[] = "Requested size in SmallVector::reserve exceeds data type capacity!";

/// Unit vector, zero for a zero vector (no error: degenerate triangles are skipped, not refused).
vec3f safeUnit(const vec3f& v)
{
    const float l2 = v.dot(v);
    return l2 > 0.0f ? v * (1.0f / std::sqrt(l2)) : vec3f(0.0f, 0.0f, 0.0f);
}

CachedTriangle prepareTriangle(const vec3f& a, const vec3f& b, const vec3f& c, std::uint32_t index)
{
    CachedTriangle t;
    t.m_vertices[0] = a;
    t.m_vertices[1] = b;
    t.m_vertices[2] = c;
    t.m_triangleIndex = index;
    const vec3f cross = vec3f::crossProduct(safeUnit(b - a), safeUnit(c - a));
    const float n2 = cross.dot(cross);
    t.m_normal = safeUnit(cross);
    t.m_planeOffset = t.m_normal.dot(a);
    const vec3f& n = t.m_normal;
    int ax = 0;
    int bx = 1;
    if (std::abs(n[1]) >= std::abs(n[0]) && std::abs(n[1]) >= std::abs(n[2])) {
        ax = 2;
        bx = 0;
    } else if (std::abs(n[0]) <= std::abs(n[2])) {
        ax = 0;
        bx = 1;
    } else {
        ax = 1;
        bx = 2;
    }
    t.m_projectionAxes[0] = static_cast<std::uint8_t>(ax);
    t.m_projectionAxes[1] = static_cast<std::uint8_t>(bx);
    t.m_projectedV0[0] = a[ax];
    t.m_projectedV0[1] = a[bx];
    const double ba = static_cast<double>(b[ax]) - a[ax];
    const double bb = static_cast<double>(b[bx]) - a[bx];
    const double ca = static_cast<double>(c[ax]) - a[ax];
    const double cb = static_cast<double>(c[bx]) - a[bx];
    const double det = ba * cb - ca * bb;
    const bool flat = std::abs(det) <= 2.220446049250313e-16;
    const double inv = flat ? 4503599627370496.0 : 1.0 / det;
    t.m_inverseProjection[0] = static_cast<float>(cb * inv);
    t.m_inverseProjection[1] = static_cast<float>(-ca * inv);
    t.m_inverseProjection[2] = static_cast<float>(-bb * inv);
    t.m_inverseProjection[3] = static_cast<float>(ba * inv);
    t.m_degenerate = n2 < 1e-6f || flat;

    for (int axis = 0; axis < 3; ++axis) {
        t.m_lower[axis] = std::min({ a[axis], b[axis], c[axis] });
        t.m_upper[axis] = std::max({ a[axis], b[axis], c[axis] });
    }
    for (int e = 0; e < 3; ++e) {
        t.m_edges[e] = t.m_vertices[(e + 1) % 3] - t.m_vertices[e];
        t.m_edgeDenominators[e] = std::max(t.m_edges[e].dot(t.m_edges[e]), 1e-6f);
    }
    for (int lane = 0; lane < 4; ++lane) {
        const int e = lane % 3;
        for (int axis = 0; axis < 3; ++axis) {
            t.m_vertexLanes[axis][lane] = t.m_vertices[e][axis];
            t.m_edgeLanes[axis][lane] = t.m_edges[e][axis];
        }
        t.m_edgeDenominatorLanes[lane] = t.m_edgeDenominators[e];
    }
    // The separating axes of the overlap test besides x, y and z: the normal, on which the triangle is the single
    // value of its plane offset, and the nine edges crossed with x, y and z, on which the triangle spans the
    // interval of two of its vertices (the third projects like one of them).
    struct Edge
    {
        vec3f direction;
        const vec3f* first;
        const vec3f* second;
    };
    const Edge edges[3] = { { b - a, &a, &c }, { c - a, &a, &b }, { c - b, &a, &b } };
    int numAxes = 0;
    auto addAxis = [&t, &numAxes](const vec3f& axis, float lower, float upper) {
        const int group = numAxes / 4;
        const int lane = numAxes % 4;
        for (int i = 0; i < 3; ++i) {
            // The projection takes the lower corner for a component >= 0 and the upper one below 0.
            const bool negative = axis[i] < 0.0f;
            t.m_axisGroups[group].m_positive[i][lane] = negative ? 0.0f : axis[i];
            t.m_axisGroups[group].m_negative[i][lane] = negative ? axis[i] : 0.0f;
        }
        t.m_axisGroups[group].m_lower[lane] = lower;
        t.m_axisGroups[group].m_upper[lane] = upper;
        ++numAxes;
    };
    addAxis(t.m_normal, t.m_planeOffset, t.m_planeOffset);
    for (const Edge& edge : edges) {
        const vec3f& e = edge.direction;
        const vec3f axes[3] = { { 0.0f, e[2], -e[1] }, { -e[2], 0.0f, e[0] }, { e[1], -e[0], 0.0f } };
        for (const vec3f& axis : axes) {
            if (axis[0] == 0.0f && axis[1] == 0.0f && axis[2] == 0.0f)
                continue;
            const float pa = axis.dot(*edge.first);
            const float pb = axis.dot(*edge.second);
            addAxis(axis, std::min(pa, pb), std::max(pa, pb));
        }
    }
    t.m_numAxisGroups = static_cast<std::uint32_t>((numAxes + 3) / 4);
    while (numAxes % 4 != 0)
        addAxis(
            vec3f(0.0f, 0.0f, 0.0f), -std::numeric_limits<float>::infinity(), std::numeric_limits<float>::infinity());
    return t;
}

/// The separating-axis test of the closed box and the triangle over the 13 axes (coordinate axes, normal, edge
/// axes), with the triangle's side of every axis taken from its record.
bool overlaps(const CachedTriangle& t, const AABB& box)
{
    for (int i = 0; i < 3; ++i)
        if (box.min()[i] > t.m_upper[i] || t.m_lower[i] > box.max()[i])
            return false;
    // Four axes at a time. Per component the box contributes lower corner x positive part plus upper corner x
    // negative part to the low end (and the reverse to the high end); one of the two products is a zero, so each
    // term and each sum is the one of the per-axis projection with its branch, and so is every comparison.
    const __m128 lower[3] = { _mm_set1_ps(box.min()[0]), _mm_set1_ps(box.min()[1]), _mm_set1_ps(box.min()[2]) };
    const __m128 upper[3] = { _mm_set1_ps(box.max()[0]), _mm_set1_ps(box.max()[1]), _mm_set1_ps(box.max()[2]) };
    for (std::uint32_t g = 0; g < t.m_numAxisGroups; ++g) {
        const CachedTriangle::AxisGroup& group = t.m_axisGroups[g];
        __m128 lo = _mm_setzero_ps();
        __m128 hi = _mm_setzero_ps();
        for (int i = 0; i < 3; ++i) {
            const __m128 positive = _mm_load_ps(group.m_positive[i]);
            const __m128 negative = _mm_load_ps(group.m_negative[i]);
            lo = _mm_add_ps(lo, _mm_add_ps(_mm_mul_ps(lower[i], positive), _mm_mul_ps(upper[i], negative)));
            hi = _mm_add_ps(hi, _mm_add_ps(_mm_mul_ps(upper[i], positive), _mm_mul_ps(lower[i], negative)));
        }
        const __m128 separated
            = _mm_or_ps(_mm_cmpgt_ps(lo, _mm_load_ps(group.m_upper)), _mm_cmpgt_ps(_mm_load_ps(group.m_lower), hi));
        if (_mm_movemask_ps(separated) != 0)
            return false;
    }
    return true;
}

/// Asks for the record of voxel `i` of the list, if any, ahead of its use: the records are visited in grid order,
/// not in the order they were stored.
void prefetchVoxel(const std::vector<SurfaceVoxel*>& voxels, std::size_t i)
{
    if (i >= voxels.size())
        return;
    const char* record = reinterpret_cast<const char*>(voxels[i]);
    for (std::size_t offset = 0; offset < sizeof(SurfaceVoxel); offset += 64)
        __builtin_prefetch(record + offset);
}

bool boxesOverlap(const AABB& a, const AABB& b)
{
    for (int axis = 0; axis < 3; ++axis)
        if (!(a.min()[axis] <= b.max()[axis] && a.max()[axis] >= b.min()[axis]))
            return false;
    return true;
}

vec3f centreOf(const AABB& box)
{
    return (box.min() + box.max()) * 0.5f;
}

/// The sampling state of one call of the box sampling.
struct BoxSampler
{
    Resources& res;
    vec3f origin;
    float spacingF;
    float inverseSpacing;
    int c;
    vec3i k0;
    vec3i registerLo;
    vec3i registerHi;
    float radius;
    /// Squared distance from a voxel's box within which a registered position is kept for the hole filling.
    float keep2;

    std::size_t gridIndex(const vec3i& local) const
    {
        return (static_cast<std::size_t>(local[0]) * c + local[1]) * c + local[2];
    }

    /// Rewrites the grid entries of the listed voxels (after the list changed).
    std::size_t rowIndex(const SurfaceVoxel& v) const
    {
        return static_cast<std::size_t>(v.m_coordinates[0]) * c + v.m_coordinates[1];
    }

    /// Rewrites the grid entries and row masks of the listed voxels (after the list changed).
    void reindex() const
    {
        for (std::size_t i = 0; i < res.m_surfaceVoxels.size(); ++i) {
            const SurfaceVoxel& v = *res.m_surfaceVoxels[i];
            res.m_voxelIndexGrid[gridIndex(vec3i(v.m_coordinates[0], v.m_coordinates[1], v.m_coordinates[2]))]
                = static_cast<std::uint16_t>(i);
            res.m_voxelRowMasks[rowIndex(v)] |= std::uint64_t(1) << v.m_coordinates[2];
        }
    }

    void clearGrid() const
    {
        for (const SurfaceVoxel* v : res.m_surfaceVoxels) {
            res.m_voxelIndexGrid[gridIndex(vec3i(v->m_coordinates[0], v->m_coordinates[1], v->m_coordinates[2]))]
                = kNoVoxel;
            res.m_voxelRowMasks[rowIndex(*v)] = 0;
        }
    }

    /// Keeps the listed voxels for which `keep` holds, in order, and re-indexes the grid.
    template <class Keep>
    void filterVoxels(Keep keep) const
    {
        clearGrid();
        std::erase_if(res.m_surfaceVoxels, [&keep](const SurfaceVoxel* v) { return !keep(*v); });
        reindex();
    }

    /// Lattice cell of a coordinate as rasterizeAABBFunc takes it.
    static int toCell(float value)
    {
        const float t = std::trunc(value);
        return t >= -2147483648.0f && t < 2147483648.0f ? static_cast<int>(t) : INT_MIN;
    }

    /// Hands position p to every interior surface voxel that its exclusion box overlaps. The overlap of two
    /// boxes holds axis by axis, and on one axis the voxels that meet the exclusion box form one run of the
    /// rasterized range, so the run is found per axis and no voxel box is read.
    void registerPosition(const vec3f& p) const
    {
        const vec3f r(radius, radius, radius);
        const AABB exclusion(p - r, p + r);
        int lo[3];
        int hi[3];
        for (int axis = 0; axis < 3; ++axis) {
            const float low = exclusion.min()[axis];
            const float high = exclusion.max()[axis];
            auto meets = [&](int k) {
                const float lower = origin[axis] + static_cast<float>(k) * spacingF;
                return lower <= high && lower + spacingF >= low;
            };
            int a = std::max(registerLo[axis], toCell((low - origin[axis]) * inverseSpacing));
            int b = std::min(registerHi[axis], toCell((high - origin[axis]) * inverseSpacing));
            while (a <= b && !meets(a))
                ++a;
            while (b >= a && !meets(b))
                --b;
            if (a > b)
                return;
            lo[axis] = a - k0[axis];
            hi[axis] = b - k0[axis];
        }
        // The squared gap between p and a voxel, axis by axis; voxels beyond keep2 only count.
        auto gap2 = [&](int local, int axis) {
            const float lower = origin[axis] + static_cast<float>(local + k0[axis]) * spacingF;
            const float g = std::max({ lower - p[axis], p[axis] - (lower + spacingF), 0.0f });
            return g * g;
        };
        // The gaps along z once per position, and the buffers in locals: the appends below would otherwise make
        // every member be read again for every voxel.
        float gapZ[64];
        for (int z = lo[2]; z <= hi[2]; ++z)
            gapZ[z] = gap2(z, 2);
        const std::uint64_t* rowMasks = res.m_voxelRowMasks.data();
        const std::uint16_t* indexGrid = res.m_voxelIndexGrid.data();
        std::uint8_t* counts = res.m_registeredCounts.data();
        SurfaceVoxel* const* voxels = res.m_surfaceVoxels.data();
        const float keep = keep2;
        const std::size_t side = static_cast<std::size_t>(c);
        // The listed voxels of a row are the set bits of its mask, visited in rising z as a scan of the row would.
        const std::uint64_t range = (~std::uint64_t(0) >> (63 - hi[2])) & (~std::uint64_t(0) << lo[2]);
        for (int x = lo[0]; x <= hi[0]; ++x) {
            float gx = -1.0f;
            for (int y = lo[1]; y <= hi[1]; ++y) {
                const std::size_t rowIndex = static_cast<std::size_t>(x) * side + static_cast<std::size_t>(y);
                std::uint64_t bits = rowMasks[rowIndex] & range;
                if (bits == 0)
                    continue;
                if (gx < 0.0f)
                    gx = gap2(x, 0);
                const float gxy = gx + gap2(y, 1);
                const std::size_t row = rowIndex * side;
                for (; bits != 0; bits &= bits - 1) {
                    const int z = std::countr_zero(bits);
                    // The limit of the per-voxel list; the caller decides how a failure leaves its loop.
                    std::uint8_t& count = counts[row + static_cast<std::size_t>(z)];
                    if (count >= UniformRigidSampling::kMaxNearbyParticles)
                        throw std::runtime_error(kNearbyOverflow);
                    ++count;
                    if (gxy + gapZ[z] <= keep)
                        voxels[indexGrid[row + static_cast<std::size_t>(z)]]->m_nearbyParticles.push_back(p);
                }
            }
        }
    }
};

/// The smallest squared distance from q to a nearby position of the voxel, the largest float for none. The tests
/// below compare a rounded square root of it plus a constant with a bound; both roundings are monotone, so the
/// test holds for some nearby position exactly when it holds for the nearest one, and one root suffices.
float nearestSquared(const SurfaceVoxel& voxel, const vec3f& q, float earlyBound = 0.0f)
{
    // Four positions per step, their coordinates gathered into lanes; the minimum does not depend on the order, and
    // each squared distance is summed as the dot product sums it, (dx² + dy²) + dz².
    const auto* p = reinterpret_cast<const float*>(voxel.m_nearbyParticles.data());
    const std::size_t count = voxel.m_nearbyParticles.size();
    const __m128 qx = _mm_set1_ps(q[0]);
    const __m128 qy = _mm_set1_ps(q[1]);
    const __m128 qz = _mm_set1_ps(q[2]);
    __m128 best = _mm_set1_ps(std::numeric_limits<float>::max());
    const __m128 bound = _mm_set1_ps(earlyBound);
    std::size_t i = 0;
    for (; i + 4 <= count; i += 4, p += 12) {
        const __m128 a = _mm_loadu_ps(p); // x0 y0 z0 x1
        const __m128 b = _mm_loadu_ps(p + 4); // y1 z1 x2 y2
        const __m128 c = _mm_loadu_ps(p + 8); // z2 x3 y3 z3
        const __m128 x = _mm_shuffle_ps(a, _mm_shuffle_ps(b, c, _MM_SHUFFLE(1, 0, 3, 2)), _MM_SHUFFLE(3, 0, 3, 0));
        const __m128 y = _mm_shuffle_ps(_mm_shuffle_ps(a, b, _MM_SHUFFLE(0, 0, 1, 1)),
            _mm_shuffle_ps(b, c, _MM_SHUFFLE(2, 2, 3, 3)), _MM_SHUFFLE(2, 0, 2, 0));
        const __m128 z = _mm_shuffle_ps(_mm_shuffle_ps(a, b, _MM_SHUFFLE(1, 1, 2, 2)),
            _mm_shuffle_ps(c, c, _MM_SHUFFLE(3, 3, 0, 0)), _MM_SHUFFLE(2, 0, 2, 0));
        const __m128 dx = _mm_sub_ps(x, qx);
        const __m128 dy = _mm_sub_ps(y, qy);
        const __m128 dz = _mm_sub_ps(z, qz);
        const __m128 d2 = _mm_add_ps(_mm_add_ps(_mm_mul_ps(dx, dx), _mm_mul_ps(dy, dy)), _mm_mul_ps(dz, dz));
        best = _mm_min_ps(d2, best);
        // A squared distance below the bound decides the caller's test already: the bound stands in for the
        // minimum.
        if (_mm_movemask_ps(_mm_cmplt_ps(d2, bound)) != 0)
            return 0.0f;
    }
    best = _mm_min_ps(best, _mm_movehl_ps(best, best));
    best = _mm_min_ss(best, _mm_shuffle_ps(best, best, _MM_SHUFFLE(1, 1, 1, 1)));
    float result = _mm_cvtss_f32(best);
    for (; i < count; ++i, p += 3) {
        const float dx = p[0] - q[0];
        const float dy = p[1] - q[1];
        const float dz = p[2] - q[2];
        const float d2 = dx * dx + dy * dy + dz * dz;
        result = d2 < result ? d2 : result;
    }
    return result;
}

/// A bound on squared distances below which `rounded sqrt(d2) + offset < limit` holds for certain, 0 where the
/// margin is too thin to tell: sqrt and sum round by at most one part in 2^24 each, far below the 1e-4 kept off.
float certainBelowSquared(float limit, float offset)
{
    const double gap = static_cast<double>(limit) - static_cast<double>(offset);
    if (!(gap > 1e-3 * std::abs(static_cast<double>(limit))))
        return 0.0f;
    const double reduced = gap * (1.0 - 1e-4);
    return static_cast<float>(reduced * reduced * (1.0 - 1e-6));
}

/// The squared distance from `centre` to the nearest nearby position when none covers the box of that centre and
/// half side `halfSide` (radius / 2 exceeds its distance plus the half side), -1 when one does; the largest float
/// for a voxel without nearby positions.
float uncoveredNearestSquared(const SurfaceVoxel& voxel, const vec3f& centre, float halfSide, float radius)
{
    if (voxel.m_nearbyParticles.empty())
        return std::numeric_limits<float>::max();
    const float limit = radius * 0.5f;
    const float d2 = nearestSquared(voxel, centre, certainBelowSquared(limit, halfSide));
    return limit > std::sqrt(d2) + halfSide ? -1.0f : d2;
}

/// Whether a nearby position lies closer to q than `minDistance`.
bool anyCloserThan(const SurfaceVoxel& voxel, const vec3f& q, float minDistance)
{
    return !voxel.m_nearbyParticles.empty()
        && std::sqrt(nearestSquared(voxel, q, certainBelowSquared(minDistance, 0.0f))) < minDistance;
}

/// Whether one of the voxel's triangles still in `candidates` (bit k for slice entry k; entries from 64 on are
/// always tried) overlaps the box. The candidates found apart from the box are removed: they are apart from
/// every box inside it too, since each projection of an inner box lies inside the outer one's (the products
/// and sums of the projection round monotonically), so the octants need not try them again.
bool intersectsCandidates(
    const SurfaceVoxel& voxel, const AABB& box, const Resources& resources, std::uint64_t& candidates)
{
    const auto* pairs = resources.m_voxelTrianglePairs.data() + voxel.m_firstPair;
    for (std::uint64_t bits = candidates; bits != 0; bits &= bits - 1) {
        const int k = std::countr_zero(bits);
        if (overlaps(resources.m_triangles[pairs[k].first], box))
            return true;
        candidates &= ~(std::uint64_t(1) << k);
    }
    for (std::int32_t k = 64; k < voxel.m_pairCount; ++k)
        if (overlaps(resources.m_triangles[pairs[k].first], box))
            return true;
    return false;
}

/// For the eight octants of a box (centre coordinates `halfCentre[axis][side]`, octant i on side bit 2 of i in x,
/// bit 1 in y, bit 0 in z) the smallest squared distance from the octant's centre to a nearby position, summed
/// (dx² + dy²) + dz² as nearestSquared sums it; the largest float for a voxel without nearby positions.
void nearestToOctants(const SurfaceVoxel& voxel, const float (&halfCentre)[3][2], float (&nearest2)[8])
{
    // Lanes (y side, z side) = (0, 0), (0, 1), (1, 0), (1, 1); one vector per x side.
    const __m128 cy = _mm_setr_ps(halfCentre[1][0], halfCentre[1][0], halfCentre[1][1], halfCentre[1][1]);
    const __m128 cz = _mm_setr_ps(halfCentre[2][0], halfCentre[2][1], halfCentre[2][0], halfCentre[2][1]);
    const __m128 cx0 = _mm_set1_ps(halfCentre[0][0]);
    const __m128 cx1 = _mm_set1_ps(halfCentre[0][1]);
    __m128 best0 = _mm_set1_ps(std::numeric_limits<float>::max());
    __m128 best1 = best0;
    const vec3f* p = voxel.m_nearbyParticles.data();
    const std::size_t count = voxel.m_nearbyParticles.size();
    for (std::size_t k = 0; k < count; ++k) {
        const __m128 px = _mm_set1_ps(p[k][0]);
        const __m128 dy = _mm_sub_ps(_mm_set1_ps(p[k][1]), cy);
        const __m128 dz = _mm_sub_ps(_mm_set1_ps(p[k][2]), cz);
        const __m128 dx0 = _mm_sub_ps(px, cx0);
        const __m128 dx1 = _mm_sub_ps(px, cx1);
        const __m128 yy = _mm_mul_ps(dy, dy);
        const __m128 zz = _mm_mul_ps(dz, dz);
        best0 = _mm_min_ps(_mm_add_ps(_mm_add_ps(_mm_mul_ps(dx0, dx0), yy), zz), best0);
        best1 = _mm_min_ps(_mm_add_ps(_mm_add_ps(_mm_mul_ps(dx1, dx1), yy), zz), best1);
    }
    _mm_storeu_ps(nearest2, best0);
    _mm_storeu_ps(nearest2 + 4, best1);
}

/// All entries of a voxel's triangle slice as candidates.
std::uint64_t allCandidates(const SurfaceVoxel& voxel)
{
    return voxel.m_pairCount >= 64 ? ~std::uint64_t(0) : (std::uint64_t(1) << voxel.m_pairCount) - 1;
}

/// fillHoleFunc with the centre of `box` given and, at the top, the closest point to it already known;
/// `candidates` are the voxel's triangles that may still meet the box.
bool fillHole(int depth, float spacing, float radius, const AABB& box, const vec3f& centre, const SurfaceVoxel& voxel,
    const vec3f& target, const Resources& resources, SurfacePoint* out, const SurfacePoint* known,
    std::uint64_t candidates, float givenNearest2 = -1.0f)
{
    // A box beside all the voxel's triangle boxes meets none of its triangles: the overlap test would refuse each
    // on those boxes, so the box gives nothing whatever covers it.
    if (depth > 0)
        for (int i = 0; i < 3; ++i)
            if (box.min()[i] > voxel.m_trianglesUpper[i] || voxel.m_trianglesLower[i] > box.max()[i])
                return false;
    // Both tests answer false alike; the cover test is the cheaper one and decides most boxes.
    const float halfSide = (box.max()[0] - box.min()[0]) * 0.5f;
    float nearest2 = givenNearest2;
    if (nearest2 < 0.0f)
        nearest2 = uncoveredNearestSquared(voxel, centre, halfSide, radius);
    else if (!voxel.m_nearbyParticles.empty() && radius * 0.5f > std::sqrt(nearest2) + halfSide)
        nearest2 = -1.0f;
    if (nearest2 < 0.0f)
        return false;
    if (depth > 0 && !intersectsCandidates(voxel, box, resources, candidates))
        return false;
    if (depth > 4 || voxel.m_nearbyParticles.empty()) {
        if (known)
            *out = *known;
        else
            voxel.getClosestPoint(centre, resources, out);
        for (int axis = 0; axis < 3; ++axis)
            out->first[axis] = std::clamp(out->first[axis], box.min()[axis], box.max()[axis]);
        return true;
    }
    const float minDistance = 0.8f * spacing;
    // The point tried lies in the box, so when the nearest position to the centre is closer than 0.8 spacings
    // to every point of the box (its distance plus the half diagonal, with a margin far above the rounding of
    // both tests) the point is crowded wherever it lies and need not be found: the octants come next at once.
    const bool crowdedEverywhere = static_cast<double>(std::sqrt(nearest2)) * (1.0 + 1e-5)
            + 1.7320508075688772 * static_cast<double>(halfSide) * (1.0 + 1e-5)
        < static_cast<double>(minDistance) * (1.0 - 1e-5);
    if (!crowdedEverywhere) {
        if (known)
            *out = *known;
        else
            voxel.getClosestPoint(centre, resources, out);
        for (int axis = 0; axis < 3; ++axis)
            out->first[axis] = std::clamp(out->first[axis], box.min()[axis], box.max()[axis]);
        if (!anyCloserThan(voxel, out->first, minDistance))
            return true;
    }
    // The octants' centres and squared distances to the target, axis by axis: octant i takes the upper half on
    // x for bit 2, y for bit 1, z for bit 0; its centre is (lower + upper) / 2 and its squared distance
    // (dx² + dy²) + dz², as for the octant's own box.
    float halfCentre[3][2];
    float square[3][2];
    for (int axis = 0; axis < 3; ++axis) {
        halfCentre[axis][0] = (box.min()[axis] + centre[axis]) * 0.5f;
        halfCentre[axis][1] = (centre[axis] + box.max()[axis]) * 0.5f;
        for (int side = 0; side < 2; ++side) {
            const float d = halfCentre[axis][side] - target[axis];
            square[axis][side] = d * d;
        }
    }
    std::array<std::pair<float, int>, 8> order;
    for (int i = 0; i < 8; ++i) {
        // Nearest first, ties in octant order (an insertion sort is stable and needs no buffer).
        const std::pair<float, int> entry { square[0][(i >> 2) & 1] + square[1][(i >> 1) & 1] + square[2][i & 1], i };
        int j = i;
        for (; j > 0 && entry.first < order[j - 1].first; --j)
            order[j] = order[j - 1];
        order[j] = entry;
    }
    // The octants' squared distances to their nearest positions, all eight in one pass over the positions, each
    // summed as the scan of one octant sums it; the octant's cover test then needs no scan of its own.
    float octantNearest2[8];
    nearestToOctants(voxel, halfCentre, octantNearest2);
    for (const auto& [distance, i] : order) {
        vec3f lo = box.min();
        vec3f hi = centre;
        vec3f mid;
        for (int axis = 0; axis < 3; ++axis) {
            const int side = (i >> (2 - axis)) & 1;
            if (side) {
                lo[axis] = centre[axis];
                hi[axis] = box.max()[axis];
            }
            mid[axis] = halfCentre[axis][side];
        }
        // The octant's first two tests here, so that the many octants they refuse cost no call.
        if (lo[0] > voxel.m_trianglesUpper[0] || voxel.m_trianglesLower[0] > hi[0] || lo[1] > voxel.m_trianglesUpper[1]
            || voxel.m_trianglesLower[1] > hi[1] || lo[2] > voxel.m_trianglesUpper[2]
            || voxel.m_trianglesLower[2] > hi[2])
            continue;
        if (radius * 0.5f > std::sqrt(octantNearest2[i]) + (hi[0] - lo[0]) * 0.5f)
            continue;
        if (fillHole(depth + 1, spacing, radius, AABB(lo, hi), mid, voxel, target, resources, out, nullptr, candidates,
                octantNearest2[i]))
            return true;
    }
    return false;
}

} // namespace

void UniformRigidSampling::SurfaceVoxel::getClosestPoint(
    const vec3f& p, const CachedSamplingResources& resources, SurfacePoint* out) const
{
    // The three vertices and the three edges of a triangle are tried side by side in SSE lanes, each lane doing
    // the operations of the one-by-one test in its order; the candidates are then compared in the order A, B, C,
    // A→B, B→C, C→A, face, each replacing the best only when strictly nearer.
    float best = std::numeric_limits<float>::max();
    const __m128 px = _mm_set1_ps(p[0]);
    const __m128 py = _mm_set1_ps(p[1]);
    const __m128 pz = _mm_set1_ps(p[2]);
    const __m128 zero = _mm_setzero_ps();
    const __m128 one = _mm_set1_ps(1.0f);
    const auto* pairs = resources.m_voxelTrianglePairs.data() + m_firstPair;
    for (std::int32_t k = 0; k < m_pairCount; ++k) {
        const CachedTriangle& t = resources.m_triangles[pairs[k].first];
        const __m128 vx = _mm_load_ps(t.m_vertexLanes[0]);
        const __m128 vy = _mm_load_ps(t.m_vertexLanes[1]);
        const __m128 vz = _mm_load_ps(t.m_vertexLanes[2]);
        // Vertices: d = vertex - p, |d|² = (dx² + dy²) + dz².
        const __m128 dx = _mm_sub_ps(vx, px);
        const __m128 dy = _mm_sub_ps(vy, py);
        const __m128 dz = _mm_sub_ps(vz, pz);
        const __m128 vertex2 = _mm_add_ps(_mm_add_ps(_mm_mul_ps(dx, dx), _mm_mul_ps(dy, dy)), _mm_mul_ps(dz, dz));
        // Edges: the ratio ((p - from) · edge) / denominator, tried only strictly inside (0, 1).
        const __m128 ex = _mm_load_ps(t.m_edgeLanes[0]);
        const __m128 ey = _mm_load_ps(t.m_edgeLanes[1]);
        const __m128 ez = _mm_load_ps(t.m_edgeLanes[2]);
        const __m128 denominator = _mm_load_ps(t.m_edgeDenominatorLanes);
        const __m128 numerator
            = _mm_add_ps(_mm_add_ps(_mm_mul_ps(_mm_sub_ps(px, vx), ex), _mm_mul_ps(_mm_sub_ps(py, vy), ey)),
                _mm_mul_ps(_mm_sub_ps(pz, vz), ez));
        const __m128 lambda = _mm_div_ps(numerator, denominator);
        const __m128 inside
            = _mm_and_ps(_mm_and_ps(_mm_cmpgt_ps(numerator, zero), _mm_cmplt_ps(numerator, denominator)),
                _mm_and_ps(_mm_cmpgt_ps(lambda, zero), _mm_cmplt_ps(lambda, one)));
        const __m128 qx = _mm_add_ps(vx, _mm_mul_ps(ex, lambda));
        const __m128 qy = _mm_add_ps(vy, _mm_mul_ps(ey, lambda));
        const __m128 qz = _mm_add_ps(vz, _mm_mul_ps(ez, lambda));
        const __m128 fx = _mm_sub_ps(qx, px);
        const __m128 fy = _mm_sub_ps(qy, py);
        const __m128 fz = _mm_sub_ps(qz, pz);
        const __m128 edge2 = _mm_add_ps(_mm_add_ps(_mm_mul_ps(fx, fx), _mm_mul_ps(fy, fy)), _mm_mul_ps(fz, fz));
        alignas(16) float vertexDistance[4];
        alignas(16) float edgeDistance[4];
        _mm_store_ps(vertexDistance, vertex2);
        _mm_store_ps(edgeDistance, edge2);
        for (int v = 0; v < 3; ++v)
            if (vertexDistance[v] < best) {
                best = vertexDistance[v];
                *out = { t.m_vertices[v], &t };
            }
        const int insideMask = _mm_movemask_ps(inside) & 7;
        if (insideMask != 0) {
            alignas(16) float edgePoint[3][4];
            _mm_store_ps(edgePoint[0], qx);
            _mm_store_ps(edgePoint[1], qy);
            _mm_store_ps(edgePoint[2], qz);
            for (int e = 0; e < 3; ++e)
                if ((insideMask >> e) & 1 && edgeDistance[e] < best) {
                    best = edgeDistance[e];
                    *out = { vec3f(edgePoint[0][e], edgePoint[1][e], edgePoint[2][e]), &t };
                }
        }
        if (t.m_degenerate)
            continue;
        const vec3f projected = p + t.m_normal * (t.m_planeOffset - t.m_normal.dot(p));
        const float pa = projected[t.m_projectionAxes[0]] - t.m_projectedV0[0];
        const float pb = projected[t.m_projectionAxes[1]] - t.m_projectedV0[1];
        const float u = t.m_inverseProjection[0] * pa + t.m_inverseProjection[1] * pb;
        const float w = t.m_inverseProjection[2] * pa + t.m_inverseProjection[3] * pb;
        if (u > 0.0f && w > 0.0f && 1.0f - u - w > 0.0f) {
            const vec3f d = projected - p;
            const float d2 = d.dot(d);
            if (d2 < best) {
                best = d2;
                *out = { projected, &t };
            }
        }
    }
}

bool UniformRigidSampling::SurfaceVoxel::intersectsAABB(const AABB& box, const CachedSamplingResources& resources) const
{
    for (std::int32_t k = 0; k < m_pairCount; ++k)
        if (overlaps(resources.m_triangles[resources.m_voxelTrianglePairs[m_firstPair + k].first], box))
            return true;
    return false;
}

bool UniformRigidSampling::fillHoleFunc(int depth, float spacing, float radius, const AABB& box,
    const SurfaceVoxel& voxel, const vec3f& target, const CachedSamplingResources& resources, SurfacePoint* out)
{
    return fillHole(
        depth, spacing, radius, box, centreOf(box), voxel, target, resources, out, nullptr, allCandidates(voxel));
}

void UniformRigidSampling::generateBoundarySamplingForCell(const AABB& box,
    const std::function<void(const vec3f&, unsigned)>& addParticle, int n, CachedSamplingResources& resources) const
{
    // The voxel index grid holds (n + 2)^3 16-bit entries, 0xFFFF meaning none.
    if (n < 1 || n > kMaxBoxVoxels)
        throwCritical<std::invalid_argument>(
            "The box of a boundary sampling must be 1 to 38 voxels wide, not " + std::to_string(n) + "!");
    const auto* solid = dynamic_cast<const SphRigid*>(m_solid);
    if (!solid)
        throwCritical<std::invalid_argument>("Only SPH solids are sampled by voxels!");
    const double f = solid->samplingScaleFactor();
    const double s = m_latticeSpacing;
    const int c = n + 2;
    const std::size_t c3 = static_cast<std::size_t>(c) * c * c;
    Resources& res = resources;
    res.m_triangles.clear();
    res.m_voxelTrianglePairs.clear();
    res.m_surfaceVoxels.clear();
    // Only the cells of the voxels the previous call listed can hold anything, whether it ended or failed, so
    // those alone are reset when the grid keeps its side.
    if (res.m_gridSide == c && res.m_voxelIndexGrid.size() == c3) {
        for (std::size_t i = 0; i < res.m_listedVoxels; ++i) {
            const std::int32_t* k = res.m_voxelStorage[i].m_coordinates;
            const std::size_t row = static_cast<std::size_t>(k[0]) * c + k[1];
            res.m_voxelIndexGrid[row * c + k[2]] = kNoVoxel;
            res.m_registeredCounts[row * c + k[2]] = 0;
            res.m_voxelRowMasks[row] = 0;
        }
    } else {
        res.m_voxelIndexGrid.assign(c3, kNoVoxel);
        res.m_voxelRowMasks.assign(static_cast<std::size_t>(c) * c, 0);
        res.m_registeredCounts.assign(c3, 0);
        res.m_gridSide = c;
    }
    res.m_listedVoxels = 0;

    BoxSampler sampler { res, m_latticeOrigin, m_latticeSpacingF, m_inverseLatticeSpacing, c, vec3i(), vec3i(), vec3i(),
        static_cast<float>(std::sqrt(2.0) * s * 1.0099999904632568), 0.0f };
    {
        const float keep = 1.05f * std::max(sampler.radius * 0.5f, 0.8f * static_cast<float>(s));
        sampler.keep2 = keep * keep;
    }
    for (int axis = 0; axis < 3; ++axis)
        sampler.k0[axis]
            = static_cast<int>(std::round((box.min()[axis] - m_latticeOrigin[axis]) * m_inverseLatticeSpacing)) - 1;
    sampler.registerLo = sampler.k0 + vec3i(1, 1, 1);
    sampler.registerHi = sampler.k0 + vec3i(n, n, n);
    const vec3i k0 = sampler.k0;
    const auto grow = static_cast<float>(s + 1e-6);
    const AABB query(box.min() - vec3f(grow, grow, grow), box.max() + vec3f(grow, grow, grow));
    const auto margin = static_cast<float>(0.1 * (s / 2.0));
    const auto spacingF = m_latticeSpacingF;
    const float inv = m_inverseLatticeSpacing;
    const vec3f& origin = m_latticeOrigin;
    const bool clipping = !solid->m_staticBoundaryDomains.empty();
    auto cellOf = [&](float value, int axis) { return static_cast<int>(std::trunc((value - origin[axis]) * inv)); };

    // Collect the surface voxels and their triangles.
    const SphRigid::SamplingMeshBVH& mesh = solid->samplingMesh();
    const IndexedTriMeshBVHWrapper& wrapper = mesh.m_bvh.m_container;
    const std::vector<TriangleIndexed>* triangles = wrapper.m_mesh ? &wrapper.m_mesh->getTriangles() : nullptr;
    SphRigid::SamplingMeshBVH::Tree::preOrderTraversal(mesh.m_bvh.root(), [&](const BVHNode* node) {
        if (!triangles || !boxesOverlap(node->m_aabb, query))
            return false;
        if (node->isInner())
            return true;
        for (std::uint32_t ti = node->m_begin; ti < node->m_end && ti < triangles->size(); ++ti) {
            const TriangleIndexed& tri = (*triangles)[ti];
            // The triangle's own box, as the tree's leaf boxes are made.
            const vec3f va = wrapper.getScaledVertex(tri.first);
            const vec3f vb = wrapper.getScaledVertex(tri.second);
            const vec3f vc = wrapper.getScaledVertex(tri.third);
            AABB tbox;
            tbox.insertPoint(va);
            tbox.insertPoint(vb);
            tbox.insertPoint(vc);
            if (!tbox.isValid())
                continue;
            vec3i lo;
            vec3i hi;
            for (int axis = 0; axis < 3; ++axis) {
                lo[axis] = std::max(cellOf(tbox.min()[axis], axis), k0[axis]);
                hi[axis] = std::min(k0[axis] + n + 1, cellOf(tbox.max()[axis], axis));
            }
            // Most triangles met lie beside the box: they are dropped before their record is prepared.
            if (hi[0] < lo[0] || hi[1] < lo[1] || hi[2] < lo[2])
                continue;
            const CachedTriangle t = prepareTriangle(va, vb, vc, ti);
            if (t.m_degenerate)
                continue;
            std::int64_t record = -1;
            for (int x = lo[0]; x <= hi[0]; ++x)
                for (int y = lo[1]; y <= hi[1]; ++y)
                    for (int z = lo[2]; z <= hi[2]; ++z) {
                        const vec3f lower(origin[0] + static_cast<float>(x) * spacingF,
                            origin[1] + static_cast<float>(y) * spacingF, origin[2] + static_cast<float>(z) * spacingF);
                        const AABB voxelBox(lower, lower + vec3f(spacingF, spacingF, spacingF));
                        if (clipping) {
                            const vec3f centre = centreOf(voxelBox);
                            const vec3f scaled(static_cast<float>(centre[0] * f), static_cast<float>(centre[1] * f),
                                static_cast<float>(centre[2] * f));
                            if (solid->isClippedByStaticBoundaryDomain(scaled))
                                continue;
                        }
                        if (!overlaps(t, voxelBox))
                            continue;
                        if (record < 0) {
                            record = static_cast<std::int64_t>(res.m_triangles.size());
                            res.m_triangles.push_back(t);
                        }
                        const vec3i local = vec3i(x, y, z) - k0;
                        std::uint16_t& entry = res.m_voxelIndexGrid[sampler.gridIndex(local)];
                        if (entry == kNoVoxel) {
                            if (res.m_surfaceVoxels.size() == res.m_voxelStorage.size())
                                res.m_voxelStorage.emplace_back();
                            SurfaceVoxel& voxel = res.m_voxelStorage[res.m_surfaceVoxels.size()];
                            voxel.m_nearbyParticles.resize(0);
                            for (int axis = 0; axis < 3; ++axis)
                                voxel.m_coordinates[axis] = local[axis];
                            voxel.m_box = voxelBox;
                            voxel.m_trianglesLower = vec3f(std::numeric_limits<float>::max(),
                                std::numeric_limits<float>::max(), std::numeric_limits<float>::max());
                            voxel.m_trianglesUpper = -voxel.m_trianglesLower;
                            voxel.m_firstPair = 0xFFFFFFFFu;
                            voxel.m_pairCount = 0;
                            voxel.m_done = false;
                            voxel.m_interior = local[0] >= 1 && local[0] <= n && local[1] >= 1 && local[1] <= n
                                && local[2] >= 1 && local[2] <= n;
                            entry = static_cast<std::uint16_t>(res.m_surfaceVoxels.size());
                            res.m_voxelRowMasks[static_cast<std::size_t>(local[0]) * c + local[1]] |= std::uint64_t(1)
                                << local[2];
                            res.m_surfaceVoxels.push_back(&voxel);
                            res.m_listedVoxels = res.m_surfaceVoxels.size();
                        }
                        res.m_voxelTrianglePairs.emplace_back(static_cast<std::uint32_t>(record), entry);
                        SurfaceVoxel& owner = *res.m_surfaceVoxels[entry];
                        for (int axis = 0; axis < 3; ++axis) {
                            owner.m_trianglesLower[axis] = std::min(owner.m_trianglesLower[axis], t.m_lower[axis]);
                            owner.m_trianglesUpper[axis] = std::max(owner.m_trianglesUpper[axis], t.m_upper[axis]);
                        }
                    }
        }
        return false;
    });

    // Each voxel's triangles become one slice of the pair list, ordered by (voxel, triangle record), so the
    // result is the same on every run. The pairs were appended triangle by triangle with rising records, so a
    // stable counting sort by voxel gives that order in linear time.
    const std::size_t numVoxels = res.m_surfaceVoxels.size();
    res.m_pairCounts.assign(numVoxels + 1, 0u);
    for (const auto& pair : res.m_voxelTrianglePairs)
        ++res.m_pairCounts[pair.second + 1];
    for (std::size_t v = 0; v < numVoxels; ++v) {
        SurfaceVoxel& voxel = *res.m_surfaceVoxels[v];
        voxel.m_firstPair = res.m_pairCounts[v];
        voxel.m_pairCount = static_cast<std::int32_t>(res.m_pairCounts[v + 1]);
        res.m_pairCounts[v + 1] += res.m_pairCounts[v];
    }
    res.m_sortedPairs.resize(res.m_voxelTrianglePairs.size());
    for (const auto& pair : res.m_voxelTrianglePairs)
        res.m_sortedPairs[res.m_pairCounts[pair.second]++] = pair;
    res.m_voxelTrianglePairs.swap(res.m_sortedPairs);

    // The voxels in lexicographic order of their local (x, y, z), which is the order of their grid entries: a
    // scan of the grid when the voxels fill a good part of it, a sort of the few otherwise.
    if (numVoxels * 64 >= c3) {
        res.m_voxelOrder.clear();
        for (std::size_t row = 0; row < static_cast<std::size_t>(c) * c; ++row)
            for (std::uint64_t bits = res.m_voxelRowMasks[row]; bits != 0; bits &= bits - 1) {
                std::uint16_t& entry = res.m_voxelIndexGrid[row * c + std::countr_zero(bits)];
                res.m_voxelOrder.push_back(res.m_surfaceVoxels[entry]);
                entry = static_cast<std::uint16_t>(res.m_voxelOrder.size() - 1);
            }
        res.m_surfaceVoxels.swap(res.m_voxelOrder);
    } else {
        sampler.clearGrid();
        std::sort(res.m_surfaceVoxels.begin(), res.m_surfaceVoxels.end(),
            [&sampler](const SurfaceVoxel* a, const SurfaceVoxel* b) {
                return sampler.gridIndex(vec3i(a->m_coordinates[0], a->m_coordinates[1], a->m_coordinates[2]))
                    < sampler.gridIndex(vec3i(b->m_coordinates[0], b->m_coordinates[1], b->m_coordinates[2]));
            });
        sampler.reindex();
    }

    auto emitScaled = [&](const vec3f& p, const CachedTriangle* t) {
        const vec3f scaled(static_cast<float>(p[0] * f), static_cast<float>(p[1] * f), static_cast<float>(p[2] * f));
        addParticle(scaled, t ? t->m_triangleIndex : 0u);
    };

    // First pass: the surface point nearest to every voxel's centre, unless it lies on the voxel's faces.
    // Ring voxels are evaluated too, so that the particles of the neighbouring box keep these ones away.
    for (std::size_t i = 0; i < res.m_surfaceVoxels.size(); ++i) {
        prefetchVoxel(res.m_surfaceVoxels, i + 1);
        SurfaceVoxel& voxel = *res.m_surfaceVoxels[i];
        const vec3f q = centreOf(voxel.m_box);
        voxel.m_centreClosest = { q, nullptr };
        voxel.getClosestPoint(q, res, &voxel.m_centreClosest);
        const SurfacePoint& best = voxel.m_centreClosest;
        float d = std::numeric_limits<float>::max();
        for (int axis = 0; axis < 3; ++axis)
            d = std::min({ d, best.first[axis] - voxel.m_box.min()[axis], voxel.m_box.max()[axis] - best.first[axis] });
        if (d > margin) {
            if (voxel.m_interior)
                emitScaled(best.first, best.second);
            sampler.registerPosition(best.first);
        }
    }
    sampler.filterVoxels([](const SurfaceVoxel& v) { return v.m_interior; });

    // Hole filling in rounds; a voxel that gave a particle is examined again in the next round.
    const auto spacingS = static_cast<float>(s);
    while (!res.m_surfaceVoxels.empty()) {
        for (std::size_t i = 0; i < res.m_surfaceVoxels.size(); ++i) {
            prefetchVoxel(res.m_surfaceVoxels, i + 1);
            SurfaceVoxel& voxel = *res.m_surfaceVoxels[i];
            // The closest point to the voxel's centre is the one the first pass found.
            const vec3f centre = centreOf(voxel.m_box);
            SurfacePoint out { centre, nullptr };
            if (!fillHole(0, spacingS, sampler.radius, voxel.m_box, centre, voxel, centre, res, &out,
                    &voxel.m_centreClosest, allCandidates(voxel))) {
                voxel.m_done = true;
                continue;
            }
            emitScaled(out.first, out.second);
            sampler.registerPosition(out.first);
        }
        sampler.filterVoxels([](const SurfaceVoxel& v) { return !v.m_done; });
    }
}

void UniformRigidSampling::generateBoundarySamplingForSubrigidImpl(
    RigidParticleSubsampling* cell, CachedSamplingResources& resources) const
{
    std::vector<vec3f> positions;
    positions.reserve(1024);
    // A two-dimensional liquid's plane keeps one row of the lattice (sampling-scale positions times f are
    // object-space positions).
    const auto* solid = dynamic_cast<const SphRigid*>(m_solid);
    const bool inPlane = solid && solid->samplesLiquidPlane();
    const auto f = static_cast<float>(solid ? solid->samplingScaleFactor() : 1.0);
    const AABB& region = cell->region();
    const vec3f half = (region.max() - region.min()) * 0.5f;
    for (int i = 0; i < 8; ++i) {
        vec3f lo = region.min();
        for (int axis = 0; axis < 3; ++axis)
            if (i & (4 >> axis))
                lo[axis] += half[axis];
        generateBoundarySamplingForCell(
            AABB(lo, lo + half),
            [&](const vec3f& p, unsigned) {
                if (!inPlane)
                    positions.push_back(p);
                else if (!solid->dropsBoundaryParticleAt(p * f))
                    positions.push_back(ontoLiquidPlane(*solid, p * f) * (1.0f / f));
            },
            kBoxVoxels, resources);
    }
    BufferSet& set = cell->particleSet();
    set.resize(positions.size());
    auto* column = set.getTypedBuffer<vec3f>("objectSpacePosition");
    std::copy(positions.begin(), positions.end(), column->typedData());
}

namespace {

/// The voxel tree of a level's sampling box at `factor` lattice spacings per voxel.
void buildVoxelTree(SpaceDivisionBVH& tree, const SphRigid& solid, double factor, double spacing)
{
    auto& subject = const_cast<SphRigid::SamplingMeshBVH&>(solid.samplingMesh());
    tree.m_container.setupGrid(factor, spacing, &subject);
    tree.buildBVH(SpaceDivisionBVH::ThreadedBuildInterface(4096, 1));
}

/// The working memory stays with the runtime's worker thread from call to call, so that a level sampled again does
/// not grow and touch it afresh on every thread. It is handed out by a call the compiler does not look into: the
/// sampling inlined into the parallel loop then reads it as plain memory, instead of asking for the thread's
/// storage again inside its voxel loops.
[[gnu::noipa]] UniformRigidSampling::CachedSamplingResources& threadSamplingResources()
{
    static thread_local UniformRigidSampling::CachedSamplingResources resources;
    return resources;
}

template <class Visit>
void visitLeaves(const SpaceDivisionBVH& tree, Visit visit)
{
    SpaceDivisionBVH::traverseLeaves(tree.root(), visit,
        [](const SpaceDivisionNode* node) { return BVHNodeTraits<SpaceDivisionNode>::isInner(*node); });
}

} // namespace

void UniformRigidSampling::generateBoundaryParticles_Grid()
{
    auto* solid = dynamic_cast<SphRigid*>(m_solid);
    if (!solid)
        throwCritical<std::invalid_argument>("Only SPH solids are sampled by voxels!");
    RigidParticleSubsampling* cell = singularSubsampling(false);
    cell->particleSet().resize(0);

    SpaceDivisionBVH tree;
    buildVoxelTree(tree, *solid, kBoxVoxels, m_latticeSpacing);
    std::vector<AABB> items;
    visitLeaves(tree, [&](const SpaceDivisionNode* leaf) {
        if (BVHNodeTraits<SpaceDivisionNode>::size(*leaf) == 1)
            items.push_back(tree.m_container.cellBox(*leaf));
    });
    const std::int64_t numItems = static_cast<std::int64_t>(items.size());
    const bool hooks = solid->hasParticleCreationHooks();
    if (hooks)
        solid->particleCreationCallbackPreTriangleSampling(static_cast<std::uint64_t>(numItems));

    // Mesh positions for the hooks: the inverse placement scale, guarded against zero scales.
    vec3f inverseScale;
    for (int axis = 0; axis < 3; ++axis) {
        const auto component = static_cast<float>(solid->scale()[axis]);
        inverseScale[axis] = component > 2.220446049250313e-15f ? 1.0f / component : 450359962737049.6f;
    }

    // A two-dimensional liquid's plane keeps one row of the lattice (sampling-scale positions times f are
    // object-space positions).
    const bool inPlane = solid->samplesLiquidPlane();
    const auto f = static_cast<float>(solid->samplingScaleFactor());

    const auto start = std::chrono::steady_clock::now();
    // Each thread appends its items' positions to one buffer of its own; an item records where its run lies,
    // and the runs are copied in item order afterwards.
    struct ItemRun
    {
        std::size_t thread = 0;
        std::size_t begin = 0;
        std::size_t count = 0;
    };
    std::vector<ItemRun> runs(items.size());
    // Each buffer on a cache line of its own: every append writes its vector's end, which neighbouring threads
    // would otherwise pull back and forth.
    struct alignas(64) ThreadBuffer
    {
        std::vector<vec3f> positions;
    };
    std::vector<ThreadBuffer> buffers(static_cast<std::size_t>(std::max(1, OMP::get_max_threads())));
    // An exception must not leave the parallel region: the first failure is kept and rethrown afterwards.
    std::atomic<bool> failed { false };
    std::string failure;
    std::once_flag firstFailure;
#pragma omp parallel default(shared)
    {
        CachedSamplingResources& resources = threadSamplingResources();
        const auto thread = static_cast<std::size_t>(OMP::get_thread_num());
        std::vector<vec3f>& buffer = buffers[thread].positions;
#pragma omp for schedule(dynamic, 1)
        for (std::int64_t i = 0; i < numItems; ++i) {
            if (failed.load(std::memory_order_relaxed))
                continue;
            ItemRun& run = runs[static_cast<std::size_t>(i)];
            run.thread = thread;
            run.begin = buffer.size();
            const auto item = static_cast<std::uint64_t>(i);
            try {
                generateBoundarySamplingForCell(
                    items[static_cast<std::size_t>(i)],
                    [&](const vec3f& sampled, unsigned triangle) {
                        if (inPlane && solid->dropsBoundaryParticleAt(sampled * f))
                            return;
                        const vec3f p = inPlane ? ontoLiquidPlane(*solid, sampled * f) * (1.0f / f) : sampled;
                        buffer.push_back(p);
                        if (hooks) {
                            const std::size_t size = buffer.size() - run.begin;
                            solid->particleCreationCallbackTrianglePerThreadResize(item, size);
                            const vec3f meshPosition(
                                p[0] * inverseScale[0], p[1] * inverseScale[1], p[2] * inverseScale[2]);
                            solid->particleCreationCallbackTriangle(item, size - 1, triangle, meshPosition);
                        }
                    },
                    kBoxVoxels, resources);
            } catch (const std::exception& error) {
                std::call_once(firstFailure, [&] { failure = error.what(); });
                failed.store(true, std::memory_order_relaxed);
            } catch (...) {
                std::call_once(firstFailure, [&] { failure = "Unknown error in the boundary sampling!"; });
                failed.store(true, std::memory_order_relaxed);
            }
            run.count = buffer.size() - run.begin;
        }
    }
    if (failed.load()) {
        cell->particleSet().resize(0);
        throwCritical<std::runtime_error>(failure);
    }

    std::size_t total = 0;
    for (const ThreadBuffer& buffer : buffers)
        total += buffer.positions.size();
    BufferSet& set = cell->particleSet();
    auto* column = set.getTypedBuffer<vec3f>("objectSpacePosition");
    set.resizeForOverwrite(total, { column });
    vec3f* positions = column->typedData();
    // The runs' places in item order, then the copies side by side; the hooks see the copies one by one.
    std::vector<std::size_t> offsets(runs.size() + 1, 0);
    for (std::size_t i = 0; i < runs.size(); ++i)
        offsets[i + 1] = offsets[i] + runs[i].count;
    const auto copyRun = [&](std::size_t i) {
        const ItemRun& run = runs[i];
        const vec3f* source = buffers[run.thread].positions.data() + run.begin;
        std::copy(source, source + run.count, positions + offsets[i]);
    };
    if (hooks) {
        for (std::size_t i = 0; i < runs.size(); ++i) {
            copyRun(i);
            for (std::size_t j = 0; j < runs[i].count; ++j)
                solid->particleCreationCallbackTriangleCopy(i, j, static_cast<std::uint32_t>(offsets[i] + j));
        }
    } else {
#pragma omp parallel for schedule(static)
        for (std::int64_t i = 0; i < numItems; ++i)
            copyRun(static_cast<std::size_t>(i));
    }
    solid->logSurfaceExtractionTime(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
}

void UniformRigidSampling::generateSamplingObjects()
{
    auto* solid = dynamic_cast<SphRigid*>(m_solid);
    if (!solid)
        throwCritical<std::invalid_argument>("Only SPH solids are sampled by voxels!");
    SpaceDivisionBVH tree;
    buildVoxelTree(tree, *solid, 2 * kBoxVoxels, m_latticeSpacing);
    if (m_cells.empty() || !m_cells.front())
        ensureHasSingleSubsampling();
    m_cells.resize(1);
    m_cells.front()->resetFlags();
    m_activeCells.clear();
    const auto f = static_cast<float>(solid->samplingScaleFactor());
    std::uint64_t next = 0;
    visitLeaves(tree, [&](const SpaceDivisionNode* leaf) {
        if (BVHNodeTraits<SpaceDivisionNode>::size(*leaf) != 1)
            return;
        const AABB box = tree.m_container.cellBox(*leaf);
        if (!solid->samplingMesh().needsSubdivision(box))
            return;
        if (next == 0)
            m_cells.front()->setSamplingRegion(0, box, f);
        else
            m_cells.push_back(std::make_unique<RigidParticleSubsampling>(this, next, box, f));
        ++next;
    });
    m_activeParticleCount = 0;
}

} // namespace Merix::Core
