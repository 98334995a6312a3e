// Buffer stream writing beside plain code doing the same work, in one process: 10^6 particles with "Position",
// "Velocity" (vec3f), "Density" (float) and "ID" (unsigned int) into a preallocated in-memory stream.
// (a) plain writing against std::ostream::write of the same column bytes (the stream format adds 12 + 4 × 20 + name
// bytes); (b) ORDER_BY_ID over shuffled ids against an OpenMP pair fill, std::sort, an OpenMP gather of every column
// into preallocated arrays and their writes, at one thread and at all cores; (c) COMPRESS of a liquid frame (a jittered
// 100³ lattice in Morton order, "Position", "Velocity" and "ID") at allowed error 0 and 0.02 × spacing, at one thread
// and all cores, with bytes per particle and MB/s of raw column bytes as counters. The ratio of each pair is the figure
// that matters.

#include "bench_threads.h"

#include "core/buffers/buffer_set.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <ostream>
#include <random>
#include <streambuf>
#include <vector>

namespace {

using Merix::Bench::DefaultThreads;
using Merix::Bench::threadArguments;
using Merix::Core::BufferSet;
using Merix::Core::IdPair64;
using Merix::Math::vec3f;

constexpr std::size_t kItems = 1'000'000;

/// A seekable stream buffer over preallocated memory; rewind() starts the next write at the front.
class MemoryBuffer : public std::streambuf
{
public:
    explicit MemoryBuffer(std::size_t room)
        : m_room(room)
    {
        rewind();
    }
    void rewind() { setp(m_room.data(), m_room.data() + m_room.size()); }

protected:
    pos_type seekoff(off_type offset, std::ios_base::seekdir dir, std::ios_base::openmode) override
    {
        const off_type base = dir == std::ios_base::cur ? pptr() - pbase() : 0;
        return seekpos(pos_type(base + offset), std::ios_base::out);
    }
    pos_type seekpos(pos_type position, std::ios_base::openmode) override
    {
        rewind();
        pbump(static_cast<int>(off_type(position)));
        return position;
    }

private:
    std::vector<char> m_room;
};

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

/// A liquid frame: a 100³ lattice of spacing 0.02 jittered by ±10 % of the spacing and stored in Morton order, a
/// smooth velocity field with noise of 10^-3, and ids; 28 raw bytes per particle.
struct LiquidFrame
{
    static constexpr int kSide = 100;
    static constexpr float kSpacing = 0.02f;
    static constexpr std::size_t kCount = std::size_t(kSide) * kSide * kSide;

    LiquidFrame()
    {
        set.resize(kCount);
        position = set.addUniqueBuffer<vec3f>("Position", false);
        velocity = set.addUniqueBuffer<vec3f>("Velocity", false);
        auto* id = set.addUniqueBuffer<unsigned int>("ID", false);
        for (BufferSet::AbstractBuffer* column : { static_cast<BufferSet::AbstractBuffer*>(position),
                 static_cast<BufferSet::AbstractBuffer*>(velocity), static_cast<BufferSet::AbstractBuffer*>(id) })
            column->setFlags(BufferSet::kFlagPersistent);
        std::vector<std::pair<std::uint64_t, std::uint32_t>> cells;
        cells.reserve(kCount);
        for (std::uint32_t z = 0; z < kSide; ++z)
            for (std::uint32_t y = 0; y < kSide; ++y)
                for (std::uint32_t x = 0; x < kSide; ++x)
                    cells.emplace_back(morton(x, y, z), (z * kSide + y) * kSide + x);
        std::sort(cells.begin(), cells.end());
        std::mt19937 random(11);
        std::uniform_real_distribution<float> jitter(-0.1f * kSpacing, 0.1f * kSpacing);
        std::uniform_real_distribution<float> noise(-1e-3f, 1e-3f);
        for (std::size_t i = 0; i < kCount; ++i) {
            const std::uint32_t cell = cells[i].second;
            const float x = float(cell % kSide) * kSpacing + jitter(random);
            const float y = float(cell / kSide % kSide) * kSpacing + jitter(random);
            const float z = float(cell / (kSide * kSide)) * kSpacing + jitter(random);
            position->typedData()[i] = vec3f(x, y, z);
            velocity->typedData()[i] = vec3f(std::sin(3.0f * y) + noise(random), std::cos(2.0f * x) + noise(random),
                0.5f * std::sin(x + z) + noise(random));
            id->typedData()[i] = static_cast<unsigned>(i);
        }
    }

    static std::uint64_t morton(std::uint32_t x, std::uint32_t y, std::uint32_t z)
    {
        std::uint64_t code = 0;
        for (int bit = 0; bit < 10; ++bit)
            code |= (std::uint64_t((x >> bit) & 1) << (3 * bit)) | (std::uint64_t((y >> bit) & 1) << (3 * bit + 1))
                | (std::uint64_t((z >> bit) & 1) << (3 * bit + 2));
        return code;
    }

    BufferSet set;
    BufferSet::TypedBuffer<vec3f>* position;
    BufferSet::TypedBuffer<vec3f>* velocity;
};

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
    state.counters["bytes_per_particle"] = double(written) / double(LiquidFrame::kCount);
    state.counters["raw_MB_per_s"] = benchmark::Counter(
        double(state.iterations()) * double(LiquidFrame::kCount) * 28.0 / 1e6, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SetWriteCompressed)
    ->ArgsProduct({ { 1, Merix::Core::OMP::get_num_procs() }, { 0, 2 } })
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

} // namespace
