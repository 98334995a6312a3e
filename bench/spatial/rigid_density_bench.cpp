// The volumes of the boundary particles of one solid: 10^6 particles on a curved plate (a cylinder section of
// radius 5, spacing 0.01, support two spacings), at one thread and at every core:
//  - initial sums: the kernel sums of the whole cell after its tree build, beside the same sums from the k-d
//    tree library's radius searches in an OpenMP loop over a prebuilt index;
//  - density step: a small second solid (32 x 32 particles) touches one corner of the plate and moves a little each
//    iteration; the optimized step (only the marked nodes, under 10 % of the plate's leaves) beside the full
//    step over every chunk. Each step is timed alone: moving the small solid and marking it stay outside.
// Before timing, the two sides of the initial sums must agree to 1e-4 relative, and an optimized step must leave
// exactly the volumes of a full step.

#include "core/parallel/omp_wrappers.h"
#include "core/solids/rigid_particle_subsampling.h"
#include "core/solids/sph_rigid.h"
#include "core/solids/uniform_rigid_sampling.h"
#include "core/spatial/bvh_collider.h"
#include "core/spatial/collider_object.h"
#include "core/utility/constants.h"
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
#include <vector>

namespace {

using Merix::Bench::DefaultThreads;
using Merix::Bench::threadArgumentsWithMinimum;
using Merix::Test::TestParticleSolver;
namespace Core = Merix::Core;
using Merix::Math::vec3f;

constexpr int kSide = 1000; // 10^6 particles
constexpr int kSmallSide = 32;
constexpr double kSpacing = 0.01;
constexpr float kBend = 5.0f;

class BenchCollider : public Core::BVHCollider
{
public:
    BenchCollider()
        : BVHCollider(QStringLiteral("BVHCollider"))
    { }
    using BVHCollider::constructGrid;
    using BVHCollider::m_rigidDensitiesDirty;
    using BVHCollider::markAllRigidsForDensityUpdate;
    using BVHCollider::updateAllRigidDensities;
};

Core::RigidParticleSubsampling* cellOf(Core::SphRigid& solid)
{
    return solid.getUniformSamplingForLevel(0)->getSubsampling(0);
}

void place(Core::RigidParticleSubsampling* cell, const std::vector<vec3f>& points)
{
    Core::BufferSet& set = *cell->particles();
    set.resize(points.size());
    vec3f* world = set.getTypedBuffer<vec3f>("Position")->typedData();
    vec3f* local = set.getTypedBuffer<vec3f>("objectSpacePosition")->typedData();
    unsigned int* ids = set.getTypedBuffer<unsigned int>("ID")->typedData();
    for (std::size_t i = 0; i < points.size(); ++i) {
        world[i] = local[i] = points[i];
        ids[i] = static_cast<unsigned int>(i);
    }
    cell->setSortingConsistentWithCollider(false, false);
    // The placed particles are the sampling: a new solid's sampling is dirty, and the scene's first collider
    // update would otherwise regenerate it from the (empty) mesh and leave the cell without particles.
    cell->baseRigid()->setDirtyParticleSampling(false);
}

/// The plate: x bent round a cylinder of radius kBend, y straight.
std::vector<vec3f> curvedPlate(int side, const vec3f& origin)
{
    std::vector<vec3f> points;
    points.reserve(static_cast<std::size_t>(side) * side);
    const auto s = static_cast<float>(kSpacing);
    for (int i = 0; i < side; ++i) {
        const float angle = static_cast<float>(i) * s / kBend;
        for (int j = 0; j < side; ++j)
            points.push_back(
                origin + vec3f(kBend * std::sin(angle), static_cast<float>(j) * s, kBend * (1.0f - std::cos(angle))));
    }
    return points;
}

/// The plate, a small solid one spacing above its corner, and a fluid whose box covers both.
struct PlateScene
{
    PlateScene()
    {
        plate.setSpacing(kSpacing);
        plate.setAllowLazySampling(false);
        plate.setUniqueID(1);
        touching.setSpacing(kSpacing);
        touching.setAllowLazySampling(false);
        touching.setUniqueID(2);
        place(cellOf(plate), curvedPlate(kSide, vec3f(0, 0, 0)));
        place(cellOf(touching), curvedPlate(kSmallSide, vec3f(0.003f, 0.003f, static_cast<float>(kSpacing))));
        fluid.setSpacing(kSpacing);
        fluid.resizeParticlesVector(2, false);
        fluid.position(0) = vec3f(-20, -20, -20);
        fluid.position(1) = vec3f(20, 20, 20);
        for (std::size_t i = 0; i < 2; ++i) {
            fluid.id(i) = static_cast<unsigned int>(i);
            fluid.flag(i) = 0;
        }
        collider.addFluidToCollider(&fluid);
        collider.subscribeObject(Core::Constants::ObjectType::ObjectParticleRigid, &plate);
        collider.subscribeObject(Core::Constants::ObjectType::ObjectParticleRigid, &touching);
        collider.updateActiveRigidSamplings(Core::Collider::kSimulationMask);
        collider.constructGrid(0.0, false);
    }

    Core::SphRigid plate;
    Core::SphRigid touching;
    TestParticleSolver fluid;
    BenchCollider collider;
};

PlateScene& scene()
{
    static PlateScene instance;
    return instance;
}

/// False (and the case skipped) when the scene's set-up left a solid with other particles than were placed:
/// timings over empty cells would look like results.
bool sceneIsComplete(benchmark::State& state, PlateScene& s)
{
    const std::size_t plate = cellOf(s.plate)->getNumParticles();
    const std::size_t touching = cellOf(s.touching)->getNumParticles();
    if (plate == static_cast<std::size_t>(kSide) * kSide
        && touching == static_cast<std::size_t>(kSmallSide) * kSmallSide && cellOf(s.plate)->colliderObject()
        && cellOf(s.plate)->colliderObject()->m_bvh.root()->numElements() == plate)
        return true;
    state.SkipWithError("the solids lost their placed boundary particles");
    return false;
}

/// Moves the small solid by ±0.1 spacing along x, alternating, and marks the plate where it was and is.
void nudge(PlateScene& s, int iteration)
{
    Core::RigidParticleSubsampling* cell = cellOf(s.touching);
    vec3f* world = cell->particles()->getTypedBuffer<vec3f>("Position")->typedData();
    const float dx = (iteration % 2 == 0 ? 0.1f : -0.1f) * static_cast<float>(kSpacing);
    for (std::size_t i = 0; i < cell->getNumParticles(); ++i)
        world[i][0] += dx;
    cell->setPositionsConsistentWithCollider(false, false);
    cell->colliderObject()->m_bvh.recomputeBoundingVolumes();
    s.collider.m_rigidDensitiesDirty = false;
    s.collider.markAllRigidsForDensityUpdate();
}

void BM_InitialSums(benchmark::State& state)
{
    const DefaultThreads threads(static_cast<int>(state.range(0)));
    PlateScene& s = scene();
    if (!sceneIsComplete(state, s))
        return;
    Core::RigidParticleSubsampling* cell = cellOf(s.plate);
    for (auto _ : state) {
        s.collider.computeInitialRigidDensities(cell, true);
        benchmark::DoNotOptimize(cell->kernelSums());
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(cell->getNumParticles()));
}

#ifdef MERIX_BENCH_HAVE_NANOFLANN
using PointCloud = Merix::Bench::KDTreePoints;
using KDTree = nanoflann::KDTreeSingleIndexAdaptor<nanoflann::L2_Simple_Adaptor<float, PointCloud>, PointCloud, 3,
    std::uint32_t>;

float kernelValue(float q)
{
    if (q < 0.5f)
        return ((q * (q * q)) - (q * q)) * 6.0f + 1.0f;
    if (q < 1.0f)
        return ((1.0f - q) + (1.0f - q)) * (1.0f - q) * (1.0f - q);
    return 0.0f;
}

/// Every particle's kernel sum over its radius matches (itself included).
void kdTreeSums(const KDTree& index, const vec3f* points, std::size_t n, float h, float norm, float* sums)
{
    const float invH = 1.0f / h;
#pragma omp parallel
    {
        std::vector<std::pair<std::uint32_t, float>> matches;
        nanoflann::SearchParams params;
        params.sorted = false;
#pragma omp for schedule(dynamic, 1024)
        for (long i = 0; i < static_cast<long>(n); ++i) {
            const float query[3] = { points[i][0], points[i][1], points[i][2] };
            index.radiusSearch(query, h * h, matches, params);
            float sum = 0.0f;
            for (const auto& match : matches)
                sum += norm * kernelValue(std::sqrt(match.second) * invH);
            sums[i] = sum;
        }
    }
}

void BM_KDTreeSumsBaseline(benchmark::State& state)
{
    const DefaultThreads threads(static_cast<int>(state.range(0)));
    PlateScene& s = scene();
    if (!sceneIsComplete(state, s))
        return;
    Core::RigidParticleSubsampling* cell = cellOf(s.plate);
    const std::size_t n = cell->getNumParticles();
    const vec3f* points = cell->particlesConst()->getTypedBuffer<vec3f>("Position")->typedData();
    const PointCloud cloud { points, n };
    KDTree index(3, cloud, nanoflann::KDTreeSingleIndexAdaptorParams(10));
    index.buildIndex();
    std::vector<float> sums(n);
    const float h = cell->neighborQueryRadius();
    const float norm = cell->sampling()->kernelNorm();
    kdTreeSums(index, points, n, h, norm, sums.data());
    s.collider.computeInitialRigidDensities(cell, true);
    for (std::size_t i = 0; i < n; ++i)
        if (std::abs(sums[i] - cell->kernelSums()[i]) > 1e-4f * sums[i]) {
            state.SkipWithError("the two sides computed different sums");
            return;
        }
    for (auto _ : state) {
        kdTreeSums(index, points, n, h, norm, sums.data());
        benchmark::DoNotOptimize(sums.data());
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(n));
}
#endif

/// Seconds of one density step alone. The steps take tens of microseconds, so the clock calls of pausing and
/// resuming the benchmark's timer around `nudge` would be a sizeable part of what is measured.
double timedStep(PlateScene& s)
{
    const auto start = std::chrono::steady_clock::now();
    s.collider.updateAllRigidDensities();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_FullDensityStep(benchmark::State& state)
{
    const DefaultThreads threads(static_cast<int>(state.range(0)));
    PlateScene& s = scene();
    if (!sceneIsComplete(state, s))
        return;
    int iteration = 0;
    for (auto _ : state) {
        nudge(s, iteration++);
        s.collider.m_rigidDensitiesDirty = true;
        state.SetIterationTime(timedStep(s));
    }
}

void BM_OptimizedDensityStep(benchmark::State& state)
{
    const DefaultThreads threads(static_cast<int>(state.range(0)));
    PlateScene& s = scene();
    if (!sceneIsComplete(state, s))
        return;
    int iteration = 0;
    // The optimized pass must leave the volumes the full pass computes from the same positions.
    {
        nudge(s, iteration++);
        s.collider.updateAllRigidDensities();
        std::vector<std::vector<float>> optimized;
        for (Core::SphRigid* solid : { &s.plate, &s.touching }) {
            const Core::RigidParticleSubsampling* cell = cellOf(*solid);
            optimized.emplace_back(cell->volumeScales(), cell->volumeScales() + cell->getNumParticles());
        }
        s.collider.m_rigidDensitiesDirty = true;
        s.collider.updateAllRigidDensities();
        std::size_t k = 0;
        for (Core::SphRigid* solid : { &s.plate, &s.touching }) {
            const Core::RigidParticleSubsampling* cell = cellOf(*solid);
            if (!std::equal(optimized[k].begin(), optimized[k].end(), cell->volumeScales())) {
                state.SkipWithError("the optimized and the full pass computed different volumes");
                return;
            }
            ++k;
        }
    }
    std::size_t markedLeaves = 0;
    std::size_t leaves = 0;
    bool counted = false;
    for (auto _ : state) {
        nudge(s, iteration++);
        if (!counted) {
            counted = true;
            Core::ParticleBVH::postOrderTraversal(
                cellOf(s.plate)->colliderObject()->m_bvh.root(),
                [&](Core::BVHNode* node) {
                    if (node->isInner())
                        return;
                    ++leaves;
                    const std::uint8_t flags = Core::BVHCollider::densityFlags(*cellOf(s.plate), *node);
                    markedLeaves += (flags & Core::BVHCollider::DensityFlagMarked) != 0 ? 1 : 0;
                },
                [](const Core::BVHNode*) { return true; });
            // The case measures a step over a few marked nodes: none, or too many, is a broken scene.
            if (markedLeaves == 0 || 10 * markedLeaves >= leaves) {
                state.SkipWithError("the marking did not flag between 0 and 10 % of the plate's leaves");
                break;
            }
        }
        state.SetIterationTime(timedStep(s));
    }
    state.counters["marked leaves %"]
        = leaves ? 100.0 * static_cast<double>(markedLeaves) / static_cast<double>(leaves) : 0.0;
}

void arguments(benchmark::internal::Benchmark* benchmark)
{
    threadArgumentsWithMinimum(benchmark);
    benchmark->Unit(benchmark::kMillisecond);
}

/// One thread and every core, each step timed alone (see `timedStep`).
void stepArguments(benchmark::internal::Benchmark* benchmark)
{
    Merix::Bench::threadCountArguments(benchmark);
    Merix::Bench::minimumStatistic(benchmark);
    benchmark->Unit(benchmark::kMillisecond);
    benchmark->UseManualTime();
}

BENCHMARK(BM_InitialSums)->Apply(arguments);
#ifdef MERIX_BENCH_HAVE_NANOFLANN
BENCHMARK(BM_KDTreeSumsBaseline)->Apply(arguments);
#endif
BENCHMARK(BM_FullDensityStep)->Apply(stepArguments);
BENCHMARK(BM_OptimizedDensityStep)->Apply(stepArguments);

} // namespace
