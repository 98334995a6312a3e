#pragma once

// The data part of a column's buffer-stream record: the items as they lie in memory, or, for list columns, each
// list's element count followed by its elements. Included only by the two column units (typed_buffer.cpp,
// typed_buffer_lists.cpp), which compile it once for each element type.

#include "core/buffers/buffer_set.h"
#include "core/buffers/compression/compression_tools.h"
#include "core/parallel/op_list.h"
#include "core/utility/error_reporting.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <thread>
#include <vector>

namespace Merix::Core {

namespace StreamWriteDetail {

/// Refuses items [start, start + count) that reach beyond a column of `size` items; nothing is written then.
inline void checkRange(std::size_t start, std::size_t count, std::size_t size)
{
    if (start > size || count > size - start)
        throwCritical<std::runtime_error>("Writing stream on undefined Buffer data!");
}

/// Writes one field's bytes as they lie in memory.
template <class V>
void writeRaw(std::ostream& stream, const V& value)
{
    stream.write(reinterpret_cast<const char*>(&value), sizeof(V));
}

/// One block record: step, offset value (zero bytes for a list, whose memory image is a heap address), symbol
/// count, extra symbol count and symbols, bit count and the coded bytes.
template <class T>
void writeBlockRecord(std::ostream& stream, const CompressionTools::CoherentQuantizedCoding<T, unsigned short>& record)
{
    writeRaw(stream, record.quantizationStep);
    if constexpr (IsListElementType<T>::value) {
        static constexpr std::array<char, sizeof(T)> kZero {};
        stream.write(kZero.data(), sizeof(T));
    } else {
        writeRaw(stream, record.reference);
    }
    const auto& coding = record.coding;
    writeRaw(stream, coding.symbolCount);
    const std::size_t entries = coding.model.entries.size();
    const std::size_t literals = CompressionTools::AdaptiveModel<unsigned short>::kLiteralEntries;
    const auto extraCount = static_cast<std::uint16_t>(entries > literals ? entries - literals : 0);
    writeRaw(stream, extraCount);
    for (std::size_t j = literals; j < entries; ++j)
        writeRaw(stream, coding.model.entries[j].symbol);
    const std::uint64_t bitCount = coding.bits.bitCount();
    writeRaw(stream, bitCount);
    if (bitCount != 0)
        stream.write(reinterpret_cast<const char*>(coding.bits.bytes().data()),
            static_cast<std::streamsize>(coding.bits.byteCount()));
}

/// State shared by the tasks of one compressed column write. Blocks are claimed through `nextBlock`, each coded
/// into its own record; `ready[b]` is set once record b is complete. The first failure of any task is kept in
/// `failure` (the flag says it is there), ends every task's claiming and the writer's wait, and is rethrown by the
/// caller after the list has run.
template <class T>
struct CompressedWrite
{
    using Record = CompressionTools::CoherentQuantizedCoding<T, unsigned short>;

    CompressedWrite(BufferSet::TypedBuffer<T>* column, std::ostream& stream, std::size_t start, std::size_t count,
        bool writeBack, const BufferSet::AbstractBuffer::StreamProgress& progress)
        : column(column)
        , stream(stream)
        , start(start)
        , count(count)
        , blockSize(column->compressionBlockSize())
        , numBlocks((count + blockSize - 1) / blockSize)
        , writeBack(writeBack)
        , progress(progress)
        , ready(std::make_unique<std::atomic<bool>[]>(numBlocks))
    {
        Record prototype;
        prototype.quantizationStep = column->compressionError() + column->compressionError();
        records.assign(numBlocks, prototype);
        for (std::size_t b = 0; b < numBlocks; ++b)
            ready[b].store(false);
    }

    BufferSet::TypedBuffer<T>* column;
    std::ostream& stream;
    std::size_t start;
    std::size_t count;
    std::size_t blockSize;
    std::size_t numBlocks;
    bool writeBack;
    const BufferSet::AbstractBuffer::StreamProgress& progress;
    std::vector<Record> records;
    std::unique_ptr<std::atomic<bool>[]> ready;
    std::atomic<std::size_t> nextBlock { 0 };
    std::atomic<bool> failed { false };
    std::exception_ptr failure;

    /// Keeps the current exception unless an earlier one is kept already.
    void fail() noexcept
    {
        if (!failed.exchange(true))
            failure = std::current_exception();
    }

    /// Claims the next block and codes it; false when none is left or a task has failed.
    bool encodeNextBlock(std::size_t& readyUntil)
    {
        if (failed.load())
            return false;
        const std::size_t b = nextBlock.fetch_add(1);
        if (b >= numBlocks)
            return false;
        const std::size_t first = start + b * blockSize;
        const std::size_t n = std::min(blockSize, count - b * blockSize);
        if (progress && readyUntil < first + n)
            readyUntil = progress(column, first + n);
        T* const block = column->typedData() + first;
        if constexpr (IsListElementType<T>::value) {
            // The record of a list item is its header: only empty lists have one a reader can use, written as the
            // image of a list without storage.
            if (std::any_of(block, block + n, [](const T& list) { return list.size() != 0; }))
                throwCritical<std::runtime_error>("Compressed writing is not supported for lists with elements!");
            struct Image
            {
                unsigned char bytes[sizeof(T)];
            };
            const std::vector<Image> empty(n, Image {});
            records[b].coding.encode(empty.data(), static_cast<std::uint16_t>(n));
        } else {
            records[b].encode(block, static_cast<std::uint16_t>(n), writeBack);
        }
        ready[b].store(true);
        std::atomic_thread_fence(std::memory_order_seq_cst);
        return true;
    }

    /// Task `task` of `tasks`: the last writes the records in block order and codes while it waits; the others
    /// code until no block is left.
    void runBlockWorker(std::size_t task, std::size_t tasks) noexcept
    {
        std::size_t readyUntil = 0;
        try {
            if (task + 1 < tasks) {
                while (encodeNextBlock(readyUntil)) { }
                return;
            }
            for (std::size_t b = 0; b < numBlocks; ++b) {
                while (!ready[b].load()) {
                    if (failed.load())
                        return;
                    if (!encodeNextBlock(readyUntil))
                        std::this_thread::yield();
                }
                writeBlockRecord(stream, records[b]);
                // Its memory serves the blocks still to code.
                records[b] = Record {};
            }
        } catch (...) {
            fail();
        }
    }
};

} // namespace StreamWriteDetail

template <class T>
void BufferSet::TypedBuffer<T>::writeToStream(
    std::ostream& stream, std::size_t start, std::size_t count, unsigned int flags, const StreamProgress& progress)
{
    if (count == 0)
        return;
    StreamWriteDetail::checkRange(start, count, m_size);
    if (flags & BufferSet::COMPRESS) {
        writeToStreamCompressedImpl(stream, start, count, flags, progress);
        return;
    }
    if (progress)
        progress(this, count);
    if constexpr (IsListElementType<T>::value) {
        // A list item's memory image is a pointer into this process's heap: only empty lists can be written, and
        // they are written as the image of a list without storage (all bytes zero), which any reader can hold.
        const T* const first = m_data + start;
        if (std::any_of(first, first + count, [](const T& list) { return list.size() != 0; }))
            throwCritical<std::runtime_error>("Writing lists with elements is not supported for this column!");
        static constexpr std::array<char, 64 * sizeof(T)> kEmptyLists {};
        for (std::size_t written = 0; written < count;) {
            const std::size_t items = std::min<std::size_t>(64, count - written);
            stream.write(kEmptyLists.data(), static_cast<std::streamsize>(items * sizeof(T)));
            written += items;
        }
    } else {
        stream.write(reinterpret_cast<const char*>(m_data + start), static_cast<std::streamsize>(count * sizeof(T)));
    }
}

template <class T>
void BufferSet::TypedBuffer<T>::writeToStreamCompressedImpl(
    std::ostream& stream, std::size_t start, std::size_t count, unsigned int flags, const StreamProgress& progress)
{
    StreamWriteDetail::CompressedWrite<T> write(
        this, stream, start, count, (flags & BufferSet::WRITE_BACK) != 0, progress);
    // Inside a parallel region the team would be one thread anyway: the tasks then run in order on this thread.
    const bool single = (flags & BufferSet::SINGLE_THREADED) || OMP::in_parallel_region();
    const int threads = single ? 1 : std::max(1, OMP::get_max_threads());
    const std::size_t tasks = std::max<std::size_t>(static_cast<std::size_t>(threads), 2);
    {
        // Static scheduling hands each thread a contiguous run of task indices in order, so the writer (the last
        // index) is its thread's last task and never keeps that thread from coding blocks the writer waits for.
        OpList list(threads);
        list.map(tasks, [&write, tasks](std::size_t task) { write.runBlockWorker(task, tasks); });
        list.execute();
    }
    if (write.failure)
        std::rethrow_exception(write.failure);
}

template <class T>
void BufferSet::TypedBufferOfLists<T>::writeToStream(std::ostream& stream, std::size_t start, std::size_t count,
    unsigned int, const typename TypedBuffer<T>::StreamProgress& progress)
{
    // Lists are always written in the list layout, compression requested or not.
    StreamWriteDetail::checkRange(start, count, this->size());
    if (progress)
        progress(this, count);
    using Size = typename T::size_type;
    using Element = typename T::value_type;
    const T* const lists = this->typedData();
    for (std::size_t i = start; i < start + count; ++i) {
        const Size elements = lists[i].size();
        stream.write(reinterpret_cast<const char*>(&elements), sizeof(Size));
        if (elements != 0)
            stream.write(reinterpret_cast<const char*>(lists[i].data()),
                static_cast<std::streamsize>(std::size_t(elements) * sizeof(Element)));
    }
}

} // namespace Merix::Core
