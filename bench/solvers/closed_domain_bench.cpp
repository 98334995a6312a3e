// The hole census of the closed-domain correction against a plain loop, at one thread and at every core, over the
// jittered lattice of 10^6 particles whose lists the collider stored (liquid_block.h):
// - the census over the stored lists (four neighbours at a time, static schedule, per-thread counts and a fold)
//   beside the same gradient sum and counts written as a plain `#pragma omp parallel for` over per-particle
//   std::vector neighbour lists and a std::vector of positions.

#include "core/parallel/op_list.h"
#include "core/solvers/density_update.h"
#include "core/steps/particle_world_state.h"

#include "../buffers/bench_threads.h"
#include "liquid_block.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

namespace {

using Merix::Bench::Block;
using Merix::Bench::DefaultThreads;
using Merix::Bench::kSpacing;
namespace Core = Merix::Core;
namespace Math = Merix::Math;

constexpr auto arguments = Merix::Bench::threadArgumentsWithMinimum;

void BM_PlainOmpHoleCensus(benchmark::State& state)
{
    const int threads = static_cast<int>(state.range(0));
    Block& b = Merix::Bench::liquidBlock();
    const Math::vec3f* x = b.positions.data();
    const std::vector<std::uint32_t>* lists = b.lists.data();
    const float inverseRadius = 1.0f / (2.0f * kSpacing);
    // The gradient normalisation of the cubic spline with support 2h over dimensionless volumes.
    const auto normalisation = static_cast<float>((8.0 / std::numbers::pi) / 8.0 / (2.0 * kSpacing));
    const double holeThreshold = b.liquid.holeDetectionThreshold();
    const double nearHoleThreshold = 0.75 * holeThreshold;
    const auto n = static_cast<std::ptrdiff_t>(b.positions.size());
    double lastHoles = 0.0;
    double lastNearHoles = 0.0;
    for (auto _ : state) {
        double holes = 0.0;
        double nearHoles = 0.0;
#pragma omp parallel for schedule(static) num_threads(threads) reduction(+ : holes, nearHoles)
        for (std::ptrdiff_t i = 0; i < n; ++i) {
            float g[3] = { 0.0f, 0.0f, 0.0f };
            for (const std::uint32_t j : lists[i]) {
                const Math::vec3f r = x[j] - x[i];
                const float rho = std::sqrt(r[0] * r[0] + r[1] * r[1] + r[2] * r[2]);
                const float q = rho * inverseRadius;
                if (rho <= 1e-6f || q >= 1.0f)
                    continue;
                const float s = 1.0f - q;
                const float f = q < 0.5f ? (18.0f * q - 12.0f) * q : -6.0f * s * s;
                const float factor = f * normalisation / rho;
                g[0] += r[0] * factor;
                g[1] += r[1] * factor;
                g[2] += r[2] * factor;
            }
            const auto z = static_cast<double>(
                static_cast<float>(std::sqrt(g[0] * g[0] + g[1] * g[1] + g[2] * g[2]) * static_cast<double>(kSpacing)));
            holes += z > holeThreshold ? 1.0 : 0.0;
            nearHoles += z > nearHoleThreshold ? 1.0 : 0.0;
        }
        lastHoles = holes;
        lastNearHoles = nearHoles;
        // DoNotOptimize on a double corrupted the value with this compiler and library; the counts are read below.
        benchmark::ClobberMemory();
    }
    state.counters["holes"] = lastHoles;
    state.counters["nearHoles"] = lastNearHoles;
}
BENCHMARK(BM_PlainOmpHoleCensus)->Apply(arguments)->Unit(benchmark::kMillisecond);

void BM_HoleCensusStoredLists(benchmark::State& state)
{
    const DefaultThreads threads(static_cast<int>(state.range(0)));
    Block& b = Merix::Bench::liquidBlock();
    Core::ParticleWorldState world;
    Core::SphDensityUpdate::PerSolverCorrectionStats counts;
    for (auto _ : state) {
        counts = {};
        Core::SphDensityUpdate::computeHoleCensus(&b.liquid, world, { 0x18, 0 }, &counts)->execute();
        benchmark::ClobberMemory();
    }
    state.counters["holes"] = counts.holeCount;
    state.counters["nearHoles"] = counts.nearHoleCount;
}
BENCHMARK(BM_HoleCensusStoredLists)->Apply(arguments)->Unit(benchmark::kMillisecond);

} // namespace
