// Index packing beside the plain loops that do the same work, in one process: filterByIndices and then
// scatterItems of 10^6 positions (a random 10 % subset in ascending order, and a contiguous halo) of 10^7-item
// float, vec3f and matrix33f columns, on one thread and on all cores, against a `#pragma omp parallel for` copy of
// the same items into and out of a std::vector<char>; and of 10^5 lists against fresh std::vector<float> copies.
// The ratio of each pair is the figure that matters.

#include "bench_threads.h"

#include "core/buffers/buffer_set.h"
#include "core/parallel/op_list.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <numeric>
#include <random>
#include <vector>

namespace {

using Merix::Bench::threadArguments;
using Merix::Core::BufferSet;
using Merix::Core::FloatList32;
using Merix::Math::matrix33f;
using Merix::Math::vec3f;
using Queue = ParallelUtils::OpList<unsigned char, ParallelUtils::NoThreadLocalData>;

constexpr std::size_t kItems = 10'000'000;
constexpr std::size_t kPositions = 1'000'000;
constexpr std::size_t kLists = 100'000;

enum Positions : int { RandomSubset = 0, Halo = 1 };

std::vector<unsigned int> positions(Positions kind, std::size_t items, std::size_t count)
{
    std::vector<unsigned int> list(count);
    if (kind == Halo) {
        std::iota(list.begin(), list.end(), static_cast<unsigned int>(items / 2));
        return list;
    }
    std::vector<unsigned int> all(items);
    std::iota(all.begin(), all.end(), 0u);
    std::mt19937 random(7);
    std::sample(all.begin(), all.end(), list.begin(), count, random);
    return list;
}

/// The measured loop: the listed items packed into `area` and scattered back, on one queue.
void packAndScatter(benchmark::State& state, BufferSet::AbstractBuffer& column,
    const std::vector<unsigned int>& indices, char* area, int threads)
{
    for (auto _ : state) {
        Queue queue(threads);
        column.filterByIndices(indices.data(), indices.size(), area, &queue);
        column.scatterItems(indices.data(), indices.size(), area, &queue);
        queue.execute();
        benchmark::ClobberMemory();
    }
}

template <class T>
void packColumn(benchmark::State& state)
{
    const int threads = static_cast<int>(state.range(0));
    const std::vector<unsigned int> indices = positions(Positions(state.range(1)), kItems, kPositions);
    BufferSet::TypedBuffer<T> column("Values", true, T());
    column.resize(kItems, kItems);
    std::vector<char> area(kPositions * sizeof(T));
    packAndScatter(state, column, indices, area.data(), threads);
    state.SetItemsProcessed(state.iterations() * static_cast<long>(kPositions));
}

template <class T>
void packVector(benchmark::State& state)
{
    const int threads = static_cast<int>(state.range(0));
    const std::vector<unsigned int> indices = positions(Positions(state.range(1)), kItems, kPositions);
    std::vector<T> items(kItems);
    std::vector<char> area(kPositions * sizeof(T));
    T* data = items.data();
    char* bytes = area.data();
    const unsigned int* index = indices.data();
    const long count = static_cast<long>(kPositions);
    for (auto _ : state) {
#pragma omp parallel num_threads(threads) if (threads > 1)
        {
#pragma omp for schedule(static)
            for (long i = 0; i < count; ++i)
                std::memcpy(bytes + i * sizeof(T), static_cast<const void*>(data + index[i]), sizeof(T));
#pragma omp for schedule(static)
            for (long i = 0; i < count; ++i)
                std::memcpy(static_cast<void*>(data + index[i]), bytes + i * sizeof(T), sizeof(T));
        }
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * count);
}

void packArguments(benchmark::internal::Benchmark* benchmark)
{
    for (int kind : { RandomSubset, Halo }) {
        benchmark->Args({ 1, kind });
        if (Merix::Core::OMP::get_num_procs() > 1)
            benchmark->Args({ Merix::Core::OMP::get_num_procs(), kind });
    }
    benchmark->ArgNames({ "threads", "halo" });
    benchmark->UseRealTime();
}

BENCHMARK(packVector<float>)->Apply(packArguments);
BENCHMARK(packColumn<float>)->Apply(packArguments);
BENCHMARK(packVector<vec3f>)->Apply(packArguments);
BENCHMARK(packColumn<vec3f>)->Apply(packArguments);
BENCHMARK(packVector<matrix33f>)->Apply(packArguments);
BENCHMARK(packColumn<matrix33f>)->Apply(packArguments);

// --- lists -----------------------------------------------------------------------------------------------------

/// List lengths 1 to 24, the same for both sides.
std::vector<std::size_t> listLengths()
{
    std::vector<std::size_t> lengths(kLists);
    std::mt19937 random(3);
    for (std::size_t& length : lengths)
        length = 1 + random() % 24;
    return lengths;
}

void packListColumn(benchmark::State& state)
{
    const int threads = static_cast<int>(state.range(0));
    const std::vector<std::size_t> lengths = listLengths();
    const std::vector<unsigned int> indices = positions(RandomSubset, kLists, kLists);
    BufferSet::TypedBufferOfLists<FloatList32> column("Lists", true, FloatList32());
    column.resize(kLists, kLists);
    for (std::size_t i = 0; i < kLists; ++i)
        column.typedData()[i].resize(lengths[i]);
    std::vector<char> area(kLists * sizeof(FloatList32), 0);
    packAndScatter(state, column, indices, area.data(), threads);
    column.releasePackedItems(area.data(), kLists);
    state.SetItemsProcessed(state.iterations() * static_cast<long>(kLists));
}

void packListVector(benchmark::State& state)
{
    const int threads = static_cast<int>(state.range(0));
    const std::vector<std::size_t> lengths = listLengths();
    const std::vector<unsigned int> indices = positions(RandomSubset, kLists, kLists);
    std::vector<std::vector<float>> items(kLists);
    for (std::size_t i = 0; i < kLists; ++i)
        items[i].resize(lengths[i]);
    std::vector<std::vector<float>> area(kLists);
    const long count = static_cast<long>(kLists);
    for (auto _ : state) {
#pragma omp parallel num_threads(threads) if (threads > 1)
        {
#pragma omp for schedule(static)
            for (long i = 0; i < count; ++i)
                area[std::size_t(i)] = std::vector<float>(items[indices[std::size_t(i)]]);
#pragma omp for schedule(static)
            for (long i = 0; i < count; ++i)
                items[indices[std::size_t(i)]] = std::vector<float>(area[std::size_t(i)]);
        }
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * count);
}

BENCHMARK(packListVector)->Apply(threadArguments);
BENCHMARK(packListColumn)->Apply(threadArguments);

} // namespace
