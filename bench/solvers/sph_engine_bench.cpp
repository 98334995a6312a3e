// The neighbour query engine and the particle colouring against their plain counterparts, at one thread and at
// every core:
// - a cached query summing a float over every stored neighbour of 10^6 particles (about 33 each) beside a plain
//   OpenMP loop over the same lists;
// - the neighbourless query doing the same sum beside the cached one;
// - colorizeParticles (velocity) over 10^7 particles beside a plain parallel loop writing mapped colours.

#include "core/keyframes/color_mapper.h"
#include "core/parallel/omp_wrappers.h"
#include "core/solvers/sph_engine.h"

#include "../buffers/bench_threads.h"
#include "solvers/sph_engine_support.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

namespace {

using Merix::Bench::DefaultThreads;
using Merix::Test::MaskedTestSolver;
using Merix::Test::QueryCollider;
namespace Core = Merix::Core;
namespace Math = Merix::Math;

constexpr std::size_t kSide = 100; // 10^6 particles
constexpr float kSpacing = 0.01f;
constexpr std::size_t kColoredParticles = 10'000'000;
constexpr auto arguments = Merix::Bench::threadArgumentsWithMinimum;

/// A jittered lattice of 10^6 particles with support radius 2 x spacing, its trees, and its own neighbour lists
/// (found with the neighbourless query), built once.
struct Lattice
{
    Lattice()
    {
        fluid.setObjectMask(0x8);
        fluid.setSpacing(kSpacing);
        const std::size_t count = kSide * kSide * kSide;
        fluid.resizeParticlesVector(count, false);
        std::mt19937 random(11);
        std::uniform_real_distribution<float> jitter(-0.1f * kSpacing, 0.1f * kSpacing);
        for (std::size_t i = 0; i < count; ++i) {
            const Math::vec3f cell(static_cast<float>(i % kSide), static_cast<float>(i / kSide % kSide),
                static_cast<float>(i / (kSide * kSide)));
            fluid.position(i) = cell * kSpacing + Math::vec3f(jitter(random), jitter(random), jitter(random));
            fluid.id(i) = static_cast<unsigned int>(i);
        }
        collider.addFluidToCollider(&fluid);
        collider.buildTrees();
        query.initialize(&collider, collider.objectBVH().root(), 0x8);

        // The stored lists: found per node group, copied into the records on one thread.
        std::vector<std::vector<std::uint32_t>> lists(count);
        auto queue = Core::SPHEngine::createQueue(ParallelUtils::NoThreadLocalData {}, Core::OMP::get_max_threads());
        Core::SPHEngine::NeighborlessQuery::queueProcessParticles<char>(*queue, query, [&lists](const auto& visitor) {
            visitor.forNeighbors(filter, [&lists](const auto& neighbor) {
                neighbor.processSphNeighborsSingle([&lists](char&, std::uint32_t i, std::uint32_t j) {
                    if (i != j)
                        lists[i].push_back(j);
                });
            });
        });
        queue->execute();
        fluid.resizeNeighborLists(count);
        std::size_t entries = 0;
        for (std::size_t i = 0; i < count; ++i) {
            fluid.m_ownNeighbors[i].reserve(lists[i].size());
            for (const std::uint32_t j : lists[i])
                fluid.m_ownNeighbors[i].push_back(j);
            entries += lists[i].size();
        }
        averageNeighbors = static_cast<double>(entries) / static_cast<double>(count);
        values.resize(count);
        for (std::size_t i = 0; i < count; ++i)
            values[i] = static_cast<float>(i % 97) * 0.01f;
        sums.assign(count, 0.0f);
    }

    static constexpr Core::ParticleProvider::FilterMask filter { 0x8, 0 };

    Merix::Test::NeighborPoolScope pools;
    MaskedTestSolver fluid;
    QueryCollider collider;
    Core::SPHEngine::QueryObject query;
    std::vector<float> values;
    std::vector<float> sums;
    double averageNeighbors = 0.0;
};

Lattice& lattice()
{
    static Lattice instance;
    return instance;
}

void BM_PlainOmpNeighborSum(benchmark::State& state)
{
    const int threads = static_cast<int>(state.range(0));
    Lattice& l = lattice();
    const Core::NeighborIndices* lists = l.fluid.m_ownNeighbors.data();
    const float* values = l.values.data();
    float* sums = l.sums.data();
    const auto n = static_cast<std::ptrdiff_t>(l.fluid.getNumParticles());
    for (auto _ : state) {
#pragma omp parallel for schedule(dynamic, 512) num_threads(threads) firstprivate(lists, values, sums)
        for (std::ptrdiff_t i = 0; i < n; ++i) {
            const Core::NeighborIndices list = lists[i];
            float sum = 0.0f;
            for (std::uint16_t k = 0; k < list.m_size; ++k)
                sum += values[list.m_indices[k]];
            sums[i] = sum;
        }
        benchmark::ClobberMemory();
    }
    state.counters["neighbors"] = l.averageNeighbors;
}
BENCHMARK(BM_PlainOmpNeighborSum)->Apply(arguments)->Unit(benchmark::kMillisecond);

void BM_CachedQueryNeighborSum(benchmark::State& state)
{
    const int threads = static_cast<int>(state.range(0));
    Lattice& l = lattice();
    const float* values = l.values.data();
    float* sums = l.sums.data();
    for (auto _ : state) {
        auto queue = Core::SPHEngine::createQueue(ParallelUtils::NoThreadLocalData {}, threads);
        Core::SPHEngine::CachedNeighborQuery::queueProcessParticles<char>(
            *queue, l.query, [values, sums](const auto& visitor) {
                float sum = 0.0f;
                visitor.forNeighbors(Lattice::filter, [values, &sum](const auto& neighbor) {
                    neighbor.forEach([values, &sum](std::uint32_t j) { sum += values[j]; });
                });
                sums[visitor.m_index] = sum;
            });
        queue->execute();
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_CachedQueryNeighborSum)->Apply(arguments)->Unit(benchmark::kMillisecond);

void BM_NeighborlessQueryNeighborSum(benchmark::State& state)
{
    const int threads = static_cast<int>(state.range(0));
    Lattice& l = lattice();
    const float* values = l.values.data();
    float* sums = l.sums.data();
    for (auto _ : state) {
        auto queue = Core::SPHEngine::createQueue(ParallelUtils::NoThreadLocalData {}, threads);
        Core::SPHEngine::NeighborlessQuery::queueProcessParticles<float>(
            *queue, l.query, [values, sums](const auto& visitor) {
                const std::uint32_t count = visitor.m_node->numElements();
                for (std::uint32_t k = 0; k < count; ++k)
                    visitor.m_scratch[k] = 0.0f;
                visitor.forNeighbors(Lattice::filter, [values](const auto& neighbor) {
                    const float r2 = neighbor.m_radius * neighbor.m_radius;
                    neighbor.processSphNeighbors([values, r2](float& sum, const Core::SPHEngine::NeighborLanes& lanes) {
                        // Every lane reports a valid index (missing lanes the leaf's first particle), so the values
                        // are read unconditionally and lanes out of range add zero, without a branch per lane.
                        float contribution[4];
                        for (int lane = 0; lane < 4; ++lane) {
                            const float value = values[lanes.m_index[lane]];
                            contribution[lane] = lanes.m_distanceSquared[lane] < r2 ? value : 0.0f;
                        }
                        for (int lane = 0; lane < 4; ++lane)
                            sum += contribution[lane];
                    });
                });
                for (std::uint32_t k = 0; k < count; ++k)
                    sums[visitor.m_node->m_begin + k] = visitor.m_scratch[k];
            });
        queue->execute();
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_NeighborlessQueryNeighborSum)->Apply(arguments)->Unit(benchmark::kMillisecond);

/// 10^7 particles with speeds spread over [0, 1].
struct ColoredParticles
{
    ColoredParticles()
    {
        solver.resizeParticlesVector(kColoredParticles, false);
        Math::vec3f* velocities = solver.particleSet().getTypedBuffer<Math::vec3f>("Velocity")->typedData();
        for (std::size_t i = 0; i < kColoredParticles; ++i)
            velocities[i] = Math::vec3f(static_cast<float>(i % 1000) * 0.001f, 0.0f, 0.0f);
        solver.setMinMaxVelocity(0.0, 1.0);
    }
    Merix::Test::TestParticleSolver solver;
};

ColoredParticles& colored()
{
    static ColoredParticles instance;
    return instance;
}

void BM_PlainOmpMappedColors(benchmark::State& state)
{
    const int threads = static_cast<int>(state.range(0));
    ColoredParticles& c = colored();
    const Math::vec3f* velocities = c.solver.particleSet().getTypedBuffer<Math::vec3f>("Velocity")->typedData();
    std::vector<Core::Color32> colors(kColoredParticles);
    Core::Color32* out = colors.data();
    Core::ColorMapper mapper = c.solver.getColorMapper();
    mapper.setRange(0.0, 1.0);
    const auto n = static_cast<std::ptrdiff_t>(kColoredParticles);
    for (auto _ : state) {
#pragma omp parallel for schedule(static) num_threads(threads) firstprivate(velocities, out)
        for (std::ptrdiff_t i = 0; i < n; ++i) {
            const Math::vec3f& v = velocities[i];
            out[i] = mapper.interpolateColor(std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]));
        }
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_PlainOmpMappedColors)->Apply(arguments)->Unit(benchmark::kMillisecond);

void BM_ColorizeParticlesVelocity(benchmark::State& state)
{
    const DefaultThreads threads(static_cast<int>(state.range(0)));
    ColoredParticles& c = colored();
    for (auto _ : state) {
        c.solver.colorizeParticles();
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_ColorizeParticlesVelocity)->Apply(arguments)->Unit(benchmark::kMillisecond);

} // namespace
