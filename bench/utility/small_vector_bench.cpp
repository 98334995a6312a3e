// Growth by push_back from empty: the small vector against std::vector as the reference. Both grow
// geometrically; the small vector's header is smaller and its capacity steps coarser.

#include "core/utility/small_vector.h"

#include <benchmark/benchmark.h>

#include <vector>

using Merix::Core::DefaultMemoryAllocator;
using Merix::Core::SmallVector;

namespace {

void BM_SmallVectorPushBack(benchmark::State& state)
{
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
