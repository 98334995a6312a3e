// The particle solver's parallel loop and particle appending against their plain counterparts: a loop that
// writes one float per particle through mapSimulationParticles beside a plain OpenMP loop over a vector, and
// addParticles of a batch with the five base columns beside a memcpy of the same bytes. Each at one thread
// and at every core.

#include "core/buffers/buffer_set.h"
#include "core/parallel/omp_wrappers.h"
#include "core/parallel/op_list.h"
#include "core/steps/particle_world_state.h"
#include "core/utility/color32.h"

#include "../buffers/bench_threads.h"
#include "solvers/test_particle_solver.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace {

using Merix::Bench::DefaultThreads;
using Merix::Test::TestParticleSolver;
namespace Core = Merix::Core;
namespace Math = Merix::Math;

constexpr std::size_t kLoopParticles = 10'000'000;
constexpr std::size_t kAddedParticles = 1'000'000;
/// "ID", "Flags", "Position", "Velocity", "Color".
constexpr std::size_t kBytesPerAddedParticle = 4 + 1 + 12 + 12 + 4;

constexpr auto arguments = Merix::Bench::threadArgumentsWithMinimum;

void BM_PlainOmpWriteFloat(benchmark::State& state)
{
    const int threads = static_cast<int>(state.range(0));
    std::vector<float> values(kLoopParticles, 0.0f);
    float* out = values.data();
    const auto n = static_cast<std::ptrdiff_t>(kLoopParticles);
    for (auto _ : state) {
#pragma omp parallel for schedule(static) num_threads(threads) firstprivate(out)
        for (std::ptrdiff_t i = 0; i < n; ++i)
            out[i] = static_cast<float>(i) * 0.5f;
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kLoopParticles * sizeof(float)));
}
BENCHMARK(BM_PlainOmpWriteFloat)->Apply(arguments)->Unit(benchmark::kMillisecond);

void BM_MapSimulationParticlesWriteFloat(benchmark::State& state)
{
    const int threads = static_cast<int>(state.range(0));
    TestParticleSolver solver;
    Core::BufferSet::TypedBufferRef<float> pressures;
    solver.particleSet().addUniqueBuffer<float>("Pressure", true, &pressures, 0.0f);
    solver.resizeParticlesVector(kLoopParticles, false);
    Core::ParticleWorldState world;
    using Queue = ParallelUtils::OpList<unsigned char, ParallelUtils::NoThreadLocalData>;
    for (auto _ : state) {
        auto queue = std::make_unique<Queue>(threads);
        float* out = pressures.data();
        solver.mapSimulationParticles(
            world, { "Pressure" }, {}, queue, [out](std::size_t i) { out[i] = static_cast<float>(i) * 0.5f; });
        queue->execute();
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kLoopParticles * sizeof(float)));
}
BENCHMARK(BM_MapSimulationParticlesWriteFloat)->Apply(arguments)->Unit(benchmark::kMillisecond);

void BM_MemcpyAddedBytes(benchmark::State& state)
{
    const std::size_t bytes = kAddedParticles * kBytesPerAddedParticle;
    std::vector<unsigned char> source(bytes, 1);
    std::vector<unsigned char> target(bytes, 0);
    for (auto _ : state) {
        std::memcpy(target.data(), source.data(), bytes);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_MemcpyAddedBytes)->Apply(arguments)->Unit(benchmark::kMillisecond);

void BM_AddParticles(benchmark::State& state)
{
    DefaultThreads threads(static_cast<int>(state.range(0)));
    Core::BufferSet batch;
    Core::BufferSet::TypedBufferRef<Math::vec3f> positions;
    batch.addUniqueBuffer<unsigned int>("ID", true, nullptr, 0u);
    batch.addUniqueBuffer<std::uint8_t>("Flags", true, nullptr, std::uint8_t { 0 });
    batch.addUniqueBuffer<Math::vec3f>("Position", true, &positions, Math::vec3f(0.0f, 0.0f, 0.0f));
    batch.addUniqueBuffer<Math::vec3f>("Velocity", true, nullptr, Math::vec3f(0.0f, 1.0f, 0.0f));
    batch.addUniqueBuffer<Core::Color32>("Color", false, nullptr, Core::Color32());
    batch.resize(kAddedParticles);
    for (std::size_t i = 0; i < kAddedParticles; ++i)
        positions[i] = Math::vec3f(static_cast<float>(i) * 1e-6f, 0.0f, 0.0f);
    TestParticleSolver solver;
    // The set keeps its storage when emptied, so every round appends into memory it already has.
    solver.addParticles(batch, false);
    for (auto _ : state) {
        solver.resizeParticlesVector(0, false);
        solver.setNextParticleId(0);
        benchmark::DoNotOptimize(solver.addParticles(batch, false));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kAddedParticles * kBytesPerAddedParticle));
}
BENCHMARK(BM_AddParticles)->Apply(arguments)->Unit(benchmark::kMillisecond);

} // namespace
