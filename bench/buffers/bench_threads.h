#pragma once

// Thread settings shared by the buffer benchmarks.

#include "core/parallel/omp_wrappers.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

namespace Merix::Bench {

/// One thread and every core as the benchmark's argument.
inline void threadCountArguments(benchmark::internal::Benchmark* benchmark)
{
    benchmark->Arg(1);
    if (Core::OMP::get_num_procs() > 1)
        benchmark->Arg(Core::OMP::get_num_procs());
}

/// The fastest repetition reported beside the median: on a shared machine the minimum is the figure least
/// disturbed by other work.
inline void minimumStatistic(benchmark::internal::Benchmark* benchmark)
{
    benchmark->ComputeStatistics(
        "min", [](const std::vector<double>& values) { return *std::min_element(values.begin(), values.end()); });
}

/// The thread counts of a benchmark pair: one thread and every core.
inline void threadArguments(benchmark::internal::Benchmark* benchmark)
{
    threadCountArguments(benchmark);
    benchmark->UseRealTime();
}

/// threadArguments with minimumStatistic.
inline void threadArgumentsWithMinimum(benchmark::internal::Benchmark* benchmark)
{
    threadArguments(benchmark);
    minimumStatistic(benchmark);
}

/// Lattices of 46³ (about 10^5) and 100³ (10^6) particles, each at one thread and at every core, with the fastest
/// repetition beside the median.
inline void sideAndThreadArguments(benchmark::internal::Benchmark* benchmark)
{
    for (const int side : { 46, 100 }) {
        benchmark->Args({ side, 1 });
        if (Core::OMP::get_num_procs() > 1)
            benchmark->Args({ side, Core::OMP::get_num_procs() });
    }
    benchmark->ArgNames({ "side", "threads" });
    benchmark->UseRealTime();
    minimumStatistic(benchmark);
}

/// The OpenMP default thread count for a benchmark's duration, for code that opens its regions with it.
class DefaultThreads
{
public:
    explicit DefaultThreads(int threads)
        : m_previous(Core::OMP::get_max_threads())
    {
        Core::OMP::set_num_threads(threads);
    }
    ~DefaultThreads() { Core::OMP::set_num_threads(m_previous); }
    DefaultThreads(const DefaultThreads&) = delete;
    DefaultThreads& operator=(const DefaultThreads&) = delete;

private:
    int m_previous;
};

} // namespace Merix::Bench
