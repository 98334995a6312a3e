// The column template for every one of the 46 element types: per-type constants, storage, cloning and
// destruction. Run under the sanitizers, the list types also prove that no list storage leaks or is freed twice.

#include "buffer_test_support.h"

#include "core/buffers/buffer_set.h"
#include "core/units/unit.h"

#include "common/expect_critical.h"

#include <gtest/gtest.h>

#include <memory>
#include <typeindex>

using namespace Merix::Core;
namespace Math = Merix::Math;
using Merix::Test::sameItem;
using Merix::Test::sampleItem;

namespace {

// The typed tests below run for 46 element types. Checks that need no element type live in the plain helpers
// here and go through the column's base class, and item checks in one small template per type, so that each
// instantiation compiles a few calls instead of every check again.

/// Count and capacity of a column (capacity is not part of the base class, so the caller reads it).
void expectCounts(const BufferSet::AbstractBuffer& column, std::size_t capacity, std::size_t expectedSize,
    std::size_t expectedCapacity)
{
    EXPECT_EQ(column.size(), expectedSize);
    EXPECT_EQ(capacity, expectedCapacity);
}

/// A column without storage: null array, nothing counted, nothing reserved.
void expectNoStorage(const BufferSet::AbstractBuffer& column, std::size_t capacity)
{
    EXPECT_EQ(column.data(), nullptr);
    expectCounts(column, capacity, 0, 0);
}

/// Items [first, first + count) are sampleItem(seed + step · i): step 1 for filled items, 0 for a default.
template <class T>
void expectSamples(const T* items, std::size_t first, std::size_t count, int seed, int step = 1)
{
    for (std::size_t i = 0; i < count; ++i)
        EXPECT_TRUE(sameItem(items[first + i], sampleItem<T>(seed + int(i) * step))) << "item " << first + i;
}

/// What a fresh column of an element type answers before it holds anything.
void expectConstants(const BufferSet::AbstractBuffer& column, std::size_t capacity, std::size_t itemBytes,
    std::type_index type, ElementType elementType)
{
    EXPECT_EQ(column.itemSize(), itemBytes);
    EXPECT_EQ(column.compressionBlockSize(), 8192 / itemBytes);
    EXPECT_TRUE(column.supportsCompression());
    EXPECT_EQ(column.typeIndex(), type);
    EXPECT_EQ(elementTypeOf(column.typeIndex()), elementType);
    expectNoStorage(column, capacity);
    EXPECT_EQ(column.flags(), 0u);
    EXPECT_EQ(column.compressionError(), 0.0f);
    EXPECT_EQ(column.unit(), Units::Unit::dimensionless());
}

/// An empty clone of a column named "Values" with flags 2 | 8, a compression error and a unit: it carries the
/// name, flags, enabled state and element type, and nothing else.
void expectEmptyClone(
    const BufferSet::AbstractBuffer& clone, const BufferSet::AbstractBuffer& original, std::size_t capacity)
{
    EXPECT_EQ(clone.name(), "Values");
    EXPECT_EQ(clone.flags(), 2u | 8u);
    EXPECT_TRUE(clone.isEnabled());
    EXPECT_EQ(clone.typeIndex(), original.typeIndex());
    EXPECT_EQ(clone.itemSize(), original.itemSize());
    EXPECT_EQ(clone.size(), 0u);
    EXPECT_EQ(capacity, 0u);
    EXPECT_EQ(clone.data(), nullptr);
    EXPECT_EQ(clone.compressionError(), 0.0f);
    EXPECT_EQ(clone.unit(), Units::Unit::dimensionless());
}

template <class T>
class ColumnOfEveryType : public ::testing::Test
{
protected:
    using Column = BufferSet::TypedBuffer<T>;
    using Handle = BufferSet::TypedBufferRef<T>;

    /// A column of `count` items; item i is sampleItem(i), the default sampleItem(100).
    static std::unique_ptr<Column> filledColumn(std::size_t count)
    {
        auto column = std::make_unique<Column>("Values", true, sampleItem<T>(100));
        column->resize(count, 0);
        for (std::size_t i = 0; i < count; ++i)
            column->typedData()[i] = sampleItem<T>(int(i));
        return column;
    }
};

using Merix::Test::AllElementTypes;
TYPED_TEST_SUITE(ColumnOfEveryType, AllElementTypes);

TYPED_TEST(ColumnOfEveryType, AnswersItsConstants)
{
    using T = TypeParam;
    const typename TestFixture::Column column("Values", true, T());
    expectConstants(column, column.capacity(), ElementTypeTraits<T>::kItemBytes, std::type_index(typeid(T)),
        ElementTypeTraits<T>::kElementType);
}

TYPED_TEST(ColumnOfEveryType, GrowsShrinksAndClears)
{
    auto column = TestFixture::filledColumn(5);
    EXPECT_EQ(column->capacity(), 8u); // 0 → 5, rounded up
    column->resize(9, 0); // hint shrinks to 5 slots, growth 5 → 8 → 13, rounded to 16
    EXPECT_EQ(column->capacity(), 16u);
    ASSERT_EQ(column->size(), 9u);
    expectSamples(column->typedData(), 0, 5, 0);
    expectSamples(column->typedData(), 5, 4, 100, 0);

    column->resize(2, 16); // dropped list items release their lists
    expectCounts(*column, column->capacity(), 2, 16);
    column->resize(4, 16);
    expectSamples(column->typedData(), 1, 1, 1);
    expectSamples(column->typedData(), 3, 1, 100);

    column->reserve(3); // never below the count
    EXPECT_EQ(column->capacity(), 4u);
    expectSamples(column->typedData(), 0, 1, 0);

    column->clear();
    expectNoStorage(*column, column->capacity());
    EXPECT_TRUE(column->isEnabled());
}

TYPED_TEST(ColumnOfEveryType, CopiesOverwritesAndSwapsItems)
{
    using T = TypeParam;
    auto source = TestFixture::filledColumn(6);
    auto target = std::make_unique<typename TestFixture::Column>("Target", true, T());
    target->resize(4, 0);

    source->copy(target.get(), 2, 1, 3);
    expectSamples(target->typedData(), 1, 3, 2);
    source->copy(target.get(), 0, 0, 0);

    target->overwriteItem(*source, 0, 5);
    expectSamples(target->typedData(), 0, 1, 5);
    source->overwriteItem(*source, 3, 3); // onto itself: unchanged
    expectSamples(source->typedData(), 3, 1, 3);

    // The copies own their lists: the source can change and go without touching them.
    source->resetData();
    source.reset();
    expectSamples(target->typedData(), 0, 1, 5);
    expectSamples(target->typedData(), 3, 1, 4);

    auto other = TestFixture::filledColumn(2);
    typename TestFixture::Handle targetHandle, otherHandle;
    targetHandle.bind(target.get());
    otherHandle.bind(other.get());
    target->swapData(other.get());
    EXPECT_EQ(target->size(), 2u);
    EXPECT_EQ(other->size(), 4u);
    EXPECT_EQ(targetHandle.data(), target->typedData());
    EXPECT_EQ(otherHandle.data(), other->typedData());
    expectSamples(other->typedData(), 0, 1, 5);
}

TYPED_TEST(ColumnOfEveryType, ResetDataGivesEveryItemTheDefault)
{
    using T = TypeParam;
    auto column = TestFixture::filledColumn(10);
    const void* items = column->data();
    column->setDefaultValue(sampleItem<T>(42));
    column->resetData();
    EXPECT_EQ(column->data(), items);
    expectSamples(column->typedData(), 0, 10, 42, 0);
    expectSamples(&column->defaultValue(), 0, 1, 42);
}

TYPED_TEST(ColumnOfEveryType, CloneCarriesSettingsButNoState)
{
    auto column = TestFixture::filledColumn(1000);
    column->setFlags(2 | 8);
    column->setCompressionError(0.25f);
    column->setUnit(Units::Registry::Instance().query("m"));
    typename TestFixture::Handle handle;
    handle.bind(column.get());

    std::unique_ptr<BufferSet::AbstractBuffer> clone = column->createEmptyClone();
    auto* typed = dynamic_cast<typename TestFixture::Column*>(clone.get());
    ASSERT_NE(typed, nullptr);
    EXPECT_EQ(typeid(*clone), typeid(typename TestFixture::Column)); // not a subclass
    expectEmptyClone(*clone, *column, typed->capacity());
    expectSamples(&typed->defaultValue(), 0, 1, 100);
    EXPECT_TRUE(typed->bufferRefs().empty());

    // The default lists do not share storage: either column can go first.
    column.reset();
    typed->resize(2, 0);
    expectSamples(typed->typedData(), 1, 1, 100);
    EXPECT_EQ(handle.buffer(), nullptr);
}

TYPED_TEST(ColumnOfEveryType, DisabledCloneStaysDisabled)
{
    const typename TestFixture::Column column("Off", false, TypeParam());
    EXPECT_FALSE(column.createEmptyClone()->isEnabled());
}

/// Both handles of a destroyed column are left unbound.
void expectUnbound(const void* firstData, const void* firstBuffer, const void* secondData, const void* secondBuffer)
{
    EXPECT_EQ(firstData, nullptr);
    EXPECT_EQ(firstBuffer, nullptr);
    EXPECT_EQ(secondData, nullptr);
    EXPECT_EQ(secondBuffer, nullptr);
}

TYPED_TEST(ColumnOfEveryType, DestructionLeavesHandlesUnbound)
{
    auto column = TestFixture::filledColumn(7);
    auto first = std::make_unique<typename TestFixture::Handle>();
    auto second = std::make_unique<typename TestFixture::Handle>();
    first->bind(column.get());
    second->bind(column.get());
    ASSERT_EQ(first->data(), column->typedData());

    column.reset();
    expectUnbound(first->data(), first->buffer(), second->data(), second->buffer());
    first.reset(); // notifies nobody: the column is gone
    second.reset();
}

template <class T>
class ListPrototypeColumn : public ::testing::Test
{ };
using ListPrototypeTypes = Merix::Test::GTestTypes<ListPrototypeElementTypes>::Type;
TYPED_TEST_SUITE(ListPrototypeColumn, ListPrototypeTypes);

TYPED_TEST(ListPrototypeColumn, ClonesKeepTheirClassAndShareTheElementType)
{
    using T = TypeParam;
    const BufferSet::TypedBufferOfLists<T> ofLists("Lists", true, sampleItem<T>(3));
    const BufferSet::TypedBuffer<T> plain("Lists", true, T());
    EXPECT_EQ(ofLists.typeIndex(), plain.typeIndex());

    const std::unique_ptr<BufferSet::AbstractBuffer> listClone = ofLists.createEmptyClone();
    EXPECT_EQ(typeid(*listClone), typeid(BufferSet::TypedBufferOfLists<T>));
    const std::unique_ptr<BufferSet::AbstractBuffer> plainClone = plain.createEmptyClone();
    EXPECT_EQ(typeid(*plainClone), typeid(BufferSet::TypedBuffer<T>));

    // A plain column and a list-prototype column of one type exchange their storage.
    BufferSet::TypedBufferOfLists<T> left("Left", true, sampleItem<T>(1));
    BufferSet::TypedBuffer<T> right("Right", true, sampleItem<T>(2));
    left.resize(3, 0);
    right.resize(1, 0);
    left.swapData(&right);
    EXPECT_EQ(left.size(), 1u);
    EXPECT_TRUE(sameItem(right.typedData()[2], sampleItem<T>(1)));
}

// Item sizes and block sizes where the rounding matters.
TEST(ColumnTypes, BlockSizesRoundDown)
{
    struct Case
    {
        std::unique_ptr<BufferSet::AbstractBuffer> column;
        std::size_t itemBytes;
        std::size_t blockItems;
    };
    Case cases[] = {
        { std::make_unique<BufferSet::TypedBuffer<bool>>("", true, false), 1, 8192 },
        { std::make_unique<BufferSet::TypedBuffer<Math::vec3f>>("", true, Math::vec3f()), 12, 682 },
        { std::make_unique<BufferSet::TypedBuffer<Math::vec3d>>("", true, Math::vec3d()), 24, 341 },
        { std::make_unique<BufferSet::TypedBuffer<Math::matrix33f>>("", true, Math::matrix33f()), 36, 227 },
        { std::make_unique<BufferSet::TypedBuffer<Math::matrix33d>>("", true, Math::matrix33d()), 72, 113 },
        { std::make_unique<BufferSet::TypedBuffer<DoubleList16>>("", true, DoubleList16()), 12, 682 },
        { std::make_unique<BufferSet::TypedBuffer<IntList16>>("", true, IntList16()), 12, 682 },
        { std::make_unique<BufferSet::TypedBuffer<Vec3dList32>>("", true, Vec3dList32()), 16, 512 },
        { std::make_unique<BufferSet::TypedBuffer<FloatList64>>("", true, FloatList64()), 24, 341 },
        { std::make_unique<BufferSet::TypedBuffer<RayHitList>>("", true, RayHitList()), 16, 512 },
        { std::make_unique<BufferSet::TypedBuffer<ParentIdAndLevel>>("", true, ParentIdAndLevel()), 8, 1024 },
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.column->itemSize(), c.itemBytes) << c.column->typeIndex().name();
        EXPECT_EQ(c.column->compressionBlockSize(), c.blockItems) << c.column->typeIndex().name();
    }
}

TEST(ColumnTypes, GrowthRuleFollowsTheWorkedValues)
{
    struct Case
    {
        std::size_t before, request, after;
    };
    const Case cases[] = { { 0, 1, 8 }, { 0, 8, 8 }, { 0, 13, 16 }, { 5, 6, 8 }, { 8, 9, 16 }, { 8, 20, 24 },
        { 16, 17, 32 }, { 24, 100, 128 }, { 1000, 1001, 1504 }, { 16777216, 16777217, 25165824 } };
    for (const Case& c : cases)
        EXPECT_EQ(grownBufferCapacity(c.before, c.request), c.after) << c.before << " → " << c.request;
}

TEST(ColumnTypes, GrowthContinuesBeyondThirtyTwoBits)
{
    // One more step from 1.5e9 would overflow a 32-bit int; the sequence goes on in 64 bits instead.
    const std::size_t grown = grownBufferCapacity(1'500'000'000, 1'500'000'001);
    EXPECT_EQ(grown, std::size_t(static_cast<float>(1'500'000'000) * 1.5f + 1.0f));
    EXPECT_GT(grown, std::size_t(1) << 31);
    EXPECT_EQ(grown % 8, 0u);
    const std::size_t far = grownBufferCapacity(16, std::size_t(1) << 40);
    EXPECT_GE(far, std::size_t(1) << 40);
    EXPECT_LT(far, (std::size_t(1) << 40) * 3 / 2 + 8);
}

TEST(ColumnTypes, HintResizeToZeroReleasesInTwoSteps)
{
    BufferSet::TypedBuffer<FloatList32> column("Lists", true, Merix::Test::sampleItem<FloatList32>(4));
    BufferSet::TypedBufferRef<FloatList32> handle;
    handle.bind(&column);
    column.resize(4, 8);
    column.resize(0, 0); // shrinks to the 4 items, then drops them
    EXPECT_EQ(column.size(), 0u);
    EXPECT_EQ(column.capacity(), 4u);
    EXPECT_NE(column.data(), nullptr);
    column.resize(0, 0);
    EXPECT_EQ(column.capacity(), 0u);
    EXPECT_EQ(column.data(), nullptr);
    EXPECT_EQ(handle.data(), nullptr);
}

TEST(ColumnTypes, SwapDataRefusesAnotherElementType)
{
    BufferSet::TypedBuffer<float> floats("Floats", true, 1.0f);
    BufferSet::TypedBuffer<double> doubles("Doubles", true, 2.0);
    BufferSet::TypedBuffer<FloatList16> shortLists("Short", true, Merix::Test::sampleItem<FloatList16>(3));
    BufferSet::TypedBuffer<FloatList32> lists("Lists", true, Merix::Test::sampleItem<FloatList32>(4));
    BufferSet::TypedBufferRef<float> floatHandle;
    floatHandle.bind(&floats);
    floats.resize(3, 0);
    doubles.resize(5, 0);
    shortLists.resize(1, 0);
    lists.resize(2, 0);
    const void* floatItems = floats.data();
    const void* listItems = lists.data();
    Merix::Test::expectCriticalThrow<std::runtime_error>(
        [&] { floats.swapData(&doubles); }, "Buffers must have the same type!");
    Merix::Test::expectCriticalThrow<std::runtime_error>(
        [&] { floats.swapData(&lists); }, "Buffers must have the same type!");
    Merix::Test::expectCriticalThrow<std::runtime_error>(
        [&] { lists.swapData(&shortLists); }, "Buffers must have the same type!");
    // Nothing changed on either side.
    EXPECT_EQ(floats.size(), 3u);
    EXPECT_EQ(floats.data(), floatItems);
    EXPECT_EQ(floatHandle.data(), floatItems);
    EXPECT_EQ(floats.typedData()[2], 1.0f);
    EXPECT_EQ(doubles.size(), 5u);
    EXPECT_EQ(doubles.typedData()[4], 2.0);
    EXPECT_EQ(lists.size(), 2u);
    EXPECT_EQ(lists.data(), listItems);
    EXPECT_TRUE(Merix::Test::sameItem(lists.typedData()[1], Merix::Test::sampleItem<FloatList32>(4)));
    EXPECT_EQ(shortLists.size(), 1u);
    EXPECT_TRUE(Merix::Test::sameItem(shortLists.typedData()[0], Merix::Test::sampleItem<FloatList16>(3)));
}

} // namespace
