#pragma once

// Reading a column's buffer-stream data part back: the items as they lie in memory, or the compressed block records,
// which one reader thread takes from the stream while an OpenMP team decodes them in place; list columns read each
// list's length and elements. Included only by the two column units (typed_buffer.cpp, typed_buffer_lists.cpp), which
// compile it once for each element type (writing: typed_buffer_stream_impl.h).

#include "core/buffers/buffer_set.h"
#include "core/buffers/buffer_stream_errors.h"
#include "core/buffers/compression/compression_tools.h"
#include "core/statistics/statistics_stream.h"
#include "core/utility/error_reporting.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <istream>
#include <limits>
#include <optional>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <vector>

namespace Merix::Core {

namespace StreamReadDetail {

/// A stream whose length is unknown is read in pieces of this many bytes, so a damaged size allocates no more than
/// the stream really holds.
inline constexpr std::size_t kPieceBytes = 64 * 1024;

/// The reads of the reader thread: every field is tested as it arrives, and sizes are compared with the bytes left
/// when the stream can tell them. Failures are BufferStream::ReadFailure, reported by the caller's thread.
class CheckedReader
{
public:
    CheckedReader(std::istream& stream, std::optional<std::uint64_t> remaining)
        : m_stream(stream)
        , m_remaining(remaining)
    { }

    /// `bytes` bytes into `target`.
    void read(void* target, std::size_t bytes)
    {
        if (m_remaining && bytes > *m_remaining)
            throw BufferStream::ReadFailure(BufferStream::kEndedUnexpectedly);
        if (!m_stream.read(static_cast<char*>(target), static_cast<std::streamsize>(bytes)))
            throw BufferStream::ReadFailure(BufferStream::kEndedUnexpectedly);
        if (m_remaining)
            *m_remaining -= bytes;
    }

    template <class V>
    V value()
    {
        V v;
        read(&v, sizeof(V));
        return v;
    }

    /// `bytes` bytes into `target` (resized to them). More than the stream holds is damage, refused before the
    /// allocation; a stream that cannot tell grows `target` piece by piece as the bytes arrive.
    void readBytes(std::vector<unsigned char>& target, std::uint64_t bytes)
    {
        if (m_remaining) {
            if (bytes > *m_remaining)
                throw BufferStream::ReadFailure(BufferStream::kDamaged);
            target.resize(static_cast<std::size_t>(bytes));
            read(target.data(), target.size());
            return;
        }
        target.clear();
        while (target.size() < bytes) {
            const std::size_t offset = target.size();
            const auto piece = static_cast<std::size_t>(std::min<std::uint64_t>(kPieceBytes, bytes - offset));
            target.resize(offset + piece);
            read(target.data() + offset, piece);
        }
    }

private:
    std::istream& m_stream;
    std::optional<std::uint64_t> m_remaining;
};

/// The raw data part: `count` items read straight into `items`. Only whole items change: a stream too short for
/// them is refused before the read when it can tell its length, else read in pieces whose whole items are kept.
template <class T>
void readRawItems(std::istream& stream, T* items, std::size_t count)
{
    const std::uint64_t bytes = std::uint64_t(count) * sizeof(T);
    if (const std::optional<std::uint64_t> remaining = StatisticsStream::remainingBytes(stream)) {
        if (bytes > *remaining)
            BufferStream::throwEndedUnexpectedly();
        if (!stream.read(reinterpret_cast<char*>(items), static_cast<std::streamsize>(bytes)))
            BufferStream::throwEndedUnexpectedly();
        return;
    }
    const std::size_t pieceItems = std::max<std::size_t>(1, kPieceBytes / sizeof(T));
    std::vector<char> piece(std::min(pieceItems, count) * sizeof(T));
    for (std::size_t done = 0; done < count;) {
        const std::size_t pieceCount = std::min(pieceItems, count - done);
        stream.read(piece.data(), static_cast<std::streamsize>(pieceCount * sizeof(T)));
        const auto arrived = static_cast<std::size_t>(stream.gcount()) / sizeof(T);
        std::memcpy(reinterpret_cast<char*>(items + done), piece.data(), std::min(arrived, pieceCount) * sizeof(T));
        if (!stream)
            BufferStream::throwEndedUnexpectedly();
        done += pieceCount;
    }
}

/// State shared by the reader thread and the decoding team of one compressed column read. The reader fills
/// record k from block k of the stream and then raises `blocksRead` past k (release); a decoder claims block k
/// through `nextBlock`, waits until it sees `blocksRead` past k (acquire) and decodes record k into the items of
/// block k. The reader's failure is kept in `readerError` and announced by `blocksRead` = `failureMark`; a damaged
/// block sets `damaged`, which stops the reader and the decoders.
template <class T>
struct CompressedRead
{
    using Record = CompressionTools::CoherentQuantizedCoding<T, unsigned short>;

    CompressedRead(T* items, std::size_t count, std::size_t blockSize, std::size_t numBlocks)
        : items(items)
        , count(count)
        , blockSize(blockSize)
        , numBlocks(numBlocks)
        , failureMark(numBlocks + 1)
        , records(numBlocks)
    { }

    T* items;
    std::size_t count;
    std::size_t blockSize;
    std::size_t numBlocks;
    std::uint64_t failureMark;
    std::vector<Record> records;
    std::atomic<std::uint64_t> blocksRead { 0 };
    std::atomic<std::uint64_t> nextBlock { 0 };
    std::atomic<bool> damaged { false };
    std::exception_ptr readerError;

    /// The reader thread's body: blocks 0 to numBlocks − 1 in stream order, each field checked.
    void readBlocks(CheckedReader& in) noexcept
    {
        try {
            std::vector<unsigned short> extra;
            for (std::size_t k = 0; k < numBlocks; ++k) {
                if (damaged.load(std::memory_order_relaxed)) {
                    blocksRead.store(failureMark);
                    return;
                }
                Record& record = records[k];
                in.read(&record.quantizationStep, sizeof(float));
                in.read(&record.reference, sizeof(T));
                const auto symbolCount = in.value<std::uint16_t>();
                const auto extraCount = in.value<std::uint16_t>();
                extra.resize(extraCount);
                in.read(extra.data(), extra.size() * sizeof(unsigned short));
                if (!record.coding.model.rebuild(extra.data(), extra.size()))
                    throw BufferStream::ReadFailure(BufferStream::kDamaged);
                record.coding.symbolCount = symbolCount;
                const auto bitCount = in.value<std::uint64_t>();
                in.readBytes(record.coding.bits.storage(), bitCount / 8 + (bitCount % 8 != 0 ? 1 : 0));
                record.coding.bits.setBitCount(bitCount);
                blocksRead.fetch_add(1, std::memory_order_release);
            }
        } catch (...) {
            readerError = std::current_exception();
            blocksRead.store(failureMark);
        }
    }

    /// The body of every thread of the decoding team: claims blocks in order until none is left, the reader has
    /// failed or a block was damaged. Never throws.
    void decodeBlocks() noexcept
    {
        std::uint64_t seen = 0;
        try {
            while (!damaged.load(std::memory_order_relaxed)) {
                const std::uint64_t k = nextBlock.fetch_add(1);
                if (k >= numBlocks)
                    return;
                while (seen <= k) {
                    std::this_thread::yield();
                    seen = blocksRead.load(std::memory_order_acquire);
                }
                if (seen == failureMark)
                    return;
                const std::size_t first = static_cast<std::size_t>(k) * blockSize;
                const std::size_t n = std::min(blockSize, count - first);
                if (!records[k].decode(items + first, static_cast<std::uint16_t>(n)))
                    damaged.store(true);
                // Its memory serves the records still to read.
                records[k] = Record {};
            }
        } catch (...) {
            damaged.store(true);
        }
    }
};

/// The compressed data part of `count` items (count ≥ 1) in blocks of `blockSize`.
template <class T>
void readCompressedItems(std::istream& stream, T* items, std::size_t count, std::size_t blockSize)
{
    static_assert(std::is_trivially_copyable_v<T>);
    const std::size_t numBlocks = (count + blockSize - 1) / blockSize;
    const std::optional<std::uint64_t> remaining = StatisticsStream::remainingBytes(stream);
    // Every block record holds at least its step, offset item, two counts and bit count.
    if (remaining && numBlocks > *remaining / (16 + sizeof(T)))
        BufferStream::throwDamaged();
    CompressedRead<T> read(items, count, blockSize, numBlocks);
    CheckedReader in(stream, remaining);
    std::thread reader([&read, &in] { read.readBlocks(in); });
    struct Join
    {
        std::thread& thread;
        ~Join()
        {
            if (thread.joinable())
                thread.join();
        }
    } join { reader };
    // The team of the default size, the calling thread in it; decoding never throws out of the region.
#pragma omp parallel
    read.decodeBlocks();
    reader.join();
    if (read.readerError)
        BufferStream::rethrowReadFailure(read.readerError);
    if (read.damaged.load())
        BufferStream::throwDamaged();
}

/// One list's elements from the stream straight into `list`, which grows by the list rule when its capacity is short.
/// `remaining` are the bytes the stream can tell are left (none for a stream that cannot tell), kept up to date.
template <class List>
void readList(std::istream& stream, List& list, std::optional<std::uint64_t>& remaining)
{
    using Size = typename List::size_type;
    using Element = typename List::value_type;
    static_assert(std::is_trivially_copyable_v<Element> && std::is_trivially_copyable_v<Size>);

    Size length = 0;
    if (remaining && *remaining < sizeof(Size))
        BufferStream::throwEndedUnexpectedly();
    if (!stream.read(reinterpret_cast<char*>(&length), sizeof(Size)))
        BufferStream::throwEndedUnexpectedly();
    if (remaining)
        *remaining -= sizeof(Size);
    // A length whose bytes cannot be counted, or that the stream does not hold, is damage: nothing is allocated.
    if (std::uint64_t(length) > std::numeric_limits<std::uint64_t>::max() / sizeof(Element))
        BufferStream::throwDamaged();
    const std::uint64_t bytes = std::uint64_t(length) * sizeof(Element);
    if (remaining && bytes > *remaining)
        BufferStream::throwDamaged();

    // A stream that cannot tell its length delivers large lists in pieces first: storage is only made for bytes
    // that arrived.
    std::vector<char> arrived;
    if (!remaining && bytes > kPieceBytes) {
        // A capacity the size type cannot hold is refused before anything is read for it.
        if (length > list.capacity())
            List::grownCapacity(list.capacity(), length);
        while (arrived.size() < bytes) {
            const std::size_t offset = arrived.size();
            const auto piece = static_cast<std::size_t>(std::min<std::uint64_t>(kPieceBytes, bytes - offset));
            arrived.resize(offset + piece);
            if (!stream.read(arrived.data() + offset, static_cast<std::streamsize>(piece)))
                BufferStream::throwEndedUnexpectedly();
        }
    }

    const std::size_t oldLength = list.size();
    list.reserve(static_cast<std::size_t>(length));
    list.resize(static_cast<std::size_t>(length));
    if constexpr (!std::is_arithmetic_v<Element>) {
        // Vector elements added by the growth are zero before they are read.
        if (list.size() > oldLength)
            std::memset(static_cast<void*>(list.data() + oldLength), 0, (list.size() - oldLength) * sizeof(Element));
    }
    if (bytes == 0)
        return;
    if (!arrived.empty()) {
        std::memcpy(static_cast<void*>(list.data()), arrived.data(), static_cast<std::size_t>(bytes));
        return;
    }
    if (!stream.read(reinterpret_cast<char*>(list.data()), static_cast<std::streamsize>(bytes))) {
        // No list is left half read.
        list.resize(0);
        BufferStream::throwEndedUnexpectedly();
    }
    if (remaining)
        *remaining -= bytes;
}

} // namespace StreamReadDetail

template <class T>
void BufferSet::TypedBuffer<T>::loadFromStream(std::istream& stream, std::size_t start, std::size_t count, bool flag)
{
    if constexpr (IsListElementType<T>::value) {
        // A list item's image is a pointer into the writing process: list columns read their own list layout.
        throwCritical<std::runtime_error>("Stream reading is not supported for this buffer type!");
    } else {
        if (start > m_size || count > m_size - start)
            throwCritical<std::runtime_error>("Loading stream from undefined Buffer data!");
        if (count == 0)
            return;
        if (flag)
            StreamReadDetail::readCompressedItems(stream, m_data + start, count, compressionBlockSize());
        else
            StreamReadDetail::readRawItems(stream, m_data + start, count);
    }
}

template <class T>
void BufferSet::TypedBufferOfLists<T>::loadFromStream(std::istream& stream, std::size_t start, std::size_t count, bool)
{
    // Lists are stored in their list layout whatever the record's compressed flag says.
    if (start > this->size() || count > this->size() - start)
        throwCritical<std::runtime_error>("Loading stream from undefined Buffer data!");
    if (count == 0)
        return;
    std::optional<std::uint64_t> remaining = StatisticsStream::remainingBytes(stream);
    T* const lists = this->typedData();
    for (std::size_t i = start; i < start + count; ++i)
        StreamReadDetail::readList(stream, lists[i], remaining);
}

} // namespace Merix::Core
