// Reading a column's stream data part back: raw items, compressed blocks decoded by a reader thread and the
// OpenMP team, and the refusal of streams that are cut short or damaged.

#include "buffer_test_support.h"

#include "core/buffers/buffer_set.h"
#include "core/buffers/buffer_stream_errors.h"
#include "core/buffers/compression/compression_tools.h"

#include "common/expect_critical.h"
#include "common/max_threads_guard.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <sstream>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <vector>

using namespace Merix::Core;
namespace Math = Merix::Math;
using Merix::Test::expectCriticalThrow;
using Merix::Test::MaxThreadsGuard;

// A named namespace: the test area is compiled in unity batches beside files with helpers of the same names.
namespace CompressedReadingTest {

using Bytes = std::vector<unsigned char>;
using Coding = CompressionTools::CoherentCoding<unsigned short>;

const std::string kEnded = BufferStream::kEndedUnexpectedly;
const std::string kDamaged = BufferStream::kDamaged;

template <class V>
void append(Bytes& bytes, const V& value)
{
    const auto* raw = reinterpret_cast<const unsigned char*>(&value);
    bytes.insert(bytes.end(), raw, raw + sizeof(V));
}

/// One block record from its fields.
template <class Reference>
Bytes recordOf(float step, const Reference& reference, std::uint16_t symbols, const std::vector<unsigned short>& extra,
    std::uint64_t bitCount, const Bytes& coded)
{
    Bytes bytes;
    append(bytes, step);
    append(bytes, reference);
    append(bytes, symbols);
    append(bytes, static_cast<std::uint16_t>(extra.size()));
    for (unsigned short symbol : extra)
        append(bytes, symbol);
    append(bytes, bitCount);
    bytes.insert(bytes.end(), coded.begin(), coded.end());
    return bytes;
}

/// The record of `count` items coded as `Item`s, with the given step and reference.
template <class Reference, class Item>
Bytes codedRecord(float step, const Reference& reference, const Item* items, std::size_t count)
{
    Coding coding;
    coding.encode(items, static_cast<std::uint16_t>(count));
    const Bytes coded(coding.bits.bytes().begin(), coding.bits.bytes().begin() + coding.bits.byteCount());
    return recordOf(step, reference, coding.symbolCount, coding.extraSymbols(), coding.bits.bitCount(), coded);
}

/// The record of a symbol sequence as a writer would code it (the symbols need not describe the block).
template <class Reference>
Bytes symbolRecord(const Reference& reference, const std::vector<unsigned short>& symbols)
{
    Coding coding;
    coding.model.calibrate(symbols.data(), symbols.size());
    CompressionTools::RangeCoder::encode(symbols.data(), symbols.size(), &coding.model, &coding.bits);
    const Bytes coded(coding.bits.bytes().begin(), coding.bits.bytes().begin() + coding.bits.byteCount());
    return recordOf(0.0f, reference, static_cast<std::uint16_t>(symbols.size()), coding.extraSymbols(),
        coding.bits.bitCount(), coded);
}

std::string textOf(const Bytes& bytes)
{
    return std::string(bytes.begin(), bytes.end());
}

/// An input stream buffer that cannot tell its length (it does not seek), as a pipe.
class PipeBuffer : public std::streambuf
{
public:
    explicit PipeBuffer(const Bytes& bytes)
        : m_bytes(bytes.begin(), bytes.end())
    {
        setg(m_bytes.data(), m_bytes.data(), m_bytes.data() + m_bytes.size());
    }

private:
    std::vector<char> m_bytes;
};

/// Reads `bytes` into items [start, start + count) of `column` from a seekable stream (`pipe` false) or a pipe;
/// returns the bytes the read consumed.
template <class T>
std::size_t load(BufferSet::TypedBuffer<T>& column, const Bytes& bytes, std::size_t start, std::size_t count,
    bool compressed, bool pipe = false)
{
    if (pipe) {
        PipeBuffer buffer(bytes);
        std::istream in(&buffer);
        column.loadFromStream(in, start, count, compressed);
        return bytes.size() - static_cast<std::size_t>(buffer.in_avail());
    }
    std::istringstream in(textOf(bytes));
    column.loadFromStream(in, start, count, compressed);
    return static_cast<std::size_t>(in.tellg());
}

/// Item bytes for a column: small values with zero and 0xFF bytes, so blocks hold runs and literals.
template <class T>
void fillItems(T* items, std::size_t count, std::mt19937& random, int spread = 256)
{
    for (std::size_t i = 0; i < count; ++i) {
        if constexpr (std::is_same_v<T, bool>) {
            items[i] = random() % 3 == 0;
        } else {
            unsigned char bytes[sizeof(T)];
            for (std::size_t b = 0; b < sizeof(T); ++b) {
                const unsigned kind = static_cast<unsigned>(random() % 4);
                bytes[b] = kind == 0 ? 0x00
                    : kind == 1      ? 0xFF
                                     : static_cast<unsigned char>(random() % unsigned(spread));
            }
            std::memcpy(static_cast<void*>(&items[i]), bytes, sizeof(T));
        }
    }
}

template <class T>
bool sameBytes(const T* a, const T* b, std::size_t count)
{
    return count == 0 || std::memcmp(static_cast<const void*>(a), static_cast<const void*>(b), count * sizeof(T)) == 0;
}

template <class T>
Bytes writeCompressed(BufferSet::TypedBuffer<T>& column, std::size_t start, std::size_t count, unsigned flags = 0)
{
    std::ostringstream out;
    column.writeToStream(out, start, count, BufferSet::COMPRESS | flags, {});
    const std::string text = out.str();
    return Bytes(text.begin(), text.end());
}

template <class T>
class CompressedReading : public ::testing::Test
{ };
using PlainTypes = Merix::Test::GTestTypes<PlainElementTypes>::Type;
TYPED_TEST_SUITE(CompressedReading, PlainTypes);

TYPED_TEST(CompressedReading, WriterStreamsReadBackBitForBit)
{
    using T = TypeParam;
    BufferSet::TypedBuffer<T> source("Values", true, T {});
    const std::size_t blockSize = source.compressionBlockSize();
    std::mt19937 random(17);
    for (const std::size_t count :
        { std::size_t(0), std::size_t(1), blockSize - 1, blockSize, blockSize + 1, std::size_t(5000) }) {
        source.resize(count, 0);
        fillItems(source.typedData(), count, random);
        const Bytes stream = writeCompressed(source, 0, count);
        for (const int threads : { 1, 16 }) {
            MaxThreadsGuard guard(threads);
            for (const bool pipe : { false, true }) {
                BufferSet::TypedBuffer<T> target("Values", true, T {});
                target.resize(count, 0);
                EXPECT_EQ(load(target, stream, 0, count, true, pipe), stream.size());
                EXPECT_TRUE(sameBytes(target.typedData(), source.typedData(), count))
                    << count << " items, " << threads << " threads, pipe " << pipe;
            }
        }
        // The raw form of the same items.
        std::ostringstream raw;
        source.writeToStream(raw, 0, count, 0, {});
        const std::string rawText = raw.str();
        BufferSet::TypedBuffer<T> target("Values", true, T {});
        target.resize(count, 0);
        EXPECT_EQ(load(target, Bytes(rawText.begin(), rawText.end()), 0, count, false), rawText.size());
        EXPECT_TRUE(sameBytes(target.typedData(), source.typedData(), count));
    }
}

TYPED_TEST(CompressedReading, CutAndFlippedStreamsGiveDataOrOneOfTheTwoTexts)
{
    using T = TypeParam;
    BufferSet::TypedBuffer<T> source("Values", true, T {});
    const std::size_t count = source.compressionBlockSize() + 3;
    source.resize(count, 0);
    std::mt19937 random(23);
    // Mostly zero bytes with a few small values: a short stream of two blocks.
    for (std::size_t i = 0; i < count; i += 97) {
        if constexpr (std::is_same_v<T, bool>)
            source.typedData()[i] = true;
        else
            fillItems(source.typedData() + i, 1, random, 4);
    }
    const Bytes stream = writeCompressed(source, 0, count);
    BufferSet::TypedBuffer<T> target("Values", true, T {});
    target.resize(count, 0);
    // Seekable streams and pipes in turn; a team of 8 for every 16th read (teams spin while they wait for blocks).
    const auto readFails = [&](const Bytes& bytes, std::size_t variant) -> std::string {
        MaxThreadsGuard guard(variant % 16 == 1 ? 8 : 1);
        try {
            load(target, bytes, 0, count, true, variant % 2 == 1);
        } catch (const std::runtime_error& error) {
            const std::string text = error.what();
            EXPECT_TRUE(text == kEnded || text == kDamaged) << text;
            return text;
        }
        return {};
    };
    for (std::size_t cut = 0; cut < stream.size(); ++cut)
        EXPECT_NE(readFails(Bytes(stream.begin(), stream.begin() + std::ptrdiff_t(cut)), cut), "")
            << "cut at " << cut << " of " << stream.size();
    // Flips at every other byte, each field met in one of the two blocks.
    for (std::size_t at = 0; at < stream.size(); at += 2) {
        Bytes flipped = stream;
        flipped[at] ^= static_cast<unsigned char>(1 + random() % 255);
        readFails(flipped, at / 2);
    }
    // The column is still read whole afterwards.
    EXPECT_EQ(readFails(stream, 1), "");
    EXPECT_TRUE(sameBytes(target.typedData(), source.typedData(), count));
}

template <class T>
void expectHandBlocks(std::size_t count, const std::vector<std::size_t>& blocks)
{
    // Not a std::vector: the bool items must lie one per byte.
    const auto storage = std::make_unique<T[]>(count);
    T* const items = storage.get();
    std::mt19937 random(3);
    fillItems(items, count, random);
    Bytes stream;
    std::size_t at = 0;
    for (const std::size_t n : blocks) {
        const Bytes record = codedRecord(0.0f, T {}, items + at, n);
        stream.insert(stream.end(), record.begin(), record.end());
        at += n;
    }
    ASSERT_EQ(at, count);
    for (const int threads : { 1, 8 }) {
        MaxThreadsGuard guard(threads);
        BufferSet::TypedBuffer<T> column("Values", true, T {});
        column.resize(count, 0);
        EXPECT_EQ(load(column, stream, 0, count, true), stream.size());
        EXPECT_TRUE(sameBytes(column.typedData(), items, count)) << count;
    }
}

TEST(CompressedReadingBlocks, BlocksFollowTheColumnsBlockSize)
{
    expectHandBlocks<float>(5000, { 2048, 2048, 904 });
    std::vector<std::size_t> matrices(15, 64);
    matrices.push_back(40);
    expectHandBlocks<Math::matrix44d>(1000, matrices);
    expectHandBlocks<Math::vec3f>(1000, { 682, 318 });
    expectHandBlocks<bool>(8192, { 8192 });
}

TEST(CompressedReadingBlocks, AFirstIndexShiftsEveryBlock)
{
    BufferSet::TypedBuffer<int> source("Values", true, 0);
    source.resize(5000, 0);
    std::mt19937 random(8);
    fillItems(source.typedData(), 5000, random);
    const Bytes stream = writeCompressed(source, 0, 5000);
    BufferSet::TypedBuffer<int> target("Values", true, 0);
    target.resize(5010, 0);
    std::fill(target.typedData(), target.typedData() + 5010, -7);
    EXPECT_EQ(load(target, stream, 7, 5000, true), stream.size());
    EXPECT_TRUE(sameBytes(target.typedData() + 7, source.typedData(), 5000));
    for (const std::size_t i : { 0, 6, 5007, 5009 })
        EXPECT_EQ(target.typedData()[i], -7) << i;
}

TEST(CompressedReadingBlocks, QuantisedBlocksAreScaledAndShifted)
{
    // float: scale 0.5, reference 10, integer 3 → 11.5.
    const int three = 3;
    BufferSet::TypedBuffer<float> floats("Values", true, 0.0f);
    floats.resize(1, 0);
    load(floats, codedRecord(0.5f, 10.0f, &three, 1), 0, 1, true);
    EXPECT_EQ(floats.typedData()[0], 11.5f);

    // vec3f: per component, and the integers are unsigned.
    const Math::vec<3, unsigned int> quantized[] = { { 4u, 5u, 6u }, { 4294967295u, 0u, 1u } };
    BufferSet::TypedBuffer<Math::vec3f> vectors("Values", true, Math::vec3f());
    vectors.resize(2, 0);
    load(vectors, codedRecord(1.0f, Math::vec3f(1.0f, 2.0f, 3.0f), quantized, 2), 0, 2, true);
    EXPECT_EQ(vectors.typedData()[0], Math::vec3f(5.0f, 7.0f, 9.0f));
    EXPECT_EQ(vectors.typedData()[1], Math::vec3f(4294967296.0f, 2.0f, 4.0f));

    // A step that is not positive marks a lossless block; other types ignore step and reference.
    const float values[] = { 1.25f, -3.5f, 1.0e-40f };
    for (const float step : { 0.0f, -1.0f, std::numeric_limits<float>::quiet_NaN() }) {
        floats.resize(3, 0);
        load(floats, codedRecord(step, 100.0f, values, 3), 0, 3, true);
        EXPECT_TRUE(sameBytes(floats.typedData(), values, 3)) << step;
    }
    const int ints[] = { 3, -4, 5 };
    BufferSet::TypedBuffer<int> intColumn("Values", true, 0);
    intColumn.resize(3, 0);
    load(intColumn, codedRecord(0.5f, 99, ints, 3), 0, 3, true);
    EXPECT_TRUE(sameBytes(intColumn.typedData(), ints, 3));

    // A block without symbols: its quantised items are the reference.
    vectors.resize(2, 0);
    load(vectors, symbolRecord(Math::vec3f(1.0f, 2.0f, 3.0f), {}), 0, 2, true);
    EXPECT_EQ(vectors.typedData()[1], Math::vec3f(0.0f, 0.0f, 0.0f)); // step 0: lossless zero bytes
}

TEST(CompressedReadingBlocks, LossyColumnsReadWhatTheWriterWroteBack)
{
    for (const std::size_t count : { std::size_t(1), std::size_t(681), std::size_t(2049), std::size_t(5000) }) {
        BufferSet::TypedBuffer<float> floats("Values", true, 0.0f);
        BufferSet::TypedBuffer<Math::vec3f> vectors("Values", true, Math::vec3f());
        floats.resize(count, 0);
        vectors.resize(count, 0);
        for (std::size_t i = 0; i < count; ++i) {
            const float x = 0.37f * float(i);
            floats.typedData()[i] = std::sin(x) * 10.0f;
            vectors.typedData()[i] = Math::vec3f(x, std::cos(x), i % 100 == 0 ? 1.0e30f : -x);
        }
        floats.setCompressionError(0.001f);
        vectors.setCompressionError(0.01f);
        const Bytes floatStream = writeCompressed(floats, 0, count, BufferSet::WRITE_BACK);
        const Bytes vectorStream = writeCompressed(vectors, 0, count, BufferSet::WRITE_BACK);
        for (const int threads : { 1, 16 }) {
            MaxThreadsGuard guard(threads);
            BufferSet::TypedBuffer<float> floatsRead("Values", true, 0.0f);
            BufferSet::TypedBuffer<Math::vec3f> vectorsRead("Values", true, Math::vec3f());
            floatsRead.resize(count, 0);
            vectorsRead.resize(count, 0);
            load(floatsRead, floatStream, 0, count, true);
            load(vectorsRead, vectorStream, 0, count, true);
            EXPECT_TRUE(sameBytes(floatsRead.typedData(), floats.typedData(), count)) << count;
            EXPECT_TRUE(sameBytes(vectorsRead.typedData(), vectors.typedData(), count)) << count;
        }
    }
}

TEST(CompressedReadingRange, ItemsBeyondTheColumnAreRefusedBeforeAnyByte)
{
    BufferSet::TypedBuffer<int> column("Values", true, 0);
    column.resize(10, 0);
    const Bytes bytes(64, 0x11);
    for (const bool compressed : { false, true }) {
        for (const auto& [start, count] : { std::pair<std::size_t, std::size_t> { 11, 0 }, { 5, 6 }, { 0, 11 } }) {
            std::istringstream in(textOf(bytes));
            expectCriticalThrow<std::runtime_error>(
                [&, start = start, count = count] { column.loadFromStream(in, start, count, compressed); },
                "Loading stream from undefined Buffer data!");
            EXPECT_EQ(in.tellg(), 0);
        }
        // Up to the last item, and nothing at the end: nothing is read for count 0.
        std::istringstream in(textOf(bytes));
        column.loadFromStream(in, 10, 0, compressed);
        EXPECT_EQ(in.tellg(), 0);
    }
}

TEST(CompressedReadingRange, ListItemsAreNotReadAsItems)
{
    BufferSet::TypedBuffer<Vec3fListStep2> column("Lists", true, Vec3fListStep2());
    std::istringstream in;
    expectCriticalThrow<std::runtime_error>(
        [&] { column.loadFromStream(in, 0, 0, true); }, "Stream reading is not supported for this buffer type!");
}

TEST(CompressedReadingFailures, AShortRawPayloadEndsUnexpectedlyAndKeepsUnreadItems)
{
    std::vector<unsigned int> values(40000);
    for (std::size_t i = 0; i < values.size(); ++i)
        values[i] = static_cast<unsigned>(i * 7 + 1);
    const auto* raw = reinterpret_cast<const unsigned char*>(values.data());
    // 30001 whole items and 3 bytes of the next: a seekable stream refuses before reading, a pipe keeps the
    // 30001 items that arrived.
    const Bytes cut(raw, raw + 30001 * 4 + 3);
    for (const bool pipe : { false, true }) {
        BufferSet::TypedBuffer<unsigned int> column("Values", true, 0u);
        column.resize(values.size(), 0);
        expectCriticalThrow<std::runtime_error>([&] { load(column, cut, 0, values.size(), false, pipe); }, kEnded);
        const std::size_t kept = pipe ? 30001 : 0;
        EXPECT_TRUE(sameBytes(column.typedData(), values.data(), kept));
        for (std::size_t i = kept; i < values.size(); ++i)
            ASSERT_EQ(column.typedData()[i], 0u) << i;
    }
}

TEST(CompressedReadingFailures, DamagedRecordsAreRefused)
{
    const unsigned char item = 5;
    const Bytes good = codedRecord(0.0f, static_cast<unsigned char>(0), &item, 1);
    Bytes sevenBlocks;
    // The two-block stream of a column of 8193 chars, its second record damaged in each way.
    std::vector<char> chars(8193, 'a');
    const Bytes first = codedRecord(0.0f, 'x', chars.data(), 8192);
    const auto twoBlocks = [&](const Bytes& second) {
        Bytes stream = first;
        stream.insert(stream.end(), second.begin(), second.end());
        return stream;
    };
    const std::vector<std::pair<Bytes, std::string>> cases = {
        // Extra symbols that are literals or repeat.
        { twoBlocks(recordOf(0.0f, 'x', 1, { 13, 8 }, 2, { 0x40 })), kDamaged },
        { twoBlocks(recordOf(0.0f, 'x', 1, { 13, 13 }, 2, { 0x40 })), kDamaged },
        // A code beyond the last range.
        { twoBlocks(recordOf(0.0f, 'x', 1, {}, 64, Bytes(8, 0xFF))), kDamaged },
        // Symbols past the item: a run of three zero bytes, a literal after a run.
        { twoBlocks(symbolRecord('x', { 13 })), kDamaged },
        { twoBlocks(symbolRecord('x', { 5, 4 })), kDamaged },
        // A bit count beyond the bytes left, and one whose byte count is near 2^61.
        { twoBlocks(recordOf(0.0f, 'x', 1, {}, std::uint64_t(1) << 40, { 0x40 })), kDamaged },
        { twoBlocks(recordOf(0.0f, 'x', 1, {}, ~std::uint64_t(0), { 0x40 })), kDamaged },
        // Cut inside the second record's fields and inside its bits.
        { twoBlocks(Bytes(good.begin(), good.begin() + 6)), kEnded },
        { Bytes(first.begin(), first.end() - 1), kDamaged },
    };
    for (const int threads : { 1, 8 }) {
        MaxThreadsGuard guard(threads);
        for (std::size_t c = 0; c < cases.size(); ++c) {
            BufferSet::TypedBuffer<char> column("Values", true, 0);
            column.resize(8193, 0);
            SCOPED_TRACE(c);
            expectCriticalThrow<std::runtime_error>(
                [&] { load(column, cases[c].first, 0, 8193, true); }, cases[c].second);
        }
    }
    // Without a length the bits are read as they arrive: a huge bit count ends the stream, it allocates nothing.
    BufferSet::TypedBuffer<char> column("Values", true, 0);
    column.resize(8193, 0);
    expectCriticalThrow<std::runtime_error>(
        [&] {
            load(column, twoBlocks(recordOf(0.0f, 'x', 1, {}, std::uint64_t(1) << 60, { 0x40 })), 0, 8193, true, true);
        },
        kEnded);
}

TEST(CompressedReadingFailures, MoreBlocksThanTheStreamCanHoldAreRefusedBeforeAllocating)
{
    BufferSet::TypedBuffer<Math::matrix44d> column("Values", true, Math::matrix44d());
    column.resize(64 * 1000, 0);
    // 1000 blocks need at least 1000 × 144 bytes.
    expectCriticalThrow<std::runtime_error>([&] { load(column, Bytes(143999, 0), 0, column.size(), true); }, kDamaged);
}

TEST(CompressedReadingFailures, AReaderFailureArrivesUnchangedAfterAllThreadsStopped)
{
    BufferSet::TypedBuffer<int> source("Values", true, 0);
    const std::size_t count = 40 * 2048;
    source.resize(count, 0);
    std::mt19937 random(4);
    fillItems(source.typedData(), count, random);
    const Bytes stream = writeCompressed(source, 0, count);

    /// Gives the stream's bytes and throws once `failAt` of them are taken.
    struct FailingBuffer : std::streambuf
    {
        FailingBuffer(const Bytes& bytes, std::size_t failAt)
            : bytes(bytes.begin(), bytes.begin() + std::ptrdiff_t(failAt))
        {
            setg(this->bytes.data(), this->bytes.data(), this->bytes.data() + this->bytes.size());
        }
        int_type underflow() override { throw std::domain_error("source failed"); }
        std::vector<char> bytes;
    };
    for (const int threads : { 1, 8 }) {
        MaxThreadsGuard guard(threads);
        FailingBuffer buffer(stream, stream.size() / 2);
        std::istream in(&buffer);
        in.exceptions(std::ios_base::badbit);
        BufferSet::TypedBuffer<int> target("Values", true, 0);
        target.resize(count, 0);
        std::fill(target.typedData(), target.typedData() + count, -1);
        EXPECT_THROW(
            {
                try {
                    target.loadFromStream(in, 0, count, true);
                } catch (const std::domain_error& error) {
                    EXPECT_STREQ(error.what(), "source failed");
                    throw;
                }
            },
            std::domain_error);
        // Every block is decoded whole or left alone.
        for (std::size_t block = 0; block < 40; ++block) {
            const int* items = target.typedData() + block * 2048;
            const bool untouched = std::all_of(items, items + 2048, [](int v) { return v == -1; });
            EXPECT_TRUE(untouched || sameBytes(items, source.typedData() + block * 2048, 2048)) << block;
        }
    }
}

TEST(CompressedReadingFailures, CountZeroReadsNothing)
{
    BufferSet::TypedBuffer<float> column("Values", true, 0.0f);
    column.resize(3, 0);
    for (const bool compressed : { false, true })
        EXPECT_EQ(load(column, Bytes(20, 0xEE), 1, 0, compressed), 0u);
}

} // namespace CompressedReadingTest
