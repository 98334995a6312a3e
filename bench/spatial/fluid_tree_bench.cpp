// The fluid trees' two paths against their references, on a jittered lattice of 10^6 particles:
//  - the Morton re-sort (reorderInDomain: keys, sort, permutation of five columns), from a shuffled order, beside
//    std::sort of the same 12-byte records on one thread plus a plain gather of the five columns;
//  - the fluid tree update's refit after a small motion beside its rebuild (re-sort and build) of the same fluid.
// Each at one thread and at every core; the reference of the re-sort runs on one thread.

#include "core/buffers/buffer_set.h"
#include "core/parallel/id_pair64.h"
#include "core/parallel/omp_wrappers.h"
#include "core/spatial/bvh_collider.h"
#include "core/spatial/collider_object.h"
#include "core/spatial/particle_bvh_factory.h"
#include "core/utility/color32.h"
#include "core/utility/math/vec.h"

#include "../buffers/bench_threads.h"
#include "solvers/test_particle_solver.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

namespace {

using Merix::Bench::DefaultThreads;
using Merix::Bench::threadArguments;
using Merix::Test::TestParticleSolver;
namespace Core = Merix::Core;
using Core::BufferSet;
using Core::IdPair64;
using Merix::Math::vec3f;

constexpr int kSide = 100; // 10^6 particles
constexpr float kSpacing = 0.01f;
const Core::GenericGridDomain<float> kDomain { kSpacing, 1.0f / kSpacing, vec3f(-10.0f, -10.0f, -10.0f) };

void arguments(benchmark::internal::Benchmark* benchmark)
{
    threadArguments(benchmark);
    benchmark->Unit(benchmark::kMillisecond);
    benchmark->ComputeStatistics(
        "min", [](const std::vector<double>& values) { return *std::min_element(values.begin(), values.end()); });
}

std::vector<vec3f> latticePositions(bool shuffled)
{
    std::mt19937 random(1);
    std::uniform_real_distribution<float> jitter(-0.25f * kSpacing, 0.25f * kSpacing);
    std::vector<vec3f> positions;
    positions.reserve(static_cast<std::size_t>(kSide) * kSide * kSide);
    for (int x = 0; x < kSide; ++x)
        for (int y = 0; y < kSide; ++y)
            for (int z = 0; z < kSide; ++z)
                positions.emplace_back((x + 0.5f) * kSpacing + jitter(random), (y + 0.5f) * kSpacing + jitter(random),
                    (z + 0.5f) * kSpacing + jitter(random));
    if (shuffled)
        std::shuffle(positions.begin(), positions.end(), random);
    return positions;
}

/// Five columns in shuffled order, kept as the master copy that every iteration starts from.
struct ShuffledParticles
{
    ShuffledParticles()
        : positions(latticePositions(true))
        , n(positions.size())
    {
        velocities.resize(n);
        ids.resize(n);
        flags.assign(n, 0);
        colors.resize(n);
        for (std::size_t i = 0; i < n; ++i) {
            velocities[i] = vec3f(0.0f, -static_cast<float>(i % 13), 0.5f);
            ids[i] = static_cast<unsigned int>(i);
            colors[i] = Core::Color32(static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8), 7, 255);
        }
        set.addUniqueBuffer<vec3f>("Position", true, &setPositions);
        set.addUniqueBuffer<vec3f>("Velocity", true, &setVelocities);
        set.addUniqueBuffer<unsigned int>("ID", true, &setIds);
        set.addUniqueBuffer<std::uint8_t>("Flags", true, &setFlags);
        set.addUniqueBuffer<Core::Color32>("Color", true, &setColors);
        set.resize(n);
        records.resize(n);
        for (std::size_t i = 0; i < n; ++i)
            records[i] = IdPair64 { Core::ParticleBVHFactory::mortonKey(kDomain, positions[i]),
                static_cast<std::uint32_t>(i) };
    }

    void restoreSet()
    {
        std::memcpy(static_cast<void*>(setPositions.data()), positions.data(), n * sizeof(vec3f));
        std::memcpy(static_cast<void*>(setVelocities.data()), velocities.data(), n * sizeof(vec3f));
        std::memcpy(static_cast<void*>(setIds.data()), ids.data(), n * sizeof(unsigned int));
        std::memcpy(static_cast<void*>(setFlags.data()), flags.data(), n * sizeof(std::uint8_t));
        std::memcpy(static_cast<void*>(setColors.data()), colors.data(), n * sizeof(Core::Color32));
    }

    std::vector<vec3f> positions;
    std::size_t n;
    std::vector<vec3f> velocities;
    std::vector<unsigned int> ids;
    std::vector<std::uint8_t> flags;
    std::vector<Core::Color32> colors;
    /// The unsorted records of the re-sort, for the reference.
    std::vector<IdPair64> records;

    BufferSet set;
    BufferSet::TypedBufferRef<vec3f> setPositions;
    BufferSet::TypedBufferRef<vec3f> setVelocities;
    BufferSet::TypedBufferRef<unsigned int> setIds;
    BufferSet::TypedBufferRef<std::uint8_t> setFlags;
    BufferSet::TypedBufferRef<Core::Color32> setColors;
};

ShuffledParticles& shuffled()
{
    static ShuffledParticles instance;
    return instance;
}

template <class T>
void gather(const std::vector<T>& source, std::vector<T>& target, const std::vector<IdPair64>& order)
{
    const std::size_t n = order.size();
    for (std::size_t j = 0; j < n; ++j)
        target[j] = source[order[j].ref];
}

void BM_StdSortAndGather(benchmark::State& state)
{
    ShuffledParticles& input = shuffled();
    std::vector<IdPair64> work(input.n);
    std::vector<vec3f> positions(input.n);
    std::vector<vec3f> velocities(input.n);
    std::vector<unsigned int> ids(input.n);
    std::vector<std::uint8_t> flags(input.n);
    std::vector<Core::Color32> colors(input.n);
    for (auto _ : state) {
        state.PauseTiming();
        std::copy(input.records.begin(), input.records.end(), work.begin());
        state.ResumeTiming();
        std::sort(work.begin(), work.end());
        gather(input.positions, positions, work);
        gather(input.velocities, velocities, work);
        gather(input.ids, ids, work);
        gather(input.flags, flags, work);
        gather(input.colors, colors, work);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_StdSortAndGather)
    ->Arg(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->ComputeStatistics(
        "min", [](const std::vector<double>& values) { return *std::min_element(values.begin(), values.end()); });

void BM_ReorderInDomain(benchmark::State& state)
{
    const DefaultThreads threads(static_cast<int>(state.range(0)));
    ShuffledParticles& input = shuffled();
    for (auto _ : state) {
        state.PauseTiming();
        input.restoreSet();
        state.ResumeTiming();
        const auto result = Core::ParticleBVHFactory::reorderInDomain(&input.set, static_cast<std::uint32_t>(input.n),
            kDomain, true, Core::ParticleBVHFactory::DefaultFilterFunc());
        benchmark::DoNotOptimize(result);
    }
}
BENCHMARK(BM_ReorderInDomain)->Apply(arguments);

/// The collider with the state of its fluid trees open to the benchmark.
class FluidTreeCollider : public Core::BVHCollider
{
public:
    using BVHCollider::BVHCollider;
    using BVHCollider::m_fluidObjects;
    using BVHCollider::m_forceFluidRebuild;
};

/// A collider with one fluid of the lattice, its tree built once.
struct LatticeFluid
{
    LatticeFluid()
    {
        const std::vector<vec3f> positions = latticePositions(false);
        fluid.setSpacing(kSpacing);
        fluid.resizeParticlesVector(positions.size(), false);
        std::copy(positions.begin(), positions.end(), &fluid.position(0));
        collider.addFluidToCollider(&fluid);
        collider.updateFluidBVH(0, 0.0, false);
    }

    /// Moves every particle by a small fraction of the spacing, as a solver step does.
    void move(float dx)
    {
        vec3f* p = &fluid.position(0);
        const std::size_t n = fluid.getNumParticles();
#pragma omp parallel for schedule(static)
        for (std::size_t i = 0; i < n; ++i)
            p[i][0] += dx * static_cast<float>(i % 7);
        fluid.setPositionsConsistentWithCollider(false, false);
    }

    TestParticleSolver fluid;
    FluidTreeCollider collider { "BVHCollider" };
};

void BM_FluidTreeRefit(benchmark::State& state)
{
    const DefaultThreads threads(static_cast<int>(state.range(0)));
    LatticeFluid fluid;
    Core::ColliderObject& object = *fluid.collider.m_fluidObjects[0];
    float dx = 1e-4f * kSpacing;
    for (auto _ : state) {
        state.PauseTiming();
        fluid.move(dx);
        dx = -dx;
        object.m_reuseCount = 0;
        state.ResumeTiming();
        fluid.collider.updateFluidBVH(0, 0.001, false);
    }
    if (object.m_reuseCount != 1)
        state.SkipWithError("the update did not refit");
}
BENCHMARK(BM_FluidTreeRefit)->Apply(arguments);

void BM_FluidTreeRebuild(benchmark::State& state)
{
    const DefaultThreads threads(static_cast<int>(state.range(0)));
    LatticeFluid fluid;
    float dx = 1e-4f * kSpacing;
    for (auto _ : state) {
        state.PauseTiming();
        fluid.move(dx);
        dx = -dx;
        fluid.collider.m_forceFluidRebuild = true;
        state.ResumeTiming();
        fluid.collider.updateFluidBVH(0, 0.001, false);
    }
}
BENCHMARK(BM_FluidTreeRebuild)->Apply(arguments);

} // namespace
