#pragma once

// The frame of the stream benchmarks: a preallocated in-memory stream buffer, and a liquid frame of 10^6 particles
// (a jittered 100³ lattice in Morton order, "Position", "Velocity" and "ID") with a fixed seed.

#include "core/buffers/buffer_set.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <streambuf>
#include <utility>
#include <vector>

namespace Merix::Bench {

using Core::BufferSet;
using Math::vec3f;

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
    /// The bytes written since the last rewind.
    const char* written() const { return pbase(); }
    std::size_t writtenSize() const { return static_cast<std::size_t>(pptr() - pbase()); }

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

/// A liquid frame: a 100³ lattice of spacing 0.02 jittered by ±10 % of the spacing and stored in Morton order, a
/// smooth velocity field with noise of 10^-3, and ids; 28 raw bytes per particle.
/// A seekable input stream buffer over bytes held elsewhere; rewind() starts the next read at the front.
class MemoryInput : public std::streambuf
{
public:
    MemoryInput(const char* bytes, std::size_t size)
        : m_begin(const_cast<char*>(bytes))
        , m_end(m_begin + size)
    {
        rewind();
    }
    void rewind() { setg(m_begin, m_begin, m_end); }

protected:
    pos_type seekoff(off_type offset, std::ios_base::seekdir dir, std::ios_base::openmode) override
    {
        const off_type base = dir == std::ios_base::beg ? 0
            : dir == std::ios_base::cur                 ? gptr() - m_begin
                                                        : m_end - m_begin;
        return seekpos(pos_type(base + offset), std::ios_base::in);
    }
    pos_type seekpos(pos_type position, std::ios_base::openmode) override
    {
        const off_type at = off_type(position);
        if (at < 0 || at > m_end - m_begin)
            return pos_type(off_type(-1));
        setg(m_begin, m_begin + at, m_end);
        return position;
    }

private:
    char* m_begin;
    char* m_end;
};

struct LiquidFrame
{
    static constexpr int kSide = 100;
    static constexpr float kSpacing = 0.02f;
    static constexpr std::size_t kCount = std::size_t(kSide) * kSide * kSide;
    static constexpr std::size_t kRawBytesPerParticle = 28;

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

    /// The raw bytes of the three columns, one after another: what the general-purpose coders compress.
    std::vector<char> rawColumns() const
    {
        std::vector<char> bytes;
        bytes.reserve(kCount * kRawBytesPerParticle);
        for (const char* name : { "Position", "Velocity", "ID" }) {
            const BufferSet::AbstractBuffer* column = set.findBuffer(name);
            const char* data = static_cast<const char*>(column->data());
            bytes.insert(bytes.end(), data, data + column->itemSize() * column->size());
        }
        return bytes;
    }

    /// The column byte ranges of rawColumns(), each cut into blocks of 8192 bytes: (offset, bytes) pairs.
    static std::vector<std::pair<std::size_t, std::size_t>> rawBlocks()
    {
        std::vector<std::pair<std::size_t, std::size_t>> blocks;
        std::size_t offset = 0;
        for (std::size_t columnBytes : { kCount * 12, kCount * 12, kCount * 4 }) {
            for (std::size_t at = 0; at < columnBytes; at += 8192)
                blocks.emplace_back(offset + at, std::min<std::size_t>(8192, columnBytes - at));
            offset += columnBytes;
        }
        return blocks;
    }

    BufferSet set;
    BufferSet::TypedBuffer<vec3f>* position;
    BufferSet::TypedBuffer<vec3f>* velocity;
};

/// Bytes per particle of a frame coded into `coded` bytes, and MB/s of the frame's raw column bytes.
inline void setFrameCounters(benchmark::State& state, std::size_t coded)
{
    state.counters["bytes_per_particle"] = double(coded) / double(LiquidFrame::kCount);
    state.counters["raw_MB_per_s"] = benchmark::Counter(
        double(state.iterations()) * double(LiquidFrame::kCount) * double(LiquidFrame::kRawBytesPerParticle) / 1e6,
        benchmark::Counter::kIsRate);
}

} // namespace Merix::Bench
