// Column storage operations beside the plain loops that do the same work on standard containers, in one process:
// (a) resetData of float and vec3f columns and of list columns (a default of 9 elements) on one thread and on all
// cores, against a `#pragma omp parallel for` fill of std::vector (each list a fresh copy of the default);
// (b) copy of plain items against std::memmove and of lists against fresh std::vector copies.
// The ratio of each pair is the figure that matters.

#include "bench_threads.h"

#include "core/buffers/buffer_set.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

namespace {

using Merix::Bench::DefaultThreads;
using Merix::Bench::threadArguments;
using Merix::Core::BufferSet;
using Merix::Core::FloatList32;
using Merix::Math::vec3f;

constexpr long kPlainItems = 10'000'000;
constexpr long kLists = 1'000'000;
constexpr int kDefaultListLength = 9;

FloatList32 defaultList()
{
    FloatList32 list;
    for (int i = 0; i < kDefaultListLength; ++i)
        list.push_back(float(i));
    return list;
}

std::vector<float> defaultVector()
{
    std::vector<float> list;
    for (int i = 0; i < kDefaultListLength; ++i)
        list.push_back(float(i));
    return list;
}

// --- resetData -------------------------------------------------------------------------------------------------

template <class T>
void resetColumn(benchmark::State& state, long count, const T& initial, const T& value)
{
    const DefaultThreads threads(static_cast<int>(state.range(0)));
    BufferSet::TypedBuffer<T> column("Values", true, initial);
    column.resize(static_cast<std::size_t>(count), 0);
    column.setDefaultValue(value);
    for (auto _ : state) {
        column.resetData();
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * count);
}

template <class T>
void fillVector(benchmark::State& state, long count, const T& initial, const T& value)
{
    const int threads = static_cast<int>(state.range(0));
    std::vector<T> items(static_cast<std::size_t>(count), initial);
    T* data = items.data();
    for (auto _ : state) {
#pragma omp parallel for schedule(static) num_threads(threads)
        for (long i = 0; i < count; ++i)
            data[i] = value;
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * count);
}

void BM_FillFloatVector(benchmark::State& state)
{
    fillVector(state, kPlainItems, 0.0f, 1.5f);
}
BENCHMARK(BM_FillFloatVector)->Apply(threadArguments);

void BM_ResetFloatColumn(benchmark::State& state)
{
    resetColumn(state, kPlainItems, 0.0f, 1.5f);
}
BENCHMARK(BM_ResetFloatColumn)->Apply(threadArguments);

void BM_FillVec3fVector(benchmark::State& state)
{
    fillVector(state, kPlainItems, vec3f(0, 0, 0), vec3f(1, 2, 3));
}
BENCHMARK(BM_FillVec3fVector)->Apply(threadArguments);

void BM_ResetVec3fColumn(benchmark::State& state)
{
    resetColumn(state, kPlainItems, vec3f(0, 0, 0), vec3f(1, 2, 3));
}
BENCHMARK(BM_ResetVec3fColumn)->Apply(threadArguments);

void BM_FillListVector(benchmark::State& state)
{
    const int threads = static_cast<int>(state.range(0));
    const std::vector<float> value = defaultVector();
    std::vector<std::vector<float>> lists(static_cast<std::size_t>(kLists), value);
    std::vector<float>* data = lists.data();
    for (auto _ : state) {
        // A fresh copy per item, the old one released: the same work as the column's list assignment.
#pragma omp parallel for schedule(static) num_threads(threads)
        for (long i = 0; i < kLists; ++i)
            data[i] = std::vector<float>(value);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kLists);
}
BENCHMARK(BM_FillListVector)->Apply(threadArguments);

void BM_ResetListColumn(benchmark::State& state)
{
    resetColumn(state, kLists, defaultList(), defaultList());
}
BENCHMARK(BM_ResetListColumn)->Apply(threadArguments);

// --- copy ------------------------------------------------------------------------------------------------------

void BM_MemmoveFloats(benchmark::State& state)
{
    const std::vector<float> source(static_cast<std::size_t>(kPlainItems), 1.5f);
    std::vector<float> target(static_cast<std::size_t>(kPlainItems), 0.0f);
    for (auto _ : state) {
        std::memmove(target.data(), source.data(), source.size() * sizeof(float));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kPlainItems);
}
BENCHMARK(BM_MemmoveFloats)->UseRealTime();

void BM_CopyFloatColumn(benchmark::State& state)
{
    BufferSet::TypedBuffer<float> source("Source", true, 1.5f);
    BufferSet::TypedBuffer<float> target("Target", true, 0.0f);
    source.resize(static_cast<std::size_t>(kPlainItems), 0);
    target.resize(static_cast<std::size_t>(kPlainItems), 0);
    for (auto _ : state) {
        source.copy(&target, 0, 0, static_cast<std::size_t>(kPlainItems));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kPlainItems);
}
BENCHMARK(BM_CopyFloatColumn)->UseRealTime();

void BM_CopyListVectors(benchmark::State& state)
{
    const std::vector<std::vector<float>> source(static_cast<std::size_t>(kLists), defaultVector());
    std::vector<std::vector<float>> target(static_cast<std::size_t>(kLists));
    for (std::size_t i = 0; i < target.size(); ++i) // the steady state: every target list holds storage
        target[i] = std::vector<float>(source[i]);
    for (auto _ : state) {
        for (std::size_t i = 0; i < target.size(); ++i)
            target[i] = std::vector<float>(source[i]);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kLists);
}
BENCHMARK(BM_CopyListVectors)->UseRealTime();

void BM_CopyListColumn(benchmark::State& state)
{
    BufferSet::TypedBuffer<FloatList32> source("Source", true, defaultList());
    BufferSet::TypedBuffer<FloatList32> target("Target", true, FloatList32());
    source.resize(static_cast<std::size_t>(kLists), 0);
    target.resize(static_cast<std::size_t>(kLists), 0);
    source.copy(&target, 0, 0, static_cast<std::size_t>(kLists)); // the steady state, as for the vectors
    for (auto _ : state) {
        source.copy(&target, 0, 0, static_cast<std::size_t>(kLists));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kLists);
}
BENCHMARK(BM_CopyListColumn)->UseRealTime();

} // namespace
