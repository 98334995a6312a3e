// Reading whole buffer streams into sets: the record layouts of versions 52 to 56, the load policies, matching
// items by "ID", list columns, and the refusal of damaged or short streams.

#include "buffer_test_support.h"

#include "core/buffers/buffer_set.h"
#include "core/buffers/buffer_stream_errors.h"
#include "core/buffers/buffer_visit.h"
#include "core/buffers/persistent_type_id_manager.h"
#include "core/utility/inline_singleton.h"

#include "common/expect_critical.h"
#include "common/max_threads_guard.h"
#include "common/message_capture.h"

#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <numeric>
#include <sstream>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

using namespace Merix::Core;
namespace Math = Merix::Math;
using Merix::Test::expectCriticalThrow;
using Merix::Test::MaxThreadsGuard;
using Merix::Test::MessageCapture;

// A named namespace: the test area is compiled in unity batches beside files with helpers of the same names.
namespace StreamReaderTest {

// Persistent type ids of the table.
constexpr std::uint32_t kFloatId = 3;
constexpr std::uint32_t kIntId = 5;
constexpr std::uint32_t kUIntId = 6;
constexpr std::uint32_t kVec3fId = 9;
constexpr std::uint32_t kEulerfId = 13;
constexpr std::uint32_t kFloatList16Id = 25;
constexpr std::uint32_t kTypeCount = 50;

const std::string kEnded = BufferStream::kEndedUnexpectedly;
const std::string kDamaged = BufferStream::kDamaged;

/// Stream bytes of any version, field by field (little-endian, packed).
class StreamBytes
{
public:
    StreamBytes(std::int32_t version, std::uint32_t records, std::uint32_t items)
        : m_version(version)
    {
        value(version).value(records).value(items);
    }
    template <class V>
    StreamBytes& value(V v)
    {
        const auto* raw = reinterpret_cast<const char*>(&v);
        m_bytes.append(raw, sizeof(V));
        return *this;
    }
    template <class V>
    StreamBytes& items(const std::vector<V>& values)
    {
        for (const V& v : values)
            value(v);
        return *this;
    }
    StreamBytes& raw(const std::string& bytes)
    {
        m_bytes += bytes;
        return *this;
    }
    /// A record header: `size` is the item size in versions 52 and 53, the byte count in the others.
    StreamBytes& record(std::uint32_t type, std::uint64_t size, std::uint32_t flags, const std::string& name)
    {
        if (m_version <= 53)
            value(std::int32_t(0x5A5A5A5A)).value(type).value(static_cast<std::uint32_t>(size));
        else if (m_version <= 55)
            value(type).value(static_cast<std::uint32_t>(size));
        else
            value(type).value(static_cast<std::int64_t>(size));
        return value(flags).value(std::uint32_t(name.size())).raw(name);
    }
    /// A record with its raw float items (byte count or item size as the version wants).
    StreamBytes& floats(const std::string& name, const std::vector<float>& values, std::uint32_t flags = 2)
    {
        record(kFloatId, m_version <= 53 ? 4 : 4 * values.size(), flags, name);
        return items(values);
    }
    const std::string& text() const { return m_bytes; }

private:
    std::int32_t m_version;
    std::string m_bytes;
};

void load(BufferSet& set, const std::string& bytes, BufferSet::NewBufferLoadPolicy policy, std::uint32_t mask = 0,
    std::uint32_t any = 0, bool matching = false)
{
    std::istringstream in(bytes);
    set.loadFromStream(in, policy, mask, any, matching);
}

std::string written(BufferSet& set, std::uint32_t flags = 0, std::uint32_t mask = 0)
{
    std::ostringstream out;
    set.writeToStream(out, flags | BufferSet::UNCHECKED, mask);
    return out.str();
}

template <class T>
std::vector<T> itemsOf(BufferSet& set, const std::string& name)
{
    const BufferSet::TypedBuffer<T>* column = set.getTypedBuffer<T>(name);
    return std::vector<T>(column->typedData(), column->typedData() + column->size());
}

template <class T>
BufferSet::TypedBuffer<T>* addFilled(BufferSet& set, const std::string& name, const std::vector<T>& values,
    std::uint32_t flags = 2, const T& defaultValue = T())
{
    BufferSet::TypedBuffer<T>* column = set.addUniqueBuffer<T>(name, false, nullptr, defaultValue);
    column->setFlags(flags);
    if (set.numItems() < values.size())
        set.resize(values.size());
    std::copy(values.begin(), values.end(), column->typedData());
    return column;
}

/// The data part of the first record of a version-56 stream.
std::string firstPayload(const std::string& stream)
{
    std::uint32_t nameLength = 0;
    std::memcpy(&nameLength, stream.data() + 12 + 16, sizeof(nameLength));
    std::int64_t bytes = 0;
    std::memcpy(&bytes, stream.data() + 12 + 4, sizeof(bytes));
    return stream.substr(12 + 20 + nameLength, static_cast<std::size_t>(bytes));
}

TEST(StreamReading, VersionsOutsideTheReadRangeAreRefusedAndSelectedColumnsReset)
{
    for (const std::int32_t version : { 51, 57, 0, -1 }) {
        SCOPED_TRACE(version);
        BufferSet set;
        addFilled<float>(set, "Density", { 1.0f, 2.0f }, 2, 7.0f);
        addFilled<float>(set, "Other", { 3.0f, 4.0f }, 0, 9.0f);
        const std::string bytes = StreamBytes(version, 1, 2).floats("Density", { 5.0f, 6.0f }).text();
        expectCriticalThrow<std::runtime_error>(
            [&] { load(set, bytes, BufferSet::ADD, 2); }, "This file version is not supported!");
        EXPECT_EQ(itemsOf<float>(set, "Density"), (std::vector<float> { 7.0f, 7.0f }));
        EXPECT_EQ(itemsOf<float>(set, "Other"), (std::vector<float> { 3.0f, 4.0f }));
        std::vector<std::string> names;
        std::istringstream in(bytes);
        expectCriticalThrow<std::runtime_error>(
            [&] { BufferSet::getPresentBuffersInStream(in, &names); }, "This file version is not supported!");
    }
}

TEST(StreamReading, EveryVersionSkipsByItsOwnSizeField)
{
    // A skipped record of each version is followed by one that loads: a wrong skip would misread it.
    for (const std::int32_t version : { 52, 53, 54, 55, 56 }) {
        SCOPED_TRACE(version);
        StreamBytes bytes(version, 2, 3);
        if (version == 53) {
            // Every data part of version 53 is compressed; only its item size × count moves a skip.
            bytes.record(kIntId, 4, 0, "Unknown").items(std::vector<int> { 1, 2, 3 });
        } else {
            bytes.record(kIntId, version <= 53 ? 4 : 12, 0, "Unknown").items(std::vector<int> { 1, 2, 3 });
        }
        if (version == 53) {
            BufferSet source;
            addFilled<float>(source, "Density", { 0.5f, 1.5f, 2.5f });
            bytes.record(kFloatId, 4, 0, "Density").raw(firstPayload(written(source, BufferSet::COMPRESS)));
        } else {
            bytes.floats("Density", { 0.5f, 1.5f, 2.5f });
        }
        const std::string trailer = "tail";
        BufferSet set;
        addFilled<float>(set, "Density", { 0.0f });
        std::istringstream in(bytes.text() + trailer);
        set.loadFromStream(in, BufferSet::IGNORE, 0, 0, false);
        EXPECT_EQ(itemsOf<float>(set, "Density"), (std::vector<float> { 0.5f, 1.5f, 2.5f }));
        EXPECT_EQ(set.findBuffer("Unknown"), nullptr);
        EXPECT_EQ(static_cast<std::size_t>(in.tellg()), bytes.text().size());
        std::vector<std::string> names { "kept" };
        std::istringstream listed(bytes.text() + trailer);
        BufferSet::getPresentBuffersInStream(listed, &names);
        EXPECT_EQ(names, (std::vector<std::string> { "kept", "Unknown", "Density" }));
        // Version 53 stores the item size only, and its compressed data parts are not item size × count long.
        if (version != 53) {
            EXPECT_EQ(static_cast<std::size_t>(listed.tellg()), bytes.text().size());
        }
    }
}

TEST(StreamReading, TheCompressedFlagDecidesPerRecordOutsideVersion53)
{
    BufferSet source;
    addFilled<float>(source, "Density", { 0.25f, 0.5f, 4.0f });
    const std::string compressed = firstPayload(written(source, BufferSet::COMPRESS));
    for (const std::int32_t version : { 52, 54, 55, 56 }) {
        SCOPED_TRACE(version);
        StreamBytes bytes(version, 2, 3);
        bytes.record(kFloatId, version <= 53 ? 4 : compressed.size(), 2 | 4, "Packed").raw(compressed);
        bytes.floats("Plain", { 1.0f, 2.0f, 3.0f });
        BufferSet set;
        load(set, bytes.text(), BufferSet::ADD);
        EXPECT_EQ(itemsOf<float>(set, "Packed"), (std::vector<float> { 0.25f, 0.5f, 4.0f }));
        EXPECT_EQ(itemsOf<float>(set, "Plain"), (std::vector<float> { 1.0f, 2.0f, 3.0f }));
        // A created column takes the record's flags as they were stored.
        EXPECT_EQ(set.findBuffer("Packed")->flags(), 6u);
    }
}

TEST(StreamReading, OnlyVersion53StreamsAreCompressedAndThePositionStays)
{
    const std::pair<std::string, bool> cases[] = {
        { StreamBytes(53, 0, 0).text(), true },
        { StreamBytes(52, 0, 0).text(), false },
        { StreamBytes(56, 0, 0).text(), false },
        { StreamBytes(54, 0, 0).text(), false },
        { std::string("\x35\x00", 2), false },
        { std::string(), false },
    };
    for (const auto& [bytes, expected] : cases) {
        std::istringstream in("ab" + bytes);
        in.seekg(2);
        EXPECT_EQ(BufferSet::isStreamCompressed(in), expected);
        EXPECT_TRUE(in.good());
        EXPECT_EQ(in.tellg(), std::streampos(2));
    }
    // Compressed columns of a version-56 stream do not make the stream compressed.
    BufferSet set;
    addFilled<float>(set, "Density", { 1.0f });
    std::istringstream in(written(set, BufferSet::COMPRESS));
    EXPECT_FALSE(BufferSet::isStreamCompressed(in));
}

TEST(StreamReading, ZeroRecordsSizeTheSetAndResetTheSelectedColumns)
{
    BufferSet set;
    addFilled<float>(set, "Density", { 1.0f, 2.0f }, 2, 7.0f);
    load(set, StreamBytes(56, 0, 5).text(), BufferSet::IGNORE, 2);
    EXPECT_EQ(set.numItems(), 5u);
    EXPECT_EQ(itemsOf<float>(set, "Density"), std::vector<float>(5, 7.0f));
    EXPECT_TRUE(set.loadedBufferNames().empty());
}

TEST(StreamPolicies, MissingAndUnselectedColumnsFollowThePolicy)
{
    // "Missing" is not in the set; "Off" is disabled; "Unmarked" lacks the mask bit 2.
    const auto stream = [] {
        StreamBytes bytes(56, 3, 2);
        bytes.floats("Missing", { 1.0f, 2.0f }, 3);
        bytes.floats("Off", { 3.0f, 4.0f }, 2);
        bytes.floats("Unmarked", { 5.0f, 6.0f }, 2);
        return bytes.text();
    }();
    struct Case
    {
        BufferSet::NewBufferLoadPolicy policy;
        bool loaded;
        std::uint32_t createdFlags;
    };
    for (const Case& c : { Case { BufferSet::IGNORE, false, 0 }, Case { BufferSet::ADD, true, 3 },
             Case { BufferSet::ADD_AS_NONPERISTENT, true, 1 } }) {
        SCOPED_TRACE(static_cast<int>(c.policy));
        BufferSet set;
        set.resize(2);
        BufferSet::TypedBuffer<float>* off = set.addDisabledUniqueBuffer<float>("Off", false);
        off->setFlags(2);
        addFilled<float>(set, "Unmarked", { 8.0f, 8.0f }, 0);
        load(set, stream, c.policy, 2);
        const BufferSet::AbstractBuffer* missing = set.findBuffer("Missing");
        EXPECT_EQ(off->isEnabled(), c.loaded);
        if (!c.loaded) {
            EXPECT_EQ(missing, nullptr);
            EXPECT_EQ(itemsOf<float>(set, "Unmarked"), (std::vector<float> { 8.0f, 8.0f }));
            EXPECT_TRUE(set.loadedBufferNames().empty());
            continue;
        }
        ASSERT_NE(missing, nullptr);
        EXPECT_EQ(missing->flags(), c.createdFlags);
        EXPECT_EQ(itemsOf<float>(set, "Missing"), (std::vector<float> { 1.0f, 2.0f }));
        EXPECT_EQ(itemsOf<float>(set, "Off"), (std::vector<float> { 3.0f, 4.0f }));
        EXPECT_EQ(itemsOf<float>(set, "Unmarked"), (std::vector<float> { 5.0f, 6.0f }));
        // Existing columns keep their own flags.
        EXPECT_EQ(off->flags(), 2u);
        EXPECT_EQ(set.loadedBufferNames(), (std::vector<std::string> { "Missing", "Off", "Unmarked" }));
    }
}

TEST(StreamPolicies, NonPersistentAddingRefusesAnAnyMaskOnlyWhenItCreates)
{
    const std::string stream = StreamBytes(56, 1, 2).floats("Density", { 1.0f, 2.0f }).text();
    BufferSet existing;
    addFilled<float>(existing, "Density", { 0.0f, 0.0f });
    load(existing, stream, BufferSet::ADD_AS_NONPERISTENT, 0, 2);
    EXPECT_EQ(itemsOf<float>(existing, "Density"), (std::vector<float> { 1.0f, 2.0f }));

    BufferSet lacking;
    expectCriticalThrow<std::runtime_error>([&] { load(lacking, stream, BufferSet::ADD_AS_NONPERISTENT, 0, 2); },
        "ADD_AS_NONPERISTENT must not be used with flagMaskAny!");
    EXPECT_EQ(lacking.findBuffer("Density"), nullptr);
}

TEST(StreamPolicies, UnknownTypesAreSkippedUnderEveryPolicyAndPrototypeLessTypesRefused)
{
    for (const auto policy : { BufferSet::IGNORE, BufferSet::ADD, BufferSet::ADD_AS_NONPERISTENT }) {
        StreamBytes bytes(56, 3, 2);
        bytes.record(kTypeCount, 8, 2, "Name").items(std::vector<float> { 9.0f, 9.0f });
        bytes.record(0xFFFFFFFFu, 4, 2, "").items(std::vector<float> { 9.0f });
        bytes.floats("Density", { 1.0f, 2.0f });
        BufferSet set;
        addFilled<float>(set, "Density", { 0.0f, 0.0f });
        MessageCapture capture;
        load(set, bytes.text(), policy);
        EXPECT_TRUE(capture.contains(QtCriticalMsg, QStringLiteral("Buffer \"Name\" has an unkown buffer type!")));
        EXPECT_TRUE(capture.contains(QtCriticalMsg, QStringLiteral("Buffer \"\" has an unkown buffer type!")));
        EXPECT_EQ(set.findBuffer("Name"), nullptr);
        EXPECT_EQ(itemsOf<float>(set, "Density"), (std::vector<float> { 1.0f, 2.0f }));
    }
    StreamBytes euler(56, 1, 1);
    euler.record(kEulerfId, 12, 2, "Angles").items(std::vector<float> { 1.0f, 2.0f, 3.0f });
    BufferSet set;
    expectCriticalThrow<std::runtime_error>(
        [&] { load(set, euler.text(), BufferSet::ADD); }, "Buffer prototype not available for this type!");
    // Under IGNORE the record is only skipped.
    load(set, euler.text(), BufferSet::IGNORE);
    EXPECT_EQ(set.findBuffer("Angles"), nullptr);
}

TEST(StreamPolicies, NamesDecideNotTypesAndARepeatedNameLoadsTwice)
{
    // An int record named like a float column of the same item size goes to the float column as it is.
    StreamBytes bytes(56, 3, 2);
    bytes.record(kIntId, 8, 2, "Density").items(std::vector<int> { 0x3F800000, 0x40000000 });
    bytes.floats("Density", { 5.0f, 6.0f });
    bytes.floats("", { 7.0f, 8.0f });
    BufferSet set;
    addFilled<float>(set, "Density", { 0.0f, 0.0f });
    load(set, bytes.text(), BufferSet::ADD);
    EXPECT_EQ(itemsOf<float>(set, "Density"), (std::vector<float> { 5.0f, 6.0f }));
    EXPECT_EQ(set.loadedBufferNames(), (std::vector<std::string> { "Density", "Density", "" }));
    std::vector<std::string> listed;
    std::istringstream names(bytes.text());
    BufferSet::getPresentBuffersInStream(names, &listed);
    EXPECT_EQ(listed, (std::vector<std::string> { "Density", "Density", "" }));
    // An empty name matches nothing: each such record makes a column of its own.
    load(set, bytes.text(), BufferSet::ADD);
    std::size_t unnamed = 0;
    for (const auto& column : set.buffers())
        unnamed += column->name().empty() ? 1 : 0;
    EXPECT_EQ(unnamed, 2u);

    BufferSet first;
    addFilled<float>(first, "Density", { 0.0f, 0.0f });
    load(first,
        StreamBytes(56, 1, 2).record(kIntId, 8, 2, "Density").items(std::vector<int> { 0x3F800000, 0x40000000 }).text(),
        BufferSet::IGNORE);
    EXPECT_EQ(itemsOf<float>(first, "Density"), (std::vector<float> { 1.0f, 2.0f }));
}

TEST(StreamPolicies, ARecordOfAnotherItemLayoutThanItsColumnIsDamage)
{
    // Read with the column's own type, such a record would put every later record out of step.
    struct Case
    {
        std::int32_t version;
        std::uint32_t type;
        std::uint64_t size;
    };
    for (const Case& c : { Case { 56, kVec3fId, 24 }, Case { 52, kFloatId, 12 }, Case { 56, kFloatList16Id, 24 } }) {
        SCOPED_TRACE(c.type);
        StreamBytes bytes(c.version, 1, 2);
        bytes.record(c.type, c.size, 2, "Density").raw(std::string(24, '\0'));
        BufferSet set;
        addFilled<float>(set, "Density", { 1.0f, 2.0f }, 2, 3.0f);
        expectCriticalThrow<std::runtime_error>([&] { load(set, bytes.text(), BufferSet::ADD, 2); }, kDamaged);
        EXPECT_EQ(itemsOf<float>(set, "Density"), (std::vector<float> { 3.0f, 3.0f }));
    }
}

/// A set of `ids` with a selected float column "Value" and the unselected "ID" (flag 8, mask 2).
BufferSet idSet(const std::vector<unsigned int>& ids)
{
    BufferSet set;
    addFilled<unsigned int>(set, "ID", ids, 8);
    std::vector<float> values(ids.size(), -1.0f);
    addFilled<float>(set, "Value", values, 2);
    return set;
}

/// The stream of `ids` with "Value" = 10 × id (and no "ID" record when `withIds` is false).
std::string idStream(const std::vector<unsigned int>& ids, bool withIds = true)
{
    BufferSet set;
    std::vector<float> values;
    for (unsigned int id : ids)
        values.push_back(10.0f * static_cast<float>(id));
    addFilled<float>(set, "Value", values, 2);
    if (withIds)
        addFilled<unsigned int>(set, "ID", ids, 2);
    return written(set);
}

TEST(IndexMatching, PreconditionsAreCheckedInOrder)
{
    const std::string stream = idStream({ 0, 1, 2 });
    struct Case
    {
        std::function<BufferSet()> make;
        std::uint32_t mask;
        std::string text;
        bool invalidArgument;
    };
    const Case cases[] = {
        { [] {
             BufferSet set;
             addFilled<float>(set, "Value", { 1.0f, 1.0f, 1.0f });
             return set;
         },
            2, "Can't reorder by indices without a given index buffer!", false },
        { [] {
             BufferSet set;
             set.resize(3);
             set.addDisabledUniqueBuffer<unsigned int>("ID", false)->setFlags(8);
             return set;
         },
            2, "Can't reorder by indices without a given index buffer!", false },
        { [] {
             BufferSet set;
             addFilled<float>(set, "ID", { 1.0f, 1.0f, 1.0f }, 8);
             return set;
         },
            2, "Buffer has wrong type!", true },
        { [] {
             return idSet({ 0, 1, 2 });
         },
            0, "Can't perform index matching if the existing index buffer is overwritten.", false },
        { [] {
             return idSet({ 0, 1, 2, 3 });
         },
            2, "Rejected data because the buffer size in the file does not match.", true },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        BufferSet set = c.make();
        const std::size_t count = set.numItems();
        const auto run = [&] { load(set, stream, BufferSet::ADD, c.mask, 0, true); };
        if (c.invalidArgument)
            expectCriticalThrow<std::invalid_argument>(run, c.text);
        else
            expectCriticalThrow<std::runtime_error>(run, c.text);
        EXPECT_EQ(set.numItems(), count);
    }
    // The refused 3-item stream leaves the 4-item set's selected column at its defaults.
    BufferSet four = idSet({ 0, 1, 2, 3 });
    EXPECT_THROW(load(four, stream, BufferSet::ADD, 2, 0, true), std::invalid_argument);
    EXPECT_EQ(itemsOf<float>(four, "Value"), std::vector<float>(4, 0.0f));
}

TEST(IndexMatching, ItemsFindTheirIdsWhateverTheOrderOnEitherSide)
{
    MaxThreadsGuard threads(4);
    const auto ascending = [](std::size_t n) {
        std::vector<unsigned int> ids(n);
        std::iota(ids.begin(), ids.end(), 100u);
        return ids;
    };
    const auto reversed = [&](std::size_t n) {
        std::vector<unsigned int> ids = ascending(n);
        std::reverse(ids.begin(), ids.end());
        return ids;
    };
    const auto shuffled = [&](std::size_t n) {
        std::vector<unsigned int> ids = ascending(n);
        for (std::size_t i = 0; i < n; ++i)
            std::swap(ids[i], ids[(i * 7919 + 13) % n]);
        return ids;
    };
    struct Case
    {
        std::vector<unsigned int> setIds;
        std::vector<unsigned int> streamIds;
    };
    // 6000 items take the parallel permutation.
    for (const std::size_t n : { std::size_t(1), std::size_t(7), std::size_t(6000) }) {
        for (const Case& c : { Case { ascending(n), ascending(n) }, Case { ascending(n), reversed(n) },
                 Case { shuffled(n), reversed(n) }, Case { reversed(n), shuffled(n) } }) {
            BufferSet set = idSet(c.setIds);
            load(set, idStream(c.streamIds), BufferSet::IGNORE, 2, 0, true);
            ASSERT_EQ(itemsOf<unsigned int>(set, "ID"), c.setIds);
            const std::vector<float> values = itemsOf<float>(set, "Value");
            for (std::size_t i = 0; i < n; ++i)
                ASSERT_EQ(values[i], 10.0f * static_cast<float>(c.setIds[i])) << n << " items, item " << i;
            // The stream's ids went to scratch, not to the loaded names.
            EXPECT_EQ(set.loadedBufferNames(), (std::vector<std::string> { "Value" }));
        }
    }
}

TEST(IndexMatching, WithoutIdsTheStreamCountsAsIdsZeroToNMinusOne)
{
    BufferSet set = idSet({ 3, 1, 0, 2 });
    load(set, idStream({ 0, 1, 2, 3 }, false), BufferSet::IGNORE, 2, 0, true);
    EXPECT_EQ(itemsOf<float>(set, "Value"), (std::vector<float> { 30.0f, 10.0f, 0.0f, 20.0f }));
    EXPECT_EQ(itemsOf<unsigned int>(set, "ID"), (std::vector<unsigned int> { 3, 1, 0, 2 }));

    // No records at all: a set in id order keeps its order, its selected columns at their defaults.
    BufferSet ordered = idSet({ 0, 1, 2 });
    load(ordered, StreamBytes(56, 0, 3).text(), BufferSet::IGNORE, 2, 0, true);
    EXPECT_EQ(itemsOf<unsigned int>(ordered, "ID"), (std::vector<unsigned int> { 0, 1, 2 }));
    EXPECT_EQ(itemsOf<float>(ordered, "Value"), std::vector<float>(3, 0.0f));
}

TEST(IndexMatching, ReadersOnSeveralThreadsKeepTheirOwnScratch)
{
    // Each thread matches its own set and writes another in id order, again and again.
    const std::size_t n = 3000;
    std::vector<std::thread> threads;
    std::vector<int> failures(4, 0);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t, n, &failures] {
            std::vector<unsigned int> ids(n);
            for (std::size_t i = 0; i < n; ++i)
                ids[i] = static_cast<unsigned int>((i * 31 + t) % n) + 1000u * static_cast<unsigned int>(t);
            std::vector<unsigned int> reversedIds(ids.rbegin(), ids.rend());
            for (int round = 0; round < 5; ++round) {
                BufferSet set = idSet(ids);
                load(set, idStream(reversedIds), BufferSet::IGNORE, 2, 0, true);
                BufferSet other = idSet(reversedIds);
                std::ostringstream out;
                other.writeToStream(out, BufferSet::ORDER_BY_ID, 8);
                const std::vector<float> values = itemsOf<float>(set, "Value");
                for (std::size_t i = 0; i < n; ++i)
                    failures[static_cast<std::size_t>(t)] += values[i] != 10.0f * static_cast<float>(ids[i]) ? 1 : 0;
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(failures, std::vector<int>(4, 0));
}

using FloatList16 = SmallVector<float, unsigned short, DefaultMemoryAllocator, 8>;
using FloatList64 = SmallVector<float, unsigned long, DefaultMemoryAllocator, 8>;
using Vec3fList32 = SmallVector<Math::vec3f, unsigned int, DefaultMemoryAllocator, 8>;

template <class List>
std::string listPayload(const std::vector<std::vector<typename List::value_type>>& lists)
{
    std::string bytes;
    for (const auto& list : lists) {
        const auto length = static_cast<typename List::size_type>(list.size());
        bytes.append(reinterpret_cast<const char*>(&length), sizeof(length));
        bytes.append(reinterpret_cast<const char*>(list.data()), list.size() * sizeof(typename List::value_type));
    }
    return bytes;
}

TEST(ListColumns, ListsGrowByTheListRuleAndKeepTheirStorageOtherwise)
{
    struct Case
    {
        std::size_t capacity;
        std::size_t length;
        std::size_t grown;
    };
    for (const Case& c :
        { Case { 0, 5, 8 }, Case { 8, 9, 16 }, Case { 16, 100, 136 }, Case { 16, 3, 16 }, Case { 8, 0, 8 } }) {
        SCOPED_TRACE(c.length);
        BufferSet::TypedBufferOfLists<FloatList16> column("Lists", true, FloatList16());
        column.resize(2, 8);
        column.typedData()[1] = Merix::Test::listOf<FloatList16>(1, c.capacity);
        const float* before = column.typedData()[1].data();
        std::vector<float> values(c.length);
        std::iota(values.begin(), values.end(), 1.0f);
        // The compressed flag is ignored: lists are stored in their list layout.
        std::istringstream in(listPayload<FloatList16>({ values }) + "rest");
        column.loadFromStream(in, 1, 1, true);
        const FloatList16& list = column.typedData()[1];
        EXPECT_EQ(list.capacity(), c.grown);
        ASSERT_EQ(list.size(), c.length);
        EXPECT_TRUE(std::equal(values.begin(), values.end(), list.begin()));
        if (c.grown == c.capacity) {
            EXPECT_EQ(list.data(), before);
        }
        EXPECT_EQ(column.typedData()[0].size(), 0u);
        EXPECT_EQ(static_cast<std::size_t>(in.tellg()), in.str().size() - 4);
    }
}

TEST(ListColumns, SixteenBitListsStopAtTheirLargestCapacity)
{
    for (const std::size_t length : { std::size_t(65528), std::size_t(65529) }) {
        BufferSet::TypedBufferOfLists<FloatList16> column("Lists", true, FloatList16());
        column.resize(1, 8);
        std::istringstream in(listPayload<FloatList16>({ std::vector<float>(length, 2.0f) }));
        if (length == 65528) {
            column.loadFromStream(in, 0, 1, false);
            EXPECT_EQ(column.typedData()[0].size(), 65528u);
        } else {
            expectCriticalThrow<std::runtime_error>([&] { column.loadFromStream(in, 0, 1, false); },
                "Requested size in SmallVector::reserve exceeds data type capacity!");
            EXPECT_EQ(column.typedData()[0].capacity(), 0u);
        }
    }
}

TEST(ListColumns, LengthsTheStreamCannotHoldAreDamage)
{
    // 2^62 floats overflow the byte count; 4 elements are more than the 8 bytes that follow.
    BufferSet::TypedBufferOfLists<FloatList64> column("Lists", true, FloatList64());
    column.resize(1, 8);
    for (const std::uint64_t length : { std::uint64_t(1) << 62, std::uint64_t(4) }) {
        std::string bytes(reinterpret_cast<const char*>(&length), sizeof(length));
        bytes += std::string(8, '\0');
        std::istringstream in(bytes);
        expectCriticalThrow<std::runtime_error>([&] { column.loadFromStream(in, 0, 1, false); }, kDamaged);
        EXPECT_EQ(column.typedData()[0].capacity(), 0u);
    }
    std::istringstream cut(std::string("\x02\x00", 2));
    expectCriticalThrow<std::runtime_error>([&] { column.loadFromStream(cut, 0, 1, false); }, kEnded);
}

TEST(ListColumns, ListRecordsRoundTripThroughTheSetReader)
{
    BufferSet source;
    source.resize(3);
    auto* column = static_cast<BufferSet::TypedBufferOfLists<Vec3fList32>*>(
        source.addBufferByTypeIndex("Neighbours", std::type_index(typeid(Vec3fList32))));
    column->setFlags(2);
    for (std::size_t i = 0; i < 3; ++i)
        column->typedData()[i] = Merix::Test::listOf<Vec3fList32>(i * 4);
    const std::string stream = written(source, BufferSet::COMPRESS);
    BufferSet target;
    load(target, stream, BufferSet::ADD);
    const auto* loaded = target.getTypedBuffer<Vec3fList32>("Neighbours");
    ASSERT_NE(dynamic_cast<const BufferSet::TypedBufferOfLists<Vec3fList32>*>(loaded), nullptr);
    for (std::size_t i = 0; i < 3; ++i)
        EXPECT_TRUE(Merix::Test::sameItem(loaded->typedData()[i], column->typedData()[i])) << i;
}

TEST(DamagedStreams, CountsAndLengthsBeyondTheBytesLeftAreRefusedBeforeAnythingIsSized)
{
    // Padding keeps the streams long enough for their record counts, so each case meets the check it names.
    const std::string padding(40, '\0');
    const std::string name = "DensityOfTheWholeLiquid";
    const auto withName = [&padding](std::uint32_t length) {
        return StreamBytes(56, 1, 1)
            .value(kFloatId)
            .value(std::int64_t(4))
            .value(2u)
            .value(length)
            .raw("ab")
            .raw(padding)
            .text();
    };
    struct Case
    {
        const char* what;
        std::string bytes;
        std::string text;
    };
    const Case cases[] = {
        { "negative byte count",
            StreamBytes(56, 1, 1).record(kFloatId, std::uint64_t(-8), 2, "Skip").raw(padding).text(), kDamaged },
        { "byte count past the end", StreamBytes(56, 1, 1).record(kFloatId, 400, 2, "Skip").raw(padding).text(),
            kDamaged },
        { "32-bit byte count past the end", StreamBytes(54, 1, 1).record(kFloatId, 400, 2, "Skip").raw(padding).text(),
            kDamaged },
        { "name past the end", withName(1000), kDamaged },
        { "records past the end", StreamBytes(56, 1000, 1).text(), kDamaged },
        { "items past the end", StreamBytes(56, 1, 4000000).floats(name, { 1.0f }).text(), kDamaged },
        { "cut inside a header", StreamBytes(56, 2, 0).floats(name, {}).value(kFloatId).value(std::int32_t(4)).text(),
            kEnded },
        { "cut inside raw items", StreamBytes(56, 1, 2).floats(name, { 1.0f }).text(), kEnded },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        BufferSet set;
        addFilled<float>(set, name, { 1.0f }, 2, 5.0f);
        expectCriticalThrow<std::runtime_error>([&] { load(set, c.bytes, BufferSet::IGNORE, 2); }, c.text);
        EXPECT_LE(set.numItems(), 2u);
        EXPECT_EQ(itemsOf<float>(set, name), std::vector<float>(set.numItems(), 5.0f));
    }
}

TEST(DamagedStreams, NamesThatAreNoTextAreRefusedAndAFailedReadLeavesNoColumnItMade)
{
    const std::string damagedName = "Buffer stream is damaged: a column name is not UTF-8 text.";
    struct Case
    {
        const char* what;
        std::string bytes;
        std::string text;
    };
    // Each stream first makes a column the set lacks ("Extra"), then fails.
    const Case cases[] = {
        { "bytes that are no UTF-8",
            StreamBytes(56, 2, 1).floats("Extra", { 1.0f }).floats(std::string("\xff\xff", 2), { 2.0f }).text(),
            damagedName },
        { "a lone continuation byte",
            StreamBytes(56, 2, 1).floats("Extra", { 1.0f }).floats(std::string("I\x80", 2), { 2.0f }).text(),
            damagedName },
        { "a NUL inside",
            StreamBytes(56, 2, 1).floats("Extra", { 1.0f }).floats(std::string("I\0D", 3), { 2.0f }).text(),
            damagedName },
        { "cut after the made column",
            [] {
                const std::string whole
                    = StreamBytes(56, 2, 1).floats("Extra", { 1.0f }).floats("Kept", { 2.0f }).text();
                return whole.substr(0, whole.size() - 2);
            }(),
            kEnded },
    };
    for (const BufferSet::NewBufferLoadPolicy policy : { BufferSet::ADD, BufferSet::ADD_AS_NONPERISTENT }) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            BufferSet set;
            addFilled<float>(set, "Kept", { 7.0f }, 2, 5.0f);
            expectCriticalThrow<std::runtime_error>([&] { load(set, c.bytes, policy, 2); }, c.text);
            ASSERT_EQ(set.buffers().size(), 1u);
            EXPECT_EQ(set.buffers().front()->name(), "Kept");
        }
    }
    // Names in other scripts are text like any other.
    BufferSet set;
    load(set, StreamBytes(56, 1, 1).floats("Dichte \xc3\xa4", { 3.0f }).text(), BufferSet::ADD, 2);
    EXPECT_EQ(itemsOf<float>(set, "Dichte \xc3\xa4"), std::vector<float> { 3.0f });
}

/// A stream buffer over bytes that cannot tell its length or seek, as a pipe.
class PipeBuffer : public std::streambuf
{
public:
    explicit PipeBuffer(const std::string& bytes)
        : m_bytes(bytes.begin(), bytes.end())
    {
        setg(m_bytes.data(), m_bytes.data(), m_bytes.data() + m_bytes.size());
    }

private:
    std::vector<char> m_bytes;
};

TEST(DamagedStreams, PipesReadAndSkipWhatArrives)
{
    MaxThreadsGuard threads(2);
    StreamBytes bytes(56, 2, 2);
    bytes.floats("Skipped", { 1.0f, 2.0f });
    bytes.floats("Density", { 3.0f, 4.0f });
    BufferSet set;
    addFilled<float>(set, "Density", { 0.0f, 0.0f });
    {
        PipeBuffer buffer(bytes.text());
        std::istream in(&buffer);
        set.loadFromStream(in, BufferSet::IGNORE, 0, 0, false);
    }
    EXPECT_EQ(itemsOf<float>(set, "Density"), (std::vector<float> { 3.0f, 4.0f }));
    for (std::size_t cut = 0; cut < bytes.text().size(); ++cut) {
        PipeBuffer buffer(bytes.text().substr(0, cut));
        std::istream in(&buffer);
        MessageCapture capture;
        try {
            set.loadFromStream(in, BufferSet::IGNORE, 0, 0, false);
            ADD_FAILURE() << "a stream cut at " << cut << " was read";
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(std::string(error.what()), kEnded) << cut;
        }
    }
}

// Every strict prefix and every flipped byte of a seed: a correct result or a refusal whose text went out as a
// critical message; the selected column the stream never holds always ends at its defaults.

/// One column of each element type with a prototype (lists excluded), `count` distinct items each.
BufferSet allTypesSet(std::size_t count, bool lists)
{
    BufferSet set;
    set.resize(count);
    const PersistentTypeIDManager& registry = InlineSingleton<PersistentTypeIDManager>::Instance();
    int k = 0;
    for (const PersistentTypeIDManager::TypeMetaInfo& entry : registry.entries()) {
        if (!entry.prototype || entry.prototype->holdsLists() != lists)
            continue;
        // One list type of each size width and element kind is enough.
        if (lists && k++ % 4 != 0)
            continue;
        BufferSet::AbstractBuffer* column
            = set.addBufferByTypeIndex("c" + std::to_string(set.buffers().size()), entry.prototype->typeIndex());
        column->setFlags(2);
        visitBuffer(*column, [](auto&, auto items) {
            using T = typename decltype(items)::value_type;
            for (std::size_t i = 0; i < items.size(); ++i)
                items[i] = Merix::Test::sampleItem<T>(static_cast<int>(i) + 3);
        });
    }
    return set;
}

class Seeds : public testing::Test
{
protected:
    static std::vector<std::pair<std::string, std::string>> seeds()
    {
        std::vector<std::pair<std::string, std::string>> seeds;
        BufferSet plain = allTypesSet(2, false);
        seeds.emplace_back("all types", written(plain));
        BufferSet lists = allTypesSet(3, true);
        seeds.emplace_back("lists", written(lists));
        BufferSet few;
        addFilled<float>(few, "Density", { 1.0f, 2.5f, 3.0f });
        addFilled<Math::vec3f>(few, "Position", { Math::vec3f(1, 2, 3), Math::vec3f(4, 5, 6), Math::vec3f(7, 8, 9) });
        addFilled<int>(few, "Count", { 4, -5, 6 });
        addFilled<unsigned int>(few, "ID", { 2, 0, 1 });
        seeds.emplace_back("compressed", written(few, BufferSet::COMPRESS));
        StreamBytes v52(52, 2, 2);
        v52.floats("Density", { 1.0f, 2.0f }).record(kIntId, 4, 2, "Unknown").items(std::vector<int> { 7, 8 });
        seeds.emplace_back("version 52", v52.text());
        StreamBytes v54(54, 2, 2);
        v54.floats("Density", { 1.0f, 2.0f }).record(kFloatList16Id, 12, 2, "Lists");
        v54.raw(listPayload<FloatList16>({ { 1.0f }, { 2.0f } }));
        seeds.emplace_back("version 54", v54.text());
        return seeds;
    }

    /// Reads `bytes` into a set with the selected marker column, as the caller's `read` does.
    static void readVariant(const std::string& bytes, const std::function<void(std::istream&, BufferSet&)>& read,
        const std::function<std::unique_ptr<std::istream>(const std::string&)>& open, const std::string& what,
        bool resets)
    {
        BufferSet set;
        addFilled<unsigned int>(set, "ID", { 0, 1, 2 }, 8);
        addFilled<float>(set, "Marker", { 1.0f, 1.0f, 1.0f }, 2, 4.0f);
        const std::unique_ptr<std::istream> in = open(bytes);
        MessageCapture capture;
        try {
            read(*in, set);
        } catch (const std::exception& error) {
            const bool runtime = dynamic_cast<const std::runtime_error*>(&error) != nullptr;
            const bool argument = dynamic_cast<const std::invalid_argument*>(&error) != nullptr;
            EXPECT_TRUE(runtime || argument) << what << ": " << error.what();
            EXPECT_TRUE(capture.contains(QtCriticalMsg, QString::fromStdString(error.what())))
                << what << ": " << error.what();
        }
        if (resets) {
            const std::vector<float> marker = itemsOf<float>(set, "Marker");
            EXPECT_EQ(marker, std::vector<float>(set.numItems(), 4.0f)) << what;
        }
    }

    static void fuzz(const std::string& seed, const std::string& name,
        const std::function<std::unique_ptr<std::istream>(const std::string&)>& open)
    {
        const std::function<void(std::istream&, BufferSet&)> reads[] = {
            [](std::istream& in, BufferSet& set) { set.loadFromStream(in, BufferSet::ADD, 2, 0, false); },
            [](std::istream& in, BufferSet& set) { set.loadFromStream(in, BufferSet::IGNORE, 2, 0, true); },
            [](std::istream& in, BufferSet&) {
                std::vector<std::string> names;
                BufferSet::getPresentBuffersInStream(in, &names);
            },
        };
        for (std::size_t r = 0; r < std::size(reads); ++r) {
            for (std::size_t cut = 0; cut < seed.size(); ++cut)
                readVariant(seed.substr(0, cut), reads[r], open, name + " cut at " + std::to_string(cut), r < 2);
            for (std::size_t at = 0; at < seed.size(); ++at) {
                std::string flipped = seed;
                flipped[at] = static_cast<char>(flipped[at] ^ (at % 2 == 0 ? 0xFF : 0x10));
                readVariant(flipped, reads[r], open, name + " flipped at " + std::to_string(at), r < 2);
            }
        }
    }
};

TEST_F(Seeds, EveryPrefixAndFlippedByteFromStringStreams)
{
    MaxThreadsGuard threads(2);
    for (const auto& [name, seed] : seeds())
        fuzz(seed, name, [](const std::string& bytes) { return std::make_unique<std::istringstream>(bytes); });
}

TEST_F(Seeds, EveryPrefixAndFlippedByteFromFiles)
{
    MaxThreadsGuard threads(2);
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const std::string path = dir.filePath(QStringLiteral("seed.bin")).toStdString();
    const auto open = [&path](const std::string& bytes) {
        std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), std::streamsize(bytes.size()));
        return std::make_unique<std::ifstream>(path, std::ios::binary);
    };
    const auto all = seeds();
    // The compressed seed and a list seed: the readers that ask the stream for its length most.
    fuzz(all[2].second, all[2].first, open);
    fuzz(all[4].second, all[4].first, open);
}

} // namespace StreamReaderTest
