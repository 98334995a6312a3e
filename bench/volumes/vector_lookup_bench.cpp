// (a) Trilinear lookups of the blocked grid at 10^6 random points (grid of 10^5 jittered-lattice samples, cell
// 0.01, levels 3), beside the same blend over a dense array of the grid's cells in the same OpenMP loop.
// (b) Float lookups of the adaptive point cloud at 10^6 points (cloud of 10^5 jittered points), beside a k-d tree
// library's radius search with the largest smoothing radius followed by the same kernel sum. (c) Construction of
// the blocked grid from 10^5 samples and the point cloud's tree build over 10^6 points. Every pair runs on one
// thread and on every core; the ratios are the figures that matter.

#include "core/parallel/omp_wrappers.h"
#include "core/volumes/adaptive_point_cloud.h"
#include "core/volumes/blocked_grid.h"
#include "kdtree_points.h"
#include "tree_bench_support.h"

#include <benchmark/benchmark.h>

#ifdef MERIX_BENCH_HAVE_NANOFLANN
#include <nanoflann.hpp>
#endif

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

namespace {

using Merix::Bench::ThreadScope;
using Merix::Core::AdaptivePointCloud;
using Merix::Math::vec3f;
using Merix::Math::vec3i;
namespace OMP = Merix::Core::OMP;
using Grid = Merix::Core::BlockedGrid<vec3f, 3>;

constexpr float kCell = 0.01f;
constexpr int kLevels = 3;
constexpr std::size_t kQueries = 1000000;

void threadArguments(benchmark::internal::Benchmark* benchmark)
{
    benchmark->Arg(1);
    if (OMP::get_num_procs() > 1)
        benchmark->Arg(OMP::get_num_procs());
    benchmark->UseRealTime()->Unit(benchmark::kMillisecond);
}

/// 46^3 (about 10^5) samples on a lattice of two cells' spacing, each moved by up to half a cell.
const std::vector<Grid::PointSample>& gridSamples()
{
    static const std::vector<Grid::PointSample> samples = [] {
        std::mt19937 random(1);
        std::uniform_real_distribution<float> jitter(-0.5f * kCell, 0.5f * kCell);
        std::uniform_real_distribution<float> value(-1.0f, 1.0f);
        std::vector<Grid::PointSample> s;
        constexpr int n = 46;
        for (int i = 0; i < n; ++i)
            for (int j = 0; j < n; ++j)
                for (int k = 0; k < n; ++k)
                    s.push_back({ vec3f(2 * kCell * i + jitter(random), 2 * kCell * j + jitter(random),
                                      2 * kCell * k + jitter(random)),
                        vec3f(value(random), value(random), value(random)) });
        return s;
    }();
    return samples;
}

const Grid& grid()
{
    static const Grid instance = [] {
        Grid g;
        g.m_defaultValue = vec3f(0.25f, 0.5f, 0.75f);
        g.constructFromPointCloud(gridSamples(), static_cast<int>(gridSamples().size()), kLevels, kCell, 1000000000ull,
            vec3f(0.0f, 0.0f, 0.0f));
        return g;
    }();
    return instance;
}

/// Random query points over a box slightly larger than `lo` to `hi`.
std::vector<vec3f> queriesIn(const vec3f& lo, const vec3f& hi, unsigned seed)
{
    std::mt19937 random(seed);
    std::vector<vec3f> q(kQueries);
    for (vec3f& p : q)
        for (int axis = 0; axis < 3; ++axis)
            p[axis] = std::uniform_real_distribution<float>(lo[axis], hi[axis])(random);
    return q;
}

const std::vector<vec3f>& gridQueries()
{
    static const std::vector<vec3f> q = queriesIn(vec3f(-0.05f, -0.05f, -0.05f), vec3f(0.95f, 0.95f, 0.95f), 2);
    return q;
}

/// The grid's cells as one dense array (z fastest), the default where no block holds values.
struct DenseCells
{
    std::vector<vec3f> values;
    vec3i numCells;
    vec3f origin;
    float cellSize;
    float inverseCellSize;
    vec3f defaultValue;

    vec3f lookup(const vec3f& q) const
    {
        const vec3f u = ((q - vec3f::filled(0.5f * cellSize)) - origin) * inverseCellSize;
        for (int axis = 0; axis < 3; ++axis)
            if (!(u[axis] >= 0.0f && static_cast<double>(u[axis]) < static_cast<double>(numCells[axis]) - 1.0))
                return defaultValue;
        const int i = static_cast<int>(std::floor(u[0]));
        const int j = static_cast<int>(std::floor(u[1]));
        const int k = static_cast<int>(std::floor(u[2]));
        const vec3f f = u - vec3f(float(i), float(j), float(k));
        vec3f sum(0.0f, 0.0f, 0.0f);
        for (int corner = 0; corner < 8; ++corner) {
            const int dx = (corner >> 2) & 1, dy = (corner >> 1) & 1, dz = corner & 1;
            const float w = (dx ? f[0] : 1.0f - f[0]) * (dy ? f[1] : 1.0f - f[1]) * (dz ? f[2] : 1.0f - f[2]);
            sum += values[(std::size_t(i + dx) * numCells[1] + std::size_t(j + dy)) * numCells[2] + (k + dz)] * w;
        }
        return sum;
    }
};

const DenseCells& denseCells()
{
    static const DenseCells dense = [] {
        const Grid& g = grid();
        DenseCells d;
        d.numCells = g.m_numCells;
        d.origin = g.m_cellOrigin;
        d.cellSize = g.m_cellSize;
        d.inverseCellSize = g.m_inverseCellSize;
        d.defaultValue = g.m_defaultValue;
        d.values.resize(std::size_t(d.numCells[0]) * d.numCells[1] * d.numCells[2]);
        for (int i = 0; i < d.numCells[0]; ++i)
            for (int j = 0; j < d.numCells[1]; ++j)
                for (int k = 0; k < d.numCells[2]; ++k)
                    d.values[(std::size_t(i) * d.numCells[1] + j) * d.numCells[2] + k] = g.lookup_cell(vec3i(i, j, k));
        return d;
    }();
    return dense;
}

/// The timed loop of every lookup pair: one plain OpenMP loop over the queries.
template <class Out, class Lookup>
void runLookups(benchmark::State& state, const std::vector<vec3f>& q, std::vector<Out>& out, const Lookup& lookup)
{
    const long n = static_cast<long>(q.size());
    for (auto _ : state) {
#pragma omp parallel for schedule(static)
        for (long i = 0; i < n; ++i)
            out[i] = lookup(q[i]);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * n);
}

/// Largest difference between the two sides over every query, reported as a counter (0 means equal results).
double largestDifference(const std::vector<vec3f>& a, const std::vector<vec3f>& b)
{
    double d = 0.0;
    for (std::size_t i = 0; i < a.size(); ++i)
        for (int axis = 0; axis < 3; ++axis)
            d = std::max(d, static_cast<double>(std::abs(a[i][axis] - b[i][axis])));
    return d;
}

void BM_GridTrilinear(benchmark::State& state)
{
    const ThreadScope threads(static_cast<int>(state.range(0)));
    const Grid& g = grid();
    std::vector<vec3f> out(kQueries);
    runLookups(state, gridQueries(), out, [&g](const vec3f& p) { return g.lookup_trilinear(p); });
    std::vector<vec3f> dense(kQueries);
    for (std::size_t i = 0; i < kQueries; ++i)
        dense[i] = denseCells().lookup(gridQueries()[i]);
    state.counters["maxDifference"] = largestDifference(out, dense);
}
BENCHMARK(BM_GridTrilinear)->Apply(threadArguments);

void BM_DenseTrilinearBaseline(benchmark::State& state)
{
    const ThreadScope threads(static_cast<int>(state.range(0)));
    const DenseCells& d = denseCells();
    std::vector<vec3f> out(kQueries);
    runLookups(state, gridQueries(), out, [&d](const vec3f& p) { return d.lookup(p); });
}
BENCHMARK(BM_DenseTrilinearBaseline)->Apply(threadArguments);

/// 10^5 (or 10^6) points on a jittered lattice of spacing 0.01 over a cube.
std::vector<vec3f> jitteredPoints(int perAxis, unsigned seed)
{
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> jitter(-0.004f, 0.004f);
    std::vector<vec3f> points;
    points.reserve(std::size_t(perAxis) * perAxis * perAxis);
    for (int i = 0; i < perAxis; ++i)
        for (int j = 0; j < perAxis; ++j)
            for (int k = 0; k < perAxis; ++k)
                points.emplace_back(0.01f * i + jitter(random), 0.01f * j + jitter(random), 0.01f * k + jitter(random));
    return points;
}

void fillCloud(AdaptivePointCloud& cloud, const std::vector<vec3f>& points)
{
    cloud.m_bufferSet.resize(points.size());
    for (std::size_t i = 0; i < points.size(); ++i)
        cloud.m_positions[i] = points[i];
}

struct CloudData
{
    AdaptivePointCloud cloud;
    Merix::Core::BufferSet::TypedBufferRef<float> values;
};

CloudData& cloudData()
{
    static CloudData data;
    static const bool built = [] {
        fillCloud(data.cloud, jitteredPoints(46, 3));
        data.cloud.m_bufferSet.addUniqueBuffer<float>("Value", true, &data.values);
        for (std::size_t i = 0; i < data.cloud.m_bufferSet.numItems(); ++i)
            data.values[i] = std::sin(20.0f * data.cloud.m_positions[i][0]) + data.cloud.m_positions[i][1];
        data.cloud.buildBVH(20);
        return true;
    }();
    (void)built;
    return data;
}

const std::vector<vec3f>& cloudQueries()
{
    static const std::vector<vec3f> q = queriesIn(vec3f(-0.02f, -0.02f, -0.02f), vec3f(0.47f, 0.47f, 0.47f), 4);
    return q;
}

void BM_CloudLookup(benchmark::State& state)
{
    const ThreadScope threads(static_cast<int>(state.range(0)));
    CloudData& d = cloudData();
    std::vector<float> out(kQueries);
    runLookups(state, cloudQueries(), out, [&d](const vec3f& p) { return d.cloud.lookup(p, d.values.data(), 0.0f); });
}
BENCHMARK(BM_CloudLookup)->Apply(threadArguments);

#ifdef MERIX_BENCH_HAVE_NANOFLANN
using CloudPoints = Merix::Bench::KDTreePoints;

using KDTree = nanoflann::KDTreeSingleIndexAdaptor<nanoflann::L2_Simple_Adaptor<float, CloudPoints>, CloudPoints, 3>;

/// The library's result-set interface, summing the kernel of every point found instead of listing it.
struct KernelSum
{
    float radius2;
    const float* inverseSquaredRadii;
    const float* values;
    float weight = 0.0f;
    float sum = 0.0f;
    std::size_t found = 0;

    void init() { }
    std::size_t size() const { return found; }
    bool full() const { return true; }
    float worstDist() const { return radius2; }
    bool addPoint(float d2, std::size_t i)
    {
        if (d2 < radius2) {
            const float s = 1.0f - d2 * inverseSquaredRadii[i];
            if (s > 0.0f) {
                const float k = s * s * s;
                weight += k;
                sum += values[i] * k;
            }
            ++found;
        }
        return true;
    }
};

void BM_KDTreeKernelBaseline(benchmark::State& state)
{
    const ThreadScope threads(static_cast<int>(state.range(0)));
    CloudData& d = cloudData();
    const std::size_t n = d.cloud.m_bufferSet.numItems();
    const CloudPoints points { d.cloud.m_positions.data(), n };
    KDTree index(3, points, nanoflann::KDTreeSingleIndexAdaptorParams(10));
    index.buildIndex();
    const float* q = d.cloud.m_smoothingRadii.data();
    // The largest radius is the one of the smallest stored 1 / r².
    const float radius2 = 1.0f / *std::min_element(q, q + n);
    const float* values = d.values.data();
    std::vector<float> out(kQueries);
    runLookups(state, cloudQueries(), out, [&](const vec3f& p) {
        KernelSum result { radius2, q, values };
        const float point[3] = { p[0], p[1], p[2] };
        index.radiusSearchCustomCallback(point, result, nanoflann::SearchParams(32, 0.0f, false));
        if (!(result.weight > 1e-6f))
            return 0.0f;
        const float v = result.sum / result.weight;
        return result.weight < 0.5f ? v * (2.0f * result.weight) : v;
    });
    std::vector<float> ours(kQueries);
    for (std::size_t i = 0; i < kQueries; ++i)
        ours[i] = d.cloud.lookup(cloudQueries()[i], values, 0.0f);
    double difference = 0.0;
    for (std::size_t i = 0; i < kQueries; ++i)
        difference = std::max(difference, static_cast<double>(std::abs(ours[i] - out[i])));
    state.counters["maxDifference"] = difference;
}
BENCHMARK(BM_KDTreeKernelBaseline)->Apply(threadArguments);
#endif

void BM_GridConstruction(benchmark::State& state)
{
    const ThreadScope threads(static_cast<int>(state.range(0)));
    const auto& samples = gridSamples();
    for (auto _ : state) {
        Grid g;
        g.constructFromPointCloud(
            samples, static_cast<int>(samples.size()), kLevels, kCell, 1000000000ull, vec3f(0.0f, 0.0f, 0.0f));
        benchmark::DoNotOptimize(g.m_blocks.data());
    }
}
BENCHMARK(BM_GridConstruction)->Apply(threadArguments);

void BM_CloudBuild(benchmark::State& state)
{
    const ThreadScope threads(static_cast<int>(state.range(0)));
    static const std::vector<vec3f> points = jitteredPoints(100, 5);
    AdaptivePointCloud cloud;
    for (auto _ : state) {
        state.PauseTiming();
        fillCloud(cloud, points);
        state.ResumeTiming();
        cloud.buildBVH(20);
        benchmark::DoNotOptimize(cloud.m_smoothingRadii.data());
    }
}
BENCHMARK(BM_CloudBuild)->Apply(threadArguments);

} // namespace
