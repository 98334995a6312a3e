// Sampling of a solid from its mesh: triangles first, then edges and vertices, thinned on a grid.

#include "core/solids/sph_rigid.h"

#include "core/buffers/buffer_set.h"
#include "core/geometry/indexed_tri_mesh.h"
#include "core/parallel/omp_wrappers.h"
#include "core/parallel/sort.h"
#include "core/parallel/thread_information.h"
#include "core/solids/rigid_particle_subsampling.h"
#include "core/statistics/statistic_register_item_base.h"
#include "core/utility/aabb.h"
#include "core/utility/inline_singleton.h"

#include <QtCore/QDebug>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace Merix::Core {

namespace {

using Math::vec3f;
using MeshSamplingClock = std::chrono::steady_clock;

/// One candidate of the edge and vertex sampling.
struct PotentialParticle
{
    std::uint64_t key;
    vec3f position;
    /// The vertex index, or the vertex count plus the edge index.
    std::uint32_t source;
};
static_assert(sizeof(PotentialParticle) == 24, "the memory report counts 24 bytes a candidate");

/// One sample of an edge in a thread's list.
struct EdgeSample
{
    vec3f position;
    std::uint32_t edge;
};
static_assert(sizeof(EdgeSample) == 16, "the memory report counts 16 bytes an edge sample");

/// `value` truncated towards zero into [0, 2^64 - 1]; NaN gives 0. A plain conversion of a negative, NaN or too
/// large value is undefined.
std::uint64_t saturatingToUnsigned(float value)
{
    if (!(value > 0.0f))
        return 0;
    if (value >= 18446744073709551616.0f)
        return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(value);
}

/// `value` truncated towards zero into the signed 64-bit range; NaN gives 0.
std::int64_t saturatingToSigned(double value)
{
    if (std::isnan(value))
        return 0;
    if (value <= -9223372036854775808.0)
        return std::numeric_limits<std::int64_t>::min();
    if (value >= 9223372036854775808.0)
        return std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(value);
}

/// Sorts `records` ascending by key on `threads`: a parallel scatter by the leading bits of the key into buckets,
/// each bucket then sorted by the engine's sort, side by side. Records of one key keep no particular order. Small
/// inputs, and keys so clustered that one bucket would hold more than a thread's share, are sorted whole.
void sortByKey(std::vector<IdPair64>& records, int threads)
{
    constexpr int kBucketBits = 10;
    constexpr std::size_t kBuckets = std::size_t { 1 } << kBucketBits;
    const Sort& sorter = InlineSingleton<Sort>::Instance();
    IdPair64* data = records.data();
    const auto n = static_cast<std::int64_t>(records.size());
    const auto sortWhole
        = [&] { sorter.sort(data, data + n, static_cast<std::uint32_t>(std::max(threads, 1)), std::less<IdPair64>()); };
    if (threads < 2 || n < std::int64_t { 1 } << 16) {
        sortWhole();
        return;
    }

    std::uint64_t low = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t high = 0;
#pragma omp parallel for schedule(static) num_threads(threads) reduction(min : low) reduction(max : high)
    for (std::int64_t k = 0; k < n; ++k) {
        low = std::min(low, data[k].id);
        high = std::max(high, data[k].id);
    }
    const int shift = std::max(static_cast<int>(std::bit_width(high - low)) - kBucketBits, 0);
    const auto bucketOf = [low, shift](const IdPair64& r) { return static_cast<std::size_t>((r.id - low) >> shift); };

    // Counts per block of records and bucket; the blocks do not depend on the team, so neither does the scatter.
    const auto blocks = static_cast<std::size_t>(threads);
    std::vector<std::uint64_t> slots(blocks * kBuckets, 0);
#pragma omp parallel for schedule(static, 1) num_threads(threads)
    for (std::int64_t b = 0; b < static_cast<std::int64_t>(blocks); ++b) {
        const auto [begin, end] = BufferSet::threadBlock<std::int64_t>(n, threads, static_cast<int>(b));
        std::uint64_t* counts = slots.data() + static_cast<std::size_t>(b) * kBuckets;
        for (std::int64_t k = begin; k < end; ++k)
            ++counts[bucketOf(data[k])];
    }
    std::vector<std::uint64_t> bucketStart(kBuckets + 1, 0);
    std::uint64_t largest = 0;
    for (std::size_t j = 0; j < kBuckets; ++j) {
        std::uint64_t size = 0;
        for (std::size_t b = 0; b < blocks; ++b)
            size += std::exchange(slots[b * kBuckets + j], bucketStart[j] + size);
        bucketStart[j + 1] = bucketStart[j] + size;
        largest = std::max(largest, size);
    }
    if (largest > static_cast<std::uint64_t>(n) / blocks) {
        sortWhole();
        return;
    }

    auto scratch = std::make_unique_for_overwrite<IdPair64[]>(static_cast<std::size_t>(n));
    IdPair64* scattered = scratch.get();
#pragma omp parallel for schedule(static, 1) num_threads(threads)
    for (std::int64_t b = 0; b < static_cast<std::int64_t>(blocks); ++b) {
        const auto [begin, end] = BufferSet::threadBlock<std::int64_t>(n, threads, static_cast<int>(b));
        std::uint64_t* next = slots.data() + static_cast<std::size_t>(b) * kBuckets;
        for (std::int64_t k = begin; k < end; ++k)
            scattered[next[bucketOf(data[k])]++] = data[k];
    }
#pragma omp parallel for schedule(dynamic, 8) num_threads(threads)
    for (std::int64_t j = 0; j < static_cast<std::int64_t>(kBuckets); ++j) {
        IdPair64* first = scattered + bucketStart[static_cast<std::size_t>(j)];
        IdPair64* last = scattered + bucketStart[static_cast<std::size_t>(j) + 1];
        sorter.sort(first, last, 1, std::less<IdPair64>());
        std::copy(first, last, data + bucketStart[static_cast<std::size_t>(j)]);
    }
}

/// The mesh's vertices in the solid's scaled object space, and the way back for the creation hooks.
struct ScaledMesh
{
    ScaledMesh(const IndexedTriMesh& mesh, const Math::vec3d& scale)
        : vertices(mesh.getPositions().data())
        , scale(scale)
    {
        for (int a = 0; a < 3; ++a)
            inverse[a] = scale[a] > 2.220446049250313e-15 ? 1.0 / scale[a] : 450359962737049.6;
    }

    vec3f vertex(std::uint32_t i) const
    {
        const vec3f& v = vertices[i];
        return vec3f(static_cast<float>(double(v[0]) * scale[0]), static_cast<float>(double(v[1]) * scale[1]),
            static_cast<float>(double(v[2]) * scale[2]));
    }
    vec3f meshPosition(const vec3f& p) const
    {
        return vec3f(static_cast<float>(double(p[0]) * inverse[0]), static_cast<float>(double(p[1]) * inverse[1]),
            static_cast<float>(double(p[2]) * inverse[2]));
    }

    const vec3f* vertices;
    Math::vec3d scale;
    double inverse[3];
};

/// Keeps the first exception thrown inside a parallel region (it must not leave the region) to rethrow it after.
class RegionFailure
{
public:
    template <class F>
    void guard(F&& body)
    {
        try {
            body();
        } catch (...) {
            std::call_once(m_once, [this] { m_error = std::current_exception(); });
            m_failed.store(true, std::memory_order_relaxed);
        }
    }
    bool failed() const { return m_failed.load(std::memory_order_relaxed); }
    void rethrow() const
    {
        if (m_error)
            std::rethrow_exception(m_error);
    }

private:
    std::once_flag m_once;
    std::exception_ptr m_error;
    std::atomic<bool> m_failed { false };
};

int sceneThreadCount(const SphRigid& solid)
{
    const int threads = solid.scene() ? solid.sceneContext()->threadInformation().threads() : OMP::get_max_threads();
    return threads > 0 ? threads : 1;
}

double millisecondsSince(MeshSamplingClock::time_point start)
{
    return std::chrono::duration<double, std::milli>(MeshSamplingClock::now() - start).count();
}

void logTiming(const SphRigid& solid, const char* name, double milliseconds)
{
    if (StatisticRegisterItemBase* item
        = solid.getBaseByIdentifier(StatisticMetaInfo::Identifier(name, StatisticType::None())))
        item->logFloat(static_cast<float>(milliseconds));
}

/// The rows of samples of one triangle, parallel to its base at multiples of the spacing, strictly inside.
/// `store(position)` receives each point in order.
template <class Store, class Grow>
void sampleTriangleRows(
    const vec3f& a, const vec3f& b, const vec3f& c, double spacing, float inverseSpacing, Grow&& grow, Store&& store)
{
    const float ab = (b - a).squaredLength();
    const float ac = (c - a).squaredLength();
    const float bc = (b - c).squaredLength();
    vec3f base0 = a;
    vec3f base1 = b;
    vec3f apex = c;
    if (ac < ab && ac < bc) {
        base1 = c;
        apex = b;
    } else if (bc < ab && bc < ac) {
        base0 = c;
        base1 = b;
        apex = a;
    }
    const vec3f e = base1 - base0;
    const float length = e.length();
    // Written so that NaN and infinite sides are skipped as well.
    if (!(length >= 1e-6f) || !std::isfinite(length))
        return;
    const float lambda = (apex - base0).dot(e) / (length * length);
    const vec3f h = apex - (base0 + lambda * e);
    const float height = h.length();
    if (!(height >= 1e-6f) || !std::isfinite(height))
        return;
    const vec3f eUnit = e / length;
    const vec3f hUnit = h / height;
    const float lambdaLength = lambda * length;
    const std::int64_t rows = saturatingToSigned(std::floor(height * inverseSpacing));
    for (std::int64_t i = 1; i <= rows; ++i) {
        const auto u = static_cast<float>(static_cast<double>(i) * spacing);
        const float t = u / height;
        const float rowLength = length - lambdaLength * t - (length - lambdaLength) * t;
        const std::int64_t points = saturatingToSigned(std::ceil(rowLength * inverseSpacing)) - 1;
        if (points < 1)
            return;
        grow(static_cast<std::size_t>(points));
        const vec3f step = (rowLength / static_cast<float>(points + 1)) * eUnit;
        vec3f p = base0 + (lambdaLength * t) * eUnit + u * hUnit;
        for (std::int64_t k = 0; k < points; ++k) {
            p += step;
            store(p);
        }
    }
}

} // namespace

std::uint32_t SphRigid::checkedMeshSamplingCount(const QString& solidName, std::uint64_t total)
{
    constexpr std::uint64_t kLimit = std::numeric_limits<std::uint32_t>::max();
    if (total > kLimit)
        throw std::length_error("[" + solidName.toStdString() + "] The mesh sampling gives " + std::to_string(total)
            + " particles, more than a particle set holds (" + std::to_string(kLimit) + ").");
    return static_cast<std::uint32_t>(total);
}

std::uint64_t SphRigid::computePositionIndex(const Math::vec3f& p) const
{
    std::uint64_t index[3];
    for (int a = 0; a < 3; ++a)
        index[a] = saturatingToUnsigned(
            static_cast<float>(double(p[a] - m_samplingGridOrigin[a]) * m_inverseParticleGridSize));
    // Unsigned arithmetic wraps for keys beyond the grid instead of being undefined.
    return (index[2] * m_samplingGridCells[1] + index[1]) * m_samplingGridCells[0] + index[0];
}

void SphRigid::sampleTriangles()
{
    BufferSet& set = singularSubsampling(false)->particleSet();
    set.resize(0);
    const double s = spacing();
    const auto inverseSpacing = static_cast<float>(1.0 / s);
    const IndexedTriMesh& mesh = triangleMesh();
    const ScaledMesh scaled(mesh, scale());
    const std::vector<TriangleIndexed>& triangles = mesh.getTriangles();
    const bool hooks = hasParticleCreationHooks();
    const int numLists = OMP::get_max_threads();
    std::vector<std::vector<vec3f>> lists(static_cast<std::size_t>(numLists));
    if (hooks)
        particleCreationCallbackPreTriangleSampling(static_cast<std::uint64_t>(numLists));

    const auto numTriangles = static_cast<std::int64_t>(triangles.size());
    RegionFailure failure;
#pragma omp parallel default(shared)
    {
        const int thread = OMP::get_thread_num();
        const std::pair<std::int64_t, std::int64_t> block
            = BufferSet::threadBlock<std::int64_t>(numTriangles, OMP::get_num_threads(), thread);
        const std::int64_t begin = block.first;
        const std::int64_t end = block.second;
        std::vector<vec3f>& list = lists[static_cast<std::size_t>(thread)];
        const auto listIndex = static_cast<std::uint64_t>(thread);
        failure.guard([&] {
            for (std::int64_t tri = begin; tri < end && !failure.failed(); ++tri) {
                const TriangleIndexed& t = triangles[static_cast<std::size_t>(tri)];
                std::size_t next = list.size();
                sampleTriangleRows(
                    scaled.vertex(t.first), scaled.vertex(t.second), scaled.vertex(t.third), s, inverseSpacing,
                    [&](std::size_t grown) {
                        list.resize(list.size() + grown);
                        if (hooks)
                            particleCreationCallbackTrianglePerThreadResize(listIndex, list.size());
                    },
                    [&](const vec3f& p) {
                        list[next] = p;
                        if (hooks)
                            particleCreationCallbackTriangle(
                                listIndex, next, static_cast<std::uint64_t>(tri), scaled.meshPosition(p));
                        ++next;
                    });
            }
        });
    }
    failure.rethrow();

    std::uint64_t total = 0;
    for (const std::vector<vec3f>& list : lists)
        total += list.size();
    BufferSet::AbstractBuffer* column = set.getRawBuffer("objectSpacePosition");
    set.resizeForOverwrite(checkedMeshSamplingCount(objectName(), total), { column });
    vec3f* positions = set.getTypedBuffer<vec3f>("objectSpacePosition")->typedData();
    std::uint32_t particle = 0;
    for (std::size_t i = 0; i < lists.size(); ++i) {
        const std::vector<vec3f>& list = lists[i];
        std::copy(list.begin(), list.end(), positions + particle);
        if (hooks)
            for (std::size_t j = 0; j < list.size(); ++j)
                particleCreationCallbackTriangleCopy(i, j, particle + static_cast<std::uint32_t>(j));
        particle += static_cast<std::uint32_t>(list.size());
    }
}

void SphRigid::sampleVerticesAndEdges()
{
    BufferSet& set = singularSubsampling(false)->particleSet();
    const std::size_t firstNew = set.numItems();
    const double s = spacing();
    const auto inverseSpacing = static_cast<float>(1.0 / s);
    const IndexedTriMesh& mesh = triangleMesh();
    const ScaledMesh scaled(mesh, scale());
    const bool hooks = hasParticleCreationHooks();
    const int threads = sceneThreadCount(*this);

    // The thinning grid over the scaled mesh; its key has no extent on z.
    Math::matrix44d scaling;
    for (int a = 0; a < 3; ++a)
        scaling(a, a) = scale()[a];
    const AABB box = mesh.calculateAABB(scaling);
    const auto extent = [&](int a) {
        const double cells
            = std::ceil(((double(box.max()[a]) + 1e-6) - (double(box.min()[a]) - 1e-6)) * m_inverseParticleGridSize);
        // An empty mesh has an inverted box: one cell.
        const std::uint64_t n = saturatingToUnsigned(static_cast<float>(cells));
        return std::min(n, std::numeric_limits<std::uint64_t>::max() - 1) + 1;
    };
    setSamplingGrid(
        vec3f(static_cast<float>(double(box.min()[0]) - 1e-6), static_cast<float>(double(box.min()[1]) - 1e-6),
            static_cast<float>(double(box.min()[2]) - 1e-6)),
        extent(0), extent(1));

    auto start = MeshSamplingClock::now();
    std::vector<std::pair<unsigned, unsigned>> edges;
    mesh.computeEdges(&edges, threads);
    if (hooks)
        particleCreationCallbackEdgeList(edges);
    logTiming(*this, "Finding Edges", millisecondsSince(start));

    start = MeshSamplingClock::now();
    const auto samplingStart = start;
    const auto numEdges = static_cast<std::int64_t>(edges.size());
    std::vector<std::vector<EdgeSample>> edgeLists(static_cast<std::size_t>(OMP::get_max_threads()));
    RegionFailure failure;
#pragma omp parallel default(shared)
    {
        const int thread = OMP::get_thread_num();
        const std::pair<std::int64_t, std::int64_t> block
            = BufferSet::threadBlock<std::int64_t>(numEdges, OMP::get_num_threads(), thread);
        const std::int64_t begin = block.first;
        const std::int64_t end = block.second;
        std::vector<EdgeSample>& list = edgeLists[static_cast<std::size_t>(thread)];
        failure.guard([&] {
            for (std::int64_t k = begin; k < end && !failure.failed(); ++k) {
                const auto [first, second] = edges[static_cast<std::size_t>(k)];
                const vec3f p = scaled.vertex(first);
                const vec3f d = scaled.vertex(second) - p;
                const float length = d.length();
                if (!std::isfinite(length))
                    continue;
                const std::int64_t n = saturatingToSigned(std::ceil(length * inverseSpacing)) - 1;
                if (n <= 0)
                    continue;
                const vec3f step = d / static_cast<float>(n + 1);
                vec3f q = p;
                for (std::int64_t j = 0; j < n; ++j) {
                    q += step;
                    list.push_back(EdgeSample { q, static_cast<std::uint32_t>(k) });
                }
            }
        });
    }
    failure.rethrow();

    // The candidates: the edge samples list by list, then one per vertex.
    start = MeshSamplingClock::now();
    const std::size_t numVertices = mesh.getNumVertices();
    std::vector<std::size_t> offsets(edgeLists.size() + 1, 0);
    std::size_t reservedEdgeEntries = 0;
    for (std::size_t t = 0; t < edgeLists.size(); ++t) {
        offsets[t + 1] = offsets[t] + edgeLists[t].size();
        reservedEdgeEntries += edgeLists[t].capacity();
    }
    const std::size_t numEdgeSamples = offsets.back();
    const std::size_t numCandidates = numEdgeSamples + numVertices;
    auto candidates = std::make_unique_for_overwrite<PotentialParticle[]>(numCandidates);
    const auto vertexBase = static_cast<std::uint32_t>(numVertices);
    const auto numLists = static_cast<std::int64_t>(edgeLists.size());
#pragma omp parallel for schedule(dynamic, 1)
    for (std::int64_t t = 0; t < numLists; ++t) {
        const std::vector<EdgeSample>& list = edgeLists[static_cast<std::size_t>(t)];
        PotentialParticle* out = candidates.get() + offsets[static_cast<std::size_t>(t)];
        for (std::size_t j = 0; j < list.size(); ++j)
            out[j] = PotentialParticle { computePositionIndex(list[j].position), list[j].position,
                vertexBase + list[j].edge };
    }
    logTiming(*this, "Copy Edge Position", millisecondsSince(start));
    if (consoleDebug())
        qInfo() << objectName() << ": temporary alloc. memory for boundary sampling: "
                << static_cast<float>(double(24 * numCandidates + 16 * reservedEdgeEntries) / 1048576.0) << "mb.";
    edgeLists = {};

    const auto numVertexCandidates = static_cast<std::int64_t>(numVertices);
#pragma omp parallel for schedule(static)
    for (std::int64_t j = 0; j < numVertexCandidates; ++j) {
        const vec3f p = scaled.vertex(static_cast<std::uint32_t>(j));
        candidates[numEdgeSamples + static_cast<std::size_t>(j)]
            = PotentialParticle { computePositionIndex(p), p, static_cast<std::uint32_t>(j) };
    }

    // Thinning: sorted by cell key, the first candidate of every cell is kept. The records are sorted rather than
    // the candidates, which are twice their size.
    std::vector<IdPair64> kept;
    const bool thinned = m_particleSamplingMethod == Mesh_Thinned;
    std::size_t numKept = numCandidates;
    if (thinned) {
        // The records name candidates by 32-bit indices.
        checkedMeshSamplingCount(objectName(), numCandidates);
        kept.resize(numCandidates);
        const auto count = static_cast<std::int64_t>(numCandidates);
#pragma omp parallel for schedule(static)
        for (std::int64_t k = 0; k < count; ++k)
            kept[static_cast<std::size_t>(k)]
                = IdPair64 { candidates[static_cast<std::size_t>(k)].key, static_cast<std::uint32_t>(k) };
        sortByKey(kept, threads);
        // The first candidate of a cell survives, so the result depends neither on the sort nor on the threads.
        numKept = 0;
        for (std::size_t k = 0; k < kept.size(); ++k) {
            if (k == 0 || kept[k].id != kept[numKept - 1].id)
                kept[numKept++] = kept[k];
            else if (kept[k].ref < kept[numKept - 1].ref)
                kept[numKept - 1].ref = kept[k].ref;
        }
    }

    const std::uint32_t finalCount = checkedMeshSamplingCount(objectName(), firstNew + numKept);
    BufferSet::AbstractBuffer* column = set.getRawBuffer("objectSpacePosition");
    set.resizeForOverwrite(finalCount, { column });
    vec3f* positions = set.getTypedBuffer<vec3f>("objectSpacePosition")->typedData();
    const IdPair64* order = kept.data();
    const auto numWritten = static_cast<std::int64_t>(numKept);
#pragma omp parallel for schedule(static)
    for (std::int64_t k = 0; k < numWritten; ++k) {
        const std::size_t c = thinned ? order[k].ref : static_cast<std::size_t>(k);
        const PotentialParticle& candidate = candidates[c];
        const std::size_t particle = firstNew + static_cast<std::size_t>(k);
        positions[particle] = candidate.position;
        if (hooks)
            failure.guard([&] {
                particleCreationCallbackVertexEdge(
                    candidate.source, scaled.meshPosition(candidate.position), static_cast<std::uint32_t>(particle));
            });
    }
    failure.rethrow();
    logTiming(*this, "Sampling Edges/Vertices", millisecondsSince(samplingStart));
    if (consoleDebug())
        qInfo() << "Number of edges: " << edges.size() << ". "
                << "Thinned edge and vertex sampliing by removing " << (firstNew + numCandidates - finalCount) << " of "
                << (firstNew + numCandidates) << " particles.";
}

} // namespace Merix::Core
