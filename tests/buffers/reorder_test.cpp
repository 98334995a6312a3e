// Reordering: a column's steps on the caller's operation list (plain items copied, list headers exchanged) and
// the set-level call that permutes every selected column through pooled swap columns. Run under the sanitizers,
// the list cases also prove that no list block is duplicated, lost or released twice.

#include "buffer_test_support.h"

#include "core/buffers/buffer_set.h"
#include "core/parallel/op_list.h"

#include "common/expect_critical.h"
#include "common/max_threads_guard.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <typeindex>
#include <vector>

using namespace Merix::Core;
namespace Math = Merix::Math;
using Merix::Test::expectCriticalThrow;
using Merix::Test::MaxThreadsGuard;
using Merix::Test::sameItem;
using Merix::Test::sampleItem;

namespace {

using List = ParallelUtils::OpList<unsigned char, ParallelUtils::NoThreadLocalData>;
template <class T>
using Column = BufferSet::TypedBuffer<T>;

template <class T>
std::unique_ptr<Column<T>> columnOf(const std::vector<T>& items, const std::string& name = "Values")
{
    auto column = std::make_unique<Column<T>>(name, true, T());
    column->resize(items.size(), 0);
    std::copy(items.begin(), items.end(), column->typedData());
    return column;
}

template <class T>
std::vector<T> itemsOf(const Column<T>& column)
{
    return std::vector<T>(column.typedData(), column.typedData() + column.size());
}

uint2 recordsOf(const std::vector<unsigned int>& indices)
{
    uint2 records;
    for (std::size_t i = 0; i < indices.size(); ++i)
        records.push_back({ 1000 - i * 7, indices[i] }); // keys in no useful order: they must not be read
    return records;
}

std::vector<unsigned int> shuffled(std::size_t count, unsigned seed)
{
    std::vector<unsigned int> indices(count);
    std::iota(indices.begin(), indices.end(), 0u);
    std::shuffle(indices.begin(), indices.end(), std::mt19937(seed));
    return indices;
}

// ---------------------------------------------------------------------------------------------------------------
// The steps one column appends.

TEST(ColumnReorder, PlansFollowTheCountAgainstTheItemCount)
{
    struct Case
    {
        std::size_t items;
        std::size_t count;
        std::vector<const char*> plan; // m: map, x: exchange, b: barrier
    };
    const Case cases[] = {
        { 4, 4, { "m", "b", "x", "b" } },
        { 4, 2, { "m", "b", "m", "b" } },
        { 5, 0, {} },
        { 0, 0, { "x", "b" } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.items << " items, count " << c.count);
        auto column = columnOf(std::vector<float>(c.items, 1.0f));
        auto swap = columnOf(std::vector<float>(c.items, 2.0f), "Reorder-Buffer");
        const std::vector<unsigned int> indices(c.count, 0u);
        List list(1);
        column->reorderItems(indices, c.count, swap.get(), &list);
        ASSERT_EQ(list.getNumPerThreadOperations(), c.plan.size());
        for (std::size_t i = 0; i < c.plan.size(); ++i) {
            auto* operation = list.getPerThreadOperation(i);
            const std::string kind = operation->isBarrier()                         ? "b"
                : dynamic_cast<ParallelUtils::AbstractMapOp*>(operation) != nullptr ? "m"
                                                                                    : "x";
            EXPECT_EQ(kind, c.plan[i]) << "operation " << i;
        }
        list.execute();
    }
}

TEST(ColumnReorder, AFullPermutationGathersAndTakesOverTheSwapStorage)
{
    auto column = columnOf<float>({ 10, 11, 12, 13 });
    auto swap = columnOf<float>({ 0, 0, 0, 0 }, "Reorder-Buffer");
    BufferSet::TypedBufferRef<float> handle;
    handle.bind(column.get());
    const void* swapStorage = swap->data();
    const std::vector<unsigned int> indices { 3, 0, 1, 2 };
    List list(1);
    column->reorderItems(indices, 4, swap.get(), &list);
    EXPECT_EQ(itemsOf(*column), (std::vector<float> { 10, 11, 12, 13 })) << "appending copies nothing";
    list.execute();
    EXPECT_EQ(itemsOf(*column), (std::vector<float> { 13, 10, 11, 12 }));
    EXPECT_EQ(column->data(), swapStorage);
    EXPECT_EQ(handle.data(), swapStorage);
    EXPECT_EQ(itemsOf(*swap), (std::vector<float> { 10, 11, 12, 13 }));
}

TEST(ColumnReorder, BothFormsReadOnlyTheSourceIndices)
{
    struct Case
    {
        std::vector<float> items;
        std::vector<unsigned int> indices;
        std::vector<float> expected;
        bool keepsStorage;
    };
    const Case cases[] = {
        { { 10, 11 }, { 1, 0 }, { 11, 10 }, false }, { { 10, 11 }, { 0, 0 }, { 10, 10 }, false }, // a repeated source
        { { 10, 11, 12, 13 }, { 2, 3 }, { 12, 13, 12, 13 }, true }, // partial: copied back in place
    };
    for (const Case& c : cases) {
        for (const bool records : { false, true }) {
            SCOPED_TRACE(testing::Message() << "case of " << c.items.size() << " items, records " << records);
            auto column = columnOf(c.items);
            auto swap = columnOf(std::vector<float>(c.items.size(), 0.0f), "Reorder-Buffer");
            const void* storage = column->data();
            const uint2 pairs = recordsOf(c.indices);
            List list(1);
            if (records)
                column->reorderItems(pairs, c.indices.size(), swap.get(), &list);
            else
                column->reorderItems(c.indices, c.indices.size(), swap.get(), &list);
            list.execute();
            EXPECT_EQ(itemsOf(*column), c.expected);
            EXPECT_EQ(column->data() == storage, c.keepsStorage);
            if (c.keepsStorage) {
                EXPECT_EQ(
                    std::vector<float>(swap->typedData(), swap->typedData() + 2), (std::vector<float> { 12, 13 }));
            }
        }
    }
}

TEST(ColumnReorder, RecordsAndOddBytesArriveUnchanged)
{
    auto parents = columnOf<ParentIdAndLevel>({ { 1, 1 }, { 7, 2 } });
    auto parentSwap = columnOf<ParentIdAndLevel>({ {}, {} }, "Reorder-Buffer");
    Column<bool> flags("Flags", true, false);
    flags.resize(2, 0);
    const unsigned char bytes[2] = { 0, 2 }; // a stored byte that is neither 0 nor 1
    std::memcpy(flags.data(), bytes, 2);
    Column<bool> flagSwap("Reorder-Buffer", true, false);
    flagSwap.resize(2, 0);
    const std::vector<unsigned int> indices { 1, 0 };
    List list(1);
    parents->reorderItems(indices, 2, parentSwap.get(), &list);
    flags.reorderItems(indices, 2, &flagSwap, &list);
    list.execute();
    EXPECT_EQ(parents->typedData()[0].parentId, 7u);
    EXPECT_EQ(parents->typedData()[0].parentLevel, 2u);
    unsigned char after[2];
    std::memcpy(after, flags.data(), 2);
    EXPECT_EQ(after[0], 2);
    EXPECT_EQ(after[1], 0);
}

TEST(ColumnReorder, ThreadSplitsGiveTheOneThreadResult)
{
    const MaxThreadsGuard threads(8);
    for (const auto& [count, listThreads] : { std::pair<std::size_t, int> { 10, 4 }, { 3, 8 }, { 10, 1 } }) {
        SCOPED_TRACE(testing::Message() << count << " items on " << listThreads << " threads");
        std::vector<float> items(count);
        std::iota(items.begin(), items.end(), 100.0f);
        const std::vector<unsigned int> indices = shuffled(count, 5);
        for (const std::size_t used : { count, count - 1 }) {
            auto column = columnOf(items);
            auto swap = columnOf(std::vector<float>(count, 0.0f), "Reorder-Buffer");
            List list(listThreads);
            column->reorderItems(indices, used, swap.get(), &list);
            list.execute();
            for (std::size_t i = 0; i < count; ++i)
                EXPECT_EQ(column->typedData()[i], i < used ? items[indices[i]] : items[i]) << "item " << i;
        }
    }
}

TEST(ColumnReorder, ASwapColumnOfAnotherTypeIsRefusedBeforeAnythingIsAppended)
{
    auto column = columnOf<float>({ 10, 11 });
    auto doubles = columnOf<double>({ 0, 0 }, "Reorder-Buffer");
    auto narrowLists = columnOf<FloatList16>({ {}, {} }, "Reorder-Buffer");
    auto wideLists = columnOf<FloatList64>({ sampleItem<FloatList64>(1), {} });
    const std::vector<unsigned int> indices { 1, 0 };
    List list(4);
    expectCriticalThrow<std::runtime_error>(
        [&] { column->reorderItems(indices, 2, doubles.get(), &list); }, "Buffers must have the same type!");
    expectCriticalThrow<std::runtime_error>(
        [&] {
            const uint2 records = recordsOf(indices);
            wideLists->reorderItems(records, 2, narrowLists.get(), &list);
        },
        "Buffers must have the same type!");
    EXPECT_EQ(list.getNumPerThreadOperations(), 0u);
    list.execute();
    EXPECT_EQ(itemsOf(*column), (std::vector<float> { 10, 11 }));
}

// ---------------------------------------------------------------------------------------------------------------
// Every element type, both column classes for lists.

template <class T>
class ReorderOfEveryType : public ::testing::Test
{ };
using Merix::Test::AllElementTypes;
TYPED_TEST_SUITE(ReorderOfEveryType, AllElementTypes);

TYPED_TEST(ReorderOfEveryType, FullAndPartialPermutationsOnOneAndFourThreads)
{
    using T = TypeParam;
    const MaxThreadsGuard threads(4);
    const std::vector<unsigned int> indices { 4, 1, 5, 0, 3, 2 };
    for (const int listThreads : { 1, 4 }) {
        for (const std::size_t count : { std::size_t(6), std::size_t(3) }) {
            SCOPED_TRACE(testing::Message() << listThreads << " threads, count " << count);
            std::vector<T> items;
            for (int i = 0; i < 6; ++i)
                items.push_back(sampleItem<T>(i));
            auto column = columnOf(items);
            Column<T> swap("Reorder-Buffer", true, T());
            swap.resize(6, 0);
            List list(listThreads);
            column->reorderItems(indices, count, &swap, &list);
            list.execute();
            for (std::size_t i = 0; i < count; ++i)
                EXPECT_TRUE(sameItem<T>(column->typedData()[i], items[indices[i]])) << "item " << i;
            if constexpr (!IsListElementType<T>::value) {
                for (std::size_t i = count; i < 6; ++i)
                    EXPECT_TRUE(sameItem<T>(column->typedData()[i], items[i])) << "item " << i;
            }
        }
    }
}

/// Lists with 16-, 32- and 64-bit sizes (12-, 16- and 24-byte headers) in both column classes.
template <class L, template <class> class C>
struct ListCase
{
    using Type = L;
    using ColumnClass = C<L>;
};
template <class L>
using OfLists = BufferSet::TypedBufferOfLists<L>;

template <class Case>
class ListReorder : public ::testing::Test
{
public:
    using L = typename Case::Type;
    using C = typename Case::ColumnClass;

    /// A column of `count` distinct non-empty lists; `storage` receives each list's block address.
    static std::unique_ptr<C> listColumn(std::size_t count, int seed, std::vector<const void*>& storage)
    {
        auto column = std::make_unique<C>("Lists", true, L());
        column->resize(count, 0);
        storage.clear();
        for (std::size_t i = 0; i < count; ++i) {
            column->typedData()[i] = sampleItem<L>(seed + int(i));
            storage.push_back(column->typedData()[i].data());
        }
        return column;
    }

    static std::vector<const void*> blocks(const C& column)
    {
        std::vector<const void*> result;
        for (std::size_t i = 0; i < column.size(); ++i)
            result.push_back(column.typedData()[i].data());
        return result;
    }
};
using ListCases
    = ::testing::Types<ListCase<FloatList16, Column>, ListCase<FloatList32, Column>, ListCase<FloatList64, Column>,
        ListCase<Vec3dList16, OfLists>, ListCase<IntList32, OfLists>, ListCase<Vec2fList64, OfLists>>;
TYPED_TEST_SUITE(ListReorder, ListCases);

TYPED_TEST(ListReorder, AFullReorderMovesHeadersAndExchangesTheArrays)
{
    std::vector<const void*> c;
    std::vector<const void*> s;
    auto column = TestFixture::listColumn(5, 0, c);
    auto swap = TestFixture::listColumn(5, 10, s);
    const void* swapArray = swap->data();
    const void* columnArray = column->data();
    const std::vector<unsigned int> indices { 3, 0, 4, 1, 2 };
    const uint2 records = recordsOf(indices);
    List list(1);
    column->reorderItems(records, 5, swap.get(), &list);
    list.execute();
    EXPECT_EQ(TestFixture::blocks(*column), (std::vector<const void*> { c[3], c[0], c[4], c[1], c[2] }));
    EXPECT_EQ(TestFixture::blocks(*swap), (std::vector<const void*> { s[1], s[3], s[4], s[0], s[2] }));
    EXPECT_EQ(column->data(), swapArray);
    EXPECT_EQ(swap->data(), columnArray);
}

TYPED_TEST(ListReorder, APartialReorderSwapsBackAndKeepsBothArrays)
{
    std::vector<const void*> c;
    std::vector<const void*> s;
    auto column = TestFixture::listColumn(6, 0, c);
    auto swap = TestFixture::listColumn(6, 10, s);
    const void* swapArray = swap->data();
    const void* columnArray = column->data();
    const std::vector<unsigned int> indices { 4, 1, 5 };
    List list(1);
    column->reorderItems(indices, 3, swap.get(), &list);
    list.execute();
    EXPECT_EQ(TestFixture::blocks(*column), (std::vector<const void*> { c[4], c[1], c[5], c[3], s[0], s[2] }));
    EXPECT_EQ(TestFixture::blocks(*swap), (std::vector<const void*> { c[0], s[1], c[2], s[3], s[4], s[5] }));
    EXPECT_EQ(column->data(), columnArray);
    EXPECT_EQ(swap->data(), swapArray);
}

// ---------------------------------------------------------------------------------------------------------------
// The set-level call.

std::vector<std::string> columnNames(const BufferSet& set)
{
    std::vector<std::string> names;
    for (const auto& column : set.buffers())
        names.push_back(column->name());
    return names;
}

std::size_t swapColumnCount(const BufferSet& set)
{
    const std::vector<std::string> names = columnNames(set);
    return std::size_t(std::count(names.begin(), names.end(), "Reorder-Buffer"));
}

TEST(SetReorder, SelectedColumnsFollowBothFormsAndTheOthersStay)
{
    const std::vector<unsigned int> indices { 2, 0, 1 };
    for (const bool records : { false, true }) {
        SCOPED_TRACE(testing::Message() << "records " << records);
        BufferSet set;
        auto* followed = set.addUniqueBuffer<float>("Followed", true);
        auto* fixed = set.addUniqueBuffer<float>("Fixed", false);
        set.resize(3);
        for (int i = 0; i < 3; ++i)
            followed->typedData()[i] = fixed->typedData()[i] = float(10 + i);
        const std::vector<std::string> before = columnNames(set);
        if (records)
            set.reorderItems(uint2 { { 7, 2 }, { 3, 0 }, { 9, 1 } }, 1, 0, true);
        else
            set.reorderItems(indices, 1, 0, true);
        EXPECT_EQ(itemsOf(*followed), (std::vector<float> { 12, 10, 11 }));
        EXPECT_EQ(itemsOf(*fixed), (std::vector<float> { 10, 11, 12 }));
        EXPECT_EQ(columnNames(set), before);
    }
}

TEST(SetReorder, MasksSelectByEveryAndAnyBit)
{
    struct Case
    {
        unsigned int mask;
        unsigned int any;
        std::vector<bool> moved; // columns with flag words 1, 3, 5, 8
    };
    const Case cases[] = {
        { 1, 0, { true, true, true, false } },
        { 1, 6, { false, true, true, false } },
        { 0, 0, { true, true, true, true } },
        { 2, 0, { false, true, false, false } },
    };
    const std::uint32_t flagWords[] = { 1, 3, 5, 8 };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "masks " << c.mask << ", " << c.any);
        BufferSet set;
        std::vector<Column<int>*> columns;
        for (const std::uint32_t flags : flagWords) {
            columns.push_back(set.addUniqueBuffer<int>("C" + std::to_string(flags), false));
            columns.back()->setFlags(flags);
        }
        set.resize(2);
        for (Column<int>* column : columns)
            column->typedData()[1] = 1;
        set.reorderItems(std::vector<unsigned int> { 1, 0 }, c.mask, c.any, false);
        for (std::size_t k = 0; k < columns.size(); ++k)
            EXPECT_EQ(columns[k]->typedData()[0], c.moved[k] ? 1 : 0) << "flag word " << flagWords[k];
    }
}

TEST(SetReorder, SwapColumnsArePooledOncePerTypeWhenKept)
{
    BufferSet set;
    set.setKeepSwapBuffers(true);
    set.addUniqueBuffer<float>("A", true);
    set.addUniqueBuffer<float>("B", true);
    set.addUniqueBuffer<Math::vec3f>("C", true);
    set.addDisabledUniqueBuffer<double>("Off", true);
    set.resize(4);
    const std::vector<unsigned int> indices { 3, 2, 1, 0 };
    set.reorderItems(indices, 1, 0, false);
    EXPECT_EQ(swapColumnCount(set), 2u);
    for (const auto& column : set.buffers())
        if (column->name() == "Reorder-Buffer") {
            EXPECT_EQ(column->flags(), 0u);
            EXPECT_NE(column->typeIndex(), std::type_index(typeid(double))) << "a disabled column has no swap column";
        }
    set.reorderItems(indices, 1, 0, false);
    EXPECT_EQ(swapColumnCount(set), 2u);

    set.setKeepSwapBuffers(false);
    set.reorderItems(indices, 2, 0, false); // nothing selected: the pool still goes
    EXPECT_EQ(swapColumnCount(set), 0u);
}

TEST(SetReorder, ASetOfOneItemIsLeftAlone)
{
    BufferSet set;
    auto* values = set.addUniqueBuffer<float>("Values", true);
    set.resize(1);
    values->typedData()[0] = 5.0f;
    set.getOrCreateSwapBuffer(values);
    set.reorderItems(std::vector<unsigned int> { 0 }, 1, 0, true);
    EXPECT_EQ(swapColumnCount(set), 1u) << "a pooled swap column stays, the keep switch notwithstanding";
    set.setKeepSwapBuffers(true);
    set.clearSwapBuffers();
    set.reorderItems(uint2 { { 0, 0 } }, 1, 0, true);
    EXPECT_EQ(swapColumnCount(set), 0u);
}

TEST(SetReorder, AShorterListReplacesTheLeadingItemsOnly)
{
    BufferSet set;
    auto* values = set.addUniqueBuffer<float>("Values", true);
    set.resize(5);
    std::iota(values->typedData(), values->typedData() + 5, 10.0f);
    set.reorderItems(std::vector<unsigned int> { 4, 3 }, 1, 0, true);
    EXPECT_EQ(itemsOf(*values), (std::vector<float> { 14, 13, 12, 13, 14 }));
}

TEST(SetReorder, TheParallelThresholdDoesNotChangeTheResult)
{
    const MaxThreadsGuard threads(4);
    for (const std::size_t count : { std::size_t(5000), std::size_t(5001) }) {
        SCOPED_TRACE(testing::Message() << count << " entries");
        const std::vector<unsigned int> indices = shuffled(count, unsigned(count));
        std::vector<float> expected(count);
        for (const bool parallel : { false, true }) {
            BufferSet set;
            auto* values = set.addUniqueBuffer<float>("Values", true);
            set.resize(count);
            std::iota(values->typedData(), values->typedData() + count, 0.0f);
            set.reorderItems(recordsOf(indices), 1, 0, parallel);
            for (std::size_t i = 0; i < count; ++i)
                ASSERT_EQ(values->typedData()[i], float(indices[i])) << "item " << i;
        }
    }
}

/// A set of `count` items with a list column and a float column whose item i names i.
struct MixedSet
{
    explicit MixedSet(std::size_t count)
    {
        lists = set.addUniqueBuffer<FloatList32>("Lists", true);
        values = set.addUniqueBuffer<float>("Values", true);
        set.resize(count);
        for (std::size_t i = 0; i < count; ++i) {
            lists->typedData()[i].push_back(float(i));
            values->typedData()[i] = float(i);
        }
    }

    /// True when item i of both columns holds expected[i] (and each list exactly one element).
    bool holds(const std::vector<unsigned int>& expected) const
    {
        for (std::size_t i = 0; i < expected.size(); ++i) {
            const FloatList32& list = lists->typedData()[i];
            if (values->typedData()[i] != float(expected[i]) || list.size() != 1 || list[0] != float(expected[i]))
                return false;
        }
        return true;
    }

    BufferSet set;
    Column<FloatList32>* lists;
    Column<float>* values;
};

TEST(SetReorder, FourThreadsGiveTheOneThreadPermutationForListsAndValues)
{
    const MaxThreadsGuard threads(4);
    constexpr std::size_t kItems = 20000;
    const std::vector<unsigned int> indices = shuffled(kItems, 11);
    for (const bool parallel : { false, true }) {
        MixedSet mixed(kItems);
        mixed.set.reorderItems(recordsOf(indices), 1, 0, parallel);
        EXPECT_TRUE(mixed.holds(indices)) << "parallel " << parallel;
    }
}

TEST(SetReorder, KeptSwapColumnsAreNotPermutedAgainstThemselves)
{
    // Masks of 0 let the pooled swap columns (flag word 0) through, as the volume source calls it; the partial
    // first call leaves real lists in the pooled list column, the full second call finds both columns pooled.
    const MaxThreadsGuard threads(4);
    constexpr std::size_t kItems = 8000;
    constexpr std::size_t kChosen = 6000;
    MixedSet mixed(kItems);
    mixed.set.setKeepSwapBuffers(true);
    std::vector<unsigned int> first = shuffled(kItems, 1);
    first.resize(kChosen);
    mixed.set.reorderItems(first, 0, 0, true);
    std::vector<float> valuesBefore(mixed.values->typedData(), mixed.values->typedData() + kItems);
    const std::vector<unsigned int> second = shuffled(kItems, 2);
    mixed.set.reorderItems(second, 0, 0, true);
    ASSERT_EQ(swapColumnCount(mixed.set), 2u);

    const Column<float>* pooledValues = nullptr;
    const Column<FloatList32>* pooledLists = nullptr;
    for (const auto& column : mixed.set.buffers()) {
        if (column->name() != "Reorder-Buffer")
            continue;
        if (column->typeIndex() == std::type_index(typeid(float)))
            pooledValues = static_cast<const Column<float>*>(column.get());
        else
            pooledLists = static_cast<const Column<FloatList32>*>(column.get());
    }
    ASSERT_TRUE(pooledValues && pooledLists);
    // The pooled float column took part only as the values' swap column: it holds their former items in order.
    for (std::size_t i = 0; i < kItems; ++i) {
        ASSERT_EQ(mixed.values->typedData()[i], valuesBefore[second[i]]) << "item " << i;
        ASSERT_EQ(pooledValues->typedData()[i], valuesBefore[i]) << "pooled item " << i;
    }
    // Every list still travels with its item's value, and every block is owned exactly once.
    std::vector<const float*> blocks;
    for (std::size_t i = 0; i < kItems; ++i) {
        const FloatList32& list = mixed.lists->typedData()[i];
        if (list.size() != 0) {
            ASSERT_EQ(list.size(), 1u);
            ASSERT_EQ(list[0], mixed.values->typedData()[i]) << "item " << i;
        }
        for (const FloatList32* owner : { &list, &pooledLists->typedData()[i] })
            if (owner->data() != nullptr)
                blocks.push_back(owner->data());
    }
    EXPECT_EQ(blocks.size(), kItems);
    std::sort(blocks.begin(), blocks.end());
    EXPECT_EQ(std::adjacent_find(blocks.begin(), blocks.end()), blocks.end());
}

} // namespace
