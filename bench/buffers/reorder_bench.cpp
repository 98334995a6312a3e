// Set-level reordering beside plain loops doing the same work on standard containers, in one process:
// (a) 10 columns (4 float, 4 vec3f, int, quatf) of 10^6 items permuted by a random and by a Morton-order
// permutation (record form), keep switch on, against an OpenMP gather of the same std::vectors into preallocated
// ones followed by std::swap; (b) 10^6 lists of 4 to 16 floats against a gather of std::vector<std::vector<float>>
// by std::swap; (c) the keep switch off against a gather that allocates its destination on every call.
// One thread and all cores each. The ratio of each pair is the figure that matters.

#include "bench_threads.h"

#include "core/buffers/buffer_set.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {

/// "f0", "v3": appended to, since GCC 12 warns falsely (-Wrestrict) where a literal is added to a temporary string.
std::string numbered(char prefix, int number)
{
    std::string name(1, prefix);
    name += std::to_string(number);
    return name;
}

using Merix::Bench::DefaultThreads;
using Merix::Bench::threadArguments;
using Merix::Core::BufferSet;
using Merix::Core::FloatList32;
using Merix::Core::IdPair64;
using Merix::Core::uint2;
using Merix::Math::quatf;
using Merix::Math::vec3f;

constexpr std::size_t kItems = 1'000'000;

/// Spreads the low 10 bits of v to every third bit.
std::uint64_t spreadBits(std::uint64_t v)
{
    v &= 0x3ff;
    v = (v | (v << 16)) & 0x30000ff;
    v = (v | (v << 8)) & 0x300f00f;
    v = (v | (v << 4)) & 0x30c30c3;
    v = (v | (v << 2)) & 0x9249249;
    return v;
}

/// Records of a random permutation, or of the Morton order of random points in a 1024^3 grid.
uint2 permutation(bool morton)
{
    std::mt19937_64 random(42);
    uint2 records(kItems);
    for (std::size_t i = 0; i < kItems; ++i) {
        const std::uint64_t key
            = morton ? spreadBits(random()) | (spreadBits(random()) << 1) | (spreadBits(random()) << 2) : random();
        records[i] = IdPair64 { key, static_cast<std::uint32_t>(i) };
    }
    std::sort(records.begin(), records.end());
    return records;
}

const uint2& records(bool morton)
{
    static const uint2 random = permutation(false);
    static const uint2 sorted = permutation(true);
    return morton ? sorted : random;
}

// --- (a) ten plain columns --------------------------------------------------------------------------------------

struct PlainSet
{
    explicit PlainSet(bool keep)
    {
        set.setKeepSwapBuffers(keep);
        for (int i = 0; i < 4; ++i)
            set.addUniqueBuffer<float>(numbered('f', i), true);
        for (int i = 0; i < 4; ++i)
            set.addUniqueBuffer<vec3f>(numbered('v', i), true);
        set.addUniqueBuffer<int>("i", true);
        set.addUniqueBuffer<quatf>("q", true);
        set.resize(kItems);
    }
    BufferSet set;
};

void reorderSet(benchmark::State& state, bool morton, bool keep)
{
    const DefaultThreads threads(static_cast<int>(state.range(0)));
    const uint2& order = records(morton);
    PlainSet plain(keep);
    for (auto _ : state) {
        plain.set.reorderItems(order, 1, 0, true);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kItems);
}

struct PlainVectors
{
    PlainVectors()
        : f(4, std::vector<float>(kItems))
        , v(4, std::vector<vec3f>(kItems))
        , i(kItems)
        , q(kItems)
    { }
    std::vector<std::vector<float>> f;
    std::vector<std::vector<vec3f>> v;
    std::vector<int> i;
    std::vector<quatf> q;
};

template <class T>
void gather(std::vector<T>& items, std::vector<T>& scratch, const uint2& order, int threads)
{
    const T* source = items.data();
    T* target = scratch.data();
    const IdPair64* pairs = order.data();
    const long count = static_cast<long>(order.size());
#pragma omp parallel for schedule(static) num_threads(threads)
    for (long k = 0; k < count; ++k)
        target[k] = source[pairs[k].ref];
    std::swap(items, scratch);
}

template <class T>
void gatherAllocating(std::vector<T>& items, const uint2& order, int threads)
{
    std::vector<T> scratch(items.size());
    gather(items, scratch, order, threads);
}

void gatherVectors(benchmark::State& state, bool morton, bool allocate)
{
    const int threads = static_cast<int>(state.range(0));
    const uint2& order = records(morton);
    PlainVectors items;
    PlainVectors scratch;
    for (auto _ : state) {
        for (int k = 0; k < 4; ++k) {
            if (allocate) {
                gatherAllocating(items.f[k], order, threads);
                gatherAllocating(items.v[k], order, threads);
            } else {
                gather(items.f[k], scratch.f[k], order, threads);
                gather(items.v[k], scratch.v[k], order, threads);
            }
        }
        if (allocate) {
            gatherAllocating(items.i, order, threads);
            gatherAllocating(items.q, order, threads);
        } else {
            gather(items.i, scratch.i, order, threads);
            gather(items.q, scratch.q, order, threads);
        }
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kItems);
}

void BM_ReorderSetRandom(benchmark::State& state)
{
    reorderSet(state, false, true);
}
BENCHMARK(BM_ReorderSetRandom)->Apply(threadArguments);

void BM_GatherVectorsRandom(benchmark::State& state)
{
    gatherVectors(state, false, false);
}
BENCHMARK(BM_GatherVectorsRandom)->Apply(threadArguments);

void BM_ReorderSetMorton(benchmark::State& state)
{
    reorderSet(state, true, true);
}
BENCHMARK(BM_ReorderSetMorton)->Apply(threadArguments);

void BM_GatherVectorsMorton(benchmark::State& state)
{
    gatherVectors(state, true, false);
}
BENCHMARK(BM_GatherVectorsMorton)->Apply(threadArguments);

// --- (c) keep switch off ----------------------------------------------------------------------------------------

void BM_ReorderSetRandomKeepOff(benchmark::State& state)
{
    reorderSet(state, false, false);
}
BENCHMARK(BM_ReorderSetRandomKeepOff)->Apply(threadArguments);

void BM_GatherVectorsRandomAllocating(benchmark::State& state)
{
    gatherVectors(state, false, true);
}
BENCHMARK(BM_GatherVectorsRandomAllocating)->Apply(threadArguments);

// --- (b) lists --------------------------------------------------------------------------------------------------

void BM_ReorderListsRandom(benchmark::State& state)
{
    const DefaultThreads threads(static_cast<int>(state.range(0)));
    const uint2& order = records(false);
    BufferSet set;
    set.setKeepSwapBuffers(true);
    auto* lists = set.addUniqueBuffer<FloatList32>("Lists", true);
    set.resize(kItems);
    std::mt19937 random(7);
    for (std::size_t i = 0; i < kItems; ++i)
        lists->typedData()[i].resize(4 + random() % 13);
    for (auto _ : state) {
        set.reorderItems(order, 1, 0, true);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kItems);
}
BENCHMARK(BM_ReorderListsRandom)->Apply(threadArguments);

void BM_GatherNestedVectorsRandom(benchmark::State& state)
{
    const int threads = static_cast<int>(state.range(0));
    const uint2& order = records(false);
    std::vector<std::vector<float>> items(kItems);
    std::vector<std::vector<float>> scratch(kItems);
    std::mt19937 random(7);
    for (std::vector<float>& list : items)
        list.resize(4 + random() % 13);
    const IdPair64* pairs = order.data();
    const long count = static_cast<long>(kItems);
    for (auto _ : state) {
        std::vector<float>* source = items.data();
        std::vector<float>* target = scratch.data();
#pragma omp parallel for schedule(static) num_threads(threads)
        for (long k = 0; k < count; ++k)
            std::swap(target[k], source[pairs[k].ref]);
        std::swap(items, scratch);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kItems);
}
BENCHMARK(BM_GatherNestedVectorsRandom)->Apply(threadArguments);

} // namespace
