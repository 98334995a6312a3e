// Buffer stream loading beside plain code doing the same work, in one process: a raw frame of 10^6 particles with
// the solver's five base columns ("ID", "Flags", "Position", "Velocity", "Color") and "Density", read from memory.
// (a) loadFromStream into a set that already holds the columns, against one std::istream::read per column into
// preallocated vectors; (b) the same frame with its items reversed, loaded with index matching into a set in ID order,
// against the raw reads, std::sort of 10^6 IdPair64 and one plain gather per column. At one thread and all cores;
// the ratio of each pair is the figure that matters.

#include "bench_threads.h"
#include "stream_frame.h"

#include "core/buffers/buffer_set.h"
#include "core/utility/color32.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <istream>
#include <numeric>
#include <ostream>
#include <random>
#include <string>
#include <vector>

namespace {

using Merix::Bench::DefaultThreads;
using Merix::Bench::MemoryBuffer;
using Merix::Bench::MemoryInput;
using Merix::Bench::threadArguments;
using Merix::Core::BufferSet;
using Merix::Core::Color32;
using Merix::Core::IdPair64;
using Merix::Math::vec3f;

constexpr std::size_t kItems = 1'000'000;
constexpr std::size_t kRoom = kItems * (4 + 1 + 12 + 12 + 4 + 4) + 4096;

/// The frame's columns; "ID" carries `idFlags` (the target of index matching must not select it).
BufferSet frameSet(std::uint32_t idFlags)
{
    BufferSet set;
    set.resize(kItems);
    set.addUniqueBuffer<unsigned int>("ID", false)->setFlags(idFlags);
    set.addUniqueBuffer<std::uint8_t>("Flags", false)->setFlags(BufferSet::kFlagPersistent);
    set.addUniqueBuffer<vec3f>("Position", false)->setFlags(BufferSet::kFlagPersistent);
    set.addUniqueBuffer<vec3f>("Velocity", false)->setFlags(BufferSet::kFlagPersistent);
    set.addUniqueBuffer<Color32>("Color", false)->setFlags(BufferSet::kFlagPersistent);
    set.addUniqueBuffer<float>("Density", false)->setFlags(BufferSet::kFlagPersistent);
    return set;
}

/// The written frame: ids 0 … n − 1, in order or reversed, and values that follow them.
struct WrittenFrame
{
    explicit WrittenFrame(bool reversed)
        : memory(kRoom)
    {
        BufferSet set = frameSet(BufferSet::kFlagPersistent);
        std::mt19937 random(5);
        std::uniform_real_distribution<float> value(-1.0f, 1.0f);
        unsigned int* ids = set.getTypedBuffer<unsigned int>("ID")->typedData();
        std::iota(ids, ids + kItems, 0u);
        if (reversed)
            std::reverse(ids, ids + kItems);
        for (const char* name : { "Position", "Velocity" }) {
            vec3f* items = set.getTypedBuffer<vec3f>(name)->typedData();
            for (std::size_t i = 0; i < kItems; ++i)
                items[i] = vec3f(value(random), value(random), float(ids[i]));
        }
        float* density = set.getTypedBuffer<float>("Density")->typedData();
        for (std::size_t i = 0; i < kItems; ++i)
            density[i] = 1000.0f + value(random);
        std::ostream out(&memory);
        set.writeToStream(out, 0, BufferSet::kFlagPersistent);
        // Where each column's items start, in set order: the reads of the baselines.
        std::size_t at = 12;
        for (const auto& column : set.buffers()) {
            std::uint32_t nameLength = 0;
            std::memcpy(&nameLength, memory.written() + at + 16, sizeof(nameLength));
            at += 20 + nameLength;
            payloads.push_back({ at, column->itemSize() * kItems });
            at += column->itemSize() * kItems;
        }
    }

    MemoryBuffer memory;
    std::vector<std::pair<std::size_t, std::size_t>> payloads;
};

/// The baselines' reads: every column's items into its preallocated vector, one read each.
void readColumns(std::istream& in, const WrittenFrame& frame, std::vector<std::vector<char>>& columns)
{
    for (std::size_t c = 0; c < frame.payloads.size(); ++c) {
        in.seekg(static_cast<std::streamoff>(frame.payloads[c].first));
        in.read(columns[c].data(), static_cast<std::streamsize>(frame.payloads[c].second));
    }
}

std::vector<std::vector<char>> columnVectors(const WrittenFrame& frame)
{
    std::vector<std::vector<char>> columns;
    for (const auto& payload : frame.payloads)
        columns.emplace_back(payload.second);
    return columns;
}

void BM_SetLoadRaw(benchmark::State& state)
{
    DefaultThreads threads(static_cast<int>(state.range(0)));
    const WrittenFrame frame(false);
    MemoryInput input(frame.memory.written(), frame.memory.writtenSize());
    std::istream in(&input);
    BufferSet set = frameSet(BufferSet::kFlagPersistent);
    for (auto _ : state) {
        input.rewind();
        set.loadFromStream(in, BufferSet::IGNORE, 0, 0, false);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_SetLoadRaw)->Apply(threadArguments)->Unit(benchmark::kMillisecond);

void BM_PlainLoadRaw(benchmark::State& state)
{
    DefaultThreads threads(static_cast<int>(state.range(0)));
    const WrittenFrame frame(false);
    MemoryInput input(frame.memory.written(), frame.memory.writtenSize());
    std::istream in(&input);
    std::vector<std::vector<char>> columns = columnVectors(frame);
    for (auto _ : state) {
        input.rewind();
        readColumns(in, frame, columns);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_PlainLoadRaw)->Apply(threadArguments)->Unit(benchmark::kMillisecond);

void BM_SetLoadMatchedById(benchmark::State& state)
{
    DefaultThreads threads(static_cast<int>(state.range(0)));
    const WrittenFrame frame(true);
    MemoryInput input(frame.memory.written(), frame.memory.writtenSize());
    std::istream in(&input);
    BufferSet set = frameSet(0);
    unsigned int* ids = set.getTypedBuffer<unsigned int>("ID")->typedData();
    std::iota(ids, ids + kItems, 0u);
    set.setKeepSwapBuffers(true);
    for (auto _ : state) {
        input.rewind();
        set.loadFromStream(in, BufferSet::IGNORE, BufferSet::kFlagPersistent, 0, true);
        benchmark::ClobberMemory();
    }
    if (set.getTypedBuffer<vec3f>("Position")->typedData()[7][2] != 7.0f)
        state.SkipWithError("the items did not find their ids");
}
BENCHMARK(BM_SetLoadMatchedById)->Apply(threadArguments)->Unit(benchmark::kMillisecond);

/// The plain gather of one column: item i of `target` is item pairs[i].ref of `source`.
template <class T>
void gather(const std::vector<char>& source, std::vector<char>& target, const std::vector<IdPair64>& pairs, int threads)
{
    const T* from = reinterpret_cast<const T*>(source.data());
    T* to = reinterpret_cast<T*>(target.data());
    const auto n = static_cast<std::ptrdiff_t>(pairs.size());
#pragma omp parallel for num_threads(threads) schedule(static)
    for (std::ptrdiff_t i = 0; i < n; ++i)
        to[i] = from[pairs[static_cast<std::size_t>(i)].ref];
}

void BM_PlainLoadMatchedById(benchmark::State& state)
{
    const int threadCount = static_cast<int>(state.range(0));
    DefaultThreads threads(threadCount);
    const WrittenFrame frame(true);
    MemoryInput input(frame.memory.written(), frame.memory.writtenSize());
    std::istream in(&input);
    std::vector<std::vector<char>> columns = columnVectors(frame);
    std::vector<std::vector<char>> gathered = columnVectors(frame);
    std::vector<IdPair64> pairs(kItems);
    for (auto _ : state) {
        input.rewind();
        readColumns(in, frame, columns);
        const auto* streamIds = reinterpret_cast<const unsigned int*>(columns[0].data());
        for (std::size_t i = 0; i < kItems; ++i)
            pairs[i] = IdPair64 { streamIds[i], static_cast<std::uint32_t>(i) };
        std::sort(pairs.begin(), pairs.end());
        // Flags, Position, Velocity, Color, Density.
        gather<std::uint8_t>(columns[1], gathered[1], pairs, threadCount);
        gather<vec3f>(columns[2], gathered[2], pairs, threadCount);
        gather<vec3f>(columns[3], gathered[3], pairs, threadCount);
        gather<Color32>(columns[4], gathered[4], pairs, threadCount);
        gather<float>(columns[5], gathered[5], pairs, threadCount);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_PlainLoadMatchedById)->Apply(threadArguments)->Unit(benchmark::kMillisecond);

} // namespace
