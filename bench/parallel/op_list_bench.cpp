// The operation lists against plain OpenMP loops over the same data: the overhead of one list
// execution, a memory-bound static map over 10^7 floats, and a map whose items cost unevenly.

#include "core/parallel/executable_settings.h"
#include "core/parallel/omp_wrappers.h"
#include "core/parallel/op_list.h"

#include <benchmark/benchmark.h>

#include <QtCore/QString>

#include <filesystem>
#include <vector>

namespace {

using ParallelUtils::NoThreadLocalData;
using ParallelUtils::OpList;
using ParallelUtils::ScheduleHints;
namespace OMP = Merix::Core::OMP;

constexpr std::size_t kStaticItems = 10'000'000;
constexpr std::size_t kUnevenItems = 1 << 15;

// Binding as the engine runs it: hwloc from "lib_alt" beside the benchmark.
const bool kStarted = [] {
    Merix::Core::ExecutableSettings* settings = Merix::Core::ExecutableSettings::Instance();
    const std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe");
    settings->resourcePath = QString::fromStdString(executable.parent_path().string());
    settings->init(true);
    return true;
}();

struct Arrays
{
    explicit Arrays(std::size_t n)
        : a(n, 0.0f)
        , b(n, 1.5f)
        , c(n, 2.0f)
        , d(n, 0.25f)
    { }
    std::vector<float> a, b, c, d;
};

/// Work that grows with the index, so that equal static blocks are badly balanced.
inline float unevenWork(std::size_t i)
{
    const std::size_t rounds = 1 + (i * 512) / kUnevenItems;
    float x = static_cast<float>(i);
    for (std::size_t r = 0; r < rounds; ++r)
        x = x * 0.999f + 0.5f;
    return x;
}

void BM_PlainOmpEmptyLoop(benchmark::State& state)
{
    const int threads = OMP::get_max_threads();
    for (auto _ : state) {
#pragma omp parallel for schedule(static) num_threads(threads)
        for (int i = 0; i < threads; ++i)
            benchmark::DoNotOptimize(i);
    }
}
BENCHMARK(BM_PlainOmpEmptyLoop)->UseRealTime();

void BM_OpListEmptyMap(benchmark::State& state)
{
    const int threads = OMP::get_max_threads();
    for (auto _ : state) {
        OpList<unsigned char, NoThreadLocalData> list(threads);
        list.map(static_cast<std::size_t>(threads), [](std::size_t i) { benchmark::DoNotOptimize(i); });
        list.execute();
    }
}
BENCHMARK(BM_OpListEmptyMap)->UseRealTime();

void BM_PlainOmpStaticMap(benchmark::State& state)
{
    Arrays x(kStaticItems);
    float* a = x.a.data();
    const float* b = x.b.data();
    const float* c = x.c.data();
    const float* d = x.d.data();
    const auto n = static_cast<std::ptrdiff_t>(kStaticItems);
    const int threads = OMP::get_max_threads();
    for (auto _ : state) {
        // firstprivate: with the pointers shared the compiler leaves this loop scalar.
#pragma omp parallel for schedule(static) num_threads(threads) firstprivate(a, b, c, d)
        for (std::ptrdiff_t i = 0; i < n; ++i)
            a[i] = b[i] * c[i] + d[i];
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kStaticItems * sizeof(float) * 4));
}
BENCHMARK(BM_PlainOmpStaticMap)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_OpListStaticMap(benchmark::State& state)
{
    Arrays x(kStaticItems);
    float* a = x.a.data();
    const float* b = x.b.data();
    const float* c = x.c.data();
    const float* d = x.d.data();
    for (auto _ : state) {
        OpList<unsigned char, NoThreadLocalData> list(OMP::get_max_threads());
        list.map(kStaticItems, [=](std::size_t i) { a[i] = b[i] * c[i] + d[i]; });
        list.execute();
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kStaticItems * sizeof(float) * 4));
}
BENCHMARK(BM_OpListStaticMap)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_PlainOmpDynamicUneven(benchmark::State& state)
{
    std::vector<float> out(kUnevenItems);
    const auto n = static_cast<std::ptrdiff_t>(kUnevenItems);
    const int threads = OMP::get_max_threads();
    for (auto _ : state) {
#pragma omp parallel for schedule(dynamic, 64) num_threads(threads)
        for (std::ptrdiff_t i = 0; i < n; ++i)
            out[static_cast<std::size_t>(i)] = unevenWork(static_cast<std::size_t>(i));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_PlainOmpDynamicUneven)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_OpListStaticUneven(benchmark::State& state)
{
    std::vector<float> out(kUnevenItems);
    for (auto _ : state) {
        OpList<unsigned char, NoThreadLocalData> list(OMP::get_max_threads());
        list.map(kUnevenItems, [&out](std::size_t i) { out[i] = unevenWork(i); });
        list.execute();
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_OpListStaticUneven)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_OpListDynamicUneven(benchmark::State& state)
{
    std::vector<float> out(kUnevenItems);
    for (auto _ : state) {
        OpList<unsigned char, NoThreadLocalData> list(OMP::get_max_threads());
        list.map(
            kUnevenItems, [&out](std::size_t i) { out[i] = unevenWork(i); }, ScheduleHints::dynamic(64));
        list.execute();
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_OpListDynamicUneven)->UseRealTime()->Unit(benchmark::kMicrosecond);

} // namespace
