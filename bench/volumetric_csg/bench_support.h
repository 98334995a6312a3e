#pragma once

// Shared set-up of the octree benchmarks: the jittered particle block and the thread arguments.

#include "core/parallel/omp_wrappers.h"
#include "core/utility/math/vec.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

namespace Merix::Bench {

/// n³ particles (n the rounded cube root of `count`) at `spacing`, each moved by up to 0.1 spacing per axis;
/// the same points for the same count.
inline std::vector<Math::vec3f> jitteredBlock(long count, float spacing)
{
    const int n = static_cast<int>(std::lround(std::cbrt(static_cast<double>(count))));
    std::mt19937 random(static_cast<unsigned>(count));
    std::uniform_real_distribution<float> jitter(-0.1f * spacing, 0.1f * spacing);
    std::vector<Math::vec3f> points;
    points.reserve(static_cast<std::size_t>(n) * n * n);
    for (int x = 0; x < n; ++x)
        for (int y = 0; y < n; ++y)
            for (int z = 0; z < n; ++z)
                points.emplace_back(float(x) * spacing + jitter(random), float(y) * spacing + jitter(random),
                    float(z) * spacing + jitter(random));
    return points;
}

/// Each argument list once with 1 thread and, on a machine with several cores, once with all of them
/// (thread count last); wall-clock time in milliseconds.
inline void threadArguments(benchmark::internal::Benchmark* benchmark, const std::vector<std::vector<long>>& firsts)
{
    for (const auto& first : firsts) {
        std::vector<long> args = first;
        args.push_back(1);
        benchmark->Args(args);
        if (Core::OMP::get_num_procs() > 1) {
            args.back() = Core::OMP::get_num_procs();
            benchmark->Args(args);
        }
    }
    benchmark->UseRealTime()->Unit(benchmark::kMillisecond);
}

} // namespace Merix::Bench
