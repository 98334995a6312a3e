// Item moves and the deferred gather beside the plain loops that do the same work on standard containers, in one
// process:
// (a) reorderItemsCopy of float and vec3f columns and of list columns (9 elements each) by a random permutation of
// records, through an operation list on one thread and on all cores, against a `#pragma omp parallel for` gather
// into std::vector (each list a fresh std::vector<float> copy);
// (b) swapRanges of the two halves of a float column against a `#pragma omp parallel for` std::swap loop;
// (c) swapToEnd with every tenth position listed against the same three-cursor loop over std::vector.
// The ratio of each pair is the figure that matters.

#include "bench_threads.h"

#include "core/buffers/buffer_set.h"
#include "core/parallel/op_list.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <random>
#include <type_traits>
#include <utility>
#include <vector>

namespace {

using Merix::Bench::DefaultThreads;
using Merix::Bench::threadArguments;
using Merix::Core::BufferSet;
using Merix::Core::FloatList32;
using Merix::Core::IdPair64;
using Merix::Core::uint2;
using Merix::Math::vec3f;
using List = ParallelUtils::OpList<unsigned char, ParallelUtils::NoThreadLocalData>;

constexpr long kPlainItems = 10'000'000;
constexpr long kLists = 1'000'000;
constexpr int kListLength = 9;

/// Records of a random permutation of `count` items.
uint2 shuffledRecords(long count)
{
    std::vector<std::uint32_t> order(static_cast<std::size_t>(count));
    std::iota(order.begin(), order.end(), 0u);
    std::shuffle(order.begin(), order.end(), std::mt19937_64(5));
    uint2 records(order.size());
    for (std::size_t i = 0; i < order.size(); ++i)
        records[i] = IdPair64 { i, order[i] };
    return records;
}

template <class T>
T itemOf(long i)
{
    if constexpr (std::is_same_v<T, float>)
        return float(i);
    else
        return vec3f(float(i), 1.0f, 2.0f);
}

// --- gather ----------------------------------------------------------------------------------------------------

template <class T>
void gatherVector(benchmark::State& state, long count)
{
    const int threads = static_cast<int>(state.range(0));
    const uint2 records = shuffledRecords(count);
    std::vector<T> source(static_cast<std::size_t>(count));
    for (long i = 0; i < count; ++i)
        source[std::size_t(i)] = itemOf<T>(i);
    std::vector<T> target(source.size());
    const T* from = source.data();
    T* to = target.data();
    const IdPair64* record = records.data();
    for (auto _ : state) {
#pragma omp parallel for schedule(static) num_threads(threads)
        for (long i = 0; i < count; ++i)
            to[i] = from[record[i].ref];
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * count);
}

template <class T>
void gatherColumn(benchmark::State& state, long count)
{
    const int threads = static_cast<int>(state.range(0));
    const uint2 records = shuffledRecords(count);
    BufferSet::TypedBuffer<T> source("Values", true, T());
    BufferSet::TypedBuffer<T> target("Reorder-Buffer", true, T());
    source.resize(static_cast<std::size_t>(count), 0);
    target.resize(static_cast<std::size_t>(count), 0);
    for (long i = 0; i < count; ++i)
        source.typedData()[i] = itemOf<T>(i);
    for (auto _ : state) {
        // As the stream writer does it: a fresh list per column and call.
        List list(threads);
        source.reorderItemsCopy(records, static_cast<std::size_t>(count), &target, &list);
        list.execute();
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * count);
}

void BM_GatherFloatVector(benchmark::State& state)
{
    gatherVector<float>(state, kPlainItems);
}
BENCHMARK(BM_GatherFloatVector)->Apply(threadArguments);

void BM_GatherFloatColumn(benchmark::State& state)
{
    gatherColumn<float>(state, kPlainItems);
}
BENCHMARK(BM_GatherFloatColumn)->Apply(threadArguments);

void BM_GatherVec3fVector(benchmark::State& state)
{
    gatherVector<vec3f>(state, kPlainItems);
}
BENCHMARK(BM_GatherVec3fVector)->Apply(threadArguments);

void BM_GatherVec3fColumn(benchmark::State& state)
{
    gatherColumn<vec3f>(state, kPlainItems);
}
BENCHMARK(BM_GatherVec3fColumn)->Apply(threadArguments);

void BM_GatherListVector(benchmark::State& state)
{
    const int threads = static_cast<int>(state.range(0));
    const uint2 records = shuffledRecords(kLists);
    std::vector<std::vector<float>> source(static_cast<std::size_t>(kLists));
    for (long i = 0; i < kLists; ++i)
        source[std::size_t(i)].assign(kListLength, float(i));
    std::vector<std::vector<float>> target = source; // the steady state: every target list holds storage
    const std::vector<float>* from = source.data();
    std::vector<float>* to = target.data();
    const IdPair64* record = records.data();
    for (auto _ : state) {
        // A fresh copy per item, the old one released: the same work as the column's list assignment.
#pragma omp parallel for schedule(static) num_threads(threads)
        for (long i = 0; i < kLists; ++i)
            to[i] = std::vector<float>(from[record[i].ref]);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kLists);
}
BENCHMARK(BM_GatherListVector)->Apply(threadArguments);

void BM_GatherListColumn(benchmark::State& state)
{
    const int threads = static_cast<int>(state.range(0));
    const uint2 records = shuffledRecords(kLists);
    BufferSet::TypedBufferOfLists<FloatList32> source("Values", true, FloatList32());
    BufferSet::TypedBufferOfLists<FloatList32> target("Reorder-Buffer", true, FloatList32());
    source.resize(static_cast<std::size_t>(kLists), 0);
    for (long i = 0; i < kLists; ++i)
        for (int e = 0; e < kListLength; ++e)
            source.typedData()[i].push_back(float(i));
    target.resize(static_cast<std::size_t>(kLists), 0);
    source.copy(&target, 0, 0, static_cast<std::size_t>(kLists)); // the steady state, as for the vectors
    for (auto _ : state) {
        List list(threads);
        source.reorderItemsCopy(records, static_cast<std::size_t>(kLists), &target, &list);
        list.execute();
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kLists);
}
BENCHMARK(BM_GatherListColumn)->Apply(threadArguments);

// --- swapRanges ------------------------------------------------------------------------------------------------

void BM_SwapHalvesVector(benchmark::State& state)
{
    const int threads = static_cast<int>(state.range(0));
    std::vector<float> items(static_cast<std::size_t>(kPlainItems));
    std::iota(items.begin(), items.end(), 0.0f);
    float* data = items.data();
    const long half = kPlainItems / 2;
    for (auto _ : state) {
#pragma omp parallel for schedule(static) num_threads(threads)
        for (long k = 0; k < half; ++k)
            std::swap(data[k], data[half + k]);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kPlainItems);
}
BENCHMARK(BM_SwapHalvesVector)->Apply(threadArguments);

void BM_SwapHalvesColumn(benchmark::State& state)
{
    const DefaultThreads threads(static_cast<int>(state.range(0)));
    BufferSet::TypedBuffer<float> column("Values", true, 0.0f);
    column.resize(static_cast<std::size_t>(kPlainItems), 0);
    std::iota(column.typedData(), column.typedData() + kPlainItems, 0.0f);
    const auto half = static_cast<unsigned int>(kPlainItems / 2);
    for (auto _ : state) {
        column.swapRanges(0, half, half);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kPlainItems);
}
BENCHMARK(BM_SwapHalvesColumn)->Apply(threadArguments);

// --- swapToEnd -------------------------------------------------------------------------------------------------

/// Every tenth position, ascending.
std::vector<unsigned int> everyTenthPosition()
{
    std::vector<unsigned int> positions;
    for (unsigned int i = 3; i < kPlainItems; i += 10)
        positions.push_back(i);
    return positions;
}

void BM_SwapToEndVector(benchmark::State& state)
{
    const std::vector<unsigned int> positions = everyTenthPosition();
    std::vector<float> items(static_cast<std::size_t>(kPlainItems));
    std::iota(items.begin(), items.end(), 0.0f);
    for (auto _ : state) {
        float* data = items.data();
        std::uint64_t tail = items.size() - 1;
        std::size_t front = 0;
        std::int64_t back = static_cast<std::int64_t>(positions.size()) - 1;
        while (static_cast<std::int64_t>(front) <= back) {
            if (positions[static_cast<std::size_t>(back)] == tail) {
                --back;
            } else {
                std::swap(data[positions[front]], data[tail]);
                ++front;
            }
            --tail;
        }
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * long(positions.size()));
}
BENCHMARK(BM_SwapToEndVector)->UseRealTime();

void BM_SwapToEndColumn(benchmark::State& state)
{
    const std::vector<unsigned int> positions = everyTenthPosition();
    BufferSet::TypedBuffer<float> column("Values", true, 0.0f);
    column.resize(static_cast<std::size_t>(kPlainItems), 0);
    std::iota(column.typedData(), column.typedData() + kPlainItems, 0.0f);
    for (auto _ : state) {
        column.swapToEnd(positions);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * long(positions.size()));
}
BENCHMARK(BM_SwapToEndColumn)->UseRealTime();

} // namespace
