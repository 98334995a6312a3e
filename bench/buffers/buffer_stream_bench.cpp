// Buffer stream writing beside plain code doing the same work, in one process: 10^6 particles with "Position",
// "Velocity" (vec3f), "Density" (float) and "ID" (unsigned int) into a preallocated in-memory stream.
// (a) plain writing against std::ostream::write of the same column bytes (the stream format adds 12 + 4 × 20 + name
// bytes); (b) ORDER_BY_ID over shuffled ids against an OpenMP pair fill, std::sort, an OpenMP gather of every column
// into preallocated arrays and their writes, at one thread and at all cores; (c) COMPRESS of a liquid frame (a jittered
// 100³ lattice in Morton order, "Position", "Velocity" and "ID") at allowed error 0 and 0.02 × spacing, at one thread
// and all cores, beside the general-purpose coders zstd (levels 1 and 3) and lz4 (default and HC level 9) on the same
// raw column bytes on one thread, with bytes per particle and MB/s of raw column bytes as counters. The ratio of each
// pair is the figure that matters.

#include "bench_threads.h"
#include "stream_frame.h"

#include "core/buffers/buffer_set.h"

#include <benchmark/benchmark.h>
#include <lz4.h>
#include <lz4hc.h>
#include <zstd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <ostream>
#include <random>
#include <vector>

namespace {

using Merix::Bench::DefaultThreads;
using Merix::Bench::LiquidFrame;
using Merix::Bench::MemoryBuffer;
using Merix::Bench::setFrameCounters;
using Merix::Bench::threadArguments;
using Merix::Core::BufferSet;
using Merix::Core::IdPair64;
using Merix::Math::vec3f;

constexpr std::size_t kItems = 1'000'000;

struct Particles
{
    explicit Particles(bool shuffled)
    {
        set.resize(kItems);
        for (const char* name : { "Position", "Velocity" })
            set.addUniqueBuffer<vec3f>(name, false)->setFlags(BufferSet::kFlagPersistent);
        set.addUniqueBuffer<float>("Density", false)->setFlags(BufferSet::kFlagPersistent);
        set.addUniqueBuffer<unsigned int>("ID", false)->setFlags(BufferSet::kFlagPersistent);
        std::mt19937 random(7);
        std::uniform_real_distribution<float> value(-1.0f, 1.0f);
        for (const char* name : { "Position", "Velocity" }) {
            vec3f* items = set.getTypedBuffer<vec3f>(name)->typedData();
            for (std::size_t i = 0; i < kItems; ++i)
                items[i] = vec3f(value(random), value(random), value(random));
        }
        float* density = set.getTypedBuffer<float>("Density")->typedData();
        for (std::size_t i = 0; i < kItems; ++i)
            density[i] = 1000.0f + value(random);
        unsigned* ids = set.getTypedBuffer<unsigned int>("ID")->typedData();
        std::iota(ids, ids + kItems, 0u);
        if (shuffled)
            std::shuffle(ids, ids + kItems, random);
    }

    BufferSet set;
};

const std::size_t kStreamRoom = kItems * (12 + 12 + 4 + 4) + 4096;

void BM_SetWritePlain(benchmark::State& state)
{
    Particles particles(false);
    MemoryBuffer memory(kStreamRoom);
    std::ostream stream(&memory);
    for (auto _ : state) {
        memory.rewind();
        particles.set.writeToStream(stream, 0, BufferSet::kFlagPersistent);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kItems * 32));
}
BENCHMARK(BM_SetWritePlain)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_OstreamWritePlain(benchmark::State& state)
{
    Particles particles(false);
    MemoryBuffer memory(kStreamRoom);
    std::ostream stream(&memory);
    for (auto _ : state) {
        memory.rewind();
        for (const auto& column : particles.set.buffers())
            stream.write(static_cast<const char*>(column->data()),
                static_cast<std::streamsize>(column->itemSize() * column->size()));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kItems * 32));
}
BENCHMARK(BM_OstreamWritePlain)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_SetWriteOrderedById(benchmark::State& state)
{
    DefaultThreads threads(static_cast<int>(state.range(0)));
    Particles particles(true);
    particles.set.setKeepSwapBuffers(true);
    MemoryBuffer memory(kStreamRoom);
    std::ostream stream(&memory);
    for (auto _ : state) {
        memory.rewind();
        particles.set.writeToStream(stream, BufferSet::ORDER_BY_ID, BufferSet::kFlagPersistent);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_SetWriteOrderedById)->Apply(threadArguments)->Unit(benchmark::kMillisecond);

template <class T>
void gather(const T* source, T* target, const std::vector<IdPair64>& pairs, int threads)
{
    const auto n = static_cast<std::ptrdiff_t>(pairs.size());
#pragma omp parallel for num_threads(threads) schedule(static)
    for (std::ptrdiff_t i = 0; i < n; ++i)
        target[i] = source[pairs[static_cast<std::size_t>(i)].ref];
}

void BM_PlainOrderedById(benchmark::State& state)
{
    const int threads = static_cast<int>(state.range(0));
    Particles particles(true);
    MemoryBuffer memory(kStreamRoom);
    std::ostream stream(&memory);
    std::vector<IdPair64> pairs(kItems);
    std::vector<vec3f> vectors(kItems);
    std::vector<float> floats(kItems);
    std::vector<unsigned> ids(kItems);
    const unsigned* idItems = particles.set.getTypedBuffer<unsigned int>("ID")->typedData();
    for (auto _ : state) {
        memory.rewind();
        const auto n = static_cast<std::ptrdiff_t>(kItems);
#pragma omp parallel for num_threads(threads) schedule(static)
        for (std::ptrdiff_t i = 0; i < n; ++i)
            pairs[static_cast<std::size_t>(i)] = IdPair64 { idItems[i], static_cast<std::uint32_t>(i) };
        std::sort(pairs.begin(), pairs.end());
        for (const char* name : { "Position", "Velocity" }) {
            gather(particles.set.getTypedBuffer<vec3f>(name)->typedData(), vectors.data(), pairs, threads);
            stream.write(reinterpret_cast<const char*>(vectors.data()), kItems * sizeof(vec3f));
        }
        gather(particles.set.getTypedBuffer<float>("Density")->typedData(), floats.data(), pairs, threads);
        stream.write(reinterpret_cast<const char*>(floats.data()), kItems * sizeof(float));
        gather(idItems, ids.data(), pairs, threads);
        stream.write(reinterpret_cast<const char*>(ids.data()), kItems * sizeof(unsigned));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_PlainOrderedById)->Apply(threadArguments)->Unit(benchmark::kMillisecond);

/// Arguments: threads, and the allowed error of the vector columns in hundredths of the spacing (0 or 2).
void BM_SetWriteCompressed(benchmark::State& state)
{
    DefaultThreads threads(static_cast<int>(state.range(0)));
    LiquidFrame frame;
    const float error = 0.01f * static_cast<float>(state.range(1)) * LiquidFrame::kSpacing;
    frame.position->setCompressionError(error);
    frame.velocity->setCompressionError(error);
    MemoryBuffer memory(LiquidFrame::kCount * 28 + 4096);
    std::ostream stream(&memory);
    std::int64_t written = 0;
    for (auto _ : state) {
        memory.rewind();
        frame.set.writeToStream(stream, BufferSet::COMPRESS, BufferSet::kFlagPersistent);
        written = static_cast<std::int64_t>(stream.tellp());
        benchmark::ClobberMemory();
    }
    setFrameCounters(state, static_cast<std::size_t>(written));
}
BENCHMARK(BM_SetWriteCompressed)
    ->ArgsProduct({ { 1, Merix::Core::OMP::get_num_procs() }, { 0, 2 } })
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

/// The baselines: each column's raw bytes compressed whole on one thread into preallocated room.
template <class Compress>
void compressFrameColumns(benchmark::State& state, std::size_t bound, Compress compress)
{
    const LiquidFrame frame;
    const std::vector<char> raw = frame.rawColumns();
    std::vector<char> out(bound);
    const std::size_t columns[] = { LiquidFrame::kCount * 12, LiquidFrame::kCount * 12, LiquidFrame::kCount * 4 };
    std::int64_t written = 0;
    for (auto _ : state) {
        written = 0;
        std::size_t offset = 0;
        for (std::size_t bytes : columns) {
            const std::size_t size = compress(raw.data() + offset, bytes, out.data(), out.size());
            if (size == 0) {
                state.SkipWithError("compression failed");
                return;
            }
            written += static_cast<std::int64_t>(size);
            offset += bytes;
        }
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    setFrameCounters(state, static_cast<std::size_t>(written));
}

/// Argument: the zstd level.
void BM_ZstdCompress(benchmark::State& state)
{
    ZSTD_CCtx* context = ZSTD_createCCtx();
    const int level = static_cast<int>(state.range(0));
    compressFrameColumns(state, ZSTD_compressBound(LiquidFrame::kCount * 12),
        [context, level](const char* in, std::size_t bytes, char* out, std::size_t room) -> std::size_t {
            const std::size_t size = ZSTD_compressCCtx(context, out, room, in, bytes, level);
            return ZSTD_isError(size) ? 0 : size;
        });
    ZSTD_freeCCtx(context);
}
BENCHMARK(BM_ZstdCompress)->Arg(1)->Arg(3)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_Lz4Compress(benchmark::State& state)
{
    compressFrameColumns(state, static_cast<std::size_t>(LZ4_compressBound(int(LiquidFrame::kCount * 12))),
        [](const char* in, std::size_t bytes, char* out, std::size_t room) -> std::size_t {
            return static_cast<std::size_t>(LZ4_compress_default(in, out, int(bytes), int(room)));
        });
}
BENCHMARK(BM_Lz4Compress)->UseRealTime()->Unit(benchmark::kMillisecond);

/// Argument: the HC level.
void BM_Lz4HcCompress(benchmark::State& state)
{
    const int level = static_cast<int>(state.range(0));
    compressFrameColumns(state, static_cast<std::size_t>(LZ4_compressBound(int(LiquidFrame::kCount * 12))),
        [level](const char* in, std::size_t bytes, char* out, std::size_t room) -> std::size_t {
            return static_cast<std::size_t>(LZ4_compress_HC(in, out, int(bytes), int(room), level));
        });
}
BENCHMARK(BM_Lz4HcCompress)->Arg(9)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace
