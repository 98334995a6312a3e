// The check a liquid's frame gets after it is read (particleFrameFault: one particle per ID, finite positions and
// velocities) beside the read itself, in one process and within each iteration: the liquid frame of the stream
// benchmarks (10^6 particles in Morton order, "Position", "Velocity" and "ID", the IDs in the order the particles were
// made, so scattered over the frame) with the two other columns a liquid stores ("Flags", "Pressure"), written as a
// liquid writes it, compressed at its default allowed error (0.02 × spacing), or raw, loaded from memory with
// loadFromStream, then checked. Counters: the read and the check in milliseconds and the check as a percentage of
// the read, the figure that matters.

#include "bench_threads.h"
#include "stream_frame.h"

#include "core/buffers/buffer_set.h"
#include "core/solvers/particle_frame_check.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <istream>
#include <sstream>
#include <string>

namespace {

using Merix::Bench::DefaultThreads;
using Merix::Bench::LiquidFrame;
using Merix::Bench::MemoryInput;
using Merix::Core::BufferSet;
using Clock = std::chrono::steady_clock;

/// Arguments: 1 for a compressed frame, 0 for a raw one; threads.
void BM_FrameReadAndCheck(benchmark::State& state)
{
    LiquidFrame frame;
    const auto* positions = frame.position->typedData();
    auto* ids = frame.set.getTypedBuffer<unsigned int>("ID")->typedData();
    // The lattice cell of each particle, as a volume source numbers them when it fills the block.
    for (std::size_t i = 0; i < LiquidFrame::kCount; ++i) {
        const auto cell = [&](int axis) {
            return static_cast<unsigned int>(std::lround(positions[i][axis] / LiquidFrame::kSpacing));
        };
        ids[i] = (cell(2) * LiquidFrame::kSide + cell(1)) * LiquidFrame::kSide + cell(0);
    }
    frame.set.addUniqueBuffer<std::uint8_t>("Flags", false)->setFlags(BufferSet::kFlagPersistent);
    auto* pressure = frame.set.addUniqueBuffer<float>("Pressure", false);
    pressure->setFlags(BufferSet::kFlagPersistent);
    for (std::size_t i = 0; i < LiquidFrame::kCount; ++i)
        pressure->typedData()[i] = 1000.0f * 9.81f * (2.0f - positions[i][2]) + std::sin(100.0f * positions[i][0]);
    const bool compressed = state.range(0) != 0;
    for (const auto& column : frame.set.buffers())
        column->setCompressionError(0.02f * LiquidFrame::kSpacing);
    std::ostringstream out;
    frame.set.writeToStream(out, compressed ? BufferSet::COMPRESS : 0u, BufferSet::kFlagPersistent);
    const std::string bytes = out.str();

    BufferSet target;
    target.resize(LiquidFrame::kCount);
    for (const char* name : { "Position", "Velocity" })
        target.addUniqueBuffer<Merix::Math::vec3f>(name, false)->setFlags(BufferSet::kFlagPersistent);
    target.addUniqueBuffer<unsigned int>("ID", false)->setFlags(BufferSet::kFlagPersistent);
    target.addUniqueBuffer<std::uint8_t>("Flags", false)->setFlags(BufferSet::kFlagPersistent);
    target.addUniqueBuffer<float>("Pressure", false)->setFlags(BufferSet::kFlagPersistent);

    DefaultThreads threads(static_cast<int>(state.range(1)));
    double readSeconds = 0.0;
    double checkSeconds = 0.0;
    for (auto _ : state) {
        MemoryInput memory(bytes.data(), bytes.size());
        std::istream in(&memory);
        const Clock::time_point start = Clock::now();
        target.loadFromStream(in, BufferSet::IGNORE, BufferSet::kFlagPersistent, 0, false);
        const Clock::time_point read = Clock::now();
        const QString fault = Merix::Core::particleFrameFault(target);
        const Clock::time_point checked = Clock::now();
        if (!fault.isEmpty())
            state.SkipWithError(fault.toStdString().c_str());
        readSeconds += std::chrono::duration<double>(read - start).count();
        checkSeconds += std::chrono::duration<double>(checked - read).count();
    }
    const double iterations = static_cast<double>(state.iterations());
    state.counters["read_ms"] = 1e3 * readSeconds / iterations;
    state.counters["check_ms"] = 1e3 * checkSeconds / iterations;
    state.counters["check_percent"] = 100.0 * checkSeconds / readSeconds;
}
BENCHMARK(BM_FrameReadAndCheck)
    ->ArgsProduct({ { 1, 0 }, { 1, 4, Merix::Core::OMP::get_num_procs() } })
    ->ArgNames({ "compressed", "threads" })
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

} // namespace
