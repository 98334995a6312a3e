#include "core/buffers/buffer_set.h"
#include "core/buffers/compression/compression_tools.h"
#include "core/volumes/rle_volume.h"

#include "common/expect_critical.h"
#include "common/max_threads_guard.h"

#include <gtest/gtest.h>

#include <omp.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

using namespace Merix::Core;
namespace Math = Merix::Math;
using Merix::Test::expectCriticalThrow;
using Coding = CompressionTools::CoherentCoding<unsigned short>;

// A named namespace: the test area is compiled in unity batches beside files with helpers of the same names.
namespace CompressedColumnTest {

using Bytes = std::vector<unsigned char>;

Bytes bytesOf(const std::ostringstream& stream)
{
    const std::string text = stream.str();
    return Bytes(text.begin(), text.end());
}

template <class V>
void append(Bytes& bytes, const V& value)
{
    const auto* raw = reinterpret_cast<const unsigned char*>(&value);
    bytes.insert(bytes.end(), raw, raw + sizeof(V));
}

/// One block record as the column writer must lay it out, from a reference coder run on `items`.
template <class T, class Item>
Bytes expectedRecord(float step, const T& offset, const Item* items, std::size_t count)
{
    Coding coding;
    coding.encode(items, static_cast<std::uint16_t>(count));
    Bytes bytes;
    append(bytes, step);
    append(bytes, offset);
    append(bytes, coding.symbolCount);
    const std::vector<unsigned short> extra = coding.extraSymbols();
    append(bytes, static_cast<std::uint16_t>(extra.size()));
    for (unsigned short symbol : extra)
        append(bytes, symbol);
    append(bytes, coding.bits.bitCount());
    bytes.insert(bytes.end(), coding.bits.bytes().begin(), coding.bits.bytes().begin() + coding.bits.byteCount());
    return bytes;
}

/// The fields of one record read back from a column's data part.
struct Record
{
    float step = 0;
    Bytes offset;
    std::uint16_t symbols = 0;
    std::vector<std::uint16_t> extra;
    std::uint64_t bits = 0;
};

/// Splits a data part into records of offset width `offsetBytes`; fails the test when bytes are left over.
std::vector<Record> parseRecords(const Bytes& data, std::size_t offsetBytes)
{
    std::vector<Record> records;
    std::size_t at = 0;
    auto read = [&](void* target, std::size_t bytes) {
        if (at + bytes > data.size())
            throw std::out_of_range("record runs past the data");
        std::memcpy(target, data.data() + at, bytes);
        at += bytes;
    };
    while (at < data.size()) {
        Record record;
        read(&record.step, 4);
        record.offset.resize(offsetBytes);
        read(record.offset.data(), offsetBytes);
        read(&record.symbols, 2);
        std::uint16_t extraCount = 0;
        read(&extraCount, 2);
        record.extra.resize(extraCount);
        for (auto& symbol : record.extra)
            read(&symbol, 2);
        read(&record.bits, 8);
        at += (record.bits + 7) / 8;
        EXPECT_LE(at, data.size());
        records.push_back(record);
    }
    return records;
}

template <class T>
Bytes writeColumn(BufferSet::TypedBuffer<T>& column, unsigned flags, std::size_t start = 0,
    std::size_t count = std::size_t(-1), const BufferSet::AbstractBuffer::StreamProgress& progress = {})
{
    std::ostringstream stream;
    column.writeToStream(
        stream, start, count == std::size_t(-1) ? column.size() - start : count, flags | BufferSet::COMPRESS, progress);
    return bytesOf(stream);
}

template <class T>
void fill(BufferSet::TypedBuffer<T>& column, const std::vector<T>& values)
{
    column.resize(values.size(), 0);
    std::copy(values.begin(), values.end(), column.typedData());
}

/// The stream of `write` at 1, 2 and 4 threads, single-threaded and inside a parallel region all agree.
void expectSameAtEveryTeam(const std::function<Bytes(unsigned)>& write)
{
    Bytes reference;
    {
        Merix::Test::MaxThreadsGuard guard(1);
        reference = write(0);
    }
    for (int threads : { 2, 4 }) {
        Merix::Test::MaxThreadsGuard guard(threads);
        EXPECT_EQ(write(0), reference) << threads << " threads";
        EXPECT_EQ(write(BufferSet::SINGLE_THREADED), reference) << "single-threaded flag";
    }
    Merix::Test::MaxThreadsGuard guard(4);
    std::vector<Bytes> inRegion(2);
#pragma omp parallel num_threads(2)
    inRegion[static_cast<std::size_t>(omp_get_thread_num())] = write(0);
    for (const Bytes& bytes : inRegion)
        EXPECT_EQ(bytes, reference) << "inside a parallel region";
}

TEST(CompressedColumns, LossyWorkedExampleThroughTheSetWriter)
{
    const std::vector<float> values { 1.0f, 1.5f, 2.0f, 1.25f };
    for (const bool writeBack : { true, false }) {
        BufferSet set;
        set.resize(4);
        auto* density = set.addUniqueBuffer<float>("Density", false);
        density->setFlags(BufferSet::kFlagPersistent);
        density->setCompressionError(0.25f);
        std::copy(values.begin(), values.end(), density->typedData());
        std::ostringstream stream;
        set.writeToStream(stream, BufferSet::COMPRESS | BufferSet::UNCHECKED | (writeBack ? BufferSet::WRITE_BACK : 0u),
            BufferSet::kFlagPersistent);
        const Bytes all = bytesOf(stream);
        // Header (12), type id, byte count, flags, name length, name.
        ASSERT_EQ(all.size(), 12u + 4 + 8 + 4 + 4 + 7 + 32);
        std::int64_t byteCount = 0;
        std::uint32_t recordFlags = 0;
        std::memcpy(&byteCount, all.data() + 16, 8);
        std::memcpy(&recordFlags, all.data() + 24, 4);
        EXPECT_EQ(byteCount, 32);
        EXPECT_EQ(recordFlags, 6u);
        const Bytes data(all.end() - 32, all.end());
        const std::int32_t quantized[] = { 0, 1, 2, 1 };
        EXPECT_EQ(data, expectedRecord(0.5f, 1.0f, quantized, 4));
        const auto records = parseRecords(data, 4);
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].symbols, 3u);
        EXPECT_EQ(records[0].extra, (std::vector<std::uint16_t> { 13, 49 }));
        EXPECT_EQ(records[0].bits, 57u);
        const std::vector<float> after(density->typedData(), density->typedData() + 4);
        const std::vector<float> expected = writeBack ? std::vector<float> { 1.0f, 1.5f, 2.0f, 1.5f } : values;
        EXPECT_EQ(after, expected);
    }
}

TEST(CompressedColumns, BlocksFollowEachOtherInOrder)
{
    BufferSet::TypedBuffer<float> floats("Floats", true, 0.0f);
    std::vector<float> values(5000);
    for (std::size_t i = 0; i < values.size(); ++i)
        values[i] = std::sin(0.01f * static_cast<float>(i)) * 100.0f;
    fill(floats, values);
    Bytes expected;
    for (std::size_t first : { 0, 2048, 4096 }) {
        const Bytes record
            = expectedRecord(0.0f, 0.0f, values.data() + first, std::min<std::size_t>(2048, 5000 - first));
        expected.insert(expected.end(), record.begin(), record.end());
    }
    EXPECT_EQ(writeColumn(floats, 0), expected);
    expectSameAtEveryTeam([&](unsigned flags) { return writeColumn(floats, flags); });

    // 682 vec3f fill one block; the 683rd opens a second block of one item.
    BufferSet::TypedBuffer<Math::vec3f> points("Points", true, Math::vec3f());
    std::vector<Math::vec3f> positions(683);
    for (std::size_t i = 0; i < positions.size(); ++i)
        positions[i] = Math::vec3f(float(i), 0.5f * float(i), -float(i));
    fill(points, positions);
    Bytes expectedPoints = expectedRecord(0.0f, Math::vec3f(), positions.data(), 682);
    const Bytes last = expectedRecord(0.0f, Math::vec3f(), positions.data() + 682, 1);
    expectedPoints.insert(expectedPoints.end(), last.begin(), last.end());
    EXPECT_EQ(writeColumn(points, 0), expectedPoints);
    EXPECT_EQ(parseRecords(writeColumn(points, 0, 0, 682), 12).size(), 1u);
    // A range not starting at 0 codes its own items.
    EXPECT_EQ(writeColumn(points, 0, 682, 1), last);
}

TEST(CompressedColumns, LosslessBlocksGiveTheirSymbols)
{
    struct Case
    {
        std::string name;
        Bytes data;
        std::size_t offsetBytes;
        std::uint16_t symbols;
        std::vector<std::uint16_t> extra;
    };
    auto run = [](auto type, std::size_t count, auto value, float error = 0.0f) {
        using T = decltype(type);
        BufferSet::TypedBuffer<T> column("Column", true, T());
        column.setCompressionError(error);
        column.resize(count, 0);
        for (std::size_t i = 0; i < count; ++i)
            column.typedData()[i] = value(i);
        const auto* first = reinterpret_cast<const unsigned char*>(column.typedData());
        const Bytes before(first, first + count * sizeof(T));
        Bytes bytes = writeColumn(column, BufferSet::WRITE_BACK);
        EXPECT_TRUE(std::memcmp(before.data(), column.typedData(), count * sizeof(T)) == 0);
        return bytes;
    };
    const std::vector<Case> cases {
        { "int zeros", run(int(), 2048, [](std::size_t) { return 0; }), 4, 1, { 32769 } },
        { "bool true", run(bool(), 8192, [](std::size_t) { return true; }), 1, 2, { 28673, 4098 } },
        { "double 1", run(double(), 1024, [](std::size_t) { return 1.0; }), 8, 4, { 24577, 2050, 3073, 3074 } },
        { "char A", run(char(), 8192, [](std::size_t) { return 'A'; }), 1, 4, { 4097, 4098, 20481 } },
        { "int 1 2 3", run(int(), 3, [](std::size_t i) { return int(i) + 1; }), 4, 3, { 9, 37 } },
        { "int -1", run(int(), 5, [](std::size_t) { return -1; }), 4, 1, { 82 } },
        { "uchar 0..7", run((unsigned char)0, 8, [](std::size_t i) { return (unsigned char)i; }), 1, 4, { 21 } },
    };
    for (const Case& c : cases) {
        const auto records = parseRecords(c.data, c.offsetBytes);
        ASSERT_EQ(records.size(), 1u) << c.name;
        EXPECT_EQ(records[0].step, 0.0f) << c.name;
        EXPECT_EQ(records[0].offset, Bytes(c.offsetBytes, 0)) << c.name;
        EXPECT_EQ(records[0].symbols, c.symbols) << c.name;
        EXPECT_EQ(records[0].extra, c.extra) << c.name;
    }

    // An allowed error puts twice it into the step field of lossless records and changes nothing else.
    const auto ints = [](std::size_t i) { return int(i * 7919 % 1000) - 500; };
    Bytes withError = run(int(), 3000, ints, 0.5f);
    Bytes without = run(int(), 3000, ints);
    const float one = 1.0f;
    ASSERT_EQ(withError.size(), without.size());
    std::memcpy(without.data(), &one, 4);
    const auto records = parseRecords(withError, 4);
    ASSERT_EQ(records.size(), 2u);
    for (const Record& record : records)
        EXPECT_EQ(record.step, 1.0f);
    // The second record starts behind the first; its step field is the only other difference.
    const std::size_t second = 4 + 4 + 2 + 2 + 2 * records[0].extra.size() + 8 + (records[0].bits + 7) / 8;
    std::memcpy(without.data() + second, &one, 4);
    EXPECT_EQ(withError, without);

    // Identity offsets for quaternions and matrices, whatever the column holds.
    BufferSet::TypedBuffer<Math::quatf> rotations("Rotations", true, Math::quatf());
    rotations.resize(3, 0);
    const Math::quatf identity;
    EXPECT_EQ(parseRecords(writeColumn(rotations, 0), sizeof(Math::quatf))[0].offset,
        Bytes(reinterpret_cast<const unsigned char*>(&identity),
            reinterpret_cast<const unsigned char*>(&identity) + sizeof(identity)));
}

TEST(CompressedColumns, LossyBlocksFallBackToRawBits)
{
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case
    {
        std::string name;
        std::vector<float> values;
        float error;
        float step;
        float offset;
    };
    const std::vector<Case> cases {
        { "no allowed error", { 1.0f, 2.0f, 3.0f }, 0.0f, 0.0f, 0.0f },
        { "overflow", { 0.0f, 3.0e9f }, 0.5f, 0.0f, 0.0f },
        { "infinite item", { 2.0f, inf, 3.0f }, 0.5f, 0.0f, 2.0f },
        { "NaN item", { 2.0f, nan, 3.0f }, 0.5f, 0.0f, 2.0f },
        { "negative infinity", { 2.0f, -inf }, 0.5f, 0.0f, -inf },
        { "largest finite", { -3.0e38f, 3.0e38f }, 0.5f, 0.0f, -3.0e38f },
        { "denormal step", { 1.0e-45f, 0.0f, 1.0f }, 1.0e-45f, 0.0f, 0.0f },
    };
    for (const Case& c : cases) {
        BufferSet::TypedBuffer<float> column("Values", true, 0.0f);
        column.setCompressionError(c.error);
        fill(column, c.values);
        const Bytes bytes = writeColumn(column, BufferSet::WRITE_BACK);
        EXPECT_EQ(bytes, expectedRecord(c.step, c.offset, c.values.data(), c.values.size())) << c.name;
        // Raw blocks never touch the column, so every value (NaN included) round-trips bit for bit.
        EXPECT_EQ(std::memcmp(column.typedData(), c.values.data(), c.values.size() * sizeof(float)), 0) << c.name;
    }

    // One block of a column may fall back while the next is quantised.
    BufferSet::TypedBuffer<Math::vec3f> points("Points", true, Math::vec3f());
    std::vector<Math::vec3f> positions(700, Math::vec3f(1, 2, 3));
    positions[5] = Math::vec3f(1, inf, 3);
    fill(points, positions);
    points.setCompressionError(0.25f);
    const auto records = parseRecords(writeColumn(points, BufferSet::WRITE_BACK), 12);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].step, 0.0f);
    EXPECT_EQ(records[1].step, 0.5f);
    EXPECT_EQ(records[1].extra, (std::vector<std::uint16_t> { 18 * 12 * 4 + 1 }));
    EXPECT_EQ(points.typedData()[5][1], inf);
}

TEST(CompressedColumns, WriteBackHoldsWhatAReaderRebuilds)
{
    // Components spanning up to 2^32 − 1 steps still fit a vec3f block; the minimum is taken per component.
    BufferSet::TypedBuffer<Math::vec3f> points("Points", true, Math::vec3f());
    const std::vector<Math::vec3f> positions { Math::vec3f(0.3f, 5.0f, -1.0f), Math::vec3f(0.1f, 4.0f, 2.0e9f),
        Math::vec3f(0.2f, 7.0f, 0.0f) };
    fill(points, positions);
    points.setCompressionError(0.5f);
    const Bytes bytes = writeColumn(points, BufferSet::WRITE_BACK);
    const Math::vec3f minimum(0.1f, 4.0f, -1.0f);
    std::vector<Math::vec<3, unsigned int>> quantized(3);
    for (std::size_t i = 0; i < 3; ++i)
        for (int c = 0; c < 3; ++c) {
            const float scaled = (positions[i][c] - minimum[c]) * (1.0f / 1.0f);
            quantized[i][c] = static_cast<unsigned int>(std::llround(scaled));
            EXPECT_EQ(points.typedData()[i][c], static_cast<float>(quantized[i][c]) * 1.0f + minimum[c]);
            EXPECT_LE(std::fabs(points.typedData()[i][c] - positions[i][c]), 0.5f);
        }
    EXPECT_EQ(bytes, expectedRecord(1.0f, minimum, quantized.data(), 3));

    // Equal values quantise to zeros: one run symbol, and write-back leaves them as they were.
    BufferSet::TypedBuffer<float> flat("Flat", true, 0.0f);
    fill(flat, std::vector<float>(2048, 3.7f));
    flat.setCompressionError(0.01f);
    const auto records = parseRecords(writeColumn(flat, BufferSet::WRITE_BACK), 4);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].extra, (std::vector<std::uint16_t> { 32769 }));
    EXPECT_EQ(flat.typedData()[2047], 3.7f);
}

TEST(CompressedColumns, ListColumnsCodeEmptyListHeaders)
{
    BufferSet::TypedBuffer<RayHitList> hits("Hits", true, RayHitList());
    hits.resize(513, 0);
    hits.setCompressionError(0.0f);
    const Bytes one = writeColumn(hits, 0, 0, 512);
    ASSERT_EQ(one.size(), 42u);
    const auto records = parseRecords(one, sizeof(RayHitList));
    EXPECT_EQ(records[0].step, 0.0f);
    EXPECT_EQ(records[0].offset, Bytes(16, 0));
    EXPECT_EQ(records[0].symbols, 1u);
    EXPECT_EQ(records[0].extra, (std::vector<std::uint16_t> { 32769 }));
    EXPECT_EQ(records[0].bits, 57u);
    EXPECT_EQ(parseRecords(writeColumn(hits, 0), sizeof(RayHitList)).size(), 2u);

    // An emptied list keeps its storage; its record is still the header of a list without storage.
    BufferSet::TypedBuffer<Vec3fListStep2> points("Points", true, Vec3fListStep2());
    points.resize(3, 0);
    points.typedData()[1].push_back(Math::vec3f(1, 2, 3));
    points.typedData()[1].clear();
    const Bytes emptied = writeColumn(points, 0);
    const std::array<unsigned char, 16> zeroHeader {};
    EXPECT_EQ(emptied, expectedRecord(0.0f, zeroHeader, std::vector<unsigned char>(48, 0).data(), 48));

    // Items before the first written one are not read; a list with elements in the range is refused.
    points.typedData()[0].push_back(Math::vec3f(1, 2, 3));
    EXPECT_EQ(
        writeColumn(points, 0, 1, 2), expectedRecord(0.0f, zeroHeader, std::vector<unsigned char>(32, 0).data(), 32));
    expectCriticalThrow<std::runtime_error>(
        [&] { writeColumn(points, 0); }, "Compressed writing is not supported for lists with elements!");
}

TEST(CompressedColumns, ListsWithElementsAreRefusedBeforeTheirBlock)
{
    Merix::Test::MaxThreadsGuard guard(1);
    BufferSet::TypedBuffer<RayHitList> hits("Hits", true, RayHitList());
    hits.resize(1100, 0);
    hits.typedData()[1050].push_back(RLEVolume::RayHit {});
    std::ostringstream stream;
    expectCriticalThrow<std::runtime_error>([&] { hits.writeToStream(stream, 0, 1100, BufferSet::COMPRESS, {}); },
        "Compressed writing is not supported for lists with elements!");
    // Blocks 0 and 1 were coded and written before block 2 was refused.
    EXPECT_EQ(parseRecords(bytesOf(stream), 16).size(), 2u);
}

TEST(CompressedColumns, FailuresOfAnyTaskReachTheCallerAfterTheRun)
{
    BufferSet::TypedBuffer<int> column("Values", true, 0);
    std::vector<int> values(20 * 2048);
    for (std::size_t i = 0; i < values.size(); ++i)
        values[i] = int(i * 2654435761u % 100000);
    fill(column, values);
    const Bytes full = writeColumn(column, 0);
    const auto failing = [](BufferSet::AbstractBuffer*, std::size_t end) -> std::size_t {
        if (end > 13 * 2048)
            throw std::runtime_error("data lost");
        return end;
    };
    for (const int threads : { 1, 2, 4 }) {
        for (const unsigned flags : { 0u, unsigned(BufferSet::SINGLE_THREADED) }) {
            Merix::Test::MaxThreadsGuard guard(threads);
            std::ostringstream stream;
            EXPECT_THROW(column.writeToStream(stream, 0, column.size(), BufferSet::COMPRESS | flags, failing),
                std::runtime_error);
            // Whatever was written is whole records of the successful stream, and none beyond block 12.
            const Bytes written = bytesOf(stream);
            ASSERT_LE(written.size(), full.size());
            EXPECT_TRUE(std::equal(written.begin(), written.end(), full.begin()));
            const auto records = parseRecords(written, 4);
            EXPECT_LE(records.size(), 13u);
            if (threads == 1 || flags != 0) {
                EXPECT_EQ(records.size(), 13u);
            }
        }
    }

    // A stream that throws: the failure reaches the caller, with the records before it.
    for (const int threads : { 1, 4 }) {
        Merix::Test::MaxThreadsGuard guard(threads);
        struct Full : std::streambuf
        {
            std::size_t room = 5000;
            std::streamsize xsputn(const char* s, std::streamsize n) override
            {
                if (std::size_t(n) > room)
                    throw std::runtime_error("disk full");
                room -= std::size_t(n);
                bytes.insert(bytes.end(), s, s + n);
                return n;
            }
            Bytes bytes;
        } buffer;
        std::ostream out(&buffer);
        out.exceptions(std::ios_base::badbit);
        EXPECT_THROW(column.writeToStream(out, 0, column.size(), BufferSet::COMPRESS, {}), std::exception);
        EXPECT_LE(buffer.bytes.size(), 5000u);
        EXPECT_TRUE(std::equal(buffer.bytes.begin(), buffer.bytes.end(), full.begin()));
    }
}

TEST(CompressedColumns, FuzzedColumnsWriteTheSameBytesOnEveryTeam)
{
    std::mt19937 random(20261218);
    const float specials[] = { std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
        -std::numeric_limits<float>::infinity(), 1.0e-40f, -1.0e-42f, 0.0f, -0.0f, 3.0e38f };
    auto randomFloat = [&](float scale) {
        if (random() % 97 == 0)
            return specials[random() % std::size(specials)];
        return std::uniform_real_distribution<float>(-scale, scale)(random);
    };
    for (int round = 0; round < 24; ++round) {
        const std::size_t count = 1 + random() % 5000;
        const float scale = std::pow(10.0f, float(int(random() % 12) - 4));
        const float error = (random() % 4 == 0) ? 0.0f : scale * std::pow(10.0f, -float(random() % 9));
        const int type = int(random() % 4);
        auto check = [&](auto& column) {
            using T = std::remove_reference_t<decltype(*column.typedData())>;
            column.setCompressionError(error);
            const std::vector<T> original(column.typedData(), column.typedData() + count);
            std::vector<T> firstWriteBack;
            Bytes reference;
            for (const auto& [threads, flags] : std::vector<std::pair<int, unsigned>> {
                     { 1, 0 }, { 2, 0 }, { 4, 0 }, { 4, BufferSet::SINGLE_THREADED } }) {
                Merix::Test::MaxThreadsGuard guard(threads);
                std::copy(original.begin(), original.end(), column.typedData());
                const Bytes bytes = writeColumn(column, BufferSet::WRITE_BACK | flags);
                const std::vector<T> after(column.typedData(), column.typedData() + count);
                if (reference.empty()) {
                    reference = bytes;
                    firstWriteBack = after;
                    continue;
                }
                EXPECT_EQ(bytes, reference) << "round " << round << ", " << threads << " threads";
                EXPECT_EQ(std::memcmp(after.data(), firstWriteBack.data(), count * sizeof(T)), 0) << round;
            }
            std::copy(original.begin(), original.end(), column.typedData());
            return firstWriteBack;
        };
        if (type == 0) {
            BufferSet::TypedBuffer<float> column("Values", true, 0.0f);
            column.resize(count, 0);
            for (std::size_t i = 0; i < count; ++i)
                column.typedData()[i] = randomFloat(scale);
            const std::vector<float> original(column.typedData(), column.typedData() + count);
            const std::vector<float> written = check(column);
            for (std::size_t i = 0; i < count; ++i) {
                if (std::memcmp(&written[i], &original[i], 4) == 0)
                    continue;
                // A changed value lies within the allowed error, up to single-precision rounding.
                EXPECT_LE(std::fabs(written[i] - original[i]), error * (1.0f + 1e-5f) + 2e-6f * scale)
                    << "round " << round << " item " << i;
            }
        } else if (type == 1) {
            BufferSet::TypedBuffer<Math::vec3f> column("Values", true, Math::vec3f());
            column.resize(count, 0);
            for (std::size_t i = 0; i < count; ++i)
                column.typedData()[i] = Math::vec3f(randomFloat(scale), randomFloat(scale), randomFloat(scale));
            check(column);
        } else if (type == 2) {
            BufferSet::TypedBuffer<double> column("Values", true, 0.0);
            column.resize(count, 0);
            for (std::size_t i = 0; i < count; ++i)
                column.typedData()[i] = double(randomFloat(scale));
            check(column);
        } else {
            BufferSet::TypedBuffer<unsigned char> column("Values", true, 0);
            column.resize(count, 0);
            for (std::size_t i = 0; i < count; ++i)
                column.typedData()[i] = static_cast<unsigned char>(random() % 4 == 0 ? random() : 0);
            check(column);
        }
    }
}

} // namespace CompressedColumnTest
