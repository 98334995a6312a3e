// The storage operations of the columns: reserving and resizing by the growth rule and the capacity hint,
// clearing and refilling, copying and overwriting items, exchanging storage. Run under the sanitizers, the list
// columns also prove that every list block is released exactly once.

#include "buffer_test_support.h"

#include "core/buffers/buffer_set.h"
#include "core/buffers/item_assignment.h"

#include "common/expect_critical.h"
#include "common/max_threads_guard.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <utility>
#include <vector>

using namespace Merix::Core;
namespace Math = Merix::Math;
using Merix::Test::expectCriticalThrow;
using Merix::Test::listOf;
using Merix::Test::MaxThreadsGuard;
using Merix::Test::sameItem;
using Merix::Test::sampleItem;

namespace {

template <class T>
using Column = BufferSet::TypedBuffer<T>;
template <class T>
using Handle = BufferSet::TypedBufferRef<T>;

// ---------------------------------------------------------------------------------------------------------------
// Every element type: the handles follow every storage operation, and the lists never leak or double-free.

template <class T>
class StorageOfEveryType : public ::testing::Test
{ };
using Merix::Test::AllElementTypes;
TYPED_TEST_SUITE(StorageOfEveryType, AllElementTypes);

TYPED_TEST(StorageOfEveryType, HandlesHoldTheItemArrayAfterEveryOperation)
{
    using T = TypeParam;
    Column<T> column("Values", true, sampleItem<T>(7));
    Column<T> other("Other", true, sampleItem<T>(8));
    Handle<T> first, second, otherHandle;
    first.bind(&column);
    second.bind(&column);
    otherHandle.bind(&other);
    auto expectBound = [&](const char* step) {
        EXPECT_EQ(first.data(), column.typedData()) << step;
        EXPECT_EQ(second.data(), column.typedData()) << step;
        EXPECT_EQ(otherHandle.data(), other.typedData()) << step;
    };

    column.resize(5, 0);
    expectBound("resize");
    column.reserve(40);
    expectBound("reserve");
    column.resize(50, 40);
    expectBound("growth");
    for (std::size_t i = 0; i < column.size(); ++i)
        column.typedData()[i] = sampleItem<T>(int(i));
    other.resize(3, 0);
    column.swapData(&other);
    expectBound("swapData");
    EXPECT_EQ(column.size(), 3u);
    EXPECT_EQ(other.size(), 50u);
    EXPECT_EQ(column.capacity(), 8u);
    EXPECT_EQ(other.capacity(), 64u); // 40 → 61, rounded up
    column.swapData(&column);
    expectBound("swapData with itself");
    EXPECT_EQ(column.size(), 3u);
    column.resize(0, 0);
    expectBound("resize(0, 0)");
    EXPECT_NE(column.data(), nullptr);
    column.resize(0, 0);
    expectBound("second resize(0, 0)");
    EXPECT_EQ(column.data(), nullptr);
    other.clear();
    expectBound("clear");
    EXPECT_EQ(otherHandle.buffer(), &other);
    other.resize(2, 0);
    expectBound("resize after clear");
    EXPECT_NE(otherHandle.data(), nullptr);
}

TYPED_TEST(StorageOfEveryType, CopyOfNothingChangesNothing)
{
    using T = TypeParam;
    Column<T> column("Values", true, sampleItem<T>(7));
    column.resize(3, 0);
    column.typedData()[1] = sampleItem<T>(1);
    column.copy(&column, 0, 1, 0);
    EXPECT_TRUE(sameItem(column.typedData()[1], sampleItem<T>(1)));
    Column<T> empty("Empty", true, T());
    empty.copy(&empty, 0, 0, 0); // no storage at all
    EXPECT_EQ(empty.data(), nullptr);
}

// ---------------------------------------------------------------------------------------------------------------
// Reserving and resizing: the growth rule, the hint, what stays in the slots.

TEST(ColumnStorage, ResizeGrowsByTheRuleFromTheCapacityItHolds)
{
    struct Case
    {
        std::size_t capacity, request, after;
    };
    const Case cases[] = { { 0, 1, 8 }, { 0, 13, 16 }, { 5, 6, 8 }, { 8, 9, 16 }, { 8, 20, 24 }, { 16, 17, 32 },
        { 24, 100, 128 }, { 1000, 1001, 1504 }, { 16777216, 16777217, 25165824 } };
    for (const Case& c : cases) {
        Column<unsigned char> column("Bytes", true, 3);
        column.reserve(c.capacity); // exactly, without rounding
        ASSERT_EQ(column.capacity(), c.capacity);
        column.resize(c.request, c.capacity);
        EXPECT_EQ(column.capacity(), c.after) << c.capacity << " → " << c.request;
        EXPECT_EQ(column.size(), c.request);
        EXPECT_EQ(column.typedData()[c.request - 1], 3);
    }
}

TEST(ColumnStorage, TheHintIsAdoptedUnroundedButNeverBelowTheItems)
{
    Column<float> column("Values", true, 2.0f);
    column.resize(5, 0);
    EXPECT_EQ(column.capacity(), 8u);
    Column<float> hinted("Values", true, 2.0f);
    hinted.resize(5, 5);
    EXPECT_EQ(hinted.capacity(), 5u);

    for (int i = 0; i < 5; ++i)
        column.typedData()[i] = float(i);
    column.resize(9, 0); // the hint shrinks to 5 slots, then 5 → 8 → 13, rounded to 16
    EXPECT_EQ(column.capacity(), 16u);
    const std::vector<float> expected = { 0, 1, 2, 3, 4, 2, 2, 2, 2 };
    EXPECT_EQ(std::vector<float>(column.typedData(), column.typedData() + 9), expected);

    Column<float> reserved("Values", true, 2.0f);
    reserved.resize(3, 8);
    reserved.reserve(20);
    EXPECT_EQ(reserved.capacity(), 20u);
    EXPECT_EQ(reserved.size(), 3u);
    Column<float> shrunk("Values", true, 2.0f);
    shrunk.resize(5, 8);
    shrunk.reserve(2);
    EXPECT_EQ(shrunk.capacity(), 5u);
    EXPECT_EQ(shrunk.typedData()[4], 2.0f);
}

TEST(ColumnStorage, ACountWithinTheCapacityKeepsTheArray)
{
    Column<float> column("Values", true, 2.0f);
    Handle<float> handle;
    handle.bind(&column);
    column.resize(8, 8);
    const float* items = column.typedData();
    column.resize(6, 8);
    column.resize(8, 8);
    column.reserve(8);
    EXPECT_EQ(column.typedData(), items);
    EXPECT_EQ(handle.data(), items);
}

TEST(ColumnStorage, DroppedPlainItemsStayUntilNewItemsOverwriteThem)
{
    Column<int> column("Values", true, -1);
    column.resize(3, 8);
    column.typedData()[1] = 11;
    column.typedData()[2] = 12;
    column.resize(1, 8);
    EXPECT_EQ(column.size(), 1u);
    EXPECT_EQ(column.typedData()[1], 11);
    EXPECT_EQ(column.typedData()[2], 12);
    column.resize(3, 8);
    EXPECT_EQ(column.typedData()[1], -1);
    EXPECT_EQ(column.typedData()[2], -1);
}

TEST(ColumnStorage, ListsMoveByTheirHeadersAndDroppedListsAreReleased)
{
    Column<FloatList32> column("Lists", true, FloatList32());
    column.resize(3, 8);
    for (int i = 0; i < 3; ++i)
        column.typedData()[i] = listOf<FloatList32>(std::size_t(i) + 2);
    const float* first = column.typedData()[0].data();

    column.reserve(100); // a new item array: the lists keep their storage
    EXPECT_EQ(column.typedData()[0].data(), first);
    EXPECT_EQ(column.typedData()[2].size(), 4u);
    EXPECT_EQ(column.typedData()[2].capacity(), 8u);

    column.resize(1, 100); // lists 1 and 2 are released (the leak checker would see them otherwise)
    EXPECT_EQ(column.typedData()[0].data(), first);
    EXPECT_TRUE(sameItem(column.typedData()[0], listOf<FloatList32>(2)));
}

TEST(ColumnStorage, NewListItemsAreIndependentCopiesOfTheDefault)
{
    Column<IntList16> empty("Empty", true, IntList16());
    empty.resize(4, 0);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(empty.typedData()[i].data(), nullptr);
        EXPECT_EQ(empty.typedData()[i].capacity(), 0u);
    }

    Column<IntList16> column("Lists", true, listOf<IntList16>(3));
    column.resize(3, 0);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(column.typedData()[i].capacity(), 8u);
        EXPECT_NE(column.typedData()[i].data(), column.defaultValue().data());
    }
    EXPECT_NE(column.typedData()[0].data(), column.typedData()[1].data());
    column.typedData()[1][0] = 99;
    EXPECT_EQ(column.typedData()[0][0], sampleItem<int>(0));
    EXPECT_EQ(column.defaultValue()[0], sampleItem<int>(0));
}

TEST(ColumnStorage, ARequestNoAllocationCanServeLeavesTheColumnAsItWas)
{
    EXPECT_THROW(grownBufferCapacity(16, std::numeric_limits<std::size_t>::max()), std::bad_alloc);
    EXPECT_THROW(grownBufferCapacity(0, std::numeric_limits<std::size_t>::max() - 3), std::bad_alloc);

    Column<float> floats("Values", true, 1.0f);
    Column<FloatList32> lists("Lists", true, listOf<FloatList32>(2));
    Handle<float> floatHandle;
    Handle<FloatList32> listHandle;
    floatHandle.bind(&floats);
    listHandle.bind(&lists);
    floats.resize(5, 0);
    lists.resize(5, 0);
    const void* floatItems = floats.data();
    const void* listItems = lists.data();
    // Beyond what the byte count of an array can express, and beyond the 64-bit range of the growth rule.
    const std::size_t huge[] = { std::size_t(1) << 63, std::numeric_limits<std::size_t>::max() };
    for (std::size_t count : huge) {
        EXPECT_THROW(floats.resize(count, 0), std::bad_alloc) << count;
        EXPECT_THROW(lists.resize(count, 8), std::bad_alloc) << count;
        EXPECT_THROW(floats.reserve(count), std::bad_alloc) << count;
    }
    EXPECT_EQ(floats.size(), 5u);
    EXPECT_EQ(floats.capacity(), 8u);
    EXPECT_EQ(floats.data(), floatItems);
    EXPECT_EQ(floatHandle.data(), floatItems);
    EXPECT_EQ(lists.size(), 5u);
    EXPECT_EQ(lists.capacity(), 8u);
    EXPECT_EQ(lists.data(), listItems);
    EXPECT_EQ(listHandle.data(), listItems);
    EXPECT_TRUE(sameItem(lists.typedData()[4], listOf<FloatList32>(2)));

    BufferSet set;
    set.addUniqueBuffer<float>("Values", false);
    set.resize(4);
    EXPECT_THROW(set.resize(std::numeric_limits<std::size_t>::max() - 2), std::bad_alloc);
    EXPECT_EQ(set.numItems(), 4u);
    EXPECT_EQ(set.capacity(), 16u);
}

// ---------------------------------------------------------------------------------------------------------------
// Clearing and refilling.

TEST(ColumnStorage, ClearReleasesEverythingAndKeepsTheHandlesRegistered)
{
    Column<Vec3dList64> column("Lists", true, listOf<Vec3dList64>(9));
    Handle<Vec3dList64> handle;
    handle.bind(&column);
    column.resize(6, 0);
    column.clear(); // the leak checker sees any list left behind
    EXPECT_EQ(column.size(), 0u);
    EXPECT_EQ(column.capacity(), 0u);
    EXPECT_EQ(column.data(), nullptr);
    EXPECT_EQ(handle.data(), nullptr);
    EXPECT_EQ(handle.buffer(), &column);
    column.clear(); // again, without storage
    EXPECT_EQ(handle.data(), nullptr);
    column.resize(2, 0);
    EXPECT_EQ(handle.data(), column.typedData());
    EXPECT_TRUE(sameItem(column.typedData()[1], listOf<Vec3dList64>(9)));

    Column<float> kept("Values", true, 0.0f);
    kept.resize(4, 8);
    kept.resize(0, 8); // capacity without items
    ASSERT_NE(kept.data(), nullptr);
    kept.clear();
    EXPECT_EQ(kept.data(), nullptr);
}

TEST(ColumnStorage, RefillSharesAreContiguousBlocksSplitIn64Bits)
{
    using Block = std::pair<std::uint64_t, std::uint64_t>;
    const std::vector<Block> ten = { { 0, 3 }, { 3, 6 }, { 6, 8 }, { 8, 10 } };
    for (int t = 0; t < 4; ++t)
        EXPECT_EQ(BufferSet::threadBlock(std::uint64_t(10), 4, t), ten[std::size_t(t)]) << t;
    // More threads than items: the last threads get empty shares.
    EXPECT_EQ(BufferSet::threadBlock(std::uint64_t(2), 4, 3), Block(2, 2));
    // Beyond the 32-bit count the blocks still cover every item.
    const std::uint64_t large = (std::uint64_t(1) << 31) + 5;
    EXPECT_EQ(BufferSet::threadBlock(large, 4, 0), Block(0, 536870914));
    EXPECT_EQ(BufferSet::threadBlock(large, 4, 3), Block(1610612740, large));
    const std::uint64_t huge = std::uint64_t(6) << 32;
    EXPECT_EQ(BufferSet::threadBlock(huge, 3, 2), Block(std::uint64_t(4) << 32, huge));
}

TEST(ColumnStorage, ResetDataRewritesTheItemsInPlaceAndNothingElse)
{
    const MaxThreadsGuard threads(8); // more threads than items: some shares are empty
    Column<double> column("Values", true, 1.0);
    Handle<double> handle;
    handle.bind(&column);
    column.resize(10, 16);
    column.resize(7, 16); // items 7 to 9 stay as slots beyond the count
    column.typedData()[8] = -8.0;
    const double* items = column.typedData();
    column.setDefaultValue(5.0);
    column.resetData();
    for (int i = 0; i < 7; ++i)
        EXPECT_EQ(column.typedData()[i], 5.0) << i;
    EXPECT_EQ(column.typedData()[8], -8.0);
    EXPECT_EQ(column.typedData(), items);
    EXPECT_EQ(handle.data(), items);
}

TEST(ColumnStorage, ResetDataGivesEveryListItsOwnRoundedCopy)
{
    struct Case
    {
        std::size_t length, capacity;
    };
    const Case cases[] = { { 9, 16 }, { 8, 8 }, { 1, 8 }, { 0, 0 } };
    const MaxThreadsGuard threads(4);
    for (const Case& c : cases) {
        Column<FloatList16> column("Lists", true, listOf<FloatList16>(2));
        column.resize(10, 0);
        column.typedData()[3] = listOf<FloatList16>(30);
        column.setDefaultValue(listOf<FloatList16>(c.length, 40));
        column.resetData();
        for (int i = 0; i < 10; ++i) {
            const FloatList16& item = column.typedData()[i];
            EXPECT_EQ(item.size(), c.length) << i;
            EXPECT_EQ(item.capacity(), c.capacity) << c.length << ": " << i;
            EXPECT_EQ(item.data() == nullptr, c.length == 0) << i;
            if (c.length != 0) {
                EXPECT_NE(item.data(), column.defaultValue().data()) << i;
            }
        }
        if (c.length != 0) {
            column.typedData()[0][0] = 99.0f;
            EXPECT_NE(column.typedData()[1][0], 99.0f);
            EXPECT_NE(column.defaultValue()[0], 99.0f);
        }
    }
}

TEST(ColumnStorage, StepTwoListsRoundToTwo)
{
    Column<Vec3fListStep2> column("Hits", true, Vec3fListStep2());
    column.resize(2, 0);
    column.setDefaultValue(listOf<Vec3fListStep2>(3));
    column.resetData();
    EXPECT_EQ(column.typedData()[1].capacity(), 4u);
    Column<RayHitList> hits("Hits", true, RayHitList());
    hits.resize(3, 0);
    hits.typedData()[0] = listOf<RayHitList>(1);
    hits.copy(&hits, 0, 1, 1);
    hits.overwriteItem(hits, 2, 0);
    EXPECT_EQ(hits.typedData()[1].capacity(), 2u);
    EXPECT_EQ(hits.typedData()[2].capacity(), 2u);
    EXPECT_NE(hits.typedData()[1].data(), hits.typedData()[2].data());
    hits.resetData(); // the empty default: every list released
    EXPECT_EQ(hits.typedData()[0].data(), nullptr);
    EXPECT_EQ(hits.typedData()[1].data(), nullptr);
}

// ---------------------------------------------------------------------------------------------------------------
// Copying, overwriting and exchanging.

TEST(ColumnStorage, ListCopiesRoundTheSourceLengthNotItsCapacity)
{
    struct Case
    {
        std::size_t length, sourceCapacity, copyCapacity;
    };
    const Case cases[] = { { 1, 0, 8 }, { 8, 0, 8 }, { 9, 0, 16 }, { 16, 0, 16 }, { 0, 0, 0 }, { 9, 24, 16 } };
    for (const Case& c : cases) {
        Column<UIntList32> source("Source", true, UIntList32());
        Column<UIntList32> target("Target", true, listOf<UIntList32>(5));
        source.resize(1, 0);
        target.resize(2, 0);
        source.typedData()[0] = listOf<UIntList32>(c.length, c.sourceCapacity);
        ASSERT_EQ(source.typedData()[0].capacity(), std::max<std::size_t>(c.sourceCapacity, c.copyCapacity));

        source.copy(&target, 0, 0, 1);
        target.overwriteItem(source, 1, 0);
        for (int i = 0; i < 2; ++i) {
            const UIntList32& copied = target.typedData()[i];
            EXPECT_EQ(copied.size(), c.length) << i;
            EXPECT_EQ(copied.capacity(), c.copyCapacity) << c.length << "/" << c.sourceCapacity << ": " << i;
            EXPECT_EQ(copied.data() == nullptr, c.length == 0);
        }
        if (c.length != 0) {
            EXPECT_NE(target.typedData()[0].data(), source.typedData()[0].data());
            source.typedData()[0].clear(); // the copies keep their elements
            EXPECT_TRUE(sameItem(target.typedData()[1], listOf<UIntList32>(c.length)));
        }
    }
}

TEST(ColumnStorage, AssigningAnItemToItselfKeepsIt)
{
    Column<DoubleList64> lists("Lists", true, DoubleList64());
    lists.resize(2, 0);
    lists.typedData()[1] = listOf<DoubleList64>(9);
    lists.overwriteItem(lists, 1, 1);
    lists.copy(&lists, 1, 1, 1);
    EXPECT_TRUE(sameItem(lists.typedData()[1], listOf<DoubleList64>(9)));
    EXPECT_EQ(lists.typedData()[1].capacity(), 16u);
}

/// Item i of the column, as a number: the list's length for lists, the value for ints.
int tag(int item)
{
    return item;
}
int tag(const IntList32& item)
{
    return int(item.size());
}

template <class T>
T tagged(int value)
{
    if constexpr (std::is_same_v<T, int>)
        return value;
    else
        return listOf<T>(std::size_t(value));
}

template <class T>
void expectCopyAsThroughATemporary()
{
    struct Case
    {
        std::size_t source, target, count;
    };
    // Destination after the source inside it, before it, disjoint, and the same range.
    const Case cases[] = { { 0, 1, 5 }, { 1, 3, 5 }, { 3, 1, 5 }, { 1, 0, 7 }, { 0, 5, 3 }, { 2, 2, 4 } };
    for (const Case& c : cases) {
        Column<T> column("Values", true, T());
        column.resize(8, 0);
        std::vector<int> expected(8);
        for (int i = 0; i < 8; ++i) {
            column.typedData()[i] = tagged<T>(i + 1);
            expected[std::size_t(i)] = i + 1;
        }
        const std::vector<int> temporary(
            expected.begin() + long(c.source), expected.begin() + long(c.source + c.count));
        std::copy(temporary.begin(), temporary.end(), expected.begin() + long(c.target));

        column.copy(&column, c.source, c.target, c.count);
        std::vector<int> actual(8);
        for (std::size_t i = 0; i < 8; ++i)
            actual[i] = tag(column.typedData()[i]);
        EXPECT_EQ(actual, expected) << c.source << " → " << c.target << " × " << c.count;
    }
}

TEST(ColumnStorage, OverlappingCopiesWithinAColumnActAsThroughATemporary)
{
    expectCopyAsThroughATemporary<int>();
    expectCopyAsThroughATemporary<IntList32>();
}

TEST(ColumnStorage, ParentRecordsAreAssignedFieldByField)
{
    Column<ParentIdAndLevel> column("Parents", true, ParentIdAndLevel { 7, 3 });
    column.resize(3, 0);
    // Marks in the padding bytes (5 to 7) of every item.
    for (int i = 0; i < 3; ++i)
        std::memset(reinterpret_cast<unsigned char*>(column.typedData() + i) + 5, 0xA0 + i, 3);
    auto padding = [&](int i) { return reinterpret_cast<const unsigned char*>(column.typedData() + i)[6]; };

    column.overwriteItem(column, 1, 2);
    EXPECT_EQ(column.typedData()[1], (ParentIdAndLevel { 7, 3 }));
    EXPECT_EQ(padding(1), 0xA1);
    column.setDefaultValue({ 9, 4 });
    column.resetData();
    EXPECT_EQ(column.typedData()[0], (ParentIdAndLevel { 9, 4 }));
    EXPECT_EQ(padding(0), 0xA0);
    EXPECT_EQ(padding(2), 0xA2);
    column.copy(&column, 2, 0, 1); // whole items as bytes
    EXPECT_EQ(padding(0), 0xA2);
}

TEST(ColumnStorage, SwapDataExchangesStorageWhileHandlesStayWithTheirColumns)
{
    Column<Vec3fList16> left("Left", true, listOf<Vec3fList16>(1));
    Column<Vec3fList16> right("Right", true, listOf<Vec3fList16>(2));
    Handle<Vec3fList16> leftHandle;
    leftHandle.bind(&left);
    left.resize(3, 0);
    right.resize(20, 0);
    const void* leftItems = left.data();
    const void* rightItems = right.data();
    left.swapData(&right); // the right column has no handle
    EXPECT_EQ(left.data(), rightItems);
    EXPECT_EQ(right.data(), leftItems);
    EXPECT_EQ(left.size(), 20u);
    EXPECT_EQ(right.size(), 3u);
    EXPECT_EQ(left.capacity(), 24u);
    EXPECT_EQ(right.capacity(), 8u);
    EXPECT_EQ(leftHandle.data(), rightItems);
    EXPECT_EQ(left.name(), "Left");
    EXPECT_TRUE(sameItem(left.defaultValue(), listOf<Vec3fList16>(1)));
    EXPECT_TRUE(sameItem(left.typedData()[19], listOf<Vec3fList16>(2)));
}

// ---------------------------------------------------------------------------------------------------------------
// The item-assignment helper.

/// An element whose copy finds no memory.
struct Unobtainable
{
    Unobtainable() = default;
    Unobtainable(const Unobtainable&) { throw std::bad_alloc(); }
    Unobtainable(Unobtainable&&) noexcept = default;
    Unobtainable& operator=(const Unobtainable&) = default;
    Unobtainable& operator=(Unobtainable&&) noexcept = default;
    int value = 0;
};

TEST(ItemAssignmentDeath, AListCopyWithoutMemoryEndsTheProcess)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    using List = SmallVector<Unobtainable, unsigned int, DefaultMemoryAllocator, 8>;
    EXPECT_DEATH(
        {
            List source;
            source.push_back(Unobtainable());
            List target;
            ItemAssignment::assignItem(target, source);
        },
        "Out of memory while copying a list item!");
}

TEST(ItemAssignment, ExchangeAndRelocateHandOverListHeaders)
{
    FloatList64 a = listOf<FloatList64>(3);
    FloatList64 b = listOf<FloatList64>(12);
    const float* aData = a.data();
    const float* bData = b.data();
    ItemAssignment::exchangeItems(a, b);
    EXPECT_EQ(a.data(), bData);
    EXPECT_EQ(b.data(), aData);
    EXPECT_EQ(a.size(), 12u);

    alignas(FloatList64) unsigned char slots[2 * sizeof(FloatList64)];
    auto* moved = reinterpret_cast<FloatList64*>(slots);
    FloatList64 pair[2] = { std::move(a), std::move(b) };
    ItemAssignment::relocateItems(pair, 2, moved);
    EXPECT_EQ(moved[0].data(), bData);
    EXPECT_EQ(moved[1].data(), aData);
    ::new (static_cast<void*>(pair)) FloatList64(); // the sources' slots are empty again
    ::new (static_cast<void*>(pair + 1)) FloatList64();
    ItemAssignment::releaseItems(moved, 2);
}

} // namespace
