// Index packing of the columns: filterByIndices copies listed items into the records of a packed area, scatterItems
// copies records back. Run under the sanitizers, the list columns also prove that every block is released once.

#include "buffer_test_support.h"

#include "core/buffers/buffer_set.h"
#include "core/parallel/omp_wrappers.h"
#include "core/parallel/op_list.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

using namespace Merix::Core;
namespace Math = Merix::Math;
using Merix::Test::listOf;
using Merix::Test::sameItem;
using Merix::Test::sampleItem;

namespace ColumnPackingTest {

template <class T>
using Column = BufferSet::TypedBuffer<T>;
using Queue = ParallelUtils::OpList<unsigned char, ParallelUtils::NoThreadLocalData>;

/// A column of `count` sample items seed, seed + 1, …
template <class T>
void fillColumn(Column<T>& column, std::size_t count, int seed)
{
    column.resize(count, count);
    for (std::size_t i = 0; i < count; ++i)
        column.typedData()[i] = sampleItem<T>(seed + int(i));
}

/// A packed area of `count` records, zeroed: every list record is an empty list. Releases its list blocks
/// through the column that filled it.
class PackedArea
{
public:
    PackedArea(const BufferSet::AbstractBuffer& column, std::size_t count)
        : m_column(column)
        , m_count(count)
        , m_bytes(count * column.itemSize(), 0)
    { }
    ~PackedArea() { m_column.releasePackedItems(m_bytes.data(), m_count); }
    PackedArea(const PackedArea&) = delete;
    PackedArea& operator=(const PackedArea&) = delete;

    char* data() { return m_bytes.data(); }
    const std::vector<char>& bytes() const { return m_bytes; }
    template <class T>
    const T& record(std::size_t i) const
    {
        return *reinterpret_cast<const T*>(m_bytes.data() + i * sizeof(T));
    }
    template <class T>
    T& record(std::size_t i)
    {
        return *reinterpret_cast<T*>(m_bytes.data() + i * sizeof(T));
    }

private:
    const BufferSet::AbstractBuffer& m_column;
    std::size_t m_count;
    std::vector<char> m_bytes;
};

void pack(BufferSet::AbstractBuffer& column, const std::vector<unsigned int>& indices, char* area, int threads = 1)
{
    Queue queue(threads);
    column.filterByIndices(indices.data(), indices.size(), area, &queue);
    queue.execute();
}

void scatter(BufferSet::AbstractBuffer& column, const std::vector<unsigned int>& indices, char* area, int threads = 1)
{
    Queue queue(threads);
    column.scatterItems(indices.data(), indices.size(), area, &queue);
    queue.execute();
}

// ---------------------------------------------------------------------------------------------------------------
// Every element type.

template <class T>
class PackingOfEveryType : public ::testing::Test
{ };
using Merix::Test::AllElementTypes;
TYPED_TEST_SUITE(PackingOfEveryType, AllElementTypes);

TYPED_TEST(PackingOfEveryType, QueuesOneStaticMapAndOneBarrierOrNothing)
{
    using T = TypeParam;
    Column<T> column("Items", true, T {});
    fillColumn(column, 4, 1);
    const std::vector<unsigned int> indices { 3, 1 };
    PackedArea area(column, indices.size());
    Queue queue(1);
    queue.addMaster([] {});
    column.filterByIndices(indices.data(), 0, area.data(), &queue);
    column.scatterItems(indices.data(), 0, area.data(), &queue);
    ASSERT_EQ(queue.getNumPerThreadOperations(), 2u); // the master and its barrier only

    column.filterByIndices(indices.data(), indices.size(), area.data(), &queue);
    column.scatterItems(indices.data(), indices.size(), area.data(), &queue);
    ASSERT_EQ(queue.getNumPerThreadOperations(), 6u);
    for (std::size_t op : { 2u, 4u }) {
        auto* map = dynamic_cast<ParallelUtils::AbstractMapOp*>(queue.getPerThreadOperation(op));
        ASSERT_NE(map, nullptr);
        EXPECT_FALSE(queue.getPerThreadOperation(op)->isBarrier());
        EXPECT_EQ(map->itemCount(), indices.size());
        EXPECT_FALSE(map->isDynamic());
        EXPECT_EQ(map->hints().chunkSize, 1u);
        EXPECT_EQ(map->chunkCounters().size(), 0u);
        EXPECT_TRUE(queue.getPerThreadOperation(op + 1)->isBarrier());
    }
    // Nothing is copied before the queue runs.
    EXPECT_TRUE(std::all_of(area.bytes().begin(), area.bytes().end(), [](char b) { return b == 0; }));
    queue.execute();
}

TYPED_TEST(PackingOfEveryType, PackThenScatterCopiesTheListedItemsOnlyOnAnyThreadCount)
{
    using T = TypeParam;
    for (int threads : { 1, 4 }) {
        SCOPED_TRACE(threads);
        Column<T> source("Source", true, T {});
        fillColumn(source, 10, 1);
        // Positions may repeat in a pack.
        const std::vector<unsigned int> packed { 7, 2, 9, 2, 0 };
        PackedArea area(source, packed.size());
        pack(source, packed, area.data(), threads);
        for (std::size_t i = 0; i < packed.size(); ++i)
            EXPECT_TRUE(sameItem(area.template record<T>(i), source.typedData()[packed[i]])) << i;

        Column<T> target("Target", true, T {});
        fillColumn(target, 10, 100);
        const std::vector<unsigned int> written { 4, 8, 0, 5, 1 };
        scatter(target, written, area.data(), threads);
        for (std::size_t k = 0; k < 10; ++k) {
            const auto at = std::find(written.begin(), written.end(), k);
            const T expected = at == written.end() ? sampleItem<T>(100 + int(k))
                                                   : source.typedData()[packed[std::size_t(at - written.begin())]];
            EXPECT_TRUE(sameItem(target.typedData()[k], expected)) << k;
        }
    }
}

TYPED_TEST(PackingOfEveryType, OnlyListColumnsSayTheyHoldLists)
{
    using T = TypeParam;
    const Column<T> column("Items", true, T {});
    EXPECT_EQ(column.holdsLists(), IsListElementType<T>::value);
    EXPECT_EQ(isListElementType(ElementTypeTraits<T>::kElementType), IsListElementType<T>::value);
}

// ---------------------------------------------------------------------------------------------------------------
// Plain columns.

TEST(PlainPacking, RecordsFollowTheIndexArrayInOrder)
{
    Column<float> column("Values", true, 0.0f);
    column.resize(3, 3);
    column.typedData()[0] = 10.0f;
    column.typedData()[1] = 11.0f;
    column.typedData()[2] = 12.0f;
    std::vector<float> area(3, -1.0f);
    pack(column, { 2, 0, 2 }, reinterpret_cast<char*>(area.data()));
    EXPECT_EQ(area, (std::vector<float> { 12.0f, 10.0f, 12.0f }));
}

template <class T>
void expectRecordSpacing(std::size_t spacing)
{
    SCOPED_TRACE(ElementTypeTraits<T>::kName);
    Column<T> column("Items", true, T {});
    fillColumn(column, 5, 3);
    // Room for one record more than packed: the bytes behind the last record stay untouched.
    std::vector<unsigned char> area(4 * spacing, 0xCD);
    pack(column, { 4, 1, 3 }, reinterpret_cast<char*>(area.data()));
    const unsigned int expected[] = { 4, 1, 3 };
    for (std::size_t i = 0; i < 3; ++i)
        EXPECT_EQ(std::memcmp(area.data() + i * spacing, column.typedData() + expected[i], spacing), 0) << i;
    for (std::size_t b = 3 * spacing; b < area.size(); ++b)
        EXPECT_EQ(area[b], 0xCD) << b;
}

TEST(PlainPacking, RecordsLieOneItemSizeApart)
{
    expectRecordSpacing<Math::matrix33f>(36);
    expectRecordSpacing<Math::vec3d>(24);
    expectRecordSpacing<bool>(1);
}

TEST(PlainPacking, ABoolByteTravelsUnchanged)
{
    Column<bool> column("Flags", true, false);
    column.resize(3, 3);
    std::memset(column.data(), 0, 3);
    static_cast<unsigned char*>(column.data())[1] = 2;
    unsigned char area[2] = { 0, 0 };
    pack(column, { 1, 1 }, reinterpret_cast<char*>(area));
    EXPECT_EQ(area[0], 2);
    EXPECT_EQ(area[1], 2);
    scatter(column, { 2 }, reinterpret_cast<char*>(area));
    EXPECT_EQ(static_cast<const unsigned char*>(column.data())[2], 2);
}

TEST(PlainPacking, ParentIdAndLevelWritesItsTwoFieldsOnly)
{
    Column<ParentIdAndLevel> column("ParentInfos", true, ParentIdAndLevel {});
    column.resize(2, 2);
    column.typedData()[1] = { 7, 2 };
    std::vector<unsigned char> area(8, 0xAB);
    pack(column, { 1 }, reinterpret_cast<char*>(area.data()));
    std::uint32_t id = 0;
    std::memcpy(&id, area.data(), 4);
    EXPECT_EQ(id, 7u);
    EXPECT_EQ(area[4], 2);
    for (std::size_t b = 5; b < 8; ++b)
        EXPECT_EQ(area[b], 0xAB) << b;

    // Back into an item whose padding holds a marker: the marker stays.
    auto* item = reinterpret_cast<unsigned char*>(column.typedData());
    std::memset(item, 0xEE, 8);
    scatter(column, { 0 }, reinterpret_cast<char*>(area.data()));
    EXPECT_EQ(column.typedData()[0], (ParentIdAndLevel { 7, 2 }));
    for (std::size_t b = 5; b < 8; ++b)
        EXPECT_EQ(item[b], 0xEE) << b;
}

TEST(PlainPacking, OnOneThreadTheLastOfARepeatedScatterIndexWins)
{
    Column<int> column("Values", true, 0);
    column.resize(6, 6);
    const int area[2] = { 41, 42 };
    scatter(column, { 4, 4 }, reinterpret_cast<char*>(const_cast<int*>(area)));
    EXPECT_EQ(column.typedData()[4], 42);
    EXPECT_EQ(column.typedData()[3], 0);
}

TEST(PlainPacking, EveryThreadSplitGivesTheResultOfOneThread)
{
    // n = 10 on 4 threads (blocks 0-2, 3-5, 6-8, 9), n = 3 on 8 threads (five empty blocks).
    for (const auto& [count, threads] : { std::pair<std::size_t, int> { 10, 4 }, { 3, 8 }, { 10, 1 } }) {
        Column<Math::vec3f> column("Position", true, Math::vec3f());
        fillColumn(column, 12, 5);
        std::vector<unsigned int> indices(count);
        for (std::size_t i = 0; i < count; ++i)
            indices[i] = unsigned((i * 7 + 3) % 12);
        std::vector<Math::vec3f> area(count);
        pack(column, indices, reinterpret_cast<char*>(area.data()), threads);
        for (std::size_t i = 0; i < count; ++i)
            EXPECT_EQ(area[i], column.typedData()[indices[i]]) << count << " on " << threads << ", " << i;
    }
}

TEST(PlainPacking, ATeamSmallerThanTheQueueStillCopiesEveryPosition)
{
    // A queue of 8 threads run by a team of 3: the threads deal the 8 blocks among themselves.
    Column<double> column("Values", true, 0.0);
    fillColumn(column, 20, 1);
    std::vector<unsigned int> indices(19);
    for (std::size_t i = 0; i < indices.size(); ++i)
        indices[i] = unsigned(19 - i);
    std::vector<double> area(indices.size(), -1.0);
    Queue queue(8);
    column.filterByIndices(indices.data(), indices.size(), reinterpret_cast<char*>(area.data()), &queue);
    auto* map = dynamic_cast<ParallelUtils::PerThreadOperationWithoutLocalData*>(queue.getPerThreadOperation(0));
    ASSERT_NE(map, nullptr);
    int team = 0;
#pragma omp parallel num_threads(3)
    {
#pragma omp single
        team = OMP::get_num_threads();
        map->doWork(8, OMP::get_thread_num());
    }
    queue.setWasExecuted(true);
    ASSERT_EQ(team, 3);
    for (std::size_t i = 0; i < indices.size(); ++i)
        EXPECT_EQ(area[i], column.typedData()[indices[i]]) << i;
}

TEST(PlainPacking, AColumnReallocatedBeforeTheRunIsReadAndWrittenAtItsNewArray)
{
    Column<float> column("Values", true, 0.0f);
    fillColumn(column, 4, 1);
    const std::vector<unsigned int> indices { 3, 0 };
    std::vector<float> area(2, 0.0f);
    {
        Queue queue(1);
        column.filterByIndices(indices.data(), indices.size(), reinterpret_cast<char*>(area.data()), &queue);
        const float* before = column.typedData();
        column.reserve(1000);
        column.typedData()[3] = 99.0f; // only the new array holds this value
        ASSERT_NE(column.typedData(), before);
        queue.execute();
    }
    EXPECT_EQ(area, (std::vector<float> { 99.0f, 2.0f }));

    area = { 5.0f, 6.0f };
    Queue queue(1);
    column.scatterItems(indices.data(), indices.size(), reinterpret_cast<char*>(area.data()), &queue);
    column.reserve(2000);
    queue.execute();
    EXPECT_EQ(column.typedData()[3], 5.0f);
    EXPECT_EQ(column.typedData()[0], 6.0f);
}

// ---------------------------------------------------------------------------------------------------------------
// List columns.

TEST(ListPacking, ACopyHasTheSourceSizeRoundedUpToTheListStep)
{
    struct Case
    {
        std::size_t size;
        std::size_t sourceCapacity;
        std::size_t capacity;
    };
    const Case cases[]
        = { { 1, 0, 8 }, { 7, 0, 8 }, { 8, 0, 8 }, { 9, 0, 16 }, { 16, 0, 16 }, { 3, 64, 8 }, { 0, 64, 0 } };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        BufferSet::TypedBufferOfLists<FloatList32> column("Lists", true, FloatList32());
        column.resize(1, 1);
        column.typedData()[0] = listOf<FloatList32>(c.size, c.sourceCapacity);
        PackedArea area(column, 1);
        // The record starts with a block of 64 slots, which the copy must release, not reuse.
        area.record<FloatList32>(0) = listOf<FloatList32>(2, 64);
        const float* previous = area.record<FloatList32>(0).data();
        pack(column, { 0 }, area.data());
        const FloatList32& record = area.record<FloatList32>(0);
        EXPECT_EQ(record.size(), c.size);
        EXPECT_EQ(record.capacity(), c.capacity);
        EXPECT_NE(record.data(), previous);
        EXPECT_EQ(record.data() == nullptr, c.size == 0);
        EXPECT_TRUE(sameItem(record, column.typedData()[0]));
    }
}

TEST(ListPacking, TheLongestSixteenBitListKeepsItsSizeAsCapacity)
{
    constexpr std::size_t kLongest = 65528;
    BufferSet::TypedBufferOfLists<IntList16> column("Lists", true, IntList16());
    column.resize(2, 2);
    column.typedData()[0] = listOf<IntList16>(kLongest);
    PackedArea area(column, 1);
    pack(column, { 0 }, area.data());
    EXPECT_EQ(area.record<IntList16>(0).size(), kLongest);
    EXPECT_EQ(area.record<IntList16>(0).capacity(), kLongest);
    scatter(column, { 1 }, area.data());
    EXPECT_EQ(column.typedData()[1].capacity(), kLongest);
    EXPECT_TRUE(sameItem(column.typedData()[1], column.typedData()[0]));
}

TEST(ListPacking, StepTwoListsRoundToTwo)
{
    Column<RayHitList> hits("positionsAndFlags", true, RayHitList());
    hits.resize(1, 1);
    hits.typedData()[0] = listOf<RayHitList>(3);
    Column<Vec3fListStep2> normals("normals", true, Vec3fListStep2());
    normals.resize(1, 1);
    normals.typedData()[0] = listOf<Vec3fListStep2>(3);
    PackedArea hitArea(hits, 1);
    PackedArea normalArea(normals, 1);
    pack(hits, { 0 }, hitArea.data());
    pack(normals, { 0 }, normalArea.data());
    EXPECT_EQ(hitArea.record<RayHitList>(0).capacity(), 4u);
    EXPECT_EQ(normalArea.record<Vec3fListStep2>(0).capacity(), 4u);
    EXPECT_TRUE(sameItem(normalArea.record<Vec3fListStep2>(0), normals.typedData()[0]));
}

TEST(ListPacking, ARepeatedPackIndexGivesEqualListsInDifferentBlocks)
{
    BufferSet::TypedBufferOfLists<Vec3fList64> column("Lists", true, Vec3fList64());
    fillColumn(column, 3, 2);
    PackedArea area(column, 2);
    pack(column, { 1, 1 }, area.data(), 2);
    const Vec3fList64& first = area.record<Vec3fList64>(0);
    const Vec3fList64& second = area.record<Vec3fList64>(1);
    EXPECT_TRUE(sameItem(first, second));
    EXPECT_NE(first.data(), second.data());
    EXPECT_NE(first.data(), column.typedData()[1].data());
}

TEST(ListPacking, ASecondPackReleasesTheFirstAndAScatterLeavesTheRecordsAsTheyWere)
{
    // The leak checker fails the run if the first pack's blocks are not released by the second.
    BufferSet::TypedBufferOfLists<DoubleList16> column("Lists", true, DoubleList16());
    fillColumn(column, 6, 1);
    PackedArea area(column, 3);
    pack(column, { 0, 1, 2 }, area.data(), 3);
    pack(column, { 3, 4, 5 }, area.data(), 3);
    for (std::size_t i = 0; i < 3; ++i)
        EXPECT_TRUE(sameItem(area.record<DoubleList16>(i), column.typedData()[3 + i]));

    const std::vector<char> before = area.bytes();
    scatter(column, { 2, 0, 1 }, area.data(), 3);
    EXPECT_EQ(area.bytes(), before);
    EXPECT_TRUE(sameItem(column.typedData()[2], column.typedData()[3]));
    EXPECT_NE(column.typedData()[2].data(), area.record<DoubleList16>(0).data());
}

TEST(ListPacking, OnOneThreadARepeatedScatterIndexEndsWithTheLastRecord)
{
    BufferSet::TypedBufferOfLists<UIntList32> column("Lists", true, UIntList32());
    fillColumn(column, 5, 1);
    PackedArea area(column, 2);
    area.record<UIntList32>(0) = listOf<UIntList32>(3);
    area.record<UIntList32>(1) = listOf<UIntList32>(11);
    scatter(column, { 4, 4 }, area.data());
    EXPECT_EQ(column.typedData()[4].size(), 11u);
    EXPECT_EQ(column.typedData()[4].capacity(), 16u);
}

TEST(ListPacking, AnEmptySourceEmptiesTheTargetAndARecordWithoutBlockReadsNothing)
{
    BufferSet::TypedBufferOfLists<Vec2dList32> column("Lists", true, Vec2dList32());
    fillColumn(column, 2, 4);
    PackedArea area(column, 2);
    // Record 1 claims five elements but has no block: bytes that were never a list of this process.
    const std::uint32_t claimed[2] = { 5, 0 };
    std::memcpy(area.data() + 16 + 8, claimed, sizeof(claimed));
    scatter(column, { 0, 1 }, area.data());
    EXPECT_EQ(column.typedData()[0].size(), 0u);
    EXPECT_EQ(column.typedData()[0].capacity(), 0u);
    EXPECT_EQ(column.typedData()[0].data(), nullptr);
    EXPECT_EQ(column.typedData()[1].size(), 0u);
    EXPECT_EQ(column.typedData()[1].capacity(), 8u);
    // The area is the caller's: it keeps its odd record, which owns nothing.
    std::memset(area.data() + 16 + 8, 0, sizeof(claimed));
}

TEST(ListPacking, PackingIntoAnotherColumnsItemArrayGivesItsItemsBlocksOfTheirOwn)
{
    BufferSet::TypedBufferOfLists<IntList64> mirrored("Lists", true, IntList64());
    fillColumn(mirrored, 6, 1);
    BufferSet::TypedBufferOfLists<IntList64> ghosts("Lists", true, IntList64());
    fillColumn(ghosts, 4, 50);
    pack(mirrored, { 5, 2, 0 }, static_cast<char*>(ghosts.data()), 2);
    const unsigned int expected[] = { 5, 2, 0 };
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_TRUE(sameItem(ghosts.typedData()[i], mirrored.typedData()[expected[i]])) << i;
        EXPECT_NE(ghosts.typedData()[i].data(), mirrored.typedData()[expected[i]].data()) << i;
    }
    EXPECT_TRUE(sameItem(ghosts.typedData()[3], sampleItem<IntList64>(53)));
}

TEST(ListPacking, ReleasingPackedItemsEmptiesEveryListRecord)
{
    BufferSet::TypedBufferOfLists<FloatList64> column("Lists", true, FloatList64());
    fillColumn(column, 3, 1);
    std::vector<char> area(3 * column.itemSize(), 0);
    pack(column, { 0, 1, 2 }, area.data());
    column.releasePackedItems(area.data(), 3);
    EXPECT_TRUE(std::all_of(area.begin(), area.end(), [](char b) { return b == 0; }));

    // A plain column's records own nothing: the call leaves them alone.
    Column<float> plain("Values", true, 0.0f);
    std::vector<char> bytes(8, 0x11);
    plain.releasePackedItems(bytes.data(), 2);
    EXPECT_EQ(bytes, std::vector<char>(8, 0x11));
}

} // namespace ColumnPackingTest
