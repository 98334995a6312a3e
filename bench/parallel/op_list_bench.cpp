// The operation lists against plain OpenMP loops over the same data: the overhead of one list
// execution, a memory-bound static map over 10^7 floats, maps whose items cost unevenly, a dynamic map
// of cheap items in small chunks (where the claim counters are busiest), and merged execution of several
// small queues against one plain region over the same items.

#include "core/parallel/executable_settings.h"
#include "core/parallel/merged_execution.h"
#include "core/parallel/omp_wrappers.h"
#include "core/parallel/op_list.h"

#include <benchmark/benchmark.h>

#include <QtCore/QString>

#include <filesystem>
#include <memory>
#include <vector>

namespace {

using ParallelUtils::NoThreadLocalData;
using ParallelUtils::OpList;
using ParallelUtils::ScheduleHints;
namespace OMP = Merix::Core::OMP;

constexpr std::size_t kStaticItems = 10'000'000;
constexpr std::size_t kUnevenItems = 1 << 15;
constexpr std::size_t kCheapItems = 1 << 20;
constexpr std::size_t kCheapChunk = 16;
constexpr std::size_t kMergedQueues = 8;
constexpr std::size_t kMergedItemsPerQueue = 4096;
constexpr std::size_t kMergedChunk = 64;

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

/// Light work, uneven within each merged queue: small maps are what merging is for.
inline float mergedWork(std::size_t i)
{
    const std::size_t rounds = 1 + (i * 16) / kMergedItemsPerQueue;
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

void BM_PlainOmpDynamicCheap(benchmark::State& state)
{
    Arrays x(kCheapItems);
    float* a = x.a.data();
    const float* b = x.b.data();
    const float* c = x.c.data();
    const auto n = static_cast<std::ptrdiff_t>(kCheapItems);
    const int threads = OMP::get_max_threads();
    for (auto _ : state) {
#pragma omp parallel for schedule(dynamic, kCheapChunk) num_threads(threads) firstprivate(a, b, c)
        for (std::ptrdiff_t i = 0; i < n; ++i)
            a[i] = b[i] * c[i] + 1.0f;
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_PlainOmpDynamicCheap)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_OpListDynamicCheap(benchmark::State& state)
{
    Arrays x(kCheapItems);
    float* a = x.a.data();
    const float* b = x.b.data();
    const float* c = x.c.data();
    for (auto _ : state) {
        OpList<unsigned char, NoThreadLocalData> list(OMP::get_max_threads());
        list.map(
            kCheapItems, [=](std::size_t i) { a[i] = b[i] * c[i] + 1.0f; }, ScheduleHints::dynamic(kCheapChunk));
        list.execute();
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_OpListDynamicCheap)->UseRealTime()->Unit(benchmark::kMicrosecond);

/// The reference for merged execution: what the merged queues do, written as one plain region: every
/// queue's items as one range, the team barrier, then every queue's master work on one thread.
template <bool Dynamic>
void plainOmpMerged(benchmark::State& state)
{
    std::vector<float> out(kMergedQueues * kMergedItemsPerQueue);
    std::vector<std::size_t> masters(kMergedQueues, 0);
    float* target = out.data();
    const auto n = static_cast<std::ptrdiff_t>(out.size());
    const int threads = OMP::get_max_threads();
    for (auto _ : state) {
#pragma omp parallel num_threads(threads) firstprivate(target)
        {
            if constexpr (Dynamic) {
#pragma omp for schedule(dynamic, kMergedChunk)
                for (std::ptrdiff_t i = 0; i < n; ++i)
                    target[i] = mergedWork(static_cast<std::size_t>(i) % kMergedItemsPerQueue);
            } else {
#pragma omp for schedule(static)
                for (std::ptrdiff_t i = 0; i < n; ++i)
                    target[i] = mergedWork(static_cast<std::size_t>(i) % kMergedItemsPerQueue);
            }
#pragma omp master
            for (std::size_t& count : masters)
                ++count;
        }
        benchmark::ClobberMemory();
    }
    benchmark::DoNotOptimize(masters.data());
}

/// The same work as queues of their own (a map, a barrier, a master each), built once and merged on every
/// iteration, so that the figure is merged execution's own cost per call.
template <bool Dynamic>
void mergedQueues(benchmark::State& state)
{
    std::vector<float> out(kMergedQueues * kMergedItemsPerQueue);
    std::vector<std::size_t> masters(kMergedQueues, 0);
    std::vector<std::unique_ptr<ParallelUtils::AbstractQueue>> queues;
    const ScheduleHints hints = Dynamic ? ScheduleHints::dynamic(kMergedChunk) : ScheduleHints {};
    for (std::size_t q = 0; q < kMergedQueues; ++q) {
        auto list = std::make_unique<OpList<unsigned char, NoThreadLocalData>>(OMP::get_max_threads());
        float* target = out.data() + q * kMergedItemsPerQueue;
        list->map(
            kMergedItemsPerQueue, [target](std::size_t i) { target[i] = mergedWork(i); }, hints);
        list->addMaster([&masters, q] { ++masters[q]; });
        queues.push_back(std::move(list));
    }
    for (auto _ : state) {
        ParallelUtils::mergedExecution(queues);
        benchmark::ClobberMemory();
    }
    benchmark::DoNotOptimize(masters.data());
}

void BM_PlainOmpMergedStatic(benchmark::State& state)
{
    plainOmpMerged<false>(state);
}
BENCHMARK(BM_PlainOmpMergedStatic)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_MergedExecutionStatic(benchmark::State& state)
{
    mergedQueues<false>(state);
}
BENCHMARK(BM_MergedExecutionStatic)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_PlainOmpMergedDynamic(benchmark::State& state)
{
    plainOmpMerged<true>(state);
}
BENCHMARK(BM_PlainOmpMergedDynamic)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_MergedExecutionDynamic(benchmark::State& state)
{
    mergedQueues<true>(state);
}
BENCHMARK(BM_MergedExecutionDynamic)->UseRealTime()->Unit(benchmark::kMicrosecond);

} // namespace
