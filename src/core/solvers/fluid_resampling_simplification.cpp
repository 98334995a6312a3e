// Merging full, calm cells of a chain's fine particles into coarse particles, and removing the same volume.

#include "core/domains/simulation_domain_boundary.h"
#include "core/parallel/merged_execution.h"
#include "core/parallel/omp_wrappers.h"
#include "core/parallel/op_list.h"
#include "core/parallel/sort.h"
#include "core/solvers/cohesion/simplify_candidate_volume.h"
#include "core/solvers/fluid_resampling.h"
#include "core/solvers/fluid_resampling_detail.h"
#include "core/solvers/particle_history.h"
#include "core/solvers/particles_to_add.h"
#include "core/solvers/sph_solver.h"
#include "core/spatial/collider.h"
#include "core/spatial/collider_object.h"
#include "core/spatial/simplify_candidate_node.h"
#include "core/utility/error_reporting.h"
#include "core/utility/inline_singleton.h"
#include "core/utility/math/simd_float4.h"
#include "core/workers/mpi_world.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <span>
#include <stdexcept>
#include <vector>

#include <emmintrin.h>
#include <xmmintrin.h>

namespace Merix::Core {

namespace {

using FluidResamplingDetail::enabledColumn;
using Math::vec3f;
using CellNode = SimplifyCandidateNode;
using CellTree = SimplifyCandidateBVH;
using CellTraits = BVHNodeTraits<SimplifyCandidateNode>;

constexpr float kFillFraction = 0.9f;
constexpr double kLevelWeight = 0.001;
constexpr float kTransitionFactor = 0.25f;
constexpr float kExcludedWeight = -9999999.0f;
constexpr float kTinyWeight = 1e-6f;
/// What a record holds while scores are formed on demand: neither its score nor a mark yet, its score, or the 0 of
/// a mark.
constexpr std::uint8_t kRecordOpen = 0;
constexpr std::uint8_t kRecordScored = 1;
constexpr std::uint8_t kRecordMarked = 2;
/// Grids up to this many voxels, or this many per particle, get direct addressing (4 bytes per voxel for the
/// whole-grid lookup).
constexpr std::uint64_t kMinLookupVoxels = std::uint64_t(1) << 21;
constexpr std::uint64_t kLookupVoxelsPerRecord = 4;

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

/// The column items the passes read; to be bound again whenever the solver's columns may have moved.
void bindColumns(SolverInfo& s)
{
    BufferSet& columns = s.solver->particleColumns();
    s.positions = s.solver->positionRef().data();
    s.ids = columns.getTypedBuffer<unsigned int>("ID")->typedData();
    s.flags = s.solver->particleStates();
    s.velocities = enabledColumn<vec3f>(columns, "Velocity");
    s.pressures = enabledColumn<float>(columns, "Pressure");
    s.temperatures = enabledColumn<float>(columns, "temperature");
}

bool boxesOverlap(const AABB& a, const AABB& b, float margin)
{
    for (int axis = 0; axis < 3; ++axis)
        if (!(b.min()[axis] <= a.max()[axis] + margin && b.max()[axis] >= a.min()[axis] - margin))
            return false;
    return true;
}

double boxVolume(const AABB& box)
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
Math::simd_float4 lanesOf(const vec3f& v)
{
    const __m128 xy = _mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(v.data())));
    return _mm_movelh_ps(xy, _mm_load_ss(v.data() + 2));
}

/// The first three lanes.
vec3f lanes3(Math::simd_float4 v)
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
std::size_t blockIndex(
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

/// How the candidate tree is built: the frontier is cut into several tasks per thread before whole subtrees are
/// built, as a node's voxel count, by which the tasks are cut, says little of the work below it (an empty stretch
/// of the grid ends at once); the threads claim the tasks as they go. Only where the nodes live changes, not the
/// tree.
class CellTreeBuild : public CellTree::ThreadedBuildInterface
{
public:
    static constexpr std::uint64_t kTasksPerThread = 8;

    using ThreadedBuildInterface::ThreadedBuildInterface;

    bool createTasks(
        const CellTree& bvh, std::vector<CellNode*>& nodes, std::vector<CellTree::BuilderTask>* tasks) const override
    {
        const std::uint64_t shares = static_cast<std::uint64_t>(std::max(1, maxNumThreads())) * kTasksPerThread;
        const std::uint64_t rootSize = voxelCount(bvh.root()->m_log2Extent);
        const std::uint64_t target = rootSize / shares + (rootSize % shares != 0 ? 1 : 0);
        std::uint64_t sum = 0;
        std::uint64_t largest = 0;
        CellNode** first = nodes.data();
        CellNode** const end = nodes.data() + nodes.size();
        for (CellNode** node = first; node != end; ++node) {
            const std::uint64_t size = voxelCount((*node)->m_log2Extent);
            sum += size;
            largest = std::max(largest, size);
            if (sum >= target || node + 1 == end) {
                tasks->push_back(CellTree::BuilderTask { first, node + 1, sum });
                first = node + 1;
                sum = 0;
            }
        }
        return target > largest;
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
    bool spans(const Math::vec3f& x, float r, __m128 below, __m128 above, const Range& range, Spans& out) const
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

    // Candidate cells.

    void accumulate(CellNode* chunk, const SolverInfo& s) const
    {
        const float r = s.radius;
        const float k = inverseFineSpacing;
        pairs(
            chunk, s.tree->root(), r, [](const CellNode&) { return false; },
            [&](CellNode* leaf, const BVHNode* particles) {
                if (level(*leaf) >= maxLevel)
                    return;
                const AABB cell = box(*leaf);
                for (std::uint32_t i = particles->m_begin; i < particles->m_end; ++i)
                    addParticle(*leaf, cell, s, i, r, k);
            });
    }

    /// Whether particle i of `s` may join a cell at all: a scripted particle that stays scripted and one that a
    /// domain boundary handles do not.
    bool joinsCells(const SolverInfo& s, std::uint32_t i) const { return joinsCells(s, s.domains, i); }
    /// The same with the domains given apart, for a copy of the solver's columns that holds none.
    static bool joinsCells(
        const SolverInfo& s, const std::vector<const SimulationDomainBoundary*>& domains, std::uint32_t i)
    {
        const std::uint8_t f = s.flags[i];
        vec3f scratch(0.0f, 0.0f, 0.0f);
        if ((f & (FluidResampling::kFlagScripted | FluidResampling::kFlagScriptedOther)) != 0
            && s.solver->particleShouldRemainScripted(i, scratch))
            return false;
        for (const SimulationDomainBoundary* domain : domains)
            if (domain->handledByBoundaryDomain(s.positions[i], scratch) != SimulationDomainBoundary::ignore)
                return false;
        return true;
    }

    void addParticle(CellNode& leaf, const AABB& cell, const SolverInfo& s, std::uint32_t i, float r, float k) const
    {
        if (!joinsCells(s, i) || !cubeTouches(s.positions[i], r, cell))
            return;
        contribute(leaf, cell, s, i, r, k, (*filter)(s.solver, i));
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
    static ParticleItems itemsOf(const SolverInfo& s, std::uint32_t i)
    {
        return { s.velocities ? s.velocities[i] : vec3f(0.0f, 0.0f, 0.0f), s.pressures ? s.pressures[i] : 0.0f,
            s.temperatures ? s.temperatures[i] : 0.0f, s.spacing, s.ids[i], static_cast<std::uint8_t>(s.level) };
    }

    /// Whether a particle's weight w in a cell counts at all; when it does and is the cell's largest so far, the
    /// cell takes over the particle's ID and level.
    template <class Sums>
    static bool counts(Sums& leaf, float w, std::uint32_t id, std::uint8_t level)
    {
        if (std::abs(w) < kTinyWeight)
            return false;
        if (w > leaf.m_maxWeight) {
            leaf.m_maxWeight = w;
            leaf.m_parentLevel = level;
            leaf.m_parentId = id;
        }
        return true;
    }

    /// Adds a particle's weight w in a cell to the sums of the cell's node.
    static void addWeighted(CellNode& leaf, float w, const ParticleItems& p)
    {
        if (!counts(leaf, w, p.id, p.level))
            return;
        const vec3f v = p.velocity;
        const float total = leaf.m_weight + w;
        const vec3f mean = leaf.m_meanVelocity;
        const vec3f next = total != 0.0f ? mean + (v - mean) * (w / total) : v;
        for (int a = 0; a < 3; ++a)
            leaf.m_velocitySpread[a] += w * (v[a] - mean[a]) * (v[a] - next[a]);
        leaf.m_meanVelocity = next;
        leaf.m_weight = total;
        leaf.m_pressureSum += w * p.pressure;
        leaf.m_temperatureSum += w * p.temperature;
        leaf.m_spacingSum += w * p.spacing;
    }

    /// What a particle brings to the cells of a chunk, in lanes as the chunk's sums keep them.
    struct LaneItems
    {
        Math::simd_float4 velocity;
        Math::simd_float4 items;
        std::uint32_t id;
        std::uint8_t level;
    };
    static LaneItems laneItemsOf(const SolverInfo& s, std::uint32_t i)
    {
        return { s.velocities ? lanesOf(s.velocities[i]) : Math::simd_float4(),
            Math::simd_float4(
                s.pressures ? s.pressures[i] : 0.0f, s.temperatures ? s.temperatures[i] : 0.0f, s.spacing, 0.0f),
            s.ids[i], static_cast<std::uint8_t>(s.level) };
    }
    /// The same update on a chunk's lanes.
    static void addWeighted(CellSums& leaf, float w, const LaneItems& p)
    {
        if (!counts(leaf, w, p.id, p.level))
            return;
        const Math::simd_float4 v = p.velocity;
        const float total = leaf.m_weight + w;
        const Math::simd_float4 mean = leaf.m_meanVelocity;
        const Math::simd_float4 next = total != 0.0f ? mean + (v - mean) * Math::simd_float4(w / total) : v;
        const Math::simd_float4 weight(w);
        leaf.m_velocitySpread += weight * (v - mean) * (v - next);
        leaf.m_meanVelocity = next;
        leaf.m_weight = total;
        leaf.m_itemSums += weight * p.items;
    }

    /// Adds particle i, whose cube touches `cell`, to the sums of the cell's node.
    void contribute(
        CellNode& leaf, const AABB& cell, const SolverInfo& s, std::uint32_t i, float r, float k, bool filtered) const
    {
        addWeighted(leaf, filtered ? kExcludedWeight : overlap(s.positions[i], r, cell, k), itemsOf(s, i));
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

    /// Lays out the leaves of `chunk` for direct addressing: every voxel of the chunk names its leaf.
    void prepareChunk(CellNode* chunk, ChunkCells& cells) const
    {
        cells.leaves.clear();
        cells.places.clear();
        cells.origin = chunk->m_voxelOrigin;
        cells.extent = chunk->m_log2Extent;
        cells.slot.resize(voxelCount(chunk->m_log2Extent));
        CellTree::traverseLeaves(
            chunk,
            [&](CellNode* leaf) {
                const auto number = static_cast<std::uint32_t>(cells.leaves.size());
                ChunkCell& cell = cells.leaves.emplace_back();
                ChunkCellPlace& place = cells.places.emplace_back();
                place.node = leaf;
                place.box = box(*leaf);
                cell.scaledMin = lanesOf(place.box.min()) * Math::simd_float4(inverseFineSpacing);
                cell.scaledMax = lanesOf(place.box.max()) * Math::simd_float4(inverseFineSpacing);
                cell.origin = leaf->m_voxelOrigin;
                cell.kind = level(*leaf) >= maxLevel      ? 0
                    : voxelCount(leaf->m_log2Extent) == 1 ? ChunkCell::kOpenVoxel
                                                          : ChunkCell::kOpenCells;
                const Math::vec3i& o = leaf->m_voxelOrigin;
                const std::int32_t ex = voxelExtent(leaf->m_log2Extent[0]);
                const std::int32_t ey = voxelExtent(leaf->m_log2Extent[1]);
                const std::int32_t ez = voxelExtent(leaf->m_log2Extent[2]);
                for (std::int32_t z = o[2]; z < o[2] + ez; ++z)
                    for (std::int32_t y = o[1]; y < o[1] + ey; ++y)
                        std::fill_n(cells.slot.data() + cells.index(o[0], y, z), ex, number);
            },
            [](const CellNode* node) { return CellTraits::isInner(*node); });
    }

    void accumulateDirect(ChunkCells& cells, const AABB& chunkBox, const SolverInfo& s) const
    {
        const float r = s.radius;
        cells.near.clear();
        leavesNear(s.tree->root(), chunkBox, r, [&cells](const BVHNode* leaf) { cells.near.push_back(leaf); });
        // Everything the loop reads is held here: the sums' stores go through lane types, which may alias any
        // object whose address is known elsewhere. The columns are copied without the domain list, which would
        // allocate.
        SolverInfo own;
        own.solver = s.solver;
        own.positions = s.positions;
        own.ids = s.ids;
        own.flags = s.flags;
        own.velocities = s.velocities;
        own.pressures = s.pressures;
        own.temperatures = s.temperatures;
        own.spacing = s.spacing;
        own.level = s.level;
        const unsigned d = dimension;
        const FluidResampling::SimplificationFilter& accepts = *filter;
        const __m128 reach = _mm_set1_ps(r);
        const __m128 k = _mm_set1_ps(inverseFineSpacing);
        const unsigned rowShift = cells.extent[0];
        const unsigned sliceShift = cells.extent[0] + cells.extent[1];
        const std::size_t rowStride = std::size_t(1) << rowShift;
        const std::size_t sliceStride = std::size_t(1) << sliceShift;
        const std::uint32_t* const slot = cells.slot.data();
        ChunkCell* const leaves = cells.leaves.data();
        const ChunkCellPlace* const places = cells.places.data();
        const VoxelAxes grid = axes();
        const VoxelAxes::Range range = VoxelAxes::range(cells.origin, cells.extent);
        const Math::vec3i origin = cells.origin;
        const std::size_t numNear = cells.near.size();
        const BVHNode* const* const near = cells.near.data();
        for (std::size_t n = 0; n < numNear; ++n) {
            const BVHNode* const particles = near[n];
            const __m128 leafMin = lanesOf(particles->m_aabb.min()).m_Value;
            const __m128 leafMax = lanesOf(particles->m_aabb.max()).m_Value;
            for (std::uint32_t i = particles->m_begin, end = particles->m_end; i < end; ++i) {
                const vec3f& x = own.positions[i];
                const __m128 centre = lanesOf(x).m_Value;
                const __m128 below = _mm_sub_ps(centre, reach);
                const __m128 above = _mm_add_ps(centre, reach);
                VoxelAxes::Spans spans;
                if (!grid.spans(x, r, below, above, range, spans) || !joinsCells(own, s.domains, i))
                    continue;
                const bool reachesAll = VoxelAxes::reachesEveryCell(leafMin, leafMax, reach, spans);
                // The filter is asked once, at the first cell the particle touches; the items are read then too.
                int filtered = -1;
                LaneItems items {};
                const Math::simd_float4 lo = _mm_mul_ps(below, k);
                const Math::simd_float4 hi = _mm_mul_ps(above, k);
                const Math::vec3i first = spans.first;
                const std::int32_t nx = spans.last[0] - first[0];
                const std::int32_t ny = spans.last[1] - first[1];
                const std::int32_t nz = spans.last[2] - first[2];
                // The voxel numbers of the spans, x fastest, walked by their strides.
                const std::uint32_t* slice
                    = slot + blockIndex(origin, rowShift, sliceShift, first[0], first[1], first[2]);
                for (std::int32_t dz = 0; dz <= nz; ++dz, slice += sliceStride) {
                    const std::uint32_t* row = slice;
                    for (std::int32_t dy = 0; dy <= ny; ++dy, row += rowStride)
                        for (std::int32_t dv = 0; dv <= nx; ++dv) {
                            const std::uint32_t number = row[dv];
                            ChunkCell& cell = leaves[number];
                            // A leaf of several voxels is taken at its first voxel in the spans only.
                            if (cell.kind != ChunkCell::kOpenVoxel
                                && (cell.kind == 0 || first[0] + dv != std::max(cell.origin[0], first[0])
                                    || first[1] + dy != std::max(cell.origin[1], first[1])
                                    || first[2] + dz != std::max(cell.origin[2], first[2])))
                                continue;
                            // The spans make the cube touch the leaf; the pairing's box test remains, unless it is
                            // known to pass for every cell of the spans.
                            if (!reachesAll && !boxesOverlap(places[number].box, particles->m_aabb, r))
                                continue;
                            if (filtered < 0) {
                                filtered = accepts(own.solver, i) ? 1 : 0;
                                items = laneItemsOf(own, i);
                            }
                            addWeighted(cell.sums,
                                filtered != 0 ? kExcludedWeight
                                              : laneOverlap(d, lo, hi, cell.scaledMin, cell.scaledMax),
                                items);
                        }
                }
            }
        }
    }

    /// The chunk-local sums back into the leaves.
    static void storeChunk(const ChunkCells& cells)
    {
        for (std::size_t n = 0; n < cells.leaves.size(); ++n) {
            const ChunkCell& cell = cells.leaves[n];
            if (cell.kind == 0)
                continue;
            CellNode& node = *cells.places[n].node;
            node.m_weight = cell.sums.m_weight;
            node.m_meanVelocity = lanes3(cell.sums.m_meanVelocity);
            node.m_velocitySpread = lanes3(cell.sums.m_velocitySpread);
            const vec3f items = lanes3(cell.sums.m_itemSums);
            node.m_pressureSum = items[0];
            node.m_temperatureSum = items[1];
            node.m_spacingSum = items[2];
            node.m_maxWeight = cell.sums.m_maxWeight;
            node.m_parentId = cell.sums.m_parentId;
            node.m_parentLevel = cell.sums.m_parentLevel;
        }
    }

    /// Sub-cells of an inner cell of level e: the first nodes of lower level and the leaves below it.
    void aggregate(CellNode& node, int e, CellNode* below) const
    {
        if (CellTraits::isInner(*below) && level(*below) >= e) {
            aggregate(node, e, below->m_left);
            aggregate(node, e, below->m_right);
            return;
        }
        const float wc = below->m_weight;
        if (std::abs(wc) < kTinyWeight)
            return;
        if (wc > node.m_maxWeight) {
            node.m_maxWeight = wc;
            node.m_parentId = below->m_parentId;
            node.m_parentLevel = below->m_parentLevel;
        }
        const float total = node.m_weight + wc;
        const vec3f mean = node.m_meanVelocity;
        const vec3f mc = below->m_meanVelocity;
        const vec3f next = total != 0.0f ? mean + (mc - mean) * (wc / total) : mc;
        for (int a = 0; a < 3; ++a)
            node.m_velocitySpread[a] += wc * (mc[a] - next[a]) * (mc[a] - mean[a]);
        node.m_meanVelocity = next;
        node.m_weight = total;
        node.m_pressureSum += below->m_pressureSum * wc;
        node.m_temperatureSum += below->m_temperatureSum * wc;
        node.m_spacingSum += below->m_spacingSum * wc;
    }

    void evaluate(CellNode& node) const
    {
        if (CellTraits::isInner(node)) {
            if (!isCube(node) || level(node) >= maxLevel)
                return;
            const int e = level(node);
            aggregate(node, e, node.m_left);
            aggregate(node, e, node.m_right);
        }
        const float w = node.m_weight;
        if (w >= kTinyWeight) {
            for (int a = 0; a < 3; ++a)
                node.m_velocitySpread[a] = std::sqrt(node.m_velocitySpread[a] / w);
            node.m_pressureSum /= w;
            node.m_temperatureSum /= w;
            node.m_spacingSum /= w;
        }
        const AABB cell = box(node);
        double volume = 1.0;
        for (unsigned n = 0; n < dimension; ++n)
            volume *= static_cast<double>(
                cell.max()[axis(n)] * inverseFineSpacing - cell.min()[axis(n)] * inverseFineSpacing);
        if (!(static_cast<double>(w) > static_cast<double>(kFillFraction) * volume))
            return;
        const int e = level(node);
        if (e >= static_cast<int>(coarse.size()))
            return;
        const double u = static_cast<double>(node.m_spacingSum) / coarse[static_cast<std::size_t>(e)]->spacing();
        if (!(lowerDiameter <= u && u <= upperDiameter))
            return;
        const float speed = node.m_meanVelocity.length();
        const double b = speed > 1e-6f ? speed : 1e-6;
        for (unsigned n = 0; n < dimension; ++n) {
            const double sd = node.m_velocitySpread[axis(n)];
            if (!(sd < absVelocityLimit || std::abs(sd / b) < relVelocityLimit))
                return;
        }
        node.m_eligible = true;
    }

    /// The kernel-weighted volume of the particles at least two levels finer than a new particle of level e at c.
    bool passesTransition(int e, const vec3f& c) const
    {
        const SphSolver* target = coarse[static_cast<std::size_t>(e)];
        float sum = 0.0f;
        for (const SolverInfo& s : infos) {
            if (s.level >= e)
                continue;
            const auto& kernels = target->cubicSplineKernels();
            const Kernel::CubicSplineKernel* kernel = &kernels.own();
            float q = 1.0f;
            if (s.solver->spacing() != target->spacing()) {
                kernel = kernels.pairwise().get(s.solver->uniqueID());
                // Without a cross kernel the solver is left out of the sum.
                if (!kernel)
                    continue;
                q = static_cast<float>(
                    s.particleVolume / std::pow(kernel->spacing(), static_cast<double>(kernel->dimension())));
            }
            const auto h = static_cast<float>(kernel->supportRadius());
            const float inverse = kernel->inverseSupportRadius();
            const float normalisation = kernel->radiusAgnosticValueCoefficient();
            const AABB query(c - vec3f(h, h, h), c + vec3f(h, h, h));
            particlesIn(*s.tree, s.tree->root(), query, [&](std::uint32_t j, const BVHNode*) {
                const float contribution
                    = normalisation * FluidResamplingDetail::cubicShape((s.positions[j] - c).length() * inverse) * q;
                sum += contribution;
                if (contribution > kTinyWeight && (*filter)(s.solver, j))
                    sum = 9999999.0f;
            });
        }
        return !(static_cast<double>(sum) > kTransitionFactor * target->refineToTransitionLevelThreshold());
    }

    /// Collects the merged cells of `chunk` per level, in pre-order; the particles are written later, once the
    /// counts of every chunk are known.
    void select(CellNode* chunk, std::vector<std::vector<CellNode*>>& picked) const
    {
        CellTree::preOrderTraversal(chunk, [&](CellNode* node) {
            if (!isCube(*node) || !node->m_eligible)
                return true;
            const int e = level(*node);
            const AABB cell = box(*node);
            const vec3f c = (cell.min() + cell.max()) * 0.5f;
            if (allSph && e > 0 && !passesTransition(e, c))
                return true;
            picked[static_cast<std::size_t>(e)].push_back(node);
            node->m_merged = true;
            return false;
        });
    }

    /// The coarse particle of merged cell `node` into row k of `batch`, its lineage record into `parent`.
    void writeCoarseParticle(
        const CellNode& node, ParticlesToAdd& batch, std::size_t k, ParticleHistory::ParticleWithParent& parent) const
    {
        const AABB cell = box(node);
        batch.m_positions.data()[k] = (cell.min() + cell.max()) * 0.5f;
        batch.m_parentInfos.data()[k] = ParentIdAndLevel { node.m_parentId, node.m_parentLevel };
        if (batch.m_velocities.buffer())
            batch.m_velocities.data()[k] = node.m_meanVelocity;
        if (batch.m_pressures.buffer())
            batch.m_pressures.data()[k] = node.m_pressureSum;
        if (batch.m_temperatures.buffer())
            batch.m_temperatures.data()[k] = node.m_temperatureSum;
        parent = { 0, node.m_parentId, node.m_parentLevel };
    }

    // Removal.

    /// Ranks the merged cells of `chunk` in pre-order from `rank` on and writes them to the lookups.
    void rankMerged(CellNode* chunk, std::uint32_t rank)
    {
        CellTree::preOrderTraversal(chunk, [&](CellNode* node) {
            if (node->m_merged) {
                const AABB cell = box(*node);
                mergedBoxes[rank] = { lanesOf(cell.min()), lanesOf(cell.max()) };
                fillVoxels(mergedRankOf, *node, ++rank);
                return false;
            }
            if (!CellTraits::isInner(*node))
                fillVoxels(mergedRankOf, *node, std::uint32_t(0));
            return true;
        });
    }

    /// What the removal scores read of the grid, copied once per pass: the voxel axes and the whole grid's range.
    struct ScoreLanes
    {
        VoxelAxes grid;
        VoxelAxes::Range root;
        /// The whole-grid lookup's strides, as `voxelIndex` forms them.
        std::uint8_t rowShift = 0;
        std::uint8_t sliceShift = 0;
    };
    ScoreLanes scoreLanes() const
    {
        const CellNode& root = *tree.root();
        return { axes(), VoxelAxes::range(root.m_voxelOrigin, root.m_log2Extent), root.m_log2Extent[0],
            static_cast<std::uint8_t>(root.m_log2Extent[0] + root.m_log2Extent[1]) };
    }

    /// The score of particle i of `s`, which lies in the particle leaf with box `leafBox`: its level bonus plus its
    /// overlaps with the merged cells, added in the cells' pre-order, as the pairing visits them.
    [[gnu::always_inline]] inline float directScore(const ScoreLanes& lanes, const SolverInfo& s, std::uint32_t i,
        const AABB& leafBox, std::vector<std::uint32_t>& ranks) const
    {
        const float r = s.radius;
        float score = s.bonus;
        const vec3f& x = s.positions[i];
        const __m128 reach = _mm_set1_ps(r);
        const __m128 centre = lanesOf(x).m_Value;
        const __m128 below = _mm_sub_ps(centre, reach);
        const __m128 above = _mm_add_ps(centre, reach);
        VoxelAxes::Spans spans;
        if (!lanes.grid.spans(x, r, below, above, lanes.root, spans))
            return score;
        const Math::vec3i& first = spans.first;
        const Math::vec3i& last = spans.last;
        // The merged cells in pre-order, each once: a short sorted list on the stack for the usual few voxels, else
        // the thread's list.
        const std::size_t span = static_cast<std::size_t>(last[0] - first[0] + 1)
            * static_cast<std::size_t>(last[1] - first[1] + 1) * static_cast<std::size_t>(last[2] - first[2] + 1);
        constexpr std::size_t kShortList = 64;
        std::uint32_t shortList[kShortList];
        std::uint32_t* list = shortList;
        if (span > kShortList) {
            ranks.resize(span);
            list = ranks.data();
        }
        std::size_t count = 0;
        const std::size_t rowStride = std::size_t(1) << lanes.rowShift;
        const std::size_t sliceStride = std::size_t(1) << lanes.sliceShift;
        const Math::vec3i& origin = lanes.root.lo;
        const std::uint32_t* slice
            = mergedRankOf + blockIndex(origin, lanes.rowShift, lanes.sliceShift, first[0], first[1], first[2]);
        const std::int32_t nx = last[0] - first[0];
        const std::int32_t ny = last[1] - first[1];
        const std::int32_t nz = last[2] - first[2];
        for (std::int32_t dz = 0; dz <= nz; ++dz, slice += sliceStride) {
            const std::uint32_t* row = slice;
            for (std::int32_t dy = 0; dy <= ny; ++dy, row += rowStride)
                for (std::int32_t dv = 0; dv <= nx; ++dv) {
                    const std::uint32_t rank = row[dv];
                    if (rank == 0)
                        continue;
                    // Insertion from the top; a cell met again at a further voxel is moved back out.
                    std::size_t at = count;
                    while (at > 0 && list[at - 1] > rank) {
                        list[at] = list[at - 1];
                        --at;
                    }
                    if (at > 0 && list[at - 1] == rank) {
                        std::copy(list + at + 1, list + count + 1, list + at);
                        continue;
                    }
                    list[at] = rank;
                    ++count;
                }
        }
        if (count == 0)
            return score;
        // The spans make the cube touch the cell; the pairing's box test remains. The particle's bounds are formed
        // once, in lanes, as `overlap` forms them per axis.
        const __m128 leafMin = lanesOf(leafBox.min()).m_Value;
        const __m128 leafMax = lanesOf(leafBox.max()).m_Value;
        const bool reachesAll = VoxelAxes::reachesEveryCell(leafMin, leafMax, reach, spans);
        const Math::simd_float4 scale(s.inverseSpacing);
        const Math::simd_float4 lo = Math::simd_float4(below) * scale;
        const Math::simd_float4 hi = Math::simd_float4(above) * scale;
        const unsigned d = dimension;
        for (std::size_t m = 0; m < count; ++m) {
            const LaneBox& cell = mergedBoxes[list[m] - 1];
            if (!reachesAll && !VoxelAxes::leafReaches(leafMin, leafMax, reach, cell.min.m_Value, cell.max.m_Value))
                continue;
            score += laneOverlap(d, lo, hi, cell.min * scale, cell.max * scale);
        }
        return score;
    }

    /// The scores of the particles of `s` below `chunk`. Through the lookups, only the records neither scored nor
    /// marked yet get theirs.
    void score(const SolverInfo& s, const BVHNode* chunk, std::vector<std::uint32_t>& ranks)
    {
        ParticleCellOverlap* const out = records.data() + s.firstRecord;
        if (mergedRankOf) {
            const std::uint8_t* const state = recordState + s.firstRecord;
            const ScoreLanes lanes = scoreLanes();
            leavesOf(chunk, [&](const BVHNode* particles) {
                for (std::uint32_t i = particles->m_begin; i < particles->m_end; ++i)
                    if (state[i] == kRecordOpen)
                        out[i].score = directScore(lanes, s, i, particles->m_aabb, ranks);
            });
            return;
        }
        const float r = s.radius;
        const float k = 1.0f / s.spacing;
        pairs(
            tree.root(), chunk, r, [](const CellNode& v) { return v.m_merged; },
            [&](CellNode* v, const BVHNode* particles) {
                if (!v->m_merged)
                    return;
                const AABB cell = box(*v);
                for (std::uint32_t i = particles->m_begin; i < particles->m_end; ++i)
                    if (cubeTouches(s.positions[i], r, cell))
                        out[i].score += overlap(s.positions[i], r, cell, k);
            });
    }

    /// The sort key of record g with score `score`: keys ascend as scores descend, and equal scores go in record
    /// order.
    static std::uint64_t rankKey(float score, std::size_t g)
    {
        const auto bits = std::bit_cast<std::uint32_t>(score);
        const std::uint32_t ascending = (bits & 0x80000000u) != 0 ? ~bits : bits | 0x80000000u;
        return static_cast<std::uint64_t>(~ascending) << 32 | static_cast<std::uint64_t>(g);
    }
    static std::size_t recordOfKey(std::uint64_t key) { return static_cast<std::size_t>(key & 0xffffffffu); }
    /// Whether a key belongs to a negative score.
    static bool negativeKey(std::uint64_t key) { return (key >> 63) != 0; }

    /// The keys of the records whose score is not 0, in record order, gathered block by block into `store`, which
    /// holds as many again behind them for the sort's scratch; none of it is cleared first.
    std::span<std::uint64_t> nonZeroKeys(int threads, std::unique_ptr<std::uint64_t[]>& store) const
    {
        constexpr std::size_t kBlock = std::size_t(1) << 15;
        const std::size_t blocks = (records.size() + kBlock - 1) / kBlock;
        std::vector<std::size_t> first(blocks + 1, 0);
        std::span<std::uint64_t> out;
        ParallelUtils::OpList<> list(threads);
        list.map(blocks, [this, &first](std::size_t b) {
            const std::size_t end = std::min(records.size(), (b + 1) * kBlock);
            std::size_t count = 0;
            for (std::size_t g = b * kBlock; g < end; ++g)
                count += records[g].score != 0.0f ? 1 : 0;
            first[b + 1] = count;
        });
        list.addMaster([&first, &out, &store, blocks]() {
            for (std::size_t b = 0; b < blocks; ++b)
                first[b + 1] += first[b];
            // Twice the keys: the second half is the sort's scratch.
            store = std::make_unique_for_overwrite<std::uint64_t[]>(2 * first[blocks]);
            out = std::span<std::uint64_t>(store.get(), first[blocks]);
        });
        list.map(blocks, [this, &first, &out](std::size_t b) {
            const std::size_t end = std::min(records.size(), (b + 1) * kBlock);
            std::uint64_t* to = out.data() + first[b];
            for (std::size_t g = b * kBlock; g < end; ++g)
                if (records[g].score != 0.0f)
                    *to++ = rankKey(records[g].score, g);
        });
        list.execute();
        return out;
    }

    /// The volume of the particles of every solver holding records, or 0 when they differ.
    double commonVolume() const
    {
        double volume = 0.0;
        for (const SolverInfo& s : infos) {
            if (s.numRecords == 0)
                continue;
            if (volume != 0.0 && s.particleVolume != volume)
                return 0.0;
            volume = s.particleVolume;
        }
        return volume;
    }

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

    double addedVolume(CellNode* region) const
    {
        double added = 0.0;
        CellTree::preOrderTraversal(region, [&](CellNode* node) {
            if (!node->m_merged)
                return true;
            added += coarse[static_cast<std::size_t>(level(*node))]->particleVolume();
            return false;
        });
        return added;
    }

    /// How many of `open` unmarked candidates of one volume the regional balance removes, with the volume it then
    /// removes. With one volume the running sum does not depend on the order, so the count alone decides, and the
    /// best-scored that many go, equal scores in any order. The running sums are kept in `data` and formed on
    /// only as far as a region needs them.
    static void commonVolumeTake(RegionalData& data, std::size_t open, double volume, double budget, double v0,
        std::size_t& taken, double& removed)
    {
        std::vector<double>& after = data.removedAfter;
        if (!(budget == data.takeBudget && volume == data.takeVolume && v0 == data.takeV0)) {
            after.assign(1, 0.0);
            data.takeBudget = budget;
            data.takeVolume = volume;
            data.takeV0 = v0;
            data.takeStopped = false;
        }
        while (!data.takeStopped && after.size() - 1 < open) {
            const double sum = after.back();
            if (!(budget > sum + volume)) {
                data.takeStopped = true;
                break;
            }
            after.push_back(sum + volume);
            if (after.back() + v0 > budget)
                data.takeStopped = true;
        }
        taken = std::min(open, after.size() - 1);
        removed = after[taken];
    }
    /// The regional balance of one region: the best-scored particles inside its box (half-open) go first.
    double balanceRegion(CellNode* region, double v0, RegionalData& data)
    {
        const double added = addedVolume(region);
        if (v0 > added)
            return 0.0;
        const AABB cell = box(*region);
        std::vector<RegionCandidate>& candidates = data.candidates;
        candidates.clear();
        data.leaves.clear();
        // The unmarked candidates are counted as they come, with whether they share one volume.
        std::size_t open = 0;
        double volume = 0.0;
        bool oneVolume = true;
        const __m128 lower = lanesOf(cell.min()).m_Value;
        const __m128 upper = lanesOf(cell.max()).m_Value;
        for (const SolverInfo& s : infos) {
            particlesMaybeIn(s.tree->root(), cell, [&](std::uint32_t j, const BVHNode* leaf) {
                // min <= x < max on every axis, lane by lane.
                const __m128 x = lanesOf(s.positions[j]).m_Value;
                if ((_mm_movemask_ps(_mm_and_ps(_mm_cmple_ps(lower, x), _mm_cmplt_ps(x, upper))) & 0x7) != 0x7)
                    return;
                const auto g = static_cast<std::uint32_t>(s.firstRecord + j);
                candidates.push_back({ records[g].score, g });
                data.leaves.push_back(leaf);
                if (s.flags[j] == FluidResampling::kFlagDeleted)
                    return;
                if (open > 0 && s.particleVolume != volume)
                    oneVolume = false;
                volume = s.particleVolume;
                ++open;
            });
        }
        const double budget = added + 0.001 * v0;
        std::size_t taken = 0;
        double common = 0.0;
        if (oneVolume)
            commonVolumeTake(data, open, volume, budget, v0, taken, common);
        // A region whose particles all go (a calm region merged whole) needs neither scores nor order.
        // Without particles deleted before the run, every candidate is open.
        const bool allOpen = open == candidates.size();
        if (oneVolume && taken == open) {
            for (const RegionCandidate& candidate : candidates)
                if (allOpen || !isMarked(records[candidate.record]))
                    markRecord(candidate.record);
            return common;
        }
        if (oneVolume && taken == 0)
            return 0.0;
        if (!scored) {
            const ScoreLanes lanes = scoreLanes();
            for (std::size_t n = 0; n < candidates.size(); ++n) {
                const std::uint32_t g = candidates[n].record;
                if (recordState[g] != kRecordOpen)
                    continue;
                ParticleCellOverlap& record = records[g];
                record.score = directScore(
                    lanes, infos[record.infoIndex], record.particleIndex, data.leaves[n]->m_aabb, data.ranks);
                candidates[n].score = record.score;
                recordState[g] = kRecordScored;
            }
        }
        const auto higher = [](const RegionCandidate& x, const RegionCandidate& y) { return x.score > y.score; };
        if (oneVolume) {
            // The unmarked ones to the front, and the best `taken` of them before the others.
            const auto openEnd = allOpen
                ? candidates.end()
                : std::partition(candidates.begin(), candidates.end(),
                    [this](const RegionCandidate& candidate) { return !isMarked(records[candidate.record]); });
            std::nth_element(
                candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(taken), openEnd, higher);
            for (std::size_t n = 0; n < taken; ++n)
                markRecord(candidates[n].record);
            return common;
        }
        // The scores travel with the indices: the sort compares the same values in the same places as one
        // reading them through the indices, so the order, ties included, is the same.
        std::sort(candidates.begin(), candidates.end(), higher);
        double removed = 0.0;
        for (const RegionCandidate& candidate : candidates) {
            const std::uint32_t g = candidate.record;
            ParticleCellOverlap& record = records[g];
            if (isMarked(record))
                continue;
            const double volume = infos[record.infoIndex].particleVolume;
            if (budget > removed + volume) {
                mark(record);
                removed += volume;
            }
            if (removed + v0 > budget)
                break;
        }
        return removed;
    }
};

/// What the calling thread keeps between runs: the candidate tree, whose rebuild keeps its node pools' blocks, and
/// the record storage, so a run neither allocates nor faults in their pages again. Each thread has its own, so runs
/// on several threads at once share nothing.
struct RunStorage
{
    CellTree tree;
    std::unique_ptr<ParticleCellOverlap[]> records;
    std::unique_ptr<std::uint8_t[]> states;
    std::size_t capacity = 0;
    /// While a run of this thread uses it.
    bool inUse = false;

    /// Room for `count` records and their states, whatever they held before.
    void reserve(std::size_t count)
    {
        if (count <= capacity)
            return;
        records.reset();
        states.reset();
        capacity = 0;
        records = std::make_unique_for_overwrite<ParticleCellOverlap[]>(count);
        states = std::make_unique_for_overwrite<std::uint8_t[]>(count);
        capacity = count;
    }
};

RunStorage& cachedRunStorage()
{
    thread_local RunStorage storage;
    return storage;
}

/// Holds a run's storage while the run lasts; at its end the tree forgets the run's candidate volume.
class RunStorageLease
{
public:
    explicit RunStorageLease(RunStorage& storage)
        : m_storage(storage)
    {
        m_storage.inUse = true;
    }
    ~RunStorageLease()
    {
        m_storage.tree.m_container.m_subdivision = nullptr;
        m_storage.inUse = false;
    }
    RunStorageLease(const RunStorageLease&) = delete;
    RunStorageLease& operator=(const RunStorageLease&) = delete;

private:
    RunStorage& m_storage;
};

} // namespace

bool FluidResampling::performFluidSimplification(
    std::vector<ColliderObject*> objects, const SimplificationFilter& filter)
{
    const std::string kNotSolvers = "Collider objects passed to performFluidSimplification must be ParticleSolvers!";
    // A run started from within another on this thread (by its filter) gets storage of its own.
    RunStorage& cached = cachedRunStorage();
    const std::unique_ptr<RunStorage> nested = cached.inUse ? std::make_unique<RunStorage>() : nullptr;
    RunStorage& storage = nested ? *nested : cached;
    const RunStorageLease lease(storage);
    Run run(storage.tree);
    run.filter = &filter;
    std::size_t numRecords = 0;
    std::vector<const ParticleBVH*> fineTrees;
    for (ColliderObject* object : objects) {
        auto* solver = object && object->m_object ? dynamic_cast<ParticleSolver*>(object->m_object) : nullptr;
        if (!solver)
            throwCritical<std::runtime_error>(kNotSolvers);
        SolverInfo info;
        info.solver = solver;
        info.colliderObject = object;
        info.level = static_cast<int>(solver->getSimplificationLevel());
        info.tree = &object->m_bvh;
        const BVHNode* root = object->m_bvh.root();
        info.firstRecord = numRecords;
        info.numRecords = root->m_end > root->m_begin ? root->m_end - root->m_begin : 0;
        numRecords += info.numRecords;
        run.allSph = run.allSph && dynamic_cast<SphSolver*>(solver) != nullptr;
        if (solver->finerSolver())
            if (auto* sph = dynamic_cast<SphSolver*>(solver))
                run.coarse.push_back(sph);
        if (solver->coarserSolver())
            fineTrees.push_back(&object->m_bvh);
        run.infos.push_back(std::move(info));
    }
    if (run.infos.empty())
        return false;
    ParticleSolver* const finest = run.infos.front().solver->finestSolver();
    run.dimension = std::clamp(run.infos.front().solver->dimensionExponent(), 1u, 3u);
    const double s0 = finest->spacing();
    SimplifyCandidateVolume volume;
    volume.m_particleTrees = fineTrees;
    volume.m_dimension = static_cast<int>(run.dimension);
    volume.m_cellSize = 2.0 * s0;
    if (fineTrees.empty() || run.coarse.empty())
        return false;

    std::stable_sort(run.coarse.begin(), run.coarse.end(), [](const SphSolver* a, const SphSolver* b) {
        return a->getSimplificationLevel() < b->getSimplificationLevel();
    });
    const SphSolver* coarsest = run.coarse.back();
    run.maxLevel = static_cast<int>(coarsest->getSimplificationLevel());
    run.absVelocityLimit = coarsest->mergeMaxVelDeviation() * coarsest->spacing();
    run.relVelocityLimit = 0.01 * coarsest->mergeMaxRelativeVelDeviation();
    run.lowerDiameter = 0.01 * coarsest->minParticleDiameterForMerging();
    run.upperDiameter = 0.01 * coarsest->maxParticleDiameterForMerging();
    run.inverseFineSpacing = static_cast<float>(1.0 / s0);

    // What the passes read of every solver, on this thread.
    for (std::size_t n = 0; n < run.infos.size(); ++n) {
        SolverInfo& s = run.infos[n];
        bindColumns(s);
        s.radius = static_cast<float>(s.solver->particleRadius());
        s.spacing = static_cast<float>(s.solver->spacing());
        s.inverseSpacing = 1.0f / s.spacing;
        s.particleVolume = s.solver->particleVolume();
        s.refinementLevel = s.solver->getRefinementLevel();
        s.bonus = static_cast<float>(s.refinementLevel * kLevelWeight);
        if (const Collider* collider = s.solver->coarsestSolver()->m_collider)
            for (const SimulationDomainBoundary* domain : collider->simulationBoundaries())
                if (domain->behavior() != Node::NodeState::inactive)
                    s.domains.push_back(domain);
    }

    run.tree.m_container.setupGrid(2.0, s0, &volume);
    run.voxelVolume
        = run.tree.m_container.m_voxelSize * run.tree.m_container.m_voxelSize * run.tree.m_container.m_voxelSize;
    const int threads = OMP::get_max_threads();
    volume.reserveHints(threads);
    // The top levels, with fewer nodes than threads, are decided on this thread: a node there costs less than
    // waking the team.
    run.tree.buildBVH(CellTreeBuild(4096, static_cast<std::uint64_t>(threads)));
    const auto targets = std::max<std::size_t>(1, static_cast<std::size_t>(static_cast<float>(threads) * 10.0f));
    const std::uint64_t chunkSize = voxelCount(run.tree.root()->m_log2Extent) / targets;
    std::vector<CellNode*> chunks;
    run.tree.getNodeChunks(run.tree.root(), &chunks,
        static_cast<std::uint32_t>(std::min<std::uint64_t>(chunkSize, std::numeric_limits<std::uint32_t>::max())),
        static_cast<std::uint32_t>(targets));

    // Grids of moderate size are addressed through whole-grid lookups; the trees of larger (sparse) ones are
    // paired instead, which gives the same result.
    const std::uint64_t voxels = voxelCount(run.tree.root()->m_log2Extent);
    run.direct = !FluidResamplingDetail::simplificationPairsTrees()
        && voxels <= std::max<std::uint64_t>(kMinLookupVoxels, kLookupVoxelsPerRecord * numRecords);
    if (run.direct)
        for (int a = 0; a < 3; ++a) {
            const std::int32_t count = voxelExtent(run.tree.root()->m_log2Extent[a]) + 2;
            run.voxelBounds[a].resize(static_cast<std::size_t>(count));
            for (std::int32_t j = 0; j < count; ++j)
                run.voxelBounds[a][static_cast<std::size_t>(j)] = run.voxelBound(a, j);
        }

    // Candidates and merged cells, chunk by chunk.
    storage.reserve(numRecords);
    run.records = std::span<ParticleCellOverlap>(storage.records.get(), numRecords);
    // Through the lookups every record starts open, cleared where it is laid out.
    if (run.direct)
        run.recordState = storage.states.get();
    std::vector<std::vector<std::vector<CellNode*>>> picked(
        chunks.size(), std::vector<std::vector<CellNode*>>(run.coarse.size()));
    {
        const auto create = [](int) { return ChunkCells(); };
        ParallelUtils::OpList<unsigned char, decltype(create)> list(threads, create);
        for (std::size_t n = 0; n < run.infos.size(); ++n) {
            const SolverInfo& s = run.infos[n];
            const float bonus = s.bonus;
            ParticleCellOverlap* const out = run.records.data() + s.firstRecord;
            std::uint8_t* const state = run.recordState ? run.recordState + s.firstRecord : nullptr;
            list.map(
                s.numRecords,
                [out, state, bonus, n](std::size_t i) {
                    out[i] = { bonus, static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(n) };
                    if (state)
                        state[i] = kRecordOpen;
                },
                {}, ParallelUtils::NoBarrier);
        }
        list.mapWithLocalData(
            chunks.size(),
            [&run, &chunks, &picked](std::size_t c, ChunkCells& cells) {
                // A chunk that is one leaf (an empty stretch of the grid) needs no lookup.
                if (run.direct && CellTraits::isInner(*chunks[c])) {
                    run.prepareChunk(chunks[c], cells);
                    const AABB chunkBox = run.box(*chunks[c]);
                    for (const SolverInfo& s : run.infos)
                        run.accumulateDirect(cells, chunkBox, s);
                    Run::storeChunk(cells);
                } else {
                    for (const SolverInfo& s : run.infos)
                        run.accumulate(chunks[c], s);
                }
                CellTree::postOrderTraversal(
                    chunks[c], [&run](CellNode* node) { run.evaluate(*node); }, [](const CellNode*) { return true; });
                run.select(chunks[c], picked[c]);
            },
            ParallelUtils::ScheduleHints::dynamic(1));
        list.execute();
    }

    // Overlap scores over every object's own chunks; a tree without chunks ends the run here. Through the lookups
    // they are formed only where a sort needs them, after the append; else here.
    std::vector<std::pair<std::size_t, const BVHNode*>> particleChunks;
    for (std::size_t n = 0; n < run.infos.size(); ++n)
        for (const BVHNode* chunk : run.infos[n].tree->nodeChunks())
            particleChunks.emplace_back(n, chunk);
    std::unique_ptr<std::uint32_t[]> mergedRankOf;
    std::vector<std::uint32_t> firstRank(chunks.size() + 1, 0);
    if (run.direct) {
        for (std::size_t c = 0; c < chunks.size(); ++c) {
            std::size_t merged = 0;
            for (const std::vector<CellNode*>& cells : picked[c])
                merged += cells.size();
            firstRank[c + 1] = firstRank[c] + static_cast<std::uint32_t>(merged);
        }
        mergedRankOf = std::make_unique_for_overwrite<std::uint32_t[]>(voxels);
        run.mergedRankOf = mergedRankOf.get();
        run.mergedBoxes.resize(firstRank[chunks.size()]);
        run.scored = false;
    }
    const auto scoreAll = [&run, &particleChunks, threads]() {
        const auto create = [](int) { return std::vector<std::uint32_t>(); };
        ParallelUtils::OpList<unsigned char, decltype(create)> list(threads, create);
        list.mapWithLocalData(
            particleChunks.size(),
            [&run, &particleChunks](std::size_t c, std::vector<std::uint32_t>& ranks) {
                run.score(run.infos[particleChunks[c].first], particleChunks[c].second, ranks);
            },
            ParallelUtils::ScheduleHints::dynamic(1));
        list.execute();
        run.scored = true;
    };
    if (run.mergedRankOf) {
        ParallelUtils::OpList<> list(threads);
        list.map(
            chunks.size(), [&run, &chunks, &firstRank](std::size_t c) { run.rankMerged(chunks[c], firstRank[c]); },
            ParallelUtils::ScheduleHints::dynamic(1));
        list.execute();
    } else {
        scoreAll();
    }

    // Appending: per coarse solver one batch in chunk order, so the order does not depend on the schedule. The
    // added volume is summed chunk by chunk and within a chunk solver by solver.
    std::vector<std::size_t> before(run.coarse.size());
    std::vector<std::vector<ParticleHistory::ParticleWithParent>> parents(run.coarse.size());
    std::vector<std::vector<std::size_t>> firstRow(run.coarse.size(), std::vector<std::size_t>(chunks.size() + 1, 0));
    double added = 0.0;
    std::size_t appended = 0;
    for (std::size_t c = 0; c < chunks.size(); ++c) {
        for (std::size_t j = 0; j < run.coarse.size(); ++j) {
            const std::size_t count = picked[c][j].size();
            firstRow[j][c + 1] = firstRow[j][c] + count;
            if (count == 0)
                continue;
            added += static_cast<double>(count) * run.coarse[j]->particleVolume();
            appended += count;
        }
    }
    for (std::size_t j = 0; j < run.coarse.size(); ++j) {
        before[j] = run.coarse[j]->getNumParticles();
        const std::size_t total = firstRow[j][chunks.size()];
        if (total == 0)
            continue;
        ParticlesToAdd batch;
        batch.init(run.coarse[j]->particleColumns());
        std::vector<BufferSet::AbstractBuffer*> written;
        for (const auto& column : batch.m_particles.buffers())
            written.push_back(column.get());
        batch.m_particles.resizeForOverwrite(total, written);
        parents[j].resize(total);
        ParallelUtils::OpList<> list(threads);
        list.map(
            chunks.size(),
            [&run, &picked, &batch, &firstRow, &parents, j](std::size_t c) {
                const std::vector<CellNode*>& nodes = picked[c][j];
                for (std::size_t k = 0, row = firstRow[j][c]; k < nodes.size(); ++k, ++row)
                    run.writeCoarseParticle(*nodes[k], batch, row, parents[j][row]);
            },
            ParallelUtils::ScheduleHints::dynamic(1));
        list.execute();
        run.coarse[j]->addParticles_withoutmpiFiltering(batch.m_particles, true, false);
    }
    picked.clear();
    // Growing a coarse solver may have moved its columns; the removal passes read and mark its particles through
    // them (the appended ones lie beyond its tree and are never visited).
    for (SolverInfo& s : run.infos)
        bindColumns(s);

    // The count, not the volume, decides: tiny particle volumes must still get agreed IDs and lineage.
    const std::uint8_t nothing = appended == 0 ? 1 : 0;
    std::uint8_t nothingAnywhere = nothing;
    MPI::World* world = MPI::World::Instance();
    world->queueReduceGlobally(nothing, nothingAnywhere,
        [](std::uint8_t sofar, std::uint8_t next) { return static_cast<std::uint8_t>(sofar & next); });
    world->waitForMessages("Reducing noSimplification");
    if (nothingAnywhere != 0)
        return false;

    // Regional balance, then the global one over all records by score. The regions are taken chunk by chunk, and
    // their removed volumes are summed in that order, whatever the schedule.
    const double v0 = finest->particleVolume();
    double removed = 0.0;
    {
        std::vector<std::vector<double>> regionRemoved(chunks.size());
        const auto create = [](int) { return RegionalData(); };
        ParallelUtils::OpList<unsigned char, decltype(create)> list(threads, create);
        list.mapWithLocalData(
            chunks.size(),
            [&run, &chunks, &regionRemoved, v0](std::size_t c, RegionalData& data) {
                CellTree::traverseLeaves(
                    chunks[c],
                    [&run, &data, &regionRemoved, c, v0](
                        CellNode* region) { regionRemoved[c].push_back(run.balanceRegion(region, v0, data)); },
                    [&run](const CellNode* node) {
                        return CellTraits::isInner(*node) && !(run.isCube(*node) && run.level(*node) == 2);
                    });
            },
            ParallelUtils::ScheduleHints::dynamic(1));
        list.execute();
        for (const std::vector<double>& volumes : regionRemoved)
            for (const double volume : volumes)
                removed += volume;
    }
    const double target = 0.5 * v0 + added;
    Sort& sorting = InlineSingleton<Sort>::Instance();
    // No particle is smaller than the finest, so once the removed volume is within v0 of the target no record can
    // go, in whatever order the records come: the global pass then changes nothing. With validation on, the sort
    // runs all the same, so that it is checked.
    bool settled = !sorting.validateSorting.load(std::memory_order_relaxed) && removed + v0 > target;
    for (const SolverInfo& s : run.infos)
        settled = settled && s.particleVolume >= v0;
    if (!settled) {
        if (!run.scored)
            scoreAll();
        // Records of equal score may go in any order. The many that score 0 (the marked ones among them) stay out
        // of the sort and are walked in record order where they belong, between the positive and the negative
        // scores; the others are sorted with their record order breaking ties, so the walk does not depend on the
        // sorting method or the thread count.
        // A key holds the record number in 32 bits, as the regional candidates do.
        std::unique_ptr<std::uint64_t[]> keyStore;
        const std::span<std::uint64_t> keys = run.nonZeroKeys(threads, keyStore);
        const bool checked = sorting.validateSorting.load(std::memory_order_relaxed);
        const double volume = run.commonVolume();
        // With one volume among the records and no check of the sort, the keys need no order to say which go (see
        // below): on one thread they are only split into the positive and the negative scores, which the sort
        // would order so, and the best are found as they are needed; a team sorts them faster.
        const bool ordered = checked || !(volume > 0.0) || threads > 1;
        if (ordered)
            sorting.sort(keys.data(), keys.data() + keys.size(), keys.data() + keys.size(),
                static_cast<std::uint32_t>(threads), std::less<std::uint64_t>());
        // Whether the record goes; true once nothing more can.
        const auto take = [&run, &removed, target, v0](ParticleCellOverlap& record) {
            // A record marked before (regionally, or a particle deleted already) must not count twice.
            if (run.isMarked(record))
                return false;
            const double volume = run.infos[record.infoIndex].particleVolume;
            if (target > removed + volume) {
                run.mark(record);
                removed += volume;
            }
            return removed + v0 > target;
        };
        const auto positive = [](std::uint64_t key) { return !Run::negativeKey(key); };
        const auto negative = ordered ? std::partition_point(keys.begin(), keys.end(), positive)
                                      : std::partition(keys.begin(), keys.end(), positive);
        bool done = false;
        auto walked = keys.begin();
        // With one volume among the records, how many of the positive ones go follows from their count alone, as the
        // walk would add them up, and the first that many unmarked ones go: they are counted block by block in
        // parallel. When all of them go, they are marked so, in any order; else the best that many are found first.
        if (volume > 0.0) {
            const auto positives = static_cast<std::size_t>(negative - keys.begin());
            constexpr std::size_t kBlock = 4096;
            const std::size_t blocks = (positives + kBlock - 1) / kBlock;
            std::vector<std::size_t> open(blocks + 1, 0);
            std::size_t goes = 0;
            {
                ParallelUtils::OpList<> list(threads);
                list.map(blocks, [&run, &keys, &open, positives](std::size_t b) {
                    std::size_t count = 0;
                    for (std::size_t k = b * kBlock, end = std::min(positives, k + kBlock); k < end; ++k)
                        count += run.isMarked(run.records[Run::recordOfKey(keys[k])]) ? 0 : 1;
                    open[b + 1] = count;
                });
                list.addMaster([&open, &goes, &removed, &done, blocks, volume, target, v0]() {
                    for (std::size_t b = 0; b < blocks; ++b)
                        open[b + 1] += open[b];
                    // Once a record cannot go, none of this volume can: the walk is over either way.
                    while (goes < open[blocks]) {
                        if (!(target > removed + volume)) {
                            done = true;
                            break;
                        }
                        removed += volume;
                        ++goes;
                        if (removed + v0 > target) {
                            done = true;
                            break;
                        }
                    }
                });
                list.execute();
            }
            if (ordered || goes == open[blocks]) {
                // In key order, or all of them: the first `goes` unmarked ones in the keys' order, block by block.
                ParallelUtils::OpList<> list(threads);
                list.map(blocks, [&run, &keys, &open, &goes, positives](std::size_t b) {
                    std::size_t rank = open[b];
                    for (std::size_t k = b * kBlock, end = std::min(positives, k + kBlock); k < end && rank < goes;
                         ++k) {
                        ParticleCellOverlap& record = run.records[Run::recordOfKey(keys[k])];
                        if (!run.isMarked(record)) {
                            run.mark(record);
                            ++rank;
                        }
                    }
                });
                list.execute();
            } else {
                // The keys are distinct, so the best `goes` unmarked ones are one set. The smallest keys are brought
                // to the front in batches, the first of `goes` and each twice the last, so never fewer than are still
                // missing (marked ones can lead the keys); a batch's unmarked ones go while all are needed, else its
                // best.
                auto from = keys.begin();
                std::size_t batch = goes;
                for (std::size_t missing = goes; missing > 0; batch *= 2) {
                    const auto upTo = from
                        + static_cast<std::ptrdiff_t>(std::min(batch, static_cast<std::size_t>(negative - from)));
                    std::nth_element(from, upTo - 1, negative);
                    const auto unmarked = std::partition(from, upTo,
                        [&run](std::uint64_t key) { return !run.isMarked(run.records[Run::recordOfKey(key)]); });
                    auto end = unmarked;
                    if (static_cast<std::size_t>(unmarked - from) > missing) {
                        end = from + static_cast<std::ptrdiff_t>(missing);
                        std::nth_element(from, end - 1, unmarked);
                    }
                    for (auto it = from; it != end; ++it)
                        run.mark(run.records[Run::recordOfKey(*it)]);
                    missing -= static_cast<std::size_t>(end - from);
                    from = upTo;
                }
            }
            walked = negative;
        }
        // The sorted keys visit the records out of order: their records are asked for well ahead, and the flags
        // of the records asked for before once those have arrived.
        constexpr std::ptrdiff_t kAhead = 16;
        for (auto it = walked; !done && it != negative; ++it) {
            if (negative - it > kAhead) {
                __builtin_prefetch(&run.records[Run::recordOfKey(it[kAhead])]);
                const ParticleCellOverlap& near = run.records[Run::recordOfKey(it[kAhead / 2])];
                __builtin_prefetch(run.infos[near.infoIndex].flags + near.particleIndex);
            }
            done = take(run.records[Run::recordOfKey(*it)]);
        }
        for (auto it = run.records.begin(); !done && it != run.records.end(); ++it)
            if (it->score == 0.0f)
                done = take(*it);
        if (!done && !ordered)
            std::sort(negative, keys.end());
        for (auto it = negative; !done && it != keys.end(); ++it)
            done = take(run.records[Run::recordOfKey(*it)]);
    }

    // Agreed IDs (every worker, every coarse solver), final flags and lineage.
    std::vector<std::unique_ptr<ParallelUtils::AbstractQueue>> settle;
    for (std::size_t j = 0; j < run.coarse.size(); ++j) {
        const auto offset
            = static_cast<std::uint32_t>(synchronizeAddedParticleIdsMpi(run.coarse[j], parents[j].size()));
        settle.push_back(FluidResamplingDetail::settleAppendedParticles(run.coarse[j], before[j], parents[j], offset));
    }
    ParallelUtils::mergedExecution(settle);
    for (const SolverInfo& s : run.infos) {
        s.solver->setSortingConsistentWithCollider(false, true);
        s.solver->notifyCoarsening();
    }
    return true;
}

} // namespace Merix::Core
