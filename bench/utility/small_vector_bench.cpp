// Growth by push_back from empty: the small vector against std::vector as the reference. Both grow
// geometrically; the small vector's header is smaller and its capacity steps coarser.

#include "core/utility/small_vector.h"

#include <benchmark/benchmark.h>

#include <malloc.h>

#include <vector>

using Merix::Core::DefaultMemoryAllocator;
using Merix::Core::SmallVector;

namespace {

// glibc moves its mmap and trim thresholds as large blocks are freed, so without fixed thresholds the
// page faults of whichever container runs first dominate and the comparison depends on the order.
void pinAllocatorThresholds()
{
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, 64 << 20);
}

void BM_SmallVectorPushBack(benchmark::State& state)
{
    pinAllocatorThresholds();
    const int n = static_cast<int>(state.range(0));
    for (auto _ : state) {
        SmallVector<float, uint32_t, DefaultMemoryAllocator, 8> list;
        for (int i = 0; i < n; ++i)
            list.push_back(float(i));
        benchmark::DoNotOptimize(list.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_SmallVectorPushBack)->Arg(16)->Arg(1 << 10)->Arg(1 << 16)->Arg(1 << 20);

void BM_StdVectorPushBack(benchmark::State& state)
{
    pinAllocatorThresholds();
    const int n = static_cast<int>(state.range(0));
    for (auto _ : state) {
        std::vector<float> list;
        for (int i = 0; i < n; ++i)
            list.push_back(float(i));
        benchmark::DoNotOptimize(list.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_StdVectorPushBack)->Arg(16)->Arg(1 << 10)->Arg(1 << 16)->Arg(1 << 20);

} // namespace
