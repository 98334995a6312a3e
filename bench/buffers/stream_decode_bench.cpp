// Reading compressed columns back beside the general-purpose decoders, in one process: the liquid frame of the
// stream benchmark (10^6 particles, "Position", "Velocity", "ID") written compressed at allowed error 0 and
// 0.02 × spacing, each column read back with loadFromStream at one thread and at all cores; zstd (level 3) and lz4
// decompress the same raw column bytes, whole on one thread and as blocks of 8192 bytes on one thread and all cores.
// Counters: bytes per particle of the coded form and MB/s of raw column bytes. The ratios are the figures that
// matter.

#include "bench_threads.h"
#include "stream_frame.h"

#include "core/buffers/buffer_set.h"

#include <benchmark/benchmark.h>
#include <lz4.h>
#include <zstd.h>

#include <cstdint>
#include <istream>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

using Merix::Bench::DefaultThreads;
using Merix::Bench::LiquidFrame;
using Merix::Bench::MemoryInput;
using Merix::Bench::setFrameCounters;
using Merix::Core::BufferSet;

const char* const kColumns[] = { "Position", "Velocity", "ID" };

/// Arguments: threads, and the allowed error of the vector columns in hundredths of the spacing (0 or 2).
void BM_ColumnsReadCompressed(benchmark::State& state)
{
    LiquidFrame frame;
    const float error = 0.01f * static_cast<float>(state.range(1)) * LiquidFrame::kSpacing;
    frame.position->setCompressionError(error);
    frame.velocity->setCompressionError(error);
    std::vector<std::string> payloads;
    std::size_t coded = 0;
    for (const char* name : kColumns) {
        std::ostringstream out;
        frame.set.findBuffer(name)->writeToStream(out, 0, LiquidFrame::kCount, BufferSet::COMPRESS, {});
        payloads.push_back(out.str());
        coded += payloads.back().size();
    }
    std::vector<std::unique_ptr<BufferSet::AbstractBuffer>> targets;
    for (const char* name : kColumns) {
        targets.push_back(frame.set.findBuffer(name)->createEmptyClone());
        targets.back()->resize(LiquidFrame::kCount, 0);
    }
    DefaultThreads threads(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        for (std::size_t c = 0; c < payloads.size(); ++c) {
            MemoryInput memory(payloads[c].data(), payloads[c].size());
            std::istream in(&memory);
            targets[c]->loadFromStream(in, 0, LiquidFrame::kCount, true);
        }
        benchmark::ClobberMemory();
    }
    setFrameCounters(state, coded);
}
BENCHMARK(BM_ColumnsReadCompressed)
    ->ArgsProduct({ { 1, Merix::Core::OMP::get_num_procs() }, { 0, 2 } })
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

/// A raw frame coded by a general-purpose coder, whole per column and in blocks of 8192 bytes.
struct CodedFrame
{
    /// `bound(bytes)`: the largest coded size of `bytes` raw bytes.
    template <class Bound, class Compress>
    CodedFrame(Bound bound, Compress compress)
    {
        const LiquidFrame frame;
        raw = frame.rawColumns();
        std::size_t offset = 0;
        for (const std::size_t bytes :
            { LiquidFrame::kCount * 12, LiquidFrame::kCount * 12, LiquidFrame::kCount * 4 }) {
            std::vector<char> out(bound(bytes));
            out.resize(compress(raw.data() + offset, bytes, out.data(), out.size()));
            wholeBytes += out.size();
            whole.push_back({ offset, bytes, std::move(out) });
            offset += bytes;
        }
        for (const auto& [at, bytes] : LiquidFrame::rawBlocks()) {
            std::vector<char> out(bound(bytes));
            out.resize(compress(raw.data() + at, bytes, out.data(), out.size()));
            blockBytes += out.size();
            blocks.push_back({ at, bytes, std::move(out) });
        }
    }

    struct Piece
    {
        std::size_t offset;
        std::size_t bytes;
        std::vector<char> coded;
    };
    std::vector<char> raw;
    std::vector<Piece> whole;
    std::vector<Piece> blocks;
    std::size_t wholeBytes = 0;
    std::size_t blockBytes = 0;
};

/// Argument: threads. `decompress(coded, out, bytes)` runs per piece; −1 runs the whole columns on one thread.
template <class Decompress>
void decompressFrame(benchmark::State& state, const CodedFrame& frame, Decompress decompress)
{
    const int threads = static_cast<int>(state.range(0));
    std::vector<char> out(frame.raw.size());
    const std::vector<CodedFrame::Piece>& pieces = threads < 0 ? frame.whole : frame.blocks;
    bool failed = false;
    for (auto _ : state) {
        const auto n = static_cast<std::ptrdiff_t>(pieces.size());
#pragma omp parallel for num_threads(threads < 0 ? 1 : threads) schedule(dynamic, 16) reduction(|| : failed)
        for (std::ptrdiff_t i = 0; i < n; ++i) {
            const CodedFrame::Piece& piece = pieces[static_cast<std::size_t>(i)];
            failed = failed || !decompress(piece.coded, out.data() + piece.offset, piece.bytes);
        }
        benchmark::ClobberMemory();
    }
    if (failed || out != frame.raw)
        state.SkipWithError("decompression failed");
    setFrameCounters(state, threads < 0 ? frame.wholeBytes : frame.blockBytes);
}

const CodedFrame& zstdFrame()
{
    static const CodedFrame frame([](std::size_t bytes) { return ZSTD_compressBound(bytes); },
        [](const char* in, std::size_t bytes, char* out, std::size_t room) {
            return ZSTD_compress(out, room, in, bytes, 3);
        });
    return frame;
}

const CodedFrame& lz4Frame()
{
    static const CodedFrame frame(
        [](std::size_t bytes) { return static_cast<std::size_t>(LZ4_compressBound(int(bytes))); },
        [](const char* in, std::size_t bytes, char* out, std::size_t room) {
            return static_cast<std::size_t>(LZ4_compress_default(in, out, int(bytes), int(room)));
        });
    return frame;
}

void BM_ZstdDecompress(benchmark::State& state)
{
    decompressFrame(state, zstdFrame(), [](const std::vector<char>& coded, char* out, std::size_t bytes) {
        thread_local ZSTD_DCtx* context = ZSTD_createDCtx();
        return ZSTD_decompressDCtx(context, out, bytes, coded.data(), coded.size()) == bytes;
    });
}

void BM_Lz4Decompress(benchmark::State& state)
{
    decompressFrame(state, lz4Frame(), [](const std::vector<char>& coded, char* out, std::size_t bytes) {
        return LZ4_decompress_safe(coded.data(), out, int(coded.size()), int(bytes)) == int(bytes);
    });
}

/// −1: the whole columns on one thread; otherwise blocks of 8192 bytes on that many threads.
void decoderArguments(benchmark::internal::Benchmark* benchmark)
{
    benchmark->Arg(-1)->Arg(1);
    if (Merix::Core::OMP::get_num_procs() > 1)
        benchmark->Arg(Merix::Core::OMP::get_num_procs());
    benchmark->UseRealTime()->Unit(benchmark::kMillisecond);
}
BENCHMARK(BM_ZstdDecompress)->Apply(decoderArguments);
BENCHMARK(BM_Lz4Decompress)->Apply(decoderArguments);

} // namespace
