#include "buffer_test_support.h"

#include "core/buffers/buffer_set.h"
#include "core/parallel/sort.h"
#include "core/utility/inline_singleton.h"

#include "common/expect_critical.h"
#include "common/max_threads_guard.h"

#include <gtest/gtest.h>

#include <omp.h>

#include <cstdint>
#include <cstring>
#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

using namespace Merix::Core;
namespace Math = Merix::Math;
using Merix::Test::expectCriticalThrow;

namespace {

using Bytes = std::vector<unsigned char>;

Bytes bytesOf(const std::ostringstream& stream)
{
    const std::string text = stream.str();
    return Bytes(text.begin(), text.end());
}

/// Builds expected stream bytes field by field (little-endian, packed).
class Expected
{
public:
    template <class V>
    Expected& value(V v)
    {
        const auto* raw = reinterpret_cast<const unsigned char*>(&v);
        m_bytes.insert(m_bytes.end(), raw, raw + sizeof(V));
        return *this;
    }
    Expected& text(const std::string& s)
    {
        m_bytes.insert(m_bytes.end(), s.begin(), s.end());
        return *this;
    }
    template <class V>
    Expected& items(const std::vector<V>& values)
    {
        for (const V& v : values)
            value(v);
        return *this;
    }
    Expected& header(std::uint32_t records, std::uint32_t items)
    {
        return value(std::int32_t(56)).value(records).value(items);
    }
    Expected& record(std::uint32_t type, std::int64_t byteCount, std::uint32_t flags, const std::string& name)
    {
        return value(type).value(byteCount).value(flags).value(std::uint32_t(name.size())).text(name);
    }
    const Bytes& bytes() const { return m_bytes; }

private:
    Bytes m_bytes;
};

/// A seekable stream buffer of fixed room: a write beyond it fails, as a full disk would.
class FixedRoomBuffer : public std::streambuf
{
public:
    explicit FixedRoomBuffer(std::size_t room)
        : m_room(room)
    {
        setp(m_room.data(), m_room.data() + m_room.size());
    }

protected:
    pos_type seekoff(off_type offset, std::ios_base::seekdir dir, std::ios_base::openmode) override
    {
        const off_type base = dir == std::ios_base::cur ? pptr() - pbase()
            : dir == std::ios_base::end                 ? epptr() - pbase()
                                                        : 0;
        return seekpos(pos_type(base + offset), std::ios_base::out);
    }
    pos_type seekpos(pos_type position, std::ios_base::openmode) override
    {
        if (position < 0 || off_type(position) > off_type(m_room.size()))
            return pos_type(off_type(-1));
        setp(m_room.data(), m_room.data() + m_room.size());
        pbump(static_cast<int>(off_type(position)));
        return position;
    }

private:
    std::vector<char> m_room;
};

/// A stream buffer that takes bytes but cannot tell its position.
class UnseekableBuffer : public std::streambuf
{
protected:
    int_type overflow(int_type c) override { return traits_type::not_eof(c); }
    std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

/// The density set of the worked example: 4 items, an enabled persistent float column "Density".
void addDensity(BufferSet& set)
{
    set.resize(4);
    auto* density = set.addUniqueBuffer<float>("Density", false);
    density->setFlags(BufferSet::kFlagPersistent);
    const float values[] = { 1.0f, 1.5f, 2.0f, 1.25f };
    std::memcpy(density->typedData(), values, sizeof(values));
}

TEST(BufferStream, WorkedExampleHasItsExactBytes)
{
    BufferSet set;
    addDensity(set);
    std::ostringstream stream;
    set.writeToStream(stream, BufferSet::UNCHECKED, BufferSet::kFlagPersistent);
    const Bytes expected
        = Expected().header(1, 4).record(3, 16, 2, "Density").items<float>({ 1.0f, 1.5f, 2.0f, 1.25f }).bytes();
    EXPECT_EQ(expected.size(), 55u);
    EXPECT_EQ(bytesOf(stream), expected);

    // A mask the column lacks selects nothing: the header alone.
    std::ostringstream none;
    set.writeToStream(none, BufferSet::UNCHECKED, BufferSet::kFlagReordered);
    EXPECT_EQ(bytesOf(none), Expected().header(0, 4).bytes());
}

TEST(BufferStream, SelectsEnabledColumnsHoldingTheMaskInSetOrder)
{
    BufferSet set;
    set.resize(2);
    auto* a = set.addUniqueBuffer<int>("A", false, nullptr, 7);
    auto* b = set.addUniqueBuffer<unsigned char>("B", false, nullptr, 9);
    auto* c = set.addDisabledUniqueBuffer<double>("C", false);
    auto* d = set.addUniqueBuffer<Math::vec3f>("D", false);
    a->setFlags(3);
    b->setFlags(2);
    c->setFlags(2);
    d->setFlags(1);
    // Pooled swap columns are scratch, never records.
    set.setKeepSwapBuffers(true);
    set.getOrCreateSwapBuffer(a);

    std::ostringstream all;
    set.writeToStream(all, BufferSet::UNCHECKED, 0);
    EXPECT_EQ(bytesOf(all),
        Expected()
            .header(3, 2)
            .record(5, 8, 3, "A")
            .items<int>({ 7, 7 })
            .record(2, 2, 2, "B")
            .items<unsigned char>({ 9, 9 })
            .record(9, 24, 1, "D")
            .items(std::vector<Math::vec3f>(2, Math::vec3f(0, 0, 0)))
            .bytes());

    std::ostringstream persistent;
    set.writeToStream(persistent, BufferSet::UNCHECKED, 2);
    EXPECT_EQ(bytesOf(persistent),
        Expected()
            .header(2, 2)
            .record(5, 8, 3, "A")
            .items<int>({ 7, 7 })
            .record(2, 2, 2, "B")
            .items<unsigned char>({ 9, 9 })
            .bytes());
}

TEST(BufferStream, EmptySetWritesEmptyRecords)
{
    BufferSet set;
    auto* column = set.addUniqueBuffer<double>("Mass", false);
    column->setFlags(2);
    std::ostringstream stream;
    set.writeToStream(stream, BufferSet::UNCHECKED, 2);
    EXPECT_EQ(bytesOf(stream), Expected().header(1, 0).record(4, 0, 2, "Mass").bytes());
}

TEST(BufferStream, ListColumnsWriteTheirLayoutAndPatchTheByteCount)
{
    BufferSet set;
    set.resize(3);
    auto* lists = set.addBufferByTypeIndex("Hits", typeid(Vec3fList16));
    lists->setFlags(2);
    auto* items = static_cast<BufferSet::TypedBuffer<Vec3fList16>*>(lists)->typedData();
    items[1].push_back(Math::vec3f(1, 2, 3));
    for (int i = 0; i < 3; ++i)
        items[2].push_back(Math::vec3f(float(i), 0, -1));

    Expected data;
    data.value(std::uint16_t(0));
    data.value(std::uint16_t(1)).value(Math::vec3f(1, 2, 3));
    data.value(std::uint16_t(3)).items(std::vector<Math::vec3f> { { 0, 0, -1 }, { 1, 0, -1 }, { 2, 0, -1 } });
    ASSERT_EQ(data.bytes().size(), 2u + 14u + 38u);

    std::ostringstream stream;
    set.writeToStream(stream, BufferSet::UNCHECKED, 2);
    Expected expected = Expected().header(1, 3).record(34, 54, 2, "Hits");
    Bytes wanted = expected.bytes();
    wanted.insert(wanted.end(), data.bytes().begin(), data.bytes().end());
    EXPECT_EQ(bytesOf(stream), wanted);

    // Compression requested: the same list layout, the record marked with 4.
    std::ostringstream compressed;
    set.writeToStream(compressed, BufferSet::COMPRESS | BufferSet::UNCHECKED, 2);
    Bytes marked = Expected().header(1, 3).record(34, 54, 6, "Hits").bytes();
    marked.insert(marked.end(), data.bytes().begin(), data.bytes().end());
    EXPECT_EQ(bytesOf(compressed), marked);
}

TEST(BufferStream, PlainRecordsNeverCarryTheCompressedFlag)
{
    // A column created from a compressed record keeps 4 in its own word.
    BufferSet set;
    set.resize(1);
    auto* lists = set.addBufferByTypeIndex("Lists", typeid(FloatList32));
    lists->setFlags(2 | 4);
    std::ostringstream plain;
    set.writeToStream(plain, BufferSet::UNCHECKED, 2);
    EXPECT_EQ(bytesOf(plain), Expected().header(1, 1).record(26, 4, 2, "Lists").value(std::uint32_t(0)).bytes());

    std::ostringstream compressed;
    set.writeToStream(compressed, BufferSet::COMPRESS | BufferSet::UNCHECKED, 2);
    EXPECT_EQ(bytesOf(compressed), Expected().header(1, 1).record(26, 4, 6, "Lists").value(std::uint32_t(0)).bytes());
}

TEST(BufferStream, ForcedIdComesFirstOnlyWhenUnselected)
{
    BufferSet set;
    set.resize(2);
    auto* density = set.addUniqueBuffer<float>("Density", false, nullptr, 0.5f);
    density->setFlags(2);
    auto* ids = set.addUniqueBuffer<unsigned int>("ID", false, nullptr, 4u);

    std::ostringstream forced;
    set.writeToStream(forced, BufferSet::FORCE_ID_SERIALIZATION | BufferSet::UNCHECKED, 2);
    EXPECT_EQ(bytesOf(forced),
        Expected()
            .header(2, 2)
            .record(6, 8, 0, "ID")
            .items<unsigned>({ 4, 4 })
            .record(3, 8, 2, "Density")
            .items<float>({ 0.5f, 0.5f })
            .bytes());

    ids->setFlags(2);
    std::ostringstream inPlace;
    set.writeToStream(inPlace, BufferSet::FORCE_ID_SERIALIZATION | BufferSet::UNCHECKED, 2);
    EXPECT_EQ(bytesOf(inPlace),
        Expected()
            .header(2, 2)
            .record(3, 8, 2, "Density")
            .items<float>({ 0.5f, 0.5f })
            .record(6, 8, 2, "ID")
            .items<unsigned>({ 4, 4 })
            .bytes());
}

TEST(BufferStream, OrderByIdWritesEveryColumnInIdOrderAndLeavesTheSetAlone)
{
    for (const int threads : { 1, 4 }) {
        Merix::Test::MaxThreadsGuard guard(threads);
        BufferSet set;
        const std::vector<unsigned> idValues = { 30, 10, 40, 20, 0 };
        set.resize(idValues.size());
        auto* ids = set.addUniqueBuffer<unsigned int>("ID", false);
        auto* mass = set.addUniqueBuffer<double>("Mass", false);
        auto* lists = set.addBufferByTypeIndex("Neighbours", typeid(IntList32));
        ids->setFlags(2);
        mass->setFlags(2);
        lists->setFlags(2);
        auto* listItems = static_cast<BufferSet::TypedBuffer<IntList32>*>(lists)->typedData();
        for (std::size_t i = 0; i < idValues.size(); ++i) {
            ids->typedData()[i] = idValues[i];
            mass->typedData()[i] = double(i);
            for (std::size_t k = 0; k < i; ++k)
                listItems[i].push_back(int(i));
        }

        std::vector<std::pair<const BufferSet::AbstractBuffer*, std::size_t>> calls;
        const BufferSet::StreamAvailability available = [&](BufferSet::AbstractBuffer* column, std::size_t index) {
            calls.emplace_back(column, index);
            return index;
        };
        std::ostringstream stream;
        set.writeToStream(stream, BufferSet::ORDER_BY_ID | BufferSet::UNCHECKED, 2, available);

        // Ascending ids 0, 10, 20, 30, 40 are items 4, 1, 3, 0, 2; the list column is written in its layout.
        Expected lists32;
        for (const std::size_t item : { 4, 1, 3, 0, 2 }) {
            lists32.value(std::uint32_t(item));
            for (std::size_t k = 0; k < item; ++k)
                lists32.value(int(item));
        }
        Bytes wanted = Expected()
                           .header(3, 5)
                           .record(6, 20, 2, "ID")
                           .items<unsigned>({ 0, 10, 20, 30, 40 })
                           .record(4, 40, 2, "Mass")
                           .items<double>({ 4, 1, 3, 0, 2 })
                           .record(47, std::int64_t(lists32.bytes().size()), 2, "Neighbours")
                           .bytes();
        wanted.insert(wanted.end(), lists32.bytes().begin(), lists32.bytes().end());
        EXPECT_EQ(bytesOf(stream), wanted) << threads;

        // Once per record, with the set's own column and count.
        const std::vector<std::pair<const BufferSet::AbstractBuffer*, std::size_t>> expectedCalls
            = { { ids, 5 }, { mass, 5 }, { lists, 5 } };
        EXPECT_EQ(calls, expectedCalls);
        // The set's own columns are unchanged.
        for (std::size_t i = 0; i < idValues.size(); ++i) {
            EXPECT_EQ(ids->typedData()[i], idValues[i]);
            EXPECT_EQ(mass->typedData()[i], double(i));
            EXPECT_EQ(listItems[i].size(), i);
        }
    }
}

TEST(BufferStream, PlainColumnsCallTheCallbackOnceWithTheirCount)
{
    BufferSet set;
    addDensity(set);
    auto* empty = set.addBufferByTypeIndex("Lists", typeid(FloatList16));
    empty->setFlags(2);
    std::vector<std::pair<const BufferSet::AbstractBuffer*, std::size_t>> calls;
    std::ostringstream stream;
    set.writeToStream(stream, BufferSet::UNCHECKED, 2, [&](BufferSet::AbstractBuffer* column, std::size_t index) {
        calls.emplace_back(column, index);
        return index;
    });
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].first, set.findBuffer("Density"));
    EXPECT_EQ(calls[0].second, 4u);
    EXPECT_EQ(calls[1].first, empty);
    EXPECT_EQ(calls[1].second, 4u);
}

TEST(BufferStream, FailuresLeaveTheirDocumentedBytes)
{
    const Bytes version = Expected().value(std::int32_t(56)).bytes();
    struct Case
    {
        const char* what;
        std::function<void(BufferSet&)> prepare;
        std::uint32_t flags;
        std::string message;
        bool invalidArgument;
        Bytes left;
    };
    const Case cases[] = {
        { "force and order", [](BufferSet& set) { set.addUniqueBuffer<unsigned>("ID", false); },
            BufferSet::FORCE_ID_SERIALIZATION | BufferSet::ORDER_BY_ID,
            "The FORCE_ID_SERIALIZATION flag is incompatible with the ORDER_BY_ID flag!", false, version },
        { "force without ID", [](BufferSet&) {}, BufferSet::FORCE_ID_SERIALIZATION,
            "FORCE_ID_SERIALIZATION is enabled, but there is no ID buffer!", false, version },
        { "force with disabled ID", [](BufferSet& set) { set.addDisabledUniqueBuffer<unsigned>("ID", false); },
            BufferSet::FORCE_ID_SERIALIZATION, "FORCE_ID_SERIALIZATION is enabled, but ID buffer is disabled!", false,
            version },
        { "order without ID", [](BufferSet&) {}, BufferSet::ORDER_BY_ID,
            "ORDER_BY_ID is enabled, but there is no ID buffer!", false, Expected().header(1, 4).bytes() },
        { "order with disabled ID", [](BufferSet& set) { set.addDisabledUniqueBuffer<unsigned>("ID", false); },
            BufferSet::ORDER_BY_ID, "ORDER_BY_ID is enabled, but there is no ID buffer!", false,
            Expected().header(1, 4).bytes() },
        { "order with int ID", [](BufferSet& set) { set.addUniqueBuffer<int>("ID", false); }, BufferSet::ORDER_BY_ID,
            "Buffer has wrong type!", true, Expected().header(1, 4).bytes() },
        { "type without id",
            [](BufferSet& set) { set.addUniqueBuffer<ParentIdAndLevel>("Parents", false)->setFlags(2); }, 0,
            "Could not find type!", false,
            [] {
                Expected e;
                e.header(2, 4).record(3, 16, 2, "Density").items<float>({ 1.0f, 1.5f, 2.0f, 1.25f });
                return e.bytes();
            }() },
        { "step-2 lists with elements",
            [](BufferSet& set) {
                auto* hits = set.addUniqueBuffer<Vec3fListStep2>("Hits", false);
                hits->setFlags(2);
                hits->typedData()[1].push_back(Math::vec3f(1, 1, 1));
            },
            0, "Could not find type!", false,
            [] {
                Expected e;
                e.header(2, 4).record(3, 16, 2, "Density").items<float>({ 1.0f, 1.5f, 2.0f, 1.25f });
                return e.bytes();
            }() },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        BufferSet set;
        addDensity(set);
        c.prepare(set);
        const std::vector<float> before = { 1.0f, 1.5f, 2.0f, 1.25f };
        std::ostringstream stream;
        if (c.invalidArgument)
            expectCriticalThrow<std::invalid_argument>(
                [&] { set.writeToStream(stream, c.flags | BufferSet::UNCHECKED, 2); }, c.message);
        else
            expectCriticalThrow<std::runtime_error>(
                [&] { set.writeToStream(stream, c.flags | BufferSet::UNCHECKED, 2); }, c.message);
        EXPECT_EQ(bytesOf(stream), c.left);
        const float* density = set.getTypedBuffer<float>("Density")->typedData();
        EXPECT_EQ(std::vector<float>(density, density + 4), before);
    }
}

TEST(BufferStream, AFailingColumnWriterLeavesItsRecordFieldsUpToTheName)
{
    // The availability callback fails before the compressed column's first block: the record's fields stay.
    BufferSet set;
    addDensity(set);
    std::ostringstream stream;
    const auto failing
        = [](BufferSet::AbstractBuffer*, std::size_t) -> std::size_t { throw std::runtime_error("data lost"); };
    EXPECT_THROW(set.writeToStream(stream, BufferSet::COMPRESS | BufferSet::UNCHECKED, 2, failing), std::runtime_error);
    EXPECT_EQ(bytesOf(stream), Expected().header(1, 4).record(3, 16, 6, "Density").bytes());
    // A checked stream is gathered whole before it goes out: a failure leaves the stream without a byte of it.
    std::ostringstream checked;
    EXPECT_THROW(set.writeToStream(checked, BufferSet::COMPRESS, 2, failing), std::runtime_error);
    EXPECT_TRUE(checked.str().empty());
}

TEST(BufferStream, RefusesWhatItCannotWriteFaithfully)
{
    // More items than the 32-bit count holds: refused before any byte (a set without columns holds no storage).
    {
        BufferSet set;
        set.resize(std::size_t(1) << 32);
        std::ostringstream stream;
        expectCriticalThrow<std::runtime_error>([&] { set.writeToStream(stream, BufferSet::UNCHECKED, 0); },
            "Buffer set has too many items for a buffer stream!");
        EXPECT_TRUE(stream.str().empty());
        set.resize(0);
    }
    // A stream that cannot seek could not get its byte counts patched.
    {
        BufferSet set;
        addDensity(set);
        UnseekableBuffer sink;
        std::ostream stream(&sink);
        expectCriticalThrow<std::runtime_error>([&] { set.writeToStream(stream, BufferSet::UNCHECKED, 2); },
            "Buffer stream needs a seekable output stream!");
    }
    // A stream that runs out of room fails the write instead of counting it as written; one room size per field.
    for (const std::size_t room : { 0u, 3u, 12u, 20u, 35u, 40u, 54u }) {
        SCOPED_TRACE(room);
        BufferSet set;
        addDensity(set);
        FixedRoomBuffer sink(room);
        std::ostream stream(&sink);
        expectCriticalThrow<std::runtime_error>(
            [&] { set.writeToStream(stream, BufferSet::UNCHECKED, 2); }, "Could not write the buffer stream!");
    }
    // The exact room suffices.
    {
        BufferSet set;
        addDensity(set);
        FixedRoomBuffer sink(55);
        std::ostream stream(&sink);
        set.writeToStream(stream, BufferSet::UNCHECKED, 2);
        EXPECT_TRUE(stream.good());
    }
}

TEST(BufferStream, RepeatedOrderedWritesReuseTheirScratch)
{
    BufferSet set;
    set.resize(3);
    auto* ids = set.addUniqueBuffer<unsigned int>("ID", false);
    ids->setFlags(2);
    ids->typedData()[0] = 2;
    ids->typedData()[1] = 0;
    ids->typedData()[2] = 1;
    std::ostringstream first;
    set.writeToStream(first, BufferSet::ORDER_BY_ID | BufferSet::UNCHECKED, 2);
    const std::size_t columns = set.buffers().size();
    std::ostringstream second;
    set.writeToStream(second, BufferSet::ORDER_BY_ID | BufferSet::UNCHECKED, 2);
    EXPECT_EQ(first.str(), second.str());
    // The swap column was pooled once and reused.
    EXPECT_EQ(set.buffers().size(), columns);
    EXPECT_EQ(bytesOf(second), Expected().header(1, 3).record(6, 12, 2, "ID").items<unsigned>({ 0, 1, 2 }).bytes());
}

TEST(BufferStream, WritersOnSeveralThreadsKeepTheirOwnOrder)
{
    // Each OpenMP thread writes a set of its own, as rigid samplings are written from a parallel loop.
    constexpr int kWriters = 4;
    std::vector<std::string> streams(kWriters);
#pragma omp parallel for num_threads(kWriters)
    for (int w = 0; w < kWriters; ++w) {
        BufferSet set;
        const std::size_t n = 1000 + 100 * static_cast<std::size_t>(w);
        set.resize(n);
        auto* ids = set.addUniqueBuffer<unsigned int>("ID", false);
        ids->setFlags(2);
        for (std::size_t i = 0; i < n; ++i)
            ids->typedData()[i] = static_cast<unsigned>((i * 7919) % n);
        std::ostringstream stream;
        for (int round = 0; round < 5; ++round) {
            stream.str("");
            set.writeToStream(stream, BufferSet::ORDER_BY_ID | BufferSet::UNCHECKED, 2);
        }
        streams[static_cast<std::size_t>(w)] = stream.str();
    }
    for (int w = 0; w < kWriters; ++w) {
        const std::size_t n = 1000 + 100 * static_cast<std::size_t>(w);
        const std::string& text = streams[static_cast<std::size_t>(w)];
        ASSERT_EQ(text.size(), 12 + 22 + 4 * n) << w;
        const auto* ids = reinterpret_cast<const unsigned char*>(text.data()) + 34;
        for (std::size_t i = 0; i < n; ++i) {
            unsigned id;
            std::memcpy(&id, ids + 4 * i, 4);
            ASSERT_EQ(id, i) << w;
        }
    }
}

TEST(ColumnRecords, PlainColumnsWriteTheirMemoryImage)
{
    BufferSet::TypedBuffer<bool> flags("Flags", true, false);
    flags.resize(3, 0);
    flags.typedData()[1] = true;
    std::ostringstream stream;
    flags.writeToStream(stream, 0, 3, 0, {});
    EXPECT_EQ(bytesOf(stream), (Bytes { 0, 1, 0 }));

    // A sub-range, and nothing at all (not even the callback) for a count of 0.
    BufferSet::TypedBuffer<int> values("Values", true, 0);
    values.resize(15, 0);
    for (int i = 0; i < 15; ++i)
        values.typedData()[i] = i;
    std::ostringstream part;
    values.writeToStream(part, 3, 2, 0, {});
    EXPECT_EQ(bytesOf(part), Expected().items<int>({ 3, 4 }).bytes());
    int calls = 0;
    const BufferSet::StreamAvailability counting = [&](BufferSet::AbstractBuffer*, std::size_t index) {
        ++calls;
        return index;
    };
    std::ostringstream nothing;
    values.writeToStream(nothing, 20, 0, 0, counting);
    EXPECT_TRUE(nothing.str().empty());
    EXPECT_EQ(calls, 0);
}

TEST(ColumnRecords, RangesBeyondTheColumnAreRefused)
{
    BufferSet::TypedBuffer<int> values("Values", true, 0);
    BufferSet::TypedBufferOfLists<IntList16> lists("Lists", true, IntList16());
    values.resize(15, 0);
    lists.resize(15, 0);
    for (BufferSet::AbstractBuffer* column : std::initializer_list<BufferSet::AbstractBuffer*> { &values, &lists }) {
        for (const auto& [start, count] : { std::pair<std::size_t, std::size_t>(10, 10), { 16, 0 }, { 1, SIZE_MAX } }) {
            if (column == &values && count == 0)
                continue; // a count of 0 writes nothing whatever the start
            std::ostringstream stream;
            expectCriticalThrow<std::runtime_error>(
                [&, start = start, count = count] { column->writeToStream(stream, start, count, 0, {}); },
                "Writing stream on undefined Buffer data!");
            EXPECT_TRUE(stream.str().empty());
        }
    }
}

TEST(ColumnRecords, ListColumnsCallTheCallbackEvenForNoItems)
{
    BufferSet::TypedBufferOfLists<DoubleList64> lists("Lists", true, DoubleList64());
    std::vector<std::size_t> calls;
    std::ostringstream stream;
    lists.writeToStream(stream, 0, 0, 0, [&](BufferSet::AbstractBuffer*, std::size_t index) {
        calls.push_back(index);
        return index;
    });
    EXPECT_EQ(calls, std::vector<std::size_t> { 0 });
    EXPECT_TRUE(stream.str().empty());

    lists.resize(2, 0);
    lists.typedData()[1].push_back(2.5);
    std::ostringstream written;
    lists.writeToStream(written, 0, 2, BufferSet::COMPRESS, {});
    EXPECT_EQ(bytesOf(written), Expected().value(std::uint64_t(0)).value(std::uint64_t(1)).value(2.5).bytes());
}

TEST(ColumnRecords, ListItemsOfPlainColumnsNeverWriteHeapAddresses)
{
    BufferSet::TypedBuffer<RayHitList> hits("Hits", true, RayHitList());
    BufferSet::TypedBuffer<Vec3fListStep2> points("Points", true, Vec3fListStep2());
    hits.resize(3, 0);
    points.resize(2, 0);
    // An emptied list keeps its block: still written as a list without storage.
    points.typedData()[0].push_back(Math::vec3f(1, 2, 3));
    points.typedData()[0].clear();
    std::ostringstream empty;
    hits.writeToStream(empty, 0, 3, 0, {});
    points.writeToStream(empty, 0, 2, 0, {});
    EXPECT_EQ(bytesOf(empty), Bytes(3 * sizeof(RayHitList) + 2 * sizeof(Vec3fListStep2), 0));

    points.typedData()[1].push_back(Math::vec3f(4, 5, 6));
    std::ostringstream refused;
    expectCriticalThrow<std::runtime_error>([&] { points.writeToStream(refused, 0, 2, 0, {}); },
        "Writing lists with elements is not supported for this column!");
    EXPECT_TRUE(refused.str().empty());
}

} // namespace
