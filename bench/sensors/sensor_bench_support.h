#pragma once

// What the sensor benchmarks against the k-d tree library share: the index over positions, a fixed jitter of
// lattice points, and the interleaved timing of the sensor and its plain loop with the ratio of their medians.

#include "../spatial/kdtree_points.h"

#include <benchmark/benchmark.h>
#include <nanoflann.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <utility>
#include <vector>

namespace Merix::Bench {

using SensorKDTree
    = nanoflann::KDTreeSingleIndexAdaptor<nanoflann::L2_Simple_Adaptor<float, KDTreePoints>, KDTreePoints, 3>;
using RadiusMatches = std::vector<std::pair<unsigned, float>>;

/// A fixed offset in [-amplitude / 2, amplitude / 2] for `key`, so that no lattice distance lies exactly on a radius.
inline float latticeJitter(unsigned key, float amplitude)
{
    key = (key ^ 61u) ^ (key >> 16);
    key *= 9u;
    key ^= key >> 4;
    key *= 0x27d4eb2du;
    key ^= key >> 15;
    return (static_cast<float>(key % 1001u) / 1000.0f - 0.5f) * amplitude;
}

/// Times `ours` and `reference` interleaved, five repetitions each, and reports both medians and ours / reference
/// (as counters and as a line with every run); `pass`, when given, is read after each of ours and reported beside
/// it (the sensor's own timing of its measuring pass).
template <class Ours, class Reference>
void timeInterleaved(
    benchmark::State& state, const Ours& ours, const Reference& reference, const std::function<double()>& pass = {})
{
    constexpr int kRepetitions = 5;
    const auto median = [](std::vector<double> values) {
        std::sort(values.begin(), values.end());
        return values[values.size() / 2];
    };
    const auto since = [](const std::chrono::steady_clock::time_point& start) {
        return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    };
    for (auto _ : state) {
        std::vector<double> own, plain, passes;
        for (int k = 0; k < kRepetitions; ++k) {
            auto start = std::chrono::steady_clock::now();
            ours();
            own.push_back(since(start));
            if (pass)
                passes.push_back(pass());
            start = std::chrono::steady_clock::now();
            reference();
            plain.push_back(since(start));
        }
        const double o = median(own);
        const double r = median(plain);
        state.SetIterationTime(o / 1000.0);
        state.counters["ours_ms"] = o;
        state.counters["reference_ms"] = r;
        state.counters["ratio"] = o / r;
        std::printf("threads %d: ours %.2f ms", static_cast<int>(state.range(0)), o);
        if (pass) {
            state.counters["pass_ms"] = median(passes);
            std::printf(" (pass %.2f ms)", median(passes));
        }
        std::printf(", reference %.2f ms, ours/reference %.3f; runs ours", r, o / r);
        for (double v : own)
            std::printf(" %.2f", v);
        std::printf(", reference");
        for (double v : plain)
            std::printf(" %.2f", v);
        std::printf("\n");
    }
}

} // namespace Merix::Bench
