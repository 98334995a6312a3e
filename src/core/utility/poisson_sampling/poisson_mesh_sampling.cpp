#include "core/utility/poisson_sampling/poisson_mesh_sampling.h"

#include "core/geometry/indexed_tri_mesh.h"
#include "core/parallel/omp_wrappers.h"
#include "core/utility/error_reporting.h"
#include "core/utility/poisson_sampling/dart_batch.h"
#include "core/utility/poisson_sampling/dart_grid.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace Merix::Core {

using Math::vec2f;
using Math::vec3f;

namespace {

constexpr int kTriangleBinCount = 64;
constexpr std::size_t kTriangleBatchSize = 256;
/// Darts a thread claims at a time.
constexpr int kTriangleDartChunk = 8;
constexpr float kMinTriangleArea = 0.000001f;
constexpr float kMinArea = 0.00005f;

/// The dart grid's points again, by blocks of 4 × 4 × 4 cells, for the queries of the triangle darts. A query
/// that asks whether some point within one radius of p passes a test gets the same answer from the blocks that
/// hold the 27 cells around p's cell as from the grid's 27 buckets: every point within one radius lies in those
/// cells, and any other point either bucket set holds is farther away. A sphere of 10^5 samples spans a few
/// thousand blocks, so the few block look-ups of a query stay in cache where the grid's 27 bucket look-ups miss.
class SurfaceBlockIndex
{
public:
    /// Cells a block spans per axis, as a shift.
    static constexpr int kBlockShift = 2;

    /// Copies the grid's points; false (the grid is then used) when a point or the box [lo, hi] lies too far out
    /// for the packed block keys.
    bool build(const DartGrid& grid, const vec3f& lo, const vec3f& hi)
    {
        if (!(within(lo) && within(hi)))
            return false;
        bool ok = true;
        grid.forEachPoint([&](const vec3f& p) { ok = ok && within(p); });
        if (!ok)
            return false;
        m_slots.assign(1024, Slot {});
        m_blocks.clear();
        grid.forEachPoint([&](const vec3f& p) { insert(p); });
        return true;
    }

    /// Adds a point that lies inside the box given to `build`.
    void insert(const vec3f& p)
    {
        const std::uint64_t key
            = blockKey(cellOf(p[0]) >> kBlockShift, cellOf(p[1]) >> kBlockShift, cellOf(p[2]) >> kBlockShift);
        Slot* slot = find(key);
        if (slot->key == kNoKey) {
            if (2 * (m_blocks.size() + 1) > m_slots.size()) {
                grow();
                slot = find(key);
            }
            slot->key = key;
            slot->block = static_cast<std::uint32_t>(m_blocks.size());
            m_blocks.emplace_back();
        }
        std::vector<vec3f>& points = m_blocks[slot->block];
        points.push_back(p);
        // The slot keeps the block's points at hand, so that a query reads the slot and then the points.
        slot->points = points.data();
        slot->count = static_cast<std::uint32_t>(points.size());
    }

    /// Whether a point of the blocks that hold the 27 cells around `p`'s cell passes `test`.
    template <class Test>
    bool anyNear(const vec3f& p, Test&& test) const
    {
        int from[3];
        int to[3];
        for (int a = 0; a < 3; ++a) {
            const int c = cellOf(p[a]);
            from[a] = (c - 1) >> kBlockShift;
            to[a] = (c + 1) >> kBlockShift;
        }
        for (int x = from[0]; x <= to[0]; ++x)
            for (int y = from[1]; y <= to[1]; ++y)
                for (int z = from[2]; z <= to[2]; ++z) {
                    const Slot* slot = find(blockKey(x, y, z));
                    if (slot->key == kNoKey)
                        continue;
                    for (std::uint32_t i = 0; i < slot->count; ++i)
                        if (test(slot->points[i]))
                            return true;
                }
        return false;
    }

private:
    static constexpr std::uint64_t kNoKey = ~std::uint64_t { 0 };
    /// Cells stay within ±2^22, so block numbers fit 24 bits with their offset.
    static constexpr float kCellLimit = 4194304.0f;
    static constexpr int kKeyOffset = 1 << 23;

    struct Slot
    {
        std::uint64_t key = kNoKey;
        const vec3f* points = nullptr;
        std::uint32_t count = 0;
        std::uint32_t block = 0;
    };

    static bool within(const vec3f& p)
    {
        return std::abs(p[0]) < kCellLimit && std::abs(p[1]) < kCellLimit && std::abs(p[2]) < kCellLimit;
    }
    static int cellOf(float x) { return static_cast<int>(std::floor(x)); }
    static std::uint64_t blockKey(int x, int y, int z)
    {
        return (std::uint64_t(x + kKeyOffset) << 48) | (std::uint64_t(y + kKeyOffset) << 24)
            | std::uint64_t(z + kKeyOffset);
    }
    Slot* find(std::uint64_t key) const
    {
        const std::size_t mask = m_slots.size() - 1;
        for (std::size_t s = static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> 40) & mask;;
             s = (s + 1) & mask) {
            const Slot& slot = m_slots[s];
            if (slot.key == key || slot.key == kNoKey)
                return const_cast<Slot*>(&slot);
        }
    }
    void grow()
    {
        std::vector<Slot> old(2 * m_slots.size());
        old.swap(m_slots);
        for (const Slot& slot : old)
            if (slot.key != kNoKey)
                *find(slot.key) = slot;
    }

    std::vector<Slot> m_slots;
    std::vector<std::vector<vec3f>> m_blocks;
};

} // namespace

// A piece at most 2^-64 of the largest area (or of no area) goes to the last bin instead of past it.
std::size_t PoissonMeshSampling::binIndex(float largestArea, float area)
{
    const float level = std::log2(largestArea / area);
    if (!(level < float(kTriangleBinCount - 1)))
        return kTriangleBinCount - 1;
    if (!(level > 0.0f))
        return 0;
    return static_cast<std::size_t>(level);
}

vec2f PoissonMeshSampling::SubTriangle::getOriginalBarycentricCoordinates(const vec2f& uv) const
{
    const vec2f origCoords(m_scale * uv[0] + m_offset[0], m_scale * uv[1] + m_offset[1]);
    if (!((origCoords.x() + origCoords.y()) <= 1.0f && origCoords.x() >= 0 && origCoords.y() >= 0))
        reportSoftAssertion("(origCoords.x() + origCoords.y()) <= 1.0f && origCoords.x() >= 0 && origCoords.y() >= 0",
            "src/core/utility/poisson_sampling/poisson_mesh_sampling", 49);
    return origCoords;
}

vec3f PoissonMeshSampling::SubTriangle::getP1() const
{
    return m_triangle->getPointOnTriangle(getOriginalBarycentricCoordinates(vec2f(0.0f, 0.0f)));
}

vec3f PoissonMeshSampling::SubTriangle::getP2() const
{
    return m_triangle->getPointOnTriangle(getOriginalBarycentricCoordinates(vec2f(1.0f, 0.0f)));
}

vec3f PoissonMeshSampling::SubTriangle::getP3() const
{
    return m_triangle->getPointOnTriangle(getOriginalBarycentricCoordinates(vec2f(0.0f, 1.0f)));
}

float PoissonMeshSampling::SubTriangle::computeArea()
{
    const vec3f p1 = getP1();
    m_area = 0.5f * vec3f::crossProduct(getP2() - p1, getP3() - p1).length();
    return m_area;
}

std::array<PoissonMeshSampling::SubTriangle, 4> PoissonMeshSampling::SubTriangle::splitIntoSubTriangles() const
{
    const float s = m_scale;
    const float p = m_offset[0];
    const float q = m_offset[1];
    std::array<SubTriangle, 4> pieces {
        SubTriangle { s / 2, vec2f(p, q), m_triangle, 0.0f },
        SubTriangle { s / 2, vec2f((2 * p + s) / 2, q), m_triangle, 0.0f },
        SubTriangle { s / 2, vec2f(p, (2 * q + s) / 2), m_triangle, 0.0f },
        SubTriangle { -s / 2, vec2f((2 * p + s) / 2, (2 * q + s) / 2), m_triangle, 0.0f },
    };
    for (SubTriangle& piece : pieces)
        piece.computeArea();
    return pieces;
}

void PoissonMeshSampling::LogBin::addTriangle(const SubTriangle& triangle)
{
    m_triangles.push_back(triangle);
    m_totalArea = std::max(m_totalArea + triangle.m_area, triangle.m_area);
}

void PoissonMeshSampling::LogBin::removeTriangle(std::vector<SubTriangle>::iterator triangle)
{
    m_totalArea -= triangle->m_area;
    *triangle = m_triangles.back();
    m_triangles.pop_back();
    if (m_triangles.empty())
        m_totalArea = 0.0f;
}

std::vector<PoissonMeshSampling::SubTriangle>::iterator PoissonMeshSampling::LogBin::chooseRandomTriangleUniform(
    Engine& engine)
{
    std::uniform_int_distribution<std::size_t> pick(0, m_triangles.size() - 1);
    return m_triangles.begin() + static_cast<std::ptrdiff_t>(pick(engine));
}

std::vector<PoissonMeshSampling::SubTriangle>::iterator PoissonMeshSampling::LogBin::chooseRandomTriangle(
    Engine& engine)
{
    std::uniform_real_distribution<float> uniform(0.0f, 1.0f);
    for (;;) {
        const auto candidate = chooseRandomTriangleUniform(engine);
        if (candidate->m_area / m_upperBound >= uniform(engine))
            return candidate;
    }
}

PoissonMeshSampling::PoissonMeshSampling(std::shared_ptr<DartGrid> grid)
    : m_grid(std::move(grid))
{ }

vec2f PoissonMeshSampling::generateRandomBarycentricCoordinates(Engine& engine)
{
    std::uniform_real_distribution<float> uniform(0.0f, 1.0f);
    const float a = uniform(engine);
    const float b = uniform(engine);
    if (a + b > 1.0f)
        return vec2f(1.0f - b, 1.0f - a);
    return vec2f(b, a);
}

void PoissonMeshSampling::subdivideTriangleRecursively(
    const SubTriangle& triangle, float maxEdgeLengthSquared, float minArea, std::vector<SubTriangle>& out)
{
    if (triangle.m_area < minArea)
        return;
    const vec3f p1 = triangle.getP1();
    const vec3f p2 = triangle.getP2();
    const vec3f p3 = triangle.getP3();
    if ((p2 - p1).squaredLength() <= maxEdgeLengthSquared && (p3 - p1).squaredLength() <= maxEdgeLengthSquared
        && (p3 - p2).squaredLength() <= maxEdgeLengthSquared) {
        out.push_back(triangle);
        return;
    }
    for (const SubTriangle& piece : triangle.splitIntoSubTriangles())
        subdivideTriangleRecursively(piece, maxEdgeLengthSquared, minArea, out);
}

void PoissonMeshSampling::sampleTriangles(const std::vector<TriangleIndexed>& triangles,
    const std::vector<vec3f>& vertices, const vec3f& scale, float radius, std::vector<vec3f>* outPositions,
    std::vector<BarycentricSample>* outBarycentric)
{
    for (std::size_t i = 0; i < triangles.size(); ++i) {
        const TriangleIndexed& t = triangles[i];
        if (std::max({ t.first, t.second, t.third }) >= vertices.size())
            throwCritical<std::out_of_range>("[Poisson triangle sampling] Triangle " + std::to_string(i)
                + " names a vertex beyond the " + std::to_string(vertices.size()) + " vertices given.");
    }

    // 1. Usable triangles in radius units; a skipped one still uses up its index.
    auto scaled = [&](std::uint32_t v) {
        const vec3f& p = vertices[v];
        return vec3f(p[0] * scale[0] / radius, p[1] * scale[1] / radius, p[2] * scale[2] / radius);
    };
    std::vector<BarycentricTriangle> usable;
    usable.reserve(triangles.size());
    float largestArea = 0.0f;
    float keptArea = 0.0f;
    for (std::size_t i = 0; i < triangles.size(); ++i) {
        BarycentricTriangle triangle;
        triangle.m_triangleIndex = static_cast<std::uint32_t>(i);
        triangle.m_origin = scaled(triangles[i].first);
        triangle.m_edge1 = scaled(triangles[i].second) - triangle.m_origin;
        triangle.m_edge2 = scaled(triangles[i].third) - triangle.m_origin;
        triangle.m_area = 0.5f * vec3f::crossProduct(triangle.m_edge1, triangle.m_edge2).length();
        if (!(triangle.m_area >= kMinTriangleArea))
            continue;
        largestArea = std::max(largestArea, triangle.m_area);
        keptArea += triangle.m_area;
        usable.push_back(triangle);
    }

    // 2.-3. The bins, and every usable triangle whole in the bin of its area.
    std::vector<LogBin> bins(kTriangleBinCount);
    for (int k = 0; k < kTriangleBinCount; ++k) {
        bins[static_cast<std::size_t>(k)].m_upperBound = largestArea / std::ldexp(1.0f, k);
        bins[static_cast<std::size_t>(k)].m_lowerBound = largestArea / std::ldexp(1.0f, k + 1);
    }
    bins.back().m_lowerBound = 0.0f;
    std::size_t pending = 0;
    for (const BarycentricTriangle& triangle : usable) {
        SubTriangle whole { 1.0f, vec2f(0.0f, 0.0f), &triangle, 0.0f };
        whole.computeArea();
        bins[binIndex(largestArea, whole.m_area)].addTriangle(whole);
        ++pending;
    }
    if (pending == 0)
        return;

    // 4.-5. Batches: tasks drawn on one thread, evaluated in parallel against the grid as it stood, merged in
    // task order.
    Engine engine(1);
    std::uniform_real_distribution<float> uniform(0.0f, 1.0f);
    std::vector<DartResult> results(kTriangleBatchSize);
    for (DartResult& result : results)
        result.m_children.reserve(4);
    // The batch being evaluated and the next one, which the merge draws.
    std::vector<DartTask> taskBuffers[2];
    for (std::vector<DartTask>& buffer : taskBuffers)
        buffer.reserve(kTriangleBatchSize);
    float remainingArea = keptArea;
    bool more = true;
    DartGrid& grid = *m_grid;
    DartGrid merged(PoissonSampling::kBatchBuckets);
    // Darts and their pieces lie inside the box of the usable triangles.
    SurfaceBlockIndex blocks;
    bool useBlocks = false;
    {
        vec3f lo = usable.front().m_origin;
        vec3f hi = lo;
        bool finite = true;
        for (const BarycentricTriangle& triangle : usable)
            for (const vec3f& corner :
                { triangle.m_origin, triangle.m_origin + triangle.m_edge1, triangle.m_origin + triangle.m_edge2 })
                for (int a = 0; a < 3; ++a) {
                    finite = finite && std::isfinite(corner[a]);
                    lo[a] = std::min(lo[a], corner[a]);
                    hi[a] = std::max(hi[a], corner[a]);
                }
        // A margin for the rounding of points inside the triangles.
        useBlocks = finite && blocks.build(grid, lo - vec3f::filled(1.0f), hi + vec3f::filled(1.0f));
    }

    // Tasks are drawn on one thread, evaluated in parallel against the grid as it stood, and merged in task
    // order. The thread that finishes the batch's last darts merges it and draws the next batch at once, and one
    // barrier then starts the next batch: with the passive wait policy each barrier wakes every thread, and that
    // is much of the time of a batch of 256 small darts.
    auto drawBatch = [&](std::vector<DartTask>& tasks) {
        tasks.clear();
        for (std::size_t attempt = 0; attempt < kTriangleBatchSize; ++attempt) {
            if (pending == 0 || remainingArea < kMinArea)
                break;
            const float target = uniform(engine) * remainingArea;
            float running = 0.0f;
            LogBin* chosen = nullptr;
            for (LogBin& bin : bins) {
                running += bin.m_totalArea;
                if (running > target && !bin.m_triangles.empty()) {
                    chosen = &bin;
                    break;
                }
            }
            if (!chosen)
                continue;
            const auto picked = chosen->chooseRandomTriangleUniform(engine);
            const SubTriangle piece = *picked;
            --pending;
            remainingArea -= piece.m_area;
            tasks.push_back(DartTask { piece, generateRandomBarycentricCoordinates(engine) });
            chosen->removeTriangle(picked);
        }
    };
    auto merge = [&](const std::vector<DartTask>& tasks) {
        merged.clear();
        for (std::size_t t = 0; t < tasks.size(); ++t) {
            const DartResult& result = results[t];
            if (result.m_accepted && !merged.conflicts(result.m_point, 1.0f)) {
                if (outPositions)
                    outPositions->push_back(result.m_point * radius);
                if (outBarycentric)
                    outBarycentric->emplace_back(result.m_triangle.m_triangle->m_triangleIndex, result.m_coordinates);
                grid.insert(result.m_point);
                merged.insert(result.m_point);
                if (useBlocks)
                    blocks.insert(result.m_point);
            }
            for (const SubTriangle& child : result.m_children) {
                bins[binIndex(largestArea, child.m_area)].addTriangle(child);
                ++pending;
            }
        }
        remainingArea = 0.0f;
        for (const LogBin& bin : bins)
            remainingArea += bin.m_totalArea;
        more = pending > 0 && remainingArea >= kMinArea;
    };
    drawBatch(taskBuffers[0]);
    // Per batch parity: the batch's tasks and whether it exists. The merging thread writes only the other parity,
    // which no thread reads before the barrier.
    bool batchExists[2] = { more, false };
    std::atomic<std::ptrdiff_t> finishedChunks { 0 };

#pragma omp parallel default(shared)
    {
        DartGrid::Neighbourhood hood;
        for (int parity = 0; batchExists[parity]; parity = 1 - parity) {
            // The grid is only read between merges: one neighbourhood serves a thread's darts of a batch.
            hood.reset();
            // Results live per task, so the merge sees them in task order whichever thread evaluated them.
            const std::vector<DartTask>& tasks = taskBuffers[parity];
            const auto taskCount = static_cast<std::ptrdiff_t>(tasks.size());
            const std::ptrdiff_t chunkCount = (taskCount + kTriangleDartChunk - 1) / kTriangleDartChunk;
            std::ptrdiff_t chunksDone = 0;
#pragma omp for schedule(dynamic, 1) nowait
            for (std::ptrdiff_t chunk = 0; chunk < chunkCount; ++chunk) {
                ++chunksDone;
                const std::ptrdiff_t chunkEnd = std::min(taskCount, (chunk + 1) * kTriangleDartChunk);
                for (std::ptrdiff_t t = chunk * kTriangleDartChunk; t < chunkEnd; ++t) {
                    // The triangle records of the tasks are scattered over the mesh: the next one's is fetched ahead.
                    if (t + 2 < taskCount)
                        __builtin_prefetch(tasks[static_cast<std::size_t>(t + 2)].m_triangle.m_triangle);
                    DartResult& result = results[static_cast<std::size_t>(t)];
                    const DartTask& task = tasks[static_cast<std::size_t>(t)];
                    result.m_triangle = task.m_triangle;
                    result.m_coordinates = task.m_triangle.getOriginalBarycentricCoordinates(task.m_coordinates);
                    result.m_point = task.m_triangle.m_triangle->getPointOnTriangle(result.m_coordinates);
                    const vec3f point = result.m_point;
                    result.m_accepted = useBlocks
                        ? !blocks.anyNear(point, [&](const vec3f& s) { return (s - point).squaredLength() < 1.0f; })
                        : !grid.conflicts(point, 1.0f, hood);
                    result.m_children.clear();
                    for (const SubTriangle& piece : task.m_triangle.splitIntoSubTriangles()) {
                        if (!(piece.m_area > kMinArea))
                            continue;
                        const vec3f p1 = piece.getP1();
                        const vec3f p2 = piece.getP2();
                        const vec3f p3 = piece.getP3();
                        auto coversPiece = [&](const vec3f& s) {
                            return (s - p1).squaredLength() < 1.0f && (s - p2).squaredLength() < 1.0f
                                && (s - p3).squaredLength() < 1.0f;
                        };
                        bool covered = false;
                        if (useBlocks)
                            covered = blocks.anyNear(p1, coversPiece);
                        else
                            grid.forEachNear(p1, hood, [&](const vec3f& s) { covered = covered || coversPiece(s); });
                        if (!covered)
                            result.m_children.push_back(piece);
                    }
                }
            }
            // Every dart's result is written before its chunk is counted; the thread that counts the last chunk
            // sees them all.
            bool merges = false;
            if (chunkCount == 0)
                merges = OMP::get_thread_num() == 0;
            else if (chunksDone > 0)
                merges = finishedChunks.fetch_add(chunksDone, std::memory_order_acq_rel) + chunksDone == chunkCount;
            if (merges) {
                finishedChunks.store(0, std::memory_order_relaxed);
                merge(tasks);
                if (more)
                    drawBatch(taskBuffers[1 - parity]);
                batchExists[1 - parity] = more;
            }
#pragma omp barrier
        }
    }
}

} // namespace Merix::Core
