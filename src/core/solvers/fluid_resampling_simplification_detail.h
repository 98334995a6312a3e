#pragma once

// The state of one fluid simplification run (FluidResampling::performFluidSimplification) and what its passes
// share: the records of the particles, the candidate cells' sums, the voxel geometry of the candidate tree and the
// pairing of its cells with the particle trees. The passes are defined by section: the candidate cells and the
// coarse particles in fluid_resampling_simplification_cells.cpp, the removal of the same volume in
// fluid_resampling_simplification_removal.cpp; a member declared inline is used only in the file of its section.

#include "core/solvers/fluid_resampling.h"
#include "core/solvers/particle_history.h"
#include "core/spatial/collider_object.h"
#include "core/spatial/simplify_candidate_node.h"
#include "core/utility/math/simd_float4.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <span>
#include <vector>

#include <emmintrin.h>
#include <xmmintrin.h>

namespace Merix::Core {
struct ParticlesToAdd;
class SimulationDomainBoundary;
class SphSolver;
} // namespace Merix::Core

namespace Merix::Core::FluidSimplificationDetail {

using Math::vec3f;
using CellNode = SimplifyCandidateNode;
using CellTree = SimplifyCandidateBVH;
using CellTraits = BVHNodeTraits<SimplifyCandidateNode>;

/// What a record holds while scores are formed on demand: neither its score nor a mark yet, its score, or the 0 of
/// a mark.
constexpr std::uint8_t kRecordOpen = 0;
constexpr std::uint8_t kRecordScored = 1;
constexpr std::uint8_t kRecordMarked = 2;

/// Weights below this count as none.
constexpr float kTinyWeight = 1e-6f;

/// One record per particle of the run: its removal priority and where it lives.
struct ParticleCellOverlap
{
    float score;
    std::uint32_t particleIndex;
    std::uint32_t infoIndex;
};

/// A record of a region's balance with its score beside it.
struct RegionCandidate
{
    float score;
    std::uint32_t record;
};

/// What a thread of the regional balance keeps between regions: the candidates with the particle leaves holding
/// them, and room for a long list of merged cells.
struct RegionalData
{
    std::vector<RegionCandidate> candidates;
    std::vector<const BVHNode*> leaves;
    std::vector<std::uint32_t> ranks;
    /// The running sums of the volume removed from a region of one particle volume, step by step (0 first), for
    /// the budget, volume and V0 they were formed with; most regions share them. `takeStopped` when the walk ended
    /// before the candidates did.
    std::vector<double> removedAfter;
    double takeBudget = std::numeric_limits<double>::quiet_NaN();
    double takeVolume = std::numeric_limits<double>::quiet_NaN();
    double takeV0 = std::numeric_limits<double>::quiet_NaN();
    bool takeStopped = false;
};

/// A participating object with what the passes read of its solver, resolved once per run.
struct SolverInfo
{
    ParticleSolver* solver = nullptr;
    ColliderObject* colliderObject = nullptr;
    int level = 0;
    const ParticleBVH* tree = nullptr;
    const vec3f* positions = nullptr;
    const unsigned int* ids = nullptr;
    std::uint8_t* flags = nullptr;
    const vec3f* velocities = nullptr;
    const float* pressures = nullptr;
    const float* temperatures = nullptr;
    float radius = 0.0f;
    float spacing = 0.0f;
    /// 1 / `spacing`, in float.
    float inverseSpacing = 1.0f;
    double particleVolume = 0.0;
    unsigned refinementLevel = 0;
    /// The score every record of the solver starts from.
    float bonus = 0.0f;
    std::size_t firstRecord = 0;
    std::size_t numRecords = 0;
    /// The active domains of the chain's coarsest solver, asked whether they handle a particle.
    std::vector<const SimulationDomainBoundary*> domains;
};

inline bool boxesOverlap(const AABB& a, const AABB& b, float margin)
{
    for (int axis = 0; axis < 3; ++axis)
        if (!(b.min()[axis] <= a.max()[axis] + margin && b.max()[axis] >= a.min()[axis] - margin))
            return false;
    return true;
}

inline double boxVolume(const AABB& box)
{
    const vec3f e = box.max() - box.min();
    return static_cast<double>(e[0]) * e[1] * e[2];
}

/// The statistics of a candidate cell while a chunk sums them, in lanes: x, y and z of the mean velocity and the
/// spread, and the pressure, temperature and spacing sums, each fourth lane unused. A lane takes the same
/// operations in the same order as the node's own field, so the sums are the same.
struct CellSums
{
    Math::simd_float4 m_meanVelocity;
    Math::simd_float4 m_velocitySpread;
    Math::simd_float4 m_itemSums;
    float m_weight = 0.0f;
    float m_maxWeight = 0.0f;
    std::uint32_t m_parentId = 0;
    std::uint8_t m_parentLevel = 0;
};

/// A vector in the first three lanes: x and y in one load, z in another.
inline Math::simd_float4 lanesOf(const vec3f& v)
{
    const __m128 xy = _mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(v.data())));
    return _mm_movelh_ps(xy, _mm_load_ss(v.data() + 2));
}

/// The first three lanes.
inline vec3f lanes3(Math::simd_float4 v)
{
    alignas(16) float values[4];
    _mm_store_ps(values, v.m_Value);
    return vec3f(values[0], values[1], values[2]);
}

/// A leaf of a chunk while the chunk's candidates are summed: what a contribution reads and writes (its sums, its
/// scaled box, its first voxel and whether it can take contributions), kept together in leaf order instead of in the
/// scattered nodes, two cache lines per leaf.
struct alignas(64) ChunkCell
{
    CellSums sums;
    /// The box's bounds in units of the fine spacing, as the overlaps form them, in lanes.
    Math::simd_float4 scaledMin;
    Math::simd_float4 scaledMax;
    Math::vec3i origin;
    /// Whether the leaf can take contributions, and how: `kOpenVoxel` for a single voxel, `kOpenCells` for a leaf
    /// of several voxels, which is taken at the first of its voxels in any span; 0 for a closed leaf.
    std::uint8_t kind = 0;

    static constexpr std::uint8_t kOpenVoxel = 1;
    static constexpr std::uint8_t kOpenCells = 2;
};
static_assert(sizeof(ChunkCell) == 128);

/// What the sums of a chunk's leaf rarely read: its box and its node.
struct ChunkCellPlace
{
    AABB box;
    CellNode* node = nullptr;
};

/// The number of voxel (x, y, z) in a block of voxels from `origin`, x fastest, whose rows hold 2^rowShift voxels
/// and whose slices 2^sliceShift.
inline std::size_t blockIndex(
    const Math::vec3i& origin, unsigned rowShift, unsigned sliceShift, std::int32_t x, std::int32_t y, std::int32_t z)
{
    return (static_cast<std::size_t>(z - origin[2]) << sliceShift)
        | (static_cast<std::size_t>(y - origin[1]) << rowShift) | static_cast<std::size_t>(x - origin[0]);
}

/// The leaves of one chunk and, per voxel of the chunk (x fastest), the number of the leaf holding it.
struct ChunkCells
{
    Math::vec3i origin;
    Math::vec<3, std::uint8_t> extent;
    std::vector<ChunkCell> leaves;
    std::vector<ChunkCellPlace> places;
    std::vector<std::uint32_t> slot;
    /// The particle leaves near the chunk, in depth-first order.
    std::vector<const BVHNode*> near;

    std::size_t index(std::int32_t x, std::int32_t y, std::int32_t z) const
    {
        return blockIndex(origin, extent[0], extent[0] + extent[1], x, y, z);
    }
};

/// The grid's voxel bounds per axis, tabled for voxels 0 to 2^e + 1 while the grid is addressed directly, and its
/// placement. A pass works on its own copy: its stores into the cells' float sums then cannot make it read them
/// again.
struct VoxelAxes
{
    const float* bound[3] = { nullptr, nullptr, nullptr };
    float origin[3] = { 0.0f, 0.0f, 0.0f };
    float inverseVoxelSize = 1.0f;
    /// The origin and the inverse voxel size in lanes.
    __m128 start = _mm_setzero_ps();
    __m128 scale = _mm_set1_ps(1.0f);

    /// The voxels [first, last] within [lo, hi] along `a` that the interval [x - r, x + r] touches (closed).
    bool span(float x, float r, int a, std::int32_t lo, std::int32_t hi, std::int32_t& first, std::int32_t& last) const
    {
        const float below = x - r;
        const float above = x + r;
        if (!(below <= above))
            return false;
        const float* const b = bound[a];
        // The first voxel whose upper bound is not below the interval, and the last whose lower bound is not
        // above it; the guess only shortens the walks.
        const float t = (below - origin[a]) * inverseVoxelSize;
        std::int32_t j = !(t > static_cast<float>(lo)) ? lo
            : !(t < static_cast<float>(hi))            ? hi
                                                       : static_cast<std::int32_t>(t);
        while (j > lo && below <= b[j])
            --j;
        float upper = b[j + 1];
        while (j <= hi && !(below <= upper))
            upper = b[++j + 1];
        if (j > hi)
            return false;
        // From the first voxel on: its lower bound is not above the interval unless it is the clamped lowest.
        std::int32_t m = j;
        while (m < hi && above >= upper)
            upper = b[++m + 1];
        if (m == j && !(above >= b[j]))
            return false;
        first = j;
        last = m;
        return true;
    }
    /// The voxel range [lo, lo + 2^extent) in lanes, as `guessedSpans` clamps to it.
    struct Range
    {
        Math::vec3i lo;
        Math::vec3i hi;
        __m128i low;
        __m128i high;
        __m128 lowBound;
        __m128 highBound;
    };
    static Range range(const Math::vec3i& lo, const Math::vec<3, std::uint8_t>& extent)
    {
        Range to;
        to.lo = lo;
        to.hi = Math::vec3i(
            lo[0] + voxelExtent(extent[0]) - 1, lo[1] + voxelExtent(extent[1]) - 1, lo[2] + voxelExtent(extent[2]) - 1);
        to.low = _mm_setr_epi32(to.lo[0], to.lo[1], to.lo[2], 0);
        to.high = _mm_setr_epi32(to.hi[0], to.hi[1], to.hi[2], 0);
        to.lowBound = _mm_cvtepi32_ps(to.low);
        to.highBound = _mm_cvtepi32_ps(to.high);
        return to;
    }
    /// The spans of a particle's cube, with per axis the upper bound of the first voxel and the lower bound of the
    /// last, in lanes.
    struct Spans
    {
        Math::vec3i first;
        Math::vec3i last;
        __m128 firstUpper;
        __m128 lastLower;
    };
    /// The voxel spans of the cube [below, above] of particle x within `range`.
    [[gnu::always_inline]] bool spans(
        const Math::vec3f& x, float r, __m128 below, __m128 above, const Range& range, Spans& out) const
    {
        if (guessedSpans(below, above, range, out))
            return true;
        for (int a = 0; a < 3; ++a)
            if (!span(x[a], r, a, range.lo[a], range.hi[a], out.first[a], out.last[a]))
                return false;
        out.firstUpper
            = _mm_setr_ps(bound[0][out.first[0] + 1], bound[1][out.first[1] + 1], bound[2][out.first[2] + 1], 0.0f);
        out.lastLower = _mm_setr_ps(bound[0][out.last[0]], bound[1][out.last[1]], bound[2][out.last[2]], 0.0f);
        return true;
    }
    /// `span`'s guesses on the three axes at once, formed lane by lane as there, from both ends of the
    /// interval; true when four bounds per axis show them to be the spans: the voxel below the first and the one
    /// above the last are not touched, the first and the last are.
    bool guessedSpans(__m128 below, __m128 above, const Range& range, Spans& out) const
    {
        const auto pick = [](__m128i mask, __m128i ifTrue, __m128i ifFalse) {
            return _mm_or_si128(_mm_and_si128(mask, ifTrue), _mm_andnot_si128(mask, ifFalse));
        };
        const auto guess = [&](__m128 end) {
            const __m128 t = _mm_mul_ps(_mm_sub_ps(end, start), scale);
            const __m128i inside
                = pick(_mm_castps_si128(_mm_cmplt_ps(t, range.highBound)), _mm_cvttps_epi32(t), range.high);
            return pick(_mm_castps_si128(_mm_cmpgt_ps(t, range.lowBound)), inside, range.low);
        };
        alignas(16) std::int32_t j[4];
        alignas(16) std::int32_t m[4];
        const __m128i firsts = guess(below);
        const __m128i lasts = guess(above);
        _mm_store_si128(reinterpret_cast<__m128i*>(j), firsts);
        _mm_store_si128(reinterpret_cast<__m128i*>(m), lasts);
        // Per axis the bounds of a voxel and the next, in the two low lanes.
        const auto pair
            = [](const float* at) { return _mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(at))); };
        const __m128 firstXY = _mm_unpacklo_ps(pair(bound[0] + j[0]), pair(bound[1] + j[1]));
        const __m128 firstZ = pair(bound[2] + j[2]);
        const __m128 lastXY = _mm_unpacklo_ps(pair(bound[0] + m[0]), pair(bound[1] + m[1]));
        const __m128 lastZ = pair(bound[2] + m[2]);
        const __m128 firstLower = _mm_shuffle_ps(firstXY, firstZ, _MM_SHUFFLE(0, 0, 1, 0));
        const __m128 firstUpper = _mm_shuffle_ps(firstXY, firstZ, _MM_SHUFFLE(1, 1, 3, 2));
        const __m128 lastLower = _mm_shuffle_ps(lastXY, lastZ, _MM_SHUFFLE(0, 0, 1, 0));
        const __m128 lastUpper = _mm_shuffle_ps(lastXY, lastZ, _MM_SHUFFLE(1, 1, 3, 2));
        const __m128 clear
            = _mm_or_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(firsts, range.low)), _mm_cmplt_ps(firstLower, below));
        const __m128 beyond
            = _mm_or_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(lasts, range.high)), _mm_cmplt_ps(above, lastUpper));
        const __m128 touched = _mm_and_ps(_mm_cmple_ps(below, firstUpper), _mm_cmpge_ps(above, lastLower));
        if ((_mm_movemask_ps(_mm_and_ps(_mm_and_ps(clear, beyond), touched)) & 0x7) != 0x7)
            return false;
        out.first = Math::vec3i(j[0], j[1], j[2]);
        out.last = Math::vec3i(m[0], m[1], m[2]);
        out.firstUpper = firstUpper;
        out.lastLower = lastLower;
        return true;
    }
    /// Whether the pairing's box test passes for the particle leaf with box [leafMin, leafMax] (in lanes) and
    /// every cell holding a voxel of the spans: such a cell reaches along each axis at least to the first voxel's
    /// upper bound and from at most the last voxel's lower bound, and rounding keeps the order, so passing
    /// against those bounds passes against every such cell.
    static bool reachesEveryCell(__m128 leafMin, __m128 leafMax, __m128 reach, const Spans& spans)
    {
        return leafReaches(leafMin, leafMax, reach, spans.lastLower, spans.firstUpper);
    }
    /// The pairing's box test, `boxesOverlap(cell, leaf, r)`, of the leaf [leafMin, leafMax] and the cell
    /// [cellMin, cellMax], the three axes at once, each lane with the comparison and the rounding of its axis.
    static bool leafReaches(__m128 leafMin, __m128 leafMax, __m128 reach, __m128 cellMin, __m128 cellMax)
    {
        const __m128 both = _mm_and_ps(
            _mm_cmple_ps(leafMin, _mm_add_ps(cellMax, reach)), _mm_cmpge_ps(leafMax, _mm_sub_ps(cellMin, reach)));
        return (_mm_movemask_ps(both) & 0x7) == 0x7;
    }
};

/// The whole state of one run, shared read-only by the parallel passes apart from the nodes and records each
/// task owns.
struct Run
{
    const FluidResampling::SimplificationFilter* filter = nullptr;
    std::vector<SolverInfo> infos;
    std::vector<SphSolver*> coarse;
    unsigned dimension = 3;
    int maxLevel = 0;
    bool allSph = true;
    double absVelocityLimit = 0.0;
    double relVelocityLimit = 0.0;
    double lowerDiameter = 0.0;
    double upperDiameter = 0.0;
    float inverseFineSpacing = 1.0f;
    CellTree& tree;
    float voxelVolume = 1.0f;
    /// Every item is written by the pass that lays the records out, so their storage is taken as it is.
    std::span<ParticleCellOverlap> records;
    /// While the grid is small enough, cells are found by direct voxel addressing: the candidates through
    /// per-chunk lookups and the scores through one whole-grid lookup holding, per voxel, 1 + the pre-order rank
    /// of the merged cell holding it (0 outside merged cells), with the boxes of the merged cells by rank.
    /// Otherwise the trees are paired.
    bool direct = false;
    /// Per axis the lower bounds of the voxels 0 to 2^e + 1, while the grid is addressed directly.
    std::vector<float> voxelBounds[3];
    std::uint32_t* mergedRankOf = nullptr;
    /// A merged cell's box in lanes.
    struct LaneBox
    {
        Math::simd_float4 min;
        Math::simd_float4 max;
    };
    std::vector<LaneBox> mergedBoxes;
    /// Whether the records hold their scores. Through the lookups a score is formed only once a sort needs it;
    /// per record, whether it was scored or marked (score 0) since.
    bool scored = true;
    std::uint8_t* recordState = nullptr;

    explicit Run(CellTree& cellTree)
        : tree(cellTree)
    { }

    AABB box(const CellNode& node) const { return tree.m_container.cellBox(node); }
    /// The simulated axes: x and y in 2D, all in 3D, and y in 1D, the axis one-dimensional solvers keep.
    int axis(unsigned n) const { return dimension == 1 ? 1 : static_cast<int>(n); }
    int level(const CellNode& node) const
    {
        int e = node.m_log2Extent[axis(0)];
        for (unsigned n = 1; n < dimension; ++n)
            e = std::max<int>(e, node.m_log2Extent[axis(n)]);
        return e;
    }
    bool isCube(const CellNode& node) const
    {
        for (unsigned n = 1; n < dimension; ++n)
            if (node.m_log2Extent[axis(n)] != node.m_log2Extent[axis(0)])
                return false;
        return true;
    }
    /// The cube [x - r, x + r] in units of 1 / k.
    static void scaledCube(const vec3f& x, float r, float k, vec3f& lo, vec3f& hi)
    {
        for (int a = 0; a < 3; ++a) {
            lo[a] = (x[a] - r) * k;
            hi[a] = (x[a] + r) * k;
        }
    }
    /// Overlap of the scaled cube [lo, hi] with `box` per simulated axis, in units of 1 / k, multiplied in double.
    float scaledCubeOverlap(const vec3f& lo, const vec3f& hi, const AABB& box, float k) const
    {
        vec3f cellLo, cellHi;
        for (int a = 0; a < 3; ++a) {
            cellLo[a] = box.min()[a] * k;
            cellHi[a] = box.max()[a] * k;
        }
        return scaledOverlap(lo, hi, cellLo, cellHi);
    }
    /// Overlap of the cube [x - r, x + r] with `box` per simulated axis, in units of 1 / k, multiplied in double.
    float overlap(const vec3f& x, float r, const AABB& box, float k) const
    {
        vec3f lo, hi;
        scaledCube(x, r, k, lo, hi);
        return scaledCubeOverlap(lo, hi, box, k);
    }
    static bool cubeTouches(const vec3f& x, float r, const AABB& box)
    {
        for (int a = 0; a < 3; ++a)
            if (!(x[a] - r <= box.max()[a] && x[a] + r >= box.min()[a]))
                return false;
        return true;
    }

    /// Pairs the voxel subtree of `v` with the particle subtree of `p` down to leaf pairs, voxel boxes widened by
    /// `margin`; `descendVoxel(v)` may stop the voxel side (it then stays whole), the larger side is split first.
    template <class Stop, class Leaf>
    void pairs(CellNode* v, const BVHNode* p, float margin, const Stop& stop, const Leaf& leaf) const
    {
        const AABB vbox = box(*v);
        if (!boxesOverlap(vbox, p->m_aabb, margin))
            return;
        const bool voxelInner = CellTraits::isInner(*v) && !stop(*v);
        const bool particleInner = p->isInner();
        if (!voxelInner && !particleInner) {
            leaf(v, p);
        } else if (voxelInner
            && (!particleInner
                || static_cast<double>(voxelCount(v->m_log2Extent)) * voxelVolume >= boxVolume(p->m_aabb))) {
            pairs(v->m_left, p, margin, stop, leaf);
            pairs(v->m_right, p, margin, stop, leaf);
        } else {
            pairs(v, p->m_left, margin, stop, leaf);
            pairs(v, p->m_right, margin, stop, leaf);
        }
    }

    /// Calls `f(j, leaf)` for every particle of `tree` inside the closed box, with the leaf holding it.
    template <class F>
    static void particlesIn(const ParticleBVH& tree, const BVHNode* node, const AABB& query, const F& f)
    {
        if (!boxesOverlap(node->m_aabb, query, 0.0f))
            return;
        if (node->isInner()) {
            particlesIn(tree, node->m_left, query, f);
            particlesIn(tree, node->m_right, query, f);
            return;
        }
        for (std::uint32_t j = node->m_begin; j < node->m_end; ++j)
            f(j, node);
    }

    /// Calls `f(j, leaf)` for every particle of the subtree of `node` that may lie in the half-open box
    /// [min, max), with the leaf holding it: a node whose box ends below the query's lower corner, or starts at or
    /// beyond its upper one, on some axis, holds none.
    template <class F>
    static void particlesMaybeIn(const BVHNode* node, const AABB& query, const F& f)
    {
        for (;;) {
            for (int a = 0; a < 3; ++a)
                if (!(node->m_aabb.max()[a] >= query.min()[a] && node->m_aabb.min()[a] < query.max()[a]))
                    return;
            if (!node->isInner())
                break;
            particlesMaybeIn(node->m_left, query, f);
            node = node->m_right;
        }
        for (std::uint32_t j = node->m_begin; j < node->m_end; ++j)
            f(j, node);
    }

    // Direct voxel addressing. A particle's cube touches a cell exactly when, per axis, it touches one of the
    // cell's voxels (the voxel bounds are formed as the cell box forms them and grow with the index), so the cells
    // a particle touches follow from its voxel spans and the lookups. Every contribution still passes the box
    // test of the tree pairing, which reaches a (cell, particle leaf) pair exactly when their boxes overlap, and
    // the contributions to one cell (or of one particle) come in the order the pairing gives them: particle
    // leaves (or cells) in depth-first order, so the float sums are the same.

    /// Lower bound of voxel j along `a`, as `cellBox` forms it.
    float voxelBound(int a, std::int32_t j) const
    {
        return static_cast<float>(j) * tree.m_container.m_voxelSize + tree.m_container.m_origin[a];
    }
    /// The voxel bounds and the grid's placement, as a pass copies them to its stack.
    VoxelAxes axes() const
    {
        VoxelAxes grid;
        for (int a = 0; a < 3; ++a) {
            grid.bound[a] = voxelBounds[a].data();
            grid.origin[a] = tree.m_container.m_origin[a];
        }
        grid.inverseVoxelSize = tree.m_container.m_inverseVoxelSize;
        grid.start = _mm_setr_ps(grid.origin[0], grid.origin[1], grid.origin[2], 0.0f);
        grid.scale = _mm_set1_ps(grid.inverseVoxelSize);
        return grid;
    }
    std::size_t voxelIndex(std::int32_t x, std::int32_t y, std::int32_t z) const
    {
        const CellNode& root = *tree.root();
        return blockIndex(
            root.m_voxelOrigin, root.m_log2Extent[0], root.m_log2Extent[0] + root.m_log2Extent[1], x, y, z);
    }
    /// Sets the voxels of `node` to `value` in `table`.
    template <class T>
    void fillVoxels(T* table, const CellNode& node, T value) const
    {
        const Math::vec3i& o = node.m_voxelOrigin;
        const std::int32_t ex = voxelExtent(node.m_log2Extent[0]);
        const std::int32_t ey = voxelExtent(node.m_log2Extent[1]);
        const std::int32_t ez = voxelExtent(node.m_log2Extent[2]);
        for (std::int32_t z = o[2]; z < o[2] + ez; ++z)
            for (std::int32_t y = o[1]; y < o[1] + ey; ++y)
                std::fill_n(table + voxelIndex(o[0], y, z), ex, value);
    }
    /// Calls `f(leaf)` for the particle leaves whose boxes overlap `query` widened by `margin`, depth first.
    template <class F>
    static void leavesNear(const BVHNode* node, const AABB& query, float margin, const F& f)
    {
        for (;;) {
            if (!boxesOverlap(query, node->m_aabb, margin))
                return;
            if (!node->isInner()) {
                f(node);
                return;
            }
            leavesNear(node->m_left, query, margin, f);
            node = node->m_right;
        }
    }

    /// Calls `f(leaf)` for every leaf below `node`.
    template <class F>
    static void leavesOf(const BVHNode* node, const F& f)
    {
        for (; node->isInner(); node = node->m_right)
            leavesOf(node->m_left, f);
        f(node);
    }

    /// The overlap of the cube [lo, hi] with the cell [cellLo, cellHi], all in units of 1 / k, per simulated
    /// axis in the order of `axis(n)`, multiplied in double.
    float scaledOverlap(const vec3f& lo, const vec3f& hi, const vec3f& cellLo, const vec3f& cellHi) const
    {
        const auto along
            = [&](int a) { return static_cast<double>(std::min(hi[a], cellHi[a]) - std::max(lo[a], cellLo[a])); };
        double w = 1.0;
        if (dimension == 3) {
            w *= along(0);
            w *= along(1);
            w *= along(2);
        } else if (dimension == 2) {
            w *= along(0);
            w *= along(1);
        } else {
            w *= along(1);
        }
        return static_cast<float>(w);
    }

    /// `scaledOverlap` on lanes: the lengths are formed four at a time with the comparisons in the order
    /// `std::min` and `std::max` make them, and multiplied in double as there.
    static float laneOverlap(unsigned dimension, Math::simd_float4 lo, Math::simd_float4 hi, Math::simd_float4 cellLo,
        Math::simd_float4 cellHi)
    {
        const Math::simd_float4 along = Math::min(cellHi, hi) - Math::max(cellLo, lo);
        const __m128d xy = _mm_cvtps_pd(along.m_Value);
        const double x = _mm_cvtsd_f64(xy);
        const double y = _mm_cvtsd_f64(_mm_unpackhi_pd(xy, xy));
        if (dimension == 3)
            return static_cast<float>(
                x * y * static_cast<double>(_mm_cvtss_f32(_mm_movehl_ps(along.m_Value, along.m_Value))));
        if (dimension == 2)
            return static_cast<float>(x * y);
        return static_cast<float>(y);
    }

    /// What a particle brings to every cell it joins, read once.
    struct ParticleItems
    {
        vec3f velocity;
        float pressure;
        float temperature;
        float spacing;
        std::uint32_t id;
        std::uint8_t level;
    };

    /// What a particle brings to the cells of a chunk, in lanes as the chunk's sums keep them.
    struct LaneItems
    {
        Math::simd_float4 velocity;
        Math::simd_float4 items;
        std::uint32_t id;
        std::uint8_t level;
    };

    /// What the removal scores read of the grid, copied once per pass: the voxel axes and the whole grid's range.
    struct ScoreLanes
    {
        VoxelAxes grid;
        VoxelAxes::Range root;
        /// The whole-grid lookup's strides, as `voxelIndex` forms them.
        std::uint8_t rowShift = 0;
        std::uint8_t sliceShift = 0;
    };

    static std::size_t recordOfKey(std::uint64_t key) { return static_cast<std::size_t>(key & 0xffffffffu); }
    /// Whether a key belongs to a negative score.
    static bool negativeKey(std::uint64_t key) { return (key >> 63) != 0; }

    void mark(const ParticleCellOverlap& record) const
    {
        markRecord(infos[record.infoIndex].firstRecord + record.particleIndex);
    }
    /// `mark` for record g.
    void markRecord(std::size_t g) const
    {
        ParticleCellOverlap& record = records[g];
        infos[record.infoIndex].flags[record.particleIndex] = FluidResampling::kFlagDeleted;
        record.score = 0.0f;
        if (recordState)
            recordState[g] = kRecordMarked;
    }
    bool isMarked(const ParticleCellOverlap& record) const
    {
        return infos[record.infoIndex].flags[record.particleIndex] == FluidResampling::kFlagDeleted;
    }

    // Candidate cells.

    void accumulate(CellNode* chunk, const SolverInfo& s) const;

    /// Whether particle i of `s` may join a cell at all: a scripted particle that stays scripted and one that a
    /// domain boundary handles do not.
    inline bool joinsCells(const SolverInfo& s, std::uint32_t i) const;

    /// The same with the domains given apart, for a copy of the solver's columns that holds none.
    static inline bool joinsCells(
        const SolverInfo& s, const std::vector<const SimulationDomainBoundary*>& domains, std::uint32_t i);

    inline void addParticle(
        CellNode& leaf, const AABB& cell, const SolverInfo& s, std::uint32_t i, float r, float k) const;

    static inline ParticleItems itemsOf(const SolverInfo& s, std::uint32_t i);

    /// Whether a particle's weight w in a cell counts at all; when it does and is the cell's largest so far, the
    /// cell takes over the particle's ID and level.
    template <class Sums>
    static inline bool counts(Sums& leaf, float w, std::uint32_t id, std::uint8_t level);

    /// Adds a particle's weight w in a cell to the sums of the cell's node.
    static inline void addWeighted(CellNode& leaf, float w, const ParticleItems& p);

    static inline LaneItems laneItemsOf(const SolverInfo& s, std::uint32_t i);

    /// The same update on a chunk's lanes.
    static inline void addWeighted(CellSums& leaf, float w, const LaneItems& p);

    /// Adds particle i, whose cube touches `cell`, to the sums of the cell's node.
    inline void contribute(
        CellNode& leaf, const AABB& cell, const SolverInfo& s, std::uint32_t i, float r, float k, bool filtered) const;

    /// Lays out the leaves of `chunk` for direct addressing: every voxel of the chunk names its leaf.
    void prepareChunk(CellNode* chunk, ChunkCells& cells) const;

    void accumulateDirect(ChunkCells& cells, const AABB& chunkBox, const SolverInfo& s) const;

    /// The chunk-local sums back into the leaves.
    static void storeChunk(const ChunkCells& cells);

    /// Sub-cells of an inner cell of level e: the first nodes of lower level and the leaves below it.
    inline void aggregate(CellNode& node, int e, CellNode* below) const;

    inline void evaluate(CellNode& node) const;

    /// The kernel-weighted volume of the particles at least two levels finer than a new particle of level e at c.
    inline bool passesTransition(int e, const vec3f& c) const;

    /// Collects the merged cells of `chunk` per level, in pre-order; the particles are written later, once the
    /// counts of every chunk are known.
    void select(CellNode* chunk, std::vector<std::vector<CellNode*>>& picked) const;

    /// The coarse particle of merged cell `node` into row k of `batch`, its lineage record into `parent`.
    void writeCoarseParticle(
        const CellNode& node, ParticlesToAdd& batch, std::size_t k, ParticleHistory::ParticleWithParent& parent) const;

    // Removal.

    /// Ranks the merged cells of `chunk` in pre-order from `rank` on and writes them to the lookups.
    void rankMerged(CellNode* chunk, std::uint32_t rank);

    inline ScoreLanes scoreLanes() const;

    /// The score of particle i of `s`, which lies in the particle leaf with box `leafBox`: its level bonus plus its
    /// overlaps with the merged cells, added in the cells' pre-order, as the pairing visits them.
    [[gnu::always_inline]] inline float directScore(const ScoreLanes& lanes, const SolverInfo& s, std::uint32_t i,
        const AABB& leafBox, std::vector<std::uint32_t>& ranks) const;

    /// The scores of the particles of `s` below `chunk`. Through the lookups, only the records neither scored nor
    /// marked yet get theirs.
    void score(const SolverInfo& s, const BVHNode* chunk, std::vector<std::uint32_t>& ranks);

    /// The sort key of record g with score `score`: keys ascend as scores descend, and equal scores go in record
    /// order.
    static inline std::uint64_t rankKey(float score, std::size_t g);

    /// The keys of the records whose score is not 0, in record order, gathered block by block into `store`, which
    /// holds as many again behind them for the sort's scratch; none of it is cleared first.
    std::span<std::uint64_t> nonZeroKeys(int threads, std::unique_ptr<std::uint64_t[]>& store) const;

    /// The volume of the particles of every solver holding records, or 0 when they differ.
    double commonVolume() const;

    inline double addedVolume(CellNode* region) const;

    /// How many of `open` unmarked candidates of one volume the regional balance removes, with the volume it then
    /// removes. With one volume the running sum does not depend on the order, so the count alone decides, and the
    /// best-scored that many go, equal scores in any order. The running sums are kept in `data` and formed on
    /// only as far as a region needs them.
    static inline void commonVolumeTake(RegionalData& data, std::size_t open, double volume, double budget, double v0,
        std::size_t& taken, double& removed);

    /// The regional balance of one region: the best-scored particles inside its box (half-open) go first.
    double balanceRegion(CellNode* region, double v0, RegionalData& data);
};

} // namespace Merix::Core::FluidSimplificationDetail
