// The neighbour search of one fluid of 10^6 particles storing its own neighbours (radius two spacings, about 33
// neighbours), on a jittered lattice and on a uniform random cloud of the same density, beside a k-d tree
// baseline that builds over the same points and collects every particle's matches (itself left out) into
// per-particle index lists:
//  - full update: forced rebuild (tree update, then collision query) beside the k-d tree's build and searches;
//  - step: refit after a small motion and collision query beside the k-d tree's searches on its built index (the
//    two parts' times per step as counters).
// Each at one thread, at six (the team the scaling is quoted at; pin it with taskset) and at every core; both sides
// run on the same OpenMP team. Before timing, the two sides must find the same number of pairs.

#include "core/parallel/omp_wrappers.h"
#include "core/spatial/bvh_collider.h"
#include "core/spatial/collider_object.h"
#include "core/utility/math/vec.h"

#include "../buffers/bench_threads.h"
#include "kdtree_points.h"
#include "solvers/test_particle_solver.h"

#include <benchmark/benchmark.h>

#ifdef MERIX_BENCH_HAVE_NANOFLANN
#include <nanoflann.hpp>
#endif

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <utility>
#include <vector>

namespace {

using Merix::Bench::DefaultThreads;
using Merix::Bench::threadArgumentsWithMinimum;
using Merix::Test::TestParticleSolver;
namespace Core = Merix::Core;
using Merix::Math::vec3f;
using Clock = std::chrono::steady_clock;

constexpr int kSide = 100; // 10^6 particles
constexpr float kSpacing = 0.01f;
constexpr float kRadius = 2.0f * kSpacing;

enum Layout : int { kLattice = 0, kRandom = 1 };

std::vector<vec3f> makePositions(Layout layout)
{
    std::mt19937 random(1);
    std::vector<vec3f> positions;
    positions.reserve(static_cast<std::size_t>(kSide) * kSide * kSide);
    if (layout == kLattice) {
        std::uniform_real_distribution<float> jitter(-0.25f * kSpacing, 0.25f * kSpacing);
        for (int x = 0; x < kSide; ++x)
            for (int y = 0; y < kSide; ++y)
                for (int z = 0; z < kSide; ++z)
                    positions.emplace_back((x + 0.5f) * kSpacing + jitter(random),
                        (y + 0.5f) * kSpacing + jitter(random), (z + 0.5f) * kSpacing + jitter(random));
    } else {
        std::uniform_real_distribution<float> coordinate(0.0f, kSide * kSpacing);
        for (int i = 0; i < kSide * kSide * kSide; ++i)
            positions.emplace_back(coordinate(random), coordinate(random), coordinate(random));
    }
    return positions;
}

const std::vector<vec3f>& positions(Layout layout)
{
    static const std::vector<vec3f> lattice = makePositions(kLattice);
    static const std::vector<vec3f> cloud = makePositions(kRandom);
    return layout == kLattice ? lattice : cloud;
}

/// The collider with its two per-step operations open and refits never running out.
class BenchCollider : public Core::BVHCollider
{
public:
    BenchCollider()
        : BVHCollider(QStringLiteral("BVHCollider"))
    {
        m_maxBVHReuseCount = 1 << 30;
    }
    using BVHCollider::collisionQuery;
    using BVHCollider::constructGrid;
};

/// One fluid of the layout in one collider, its lists built once.
struct FluidScene
{
    explicit FluidScene(Layout layout)
    {
        fluid.setSpacing(kSpacing);
        collider.addFluidToCollider(&fluid);
        const std::vector<vec3f>& points = positions(layout);
        fluid.resizeParticlesVector(points.size(), false);
        for (std::size_t i = 0; i < points.size(); ++i) {
            fluid.position(i) = points[i];
            fluid.id(i) = static_cast<unsigned>(i);
            fluid.flag(i) = 0;
        }
        collider.constructGrid(0.0, false);
        collider.collisionQuery(0.0);
    }

    std::uint64_t ownEntries() const
    {
        std::uint64_t total = 0;
        for (const Core::NeighborIndices& list : fluid.m_ownNeighbors)
            total += list.m_size;
        return total;
    }

    TestParticleSolver fluid;
    BenchCollider collider;
};

#ifdef MERIX_BENCH_HAVE_NANOFLANN
using PointCloud = Merix::Bench::KDTreePoints;

using KDTree = nanoflann::KDTreeSingleIndexAdaptor<nanoflann::L2_Simple_Adaptor<float, PointCloud>, PointCloud, 3,
    std::uint32_t>;

/// Every particle's matches within the radius, itself left out, into its own list; returns the entries.
std::uint64_t searchAll(
    const KDTree& index, const std::vector<vec3f>& points, std::vector<std::vector<std::uint32_t>>& lists)
{
    const long n = static_cast<long>(points.size());
    std::uint64_t total = 0;
#pragma omp parallel reduction(+ : total)
    {
        std::vector<std::pair<std::uint32_t, float>> matches;
        nanoflann::SearchParams params;
        params.sorted = false;
#pragma omp for schedule(dynamic, 1024)
        for (long i = 0; i < n; ++i) {
            const float query[3] = { points[i][0], points[i][1], points[i][2] };
            index.radiusSearch(query, kRadius * kRadius, matches, params);
            std::vector<std::uint32_t>& list = lists[static_cast<std::size_t>(i)];
            list.clear();
            for (const auto& [j, d2] : matches)
                if (j != static_cast<std::uint32_t>(i))
                    list.push_back(j);
            total += list.size();
        }
    }
    return total;
}
#endif

#ifdef MERIX_BENCH_HAVE_NANOFLANN
/// The same pair count on both sides (to 1e-5 relative: rounding at the radius), else the benchmark stops.
bool samePairs(benchmark::State& state, std::uint64_t ours, std::uint64_t baseline)
{
    const double difference = std::abs(static_cast<double>(ours) - static_cast<double>(baseline));
    state.counters["pairs"] = static_cast<double>(ours);
    if (difference > 1e-5 * static_cast<double>(baseline)) {
        state.SkipWithError("the two sides found different numbers of pairs");
        return false;
    }
    return true;
}

std::uint64_t baselinePairs(Layout layout)
{
    const std::vector<vec3f>& points = positions(layout);
    const PointCloud cloud { points.data(), points.size() };
    KDTree index(3, cloud, nanoflann::KDTreeSingleIndexAdaptorParams(10));
    index.buildIndex();
    std::vector<std::vector<std::uint32_t>> lists(positions(layout).size());
    return searchAll(index, positions(layout), lists);
}
#endif

/// False (the benchmark stopped) when the k-d tree library finds another number of pairs.
bool checkedPairs(benchmark::State& state, const FluidScene& scene)
{
#ifdef MERIX_BENCH_HAVE_NANOFLANN
    return samePairs(state, scene.ownEntries(), baselinePairs(static_cast<Layout>(state.range(1))));
#else
    (void)state;
    (void)scene;
    return true;
#endif
}

void BM_FullUpdate(benchmark::State& state)
{
    const DefaultThreads threads(static_cast<int>(state.range(0)));
    FluidScene scene(static_cast<Layout>(state.range(1)));
    if (!checkedPairs(state, scene))
        return;
    for (auto _ : state) {
        scene.collider.setTaskThreadRatio(scene.collider.taskThreadRatio());
        scene.fluid.setPositionsConsistentWithCollider(false, false);
        scene.collider.constructGrid(0.0, false);
        scene.collider.collisionQuery(0.0);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<long>(scene.fluid.getNumParticles()));
}

void BM_RefitStep(benchmark::State& state)
{
    const DefaultThreads threads(static_cast<int>(state.range(0)));
    FluidScene scene(static_cast<Layout>(state.range(1)));
    if (!checkedPairs(state, scene))
        return;
    const std::size_t n = scene.fluid.getNumParticles();
    float motion = 1e-5f;
    double refit = 0.0;
    double query = 0.0;
    for (auto _ : state) {
        state.PauseTiming();
        for (std::size_t i = 0; i < n; ++i)
            scene.fluid.position(i)[0] += motion;
        motion = -motion;
        scene.fluid.setPositionsConsistentWithCollider(false, false);
        state.ResumeTiming();
        const Clock::time_point start = Clock::now();
        scene.collider.constructGrid(0.0, false);
        const Clock::time_point refitted = Clock::now();
        scene.collider.collisionQuery(0.0);
        refit += std::chrono::duration<double>(refitted - start).count();
        query += std::chrono::duration<double>(Clock::now() - refitted).count();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<long>(n));
    // The two parts in ms per step: the refit (invalid-position scan and boxes) and the collision query.
    state.counters["refit_ms"] = 1e3 * refit / static_cast<double>(state.iterations());
    state.counters["query_ms"] = 1e3 * query / static_cast<double>(state.iterations());
}

#ifdef MERIX_BENCH_HAVE_NANOFLANN
void BM_KDTreeBuildAndSearchBaseline(benchmark::State& state)
{
    const DefaultThreads threads(static_cast<int>(state.range(0)));
    const auto layout = static_cast<Layout>(state.range(1));
    const std::vector<vec3f>& points = positions(layout);
    const PointCloud cloud { points.data(), points.size() };
    std::vector<std::vector<std::uint32_t>> lists(points.size());
    std::uint64_t total = 0;
    for (auto _ : state) {
        KDTree index(3, cloud, nanoflann::KDTreeSingleIndexAdaptorParams(10));
        index.buildIndex();
        total = searchAll(index, points, lists);
    }
    state.counters["pairs"] = static_cast<double>(total);
    state.SetItemsProcessed(state.iterations() * static_cast<long>(points.size()));
}

void BM_KDTreeSearchBaseline(benchmark::State& state)
{
    const DefaultThreads threads(static_cast<int>(state.range(0)));
    const auto layout = static_cast<Layout>(state.range(1));
    const std::vector<vec3f>& points = positions(layout);
    const PointCloud cloud { points.data(), points.size() };
    KDTree index(3, cloud, nanoflann::KDTreeSingleIndexAdaptorParams(10));
    index.buildIndex();
    std::vector<std::vector<std::uint32_t>> lists(points.size());
    std::uint64_t total = 0;
    for (auto _ : state)
        total = searchAll(index, points, lists);
    state.counters["pairs"] = static_cast<double>(total);
    state.SetItemsProcessed(state.iterations() * static_cast<long>(points.size()));
}
#endif

void arguments(benchmark::internal::Benchmark* benchmark)
{
    for (const int layout : { kLattice, kRandom }) {
        // One thread, the fixed team of six the engine's scaling is quoted at (run it under taskset), every core.
        const int cores = Core::OMP::get_num_procs();
        benchmark->Args({ 1, layout });
        if (cores > 6)
            benchmark->Args({ 6, layout });
        if (cores > 1)
            benchmark->Args({ cores, layout });
    }
    benchmark->ArgNames({ "threads", "random" });
    benchmark->UseRealTime();
    benchmark->Unit(benchmark::kMillisecond);
    benchmark->ComputeStatistics(
        "min", [](const std::vector<double>& values) { return *std::min_element(values.begin(), values.end()); });
}

BENCHMARK(BM_FullUpdate)->Apply(arguments);
#ifdef MERIX_BENCH_HAVE_NANOFLANN
BENCHMARK(BM_KDTreeBuildAndSearchBaseline)->Apply(arguments);
#endif
BENCHMARK(BM_RefitStep)->Apply(arguments);
#ifdef MERIX_BENCH_HAVE_NANOFLANN
BENCHMARK(BM_KDTreeSearchBaseline)->Apply(arguments);
#endif

} // namespace
