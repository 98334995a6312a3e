// Moving items within a column (range swaps, listed items to the tail or into a run) and the deferred gather into
// another column. Run under the sanitizers, the list columns also prove that moves neither copy nor release list
// storage and that every gathered list is released exactly once.

#include "buffer_test_support.h"

#include "core/buffers/buffer_set.h"
#include "core/parallel/op_list.h"

#include "common/expect_critical.h"
#include "common/max_threads_guard.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iterator>
#include <numeric>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

using namespace Merix::Core;
namespace Math = Merix::Math;
using Merix::Test::expectCriticalThrow;
using Merix::Test::MaxThreadsGuard;
using Merix::Test::sameItem;
using Merix::Test::sampleItem;

// Named, so that the file's helpers do not meet those of the other files of a unity batch.
namespace ColumnMovesTest {
namespace {

template <class T>
using Column = BufferSet::TypedBuffer<T>;
template <class T>
using Handle = BufferSet::TypedBufferRef<T>;
using List = ParallelUtils::OpList<unsigned char, ParallelUtils::NoThreadLocalData>;

/// Item `letter` of the lettered columns: A is sampleItem(0), B sampleItem(1), …
template <class T>
T letterItem(char letter)
{
    return sampleItem<T>(letter - 'A');
}

/// A column holding the items of `letters` ("ABCDEF"), with a bound handle.
template <class T>
struct Lettered
{
    explicit Lettered(const std::string& letters)
        : column("Values", true, T())
    {
        handle.bind(&column);
        column.resize(letters.size(), 0);
        for (std::size_t i = 0; i < letters.size(); ++i)
            column.typedData()[i] = letterItem<T>(letters[i]);
    }

    /// The letters of the items, '?' where an item matches no letter.
    std::string letters(std::size_t alphabet = 8) const
    {
        std::string result;
        for (std::size_t i = 0; i < column.size(); ++i) {
            char found = '?';
            for (std::size_t l = 0; l < alphabet && found == '?'; ++l)
                if (sameItem(column.typedData()[i], letterItem<T>(char('A' + l))))
                    found = char('A' + l);
            result += found;
        }
        return result;
    }

    Column<T> column;
    Handle<T> handle;
};

struct MoveCase
{
    const char* what;
    const char* before;
    std::function<void(BufferSet::AbstractBuffer&)> move;
    const char* after;
};

const MoveCase kMoveCases[] = {
    { "swapRanges(0, 3, 3)", "ABCDEF", [](auto& c) { c.swapRanges(0, 3, 3); }, "DEFABC" },
    { "swapRanges(3, 0, 3)", "ABCDEF", [](auto& c) { c.swapRanges(3, 0, 3); }, "DEFABC" },
    { "swapRanges(0, 2, 3)", "ABCDEF", [](auto& c) { c.swapRanges(0, 2, 3); }, "DECABF" },
    { "swapRanges(4, 1, 2)", "ABCDEF", [](auto& c) { c.swapRanges(4, 1, 2); }, "AEFDBC" },
    { "swapRanges(2, 2, 3)", "ABCDEF", [](auto& c) { c.swapRanges(2, 2, 3); }, "ABCDEF" },
    { "swapRanges(0, 3, 0)", "ABCDEF", [](auto& c) { c.swapRanges(0, 3, 0); }, "ABCDEF" },
    { "swapToEnd({1, 3})", "ABCDEF",
        [](auto& c) {
            c.swapToEnd({ 1, 3 });
        },
        "AFCEDB" },
    { "swapToEnd({0, 2, 5})", "ABCDEF",
        [](auto& c) {
            c.swapToEnd({ 0, 2, 5 });
        },
        "EBDCAF" },
    { "swapToEnd({4, 5})", "ABCDEF",
        [](auto& c) {
            c.swapToEnd({ 4, 5 });
        },
        "ABCDEF" },
    { "swapToEnd(all)", "ABCDEF",
        [](auto& c) {
            c.swapToEnd({ 0, 1, 2, 3, 4, 5 });
        },
        "ABCDEF" },
    { "swapToEnd({})", "ABCDEF", [](auto& c) { c.swapToEnd({}); }, "ABCDEF" },
    { "swapToRange({1, 4, 6}, 3, 6)", "ABCDEFGH",
        [](auto& c) {
            c.swapToRange({ 1, 4, 6 }, 3, 6);
        },
        "ADCEBGFH" },
    { "swapToRange({3, 4}, 3, 5)", "ABCDEFGH",
        [](auto& c) {
            c.swapToRange({ 3, 4 }, 3, 5);
        },
        "ABCDEFGH" },
    { "swapToRange({0, 7}, 2, 8)", "ABCDEFGH",
        [](auto& c) {
            c.swapToRange({ 0, 7 }, 2, 8);
        },
        "DBHAEFGC" },
    { "swapToRange({}, 3, 6)", "ABCDEFGH", [](auto& c) { c.swapToRange({}, 3, 6); }, "ABCDEFGH" },
};

// ---------------------------------------------------------------------------------------------------------------
// Every element type moves by the same rules; list items take their storage along.

template <class T>
class MovesOfEveryType : public ::testing::Test
{ };
using Merix::Test::AllElementTypes;
TYPED_TEST_SUITE(MovesOfEveryType, AllElementTypes);

TYPED_TEST(MovesOfEveryType, ItemsLandWhereTheOperationSays)
{
    using T = TypeParam;
    const MaxThreadsGuard threads(3);
    for (const MoveCase& c : kMoveCases) {
        Lettered<T> lettered(c.before);
        Column<T>& column = lettered.column;
        const void* items = column.data();
        const std::size_t capacity = column.capacity();
        // For lists: the storage, size and capacity that each letter's item holds now.
        std::vector<std::vector<std::uintptr_t>> headers(8);
        if constexpr (IsListElementType<T>::value) {
            for (std::size_t i = 0; i < column.size(); ++i) {
                const T& item = column.typedData()[i];
                headers[std::size_t(c.before[i] - 'A')]
                    = { std::uintptr_t(item.data()), std::uintptr_t(item.size()), std::uintptr_t(item.capacity()) };
            }
        }

        c.move(column);

        if constexpr (std::is_same_v<T, bool>) {
            // Two values only: the letters are ambiguous, the items are checked through the other types.
        } else {
            EXPECT_EQ(lettered.letters(), c.after) << c.what;
        }
        EXPECT_EQ(column.data(), items) << c.what;
        EXPECT_EQ(lettered.handle.data(), column.typedData()) << c.what;
        EXPECT_EQ(column.size(), std::strlen(c.before)) << c.what;
        EXPECT_EQ(column.capacity(), capacity) << c.what;
        if constexpr (IsListElementType<T>::value) {
            for (std::size_t i = 0; i < column.size(); ++i) {
                const T& item = column.typedData()[i];
                const std::vector<std::uintptr_t> header
                    = { std::uintptr_t(item.data()), std::uintptr_t(item.size()), std::uintptr_t(item.capacity()) };
                EXPECT_EQ(header, headers[std::size_t(c.after[i] - 'A')]) << c.what << ": " << i;
            }
        }
    }
}

// ---------------------------------------------------------------------------------------------------------------
// Range swaps in parallel.

TEST(ColumnMoves, RangeSwapsGiveTheSameResultOnEveryThreadCount)
{
    struct Case
    {
        unsigned int first, second, count;
    };
    // Disjoint runs, adjacent runs, overlapping runs in both orders, and more threads than pairs.
    const Case cases[]
        = { { 0, 500, 500 }, { 700, 10, 290 }, { 10, 300, 500 }, { 300, 10, 500 }, { 998, 0, 2 }, { 3, 5, 997 } };
    for (const Case& c : cases) {
        std::vector<int> expected(1002);
        std::iota(expected.begin(), expected.end(), 0);
        const std::size_t low = std::min(c.first, c.second);
        const std::size_t high = std::max(c.first, c.second);
        // Overlapping runs exchange only the parts they do not share.
        if (high >= low + c.count)
            std::swap_ranges(
                expected.begin() + long(low), expected.begin() + long(low + c.count), expected.begin() + long(high));
        else
            std::swap_ranges(
                expected.begin() + long(low), expected.begin() + long(high), expected.begin() + long(low + c.count));
        for (int threads : { 1, 4, 8 }) {
            const MaxThreadsGuard guard(threads);
            Column<int> column("Values", true, 0);
            column.resize(expected.size(), 0);
            std::iota(column.typedData(), column.typedData() + column.size(), 0);
            column.swapRanges(c.first, c.second, c.count);
            EXPECT_EQ(std::vector<int>(column.typedData(), column.typedData() + column.size()), expected)
                << c.first << ", " << c.second << ", " << c.count << " on " << threads << " threads";
        }
    }
}

TEST(ColumnMoves, ListsDroppedAfterAMoveToTheEndLeaveTheOthersIntact)
{
    Lettered<IntList32> lettered("ABCDEF");
    lettered.column.swapToEnd({ 1, 3 });
    lettered.column.resize(4, 8); // B and D are released
    EXPECT_EQ(lettered.letters(), "AFCE");
}

// ---------------------------------------------------------------------------------------------------------------
// Broken arguments are refused before anything moves.

TEST(ColumnMoves, BrokenPositionListsAreRefusedWithTheColumnUnchanged)
{
    const std::string toEnd = "Cannot move items to the end of buffer Values: item positions must ascend without "
                              "repeats and lie below the item count!";
    const std::string intoRange = "Cannot move items into a range of buffer Values: item positions must ascend "
                                  "without repeats and lie below the item count!";
    const std::string noRoom = "Cannot move items into a range of buffer Values: the range has no room for every "
                               "listed item!";
    const std::string outside = "Cannot swap ranges of buffer Values: the ranges reach past the item count!";
    struct Case
    {
        const char* what;
        std::function<void(BufferSet::AbstractBuffer&)> move;
        const std::string& text;
    };
    const Case cases[] = {
        { "descending",
            [](auto& c) {
                c.swapToEnd({ 3, 1 });
            },
            toEnd },
        { "repeated",
            [](auto& c) {
                c.swapToEnd({ 2, 2 });
            },
            toEnd },
        { "repeated at the tail",
            [](auto& c) {
                c.swapToEnd({ 7, 7 });
            },
            toEnd },
        { "at the item count",
            [](auto& c) {
                c.swapToEnd({ 1, 8 });
            },
            toEnd },
        { "far past the items", [](auto& c) { c.swapToEnd({ 0xFFFFFFFFu }); }, toEnd },
        { "more entries than items",
            [](auto& c) {
                c.swapToEnd({ 0, 1, 2, 3, 4, 5, 6, 7, 7 });
            },
            toEnd },
        { "range: descending",
            [](auto& c) {
                c.swapToRange({ 5, 4 }, 3, 6);
            },
            intoRange },
        { "range: repeated",
            [](auto& c) {
                c.swapToRange({ 4, 4 }, 3, 6);
            },
            intoRange },
        { "range: at the item count", [](auto& c) { c.swapToRange({ 8 }, 3, 6); }, intoRange },
        { "range: too short",
            [](auto& c) {
                c.swapToRange({ 1, 4, 6 }, 3, 5);
            },
            noRoom },
        { "range: past the items",
            [](auto& c) {
                c.swapToRange({ 1, 2 }, 7, 9);
            },
            noRoom },
        { "range: begin after end", [](auto& c) { c.swapToRange({ 1 }, 5, 3); }, noRoom },
        { "range: wrapping run", [](auto& c) { c.swapToRange({ 1 }, 0xFFFFFFFFu, 0xFFFFFFFFu); }, noRoom },
        { "ranges: second past the items", [](auto& c) { c.swapRanges(0, 6, 3); }, outside },
        { "ranges: first past the items", [](auto& c) { c.swapRanges(7, 0, 2); }, outside },
        { "ranges: equal starts past the items", [](auto& c) { c.swapRanges(7, 7, 2); }, outside },
        { "ranges: wrapping count", [](auto& c) { c.swapRanges(2, 0, 0xFFFFFFFFu); }, outside },
        { "ranges: wrapping start", [](auto& c) { c.swapRanges(0xFFFFFFFFu, 0, 2); }, outside },
    };
    for (const Case& c : cases) {
        Lettered<int> plain("ABCDEFGH");
        expectCriticalThrow<std::invalid_argument>([&] { c.move(plain.column); }, c.text);
        EXPECT_EQ(plain.letters(), "ABCDEFGH") << c.what;
        Lettered<Vec3fList64> lists("ABCDEFGH");
        expectCriticalThrow<std::invalid_argument>([&] { c.move(lists.column); }, c.text);
        EXPECT_EQ(lists.letters(), "ABCDEFGH") << c.what;
    }
}

TEST(ColumnMoves, NothingToMoveIsNoFaultButARunOutsideAnEmptyColumnIs)
{
    Column<float> empty("Values", true, 0.0f);
    empty.swapToEnd({ 0, 1 }); // nothing to move to
    empty.swapToRange({}, 5, 2);
    empty.swapRanges(3, 9, 0);
    EXPECT_EQ(empty.data(), nullptr);
    expectCriticalThrow<std::invalid_argument>([&] { empty.swapRanges(0, 1, 1); },
        "Cannot swap ranges of buffer Values: the ranges reach past the item count!");
}

// ---------------------------------------------------------------------------------------------------------------
// The deferred gather.

/// Records naming the source items `sources`, with arbitrary ids.
uint2 recordsOf(const std::vector<std::uint32_t>& sources)
{
    uint2 records;
    for (std::size_t i = 0; i < sources.size(); ++i)
        records.push_back(IdPair64 { 1000 - i * 7, sources[i] });
    return records;
}

TEST(ColumnGather, AppendsTheGatherAndABarrierAndRunsWithTheList)
{
    Column<float> source("Values", true, 0.0f);
    source.resize(3, 0);
    source.typedData()[0] = 10.0f;
    source.typedData()[1] = 20.0f;
    source.typedData()[2] = 30.0f;
    Column<float> destination("Reorder-Buffer", true, 0.0f);
    destination.resize(5, 0);
    destination.typedData()[3] = -3.0f;
    const uint2 records = { IdPair64 { 7, 2 }, IdPair64 { 3, 0 }, IdPair64 { 9, 1 } };

    List list(4);
    source.reorderItemsCopy(records, 0, &destination, &list);
    EXPECT_EQ(list.getNumPerThreadOperations(), 0u);
    source.reorderItemsCopy(records, 3, &destination, &list);
    ASSERT_EQ(list.getNumPerThreadOperations(), 2u);
    EXPECT_FALSE(list.getPerThreadOperation(0)->isBarrier());
    EXPECT_TRUE(list.getPerThreadOperation(1)->isBarrier());
    EXPECT_EQ(std::vector<float>(destination.typedData(), destination.typedData() + 5),
        (std::vector<float> { 0, 0, 0, -3, 0 }));

    list.execute();
    EXPECT_EQ(std::vector<float>(destination.typedData(), destination.typedData() + 5),
        (std::vector<float> { 30, 10, 20, -3, 0 }));
    EXPECT_EQ(std::vector<float>(source.typedData(), source.typedData() + 3), (std::vector<float> { 10, 20, 30 }));
    EXPECT_EQ(destination.size(), 5u);
    EXPECT_EQ(destination.capacity(), 8u);
    EXPECT_EQ(source.size(), 3u);
}

TEST(ColumnGather, AListDestroyedUnrunGathersIntoTheArraysOfTheRun)
{
    Column<int> source("Values", true, 0);
    Column<int> destination("Swap", true, -1);
    Handle<int> handle;
    handle.bind(&destination);
    source.resize(4, 0);
    destination.resize(4, 0);
    std::iota(source.typedData(), source.typedData() + 4, 100);
    uint2 records = recordsOf({ 3, 1, 0, 2 });
    {
        List list(2);
        source.reorderItemsCopy(records, 4, &destination, &list);
        // Both columns and the record vector move to new storage after appending.
        source.reserve(64);
        destination.reserve(64);
        records.reserve(1000);
        std::fill(source.typedData(), source.typedData() + 4, 0);
        source.typedData()[3] = 7;
        source.typedData()[1] = 5;
    }
    EXPECT_EQ(std::vector<int>(handle.data(), handle.data() + 4), (std::vector<int> { 7, 5, 0, 0 }));
    EXPECT_EQ(destination.capacity(), 64u);
}

TEST(ColumnGather, ResultsDoNotDependOnTheThreadCount)
{
    const std::size_t count = 1003;
    std::vector<std::uint32_t> permutation(count);
    std::iota(permutation.begin(), permutation.end(), 0u);
    std::shuffle(permutation.begin(), permutation.end(), std::mt19937(17));
    permutation[5] = permutation[6]; // a source item named twice
    const uint2 records = recordsOf(permutation);

    Column<Math::vec3f> source("Position", true, Math::vec3f());
    source.resize(count, 0);
    for (std::size_t i = 0; i < count; ++i)
        source.typedData()[i] = sampleItem<Math::vec3f>(int(i));
    for (int threads : { 1, 3, 8 }) {
        Column<Math::vec3f> destination("Swap", true, Math::vec3f());
        destination.resize(count + 2, 0);
        {
            List list(threads);
            source.reorderItemsCopy(records, count, &destination, &list);
            list.execute();
        }
        for (std::size_t i = 0; i < count; ++i)
            ASSERT_EQ(destination.typedData()[i], source.typedData()[permutation[i]]) << i << " on " << threads;
        EXPECT_EQ(destination.typedData()[count], Math::vec3f()) << threads;
    }
}

TEST(ColumnGather, ADestinationOfAnotherTypeIsRefusedWhileAppending)
{
    Column<float> floats("Values", true, 0.0f);
    Column<int> ints("Swap", true, 0);
    BufferSet::TypedBufferOfLists<FloatList32> lists("Lists", true, FloatList32());
    BufferSet::TypedBufferOfLists<FloatList16> shortLists("Swap", true, FloatList16());
    floats.resize(2, 0);
    ints.resize(2, 0);
    lists.resize(2, 0);
    shortLists.resize(2, 0);
    const uint2 records = recordsOf({ 1, 0 });
    List list(2);
    expectCriticalThrow<std::runtime_error>(
        [&] { floats.reorderItemsCopy(records, 2, &ints, &list); }, "Buffers must have the same type!");
    expectCriticalThrow<std::runtime_error>(
        [&] { lists.reorderItemsCopy(records, 2, &shortLists, &list); }, "Buffers must have the same type!");
    EXPECT_EQ(list.getNumPerThreadOperations(), 0u);
}

TEST(ColumnGather, GatheredListsAreIndependentRoundedCopies)
{
    struct Case
    {
        std::size_t length, capacity;
    };
    const Case cases[] = { { 8, 8 }, { 9, 16 }, { 1, 8 }, { 0, 0 } };
    Column<DoubleList16> source("Lists", true, DoubleList16());
    source.resize(std::size(cases), 0);
    for (std::size_t i = 0; i < std::size(cases); ++i)
        for (std::size_t e = 0; e < cases[i].length; ++e)
            source.typedData()[i].push_back(double(i * 100 + e));
    const std::vector<DoubleList16> originals(source.typedData(), source.typedData() + source.size());

    // Every destination list starts with a block of 64 slots, which the copy must not reuse.
    BufferSet::TypedBufferOfLists<DoubleList16> destination("Swap", true, sampleItem<DoubleList16>(3));
    destination.resize(2 * std::size(cases), 0);
    for (std::size_t i = 0; i < destination.size(); ++i) {
        destination.typedData()[i].reserve(64);
        ASSERT_GE(destination.typedData()[i].capacity(), 64u);
    }
    std::vector<std::uint32_t> sources;
    for (std::uint32_t i = 0; i < std::size(cases); ++i)
        sources.insert(sources.end(), { i, i }); // each source item twice
    const uint2 records = recordsOf(sources);
    {
        List list(4);
        source.reorderItemsCopy(records, sources.size(), &destination, &list);
    }
    source.clear(); // the copies keep their elements
    for (std::size_t i = 0; i < destination.size(); ++i) {
        const Case& c = cases[i / 2];
        const DoubleList16& copy = destination.typedData()[i];
        EXPECT_TRUE(sameItem(copy, originals[i / 2])) << i;
        EXPECT_EQ(copy.capacity(), c.capacity) << i;
        EXPECT_EQ(copy.data() == nullptr, c.length == 0) << i;
    }
    EXPECT_NE(destination.typedData()[2].data(), destination.typedData()[3].data());

    Column<RayHitList> hits("Hits", true, RayHitList());
    Column<RayHitList> hitSwap("Swap", true, RayHitList());
    hits.resize(1, 0);
    hitSwap.resize(1, 0);
    hits.typedData()[0] = sampleItem<RayHitList>(2); // three elements
    const uint2 hitRecords = recordsOf({ 0 });
    {
        List list(1);
        hits.reorderItemsCopy(hitRecords, 1, &hitSwap, &list);
    }
    EXPECT_EQ(hitSwap.typedData()[0].capacity(), 4u);
    EXPECT_TRUE(sameItem(hitSwap.typedData()[0], hits.typedData()[0]));
}

TEST(ColumnGather, ParentRecordsAreGatheredFieldByField)
{
    Column<ParentIdAndLevel> source("ParentInfos", true, ParentIdAndLevel { 1, 2 });
    Column<ParentIdAndLevel> destination("Swap", true, ParentIdAndLevel { 0, 0 });
    source.resize(2, 0);
    destination.resize(2, 0);
    source.typedData()[1] = ParentIdAndLevel { 40, 4 };
    std::memset(reinterpret_cast<unsigned char*>(destination.typedData()) + 5, 0xAB, 3); // item 0's padding
    const uint2 records = recordsOf({ 1, 0 });
    {
        List list(2);
        source.reorderItemsCopy(records, 2, &destination, &list);
    }
    EXPECT_EQ(destination.typedData()[0], (ParentIdAndLevel { 40, 4 }));
    EXPECT_EQ(destination.typedData()[1], (ParentIdAndLevel { 1, 2 }));
    EXPECT_EQ(reinterpret_cast<const unsigned char*>(destination.typedData())[6], 0xAB);
}

template <class T>
class GatherOfEveryType : public ::testing::Test
{ };
TYPED_TEST_SUITE(GatherOfEveryType, AllElementTypes);

TYPED_TEST(GatherOfEveryType, DestinationItemsTakeTheNamedSourceItems)
{
    using T = TypeParam;
    Column<T> source("Values", true, T());
    source.resize(3, 0);
    for (int i = 0; i < 3; ++i)
        source.typedData()[i] = sampleItem<T>(i + 1);
    const std::unique_ptr<BufferSet::AbstractBuffer> destination = source.createEmptyClone();
    destination->resize(4, 0);
    const uint2 records = recordsOf({ 2, 0, 1, 2 });
    {
        List list(2);
        source.reorderItemsCopy(records, 4, destination.get(), &list);
    }
    const T* gathered = static_cast<const T*>(destination->data());
    const int expected[] = { 3, 1, 2, 3 };
    for (int i = 0; i < 4; ++i)
        EXPECT_TRUE(sameItem(gathered[i], sampleItem<T>(expected[i]))) << i;
}

} // namespace
} // namespace ColumnMovesTest
