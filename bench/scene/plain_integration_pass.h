#pragma once

// The reference of the scene benchmarks: one plain OpenMP pass x += v·dt over 10⁶ vec3f, with the thread
// count of the benchmark's argument.

#include "core/utility/math/vec.h"

#include <benchmark/benchmark.h>

#include <cstddef>
#include <vector>

namespace Merix::Bench {

inline void plainIntegrationPass(benchmark::State& state)
{
    using Merix::Math::vec3f;
    constexpr std::ptrdiff_t kParticles = 1'000'000;
    const int threads = static_cast<int>(state.range(0));
    std::vector<vec3f> x(kParticles, vec3f(0.0f, 0.0f, 0.0f));
    const std::vector<vec3f> v(kParticles, vec3f(1.0f, 2.0f, 3.0f));
    vec3f* positions = x.data();
    const vec3f* velocities = v.data();
    const float dt = 0.004f;
    for (auto _ : state) {
#pragma omp parallel for schedule(static) num_threads(threads) firstprivate(positions, velocities)
        for (std::ptrdiff_t i = 0; i < kParticles; ++i)
            positions[i] = positions[i] + velocities[i] * dt;
        benchmark::ClobberMemory();
    }
}

} // namespace Merix::Bench
