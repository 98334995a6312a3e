#include "buffer_test_support.h"

#include "core/buffers/buffer_set.h"
#include "core/buffers/buffer_visit.h"
#include "core/buffers/persistent_type_id_manager.h"
#include "core/utility/inline_singleton.h"

#include "common/expect_critical.h"
#include "common/message_capture.h"
#include "common/view_pin.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

using namespace Merix::Core;
namespace Math = Merix::Math;
using Merix::Test::expectCriticalThrow;
using Merix::Test::MessageCapture;
using Merix::Test::ViewPin;

namespace {

using FloatColumn = BufferSet::TypedBuffer<float>;
using FloatHandle = BufferSet::TypedBufferRef<float>;

std::vector<float> itemsOf(const BufferSet& set, const std::string& name)
{
    const FloatColumn* column = set.getTypedBuffer<float>(name);
    return std::vector<float>(column->typedData(), column->typedData() + column->size());
}

TEST(BufferSet, NewSetIsEmpty)
{
    const BufferSet set;
    EXPECT_EQ(set.numItems(), 0u);
    EXPECT_EQ(set.capacity(), 0u);
    EXPECT_TRUE(set.buffers().empty());
    EXPECT_FALSE(set.keepSwapBuffers());
    EXPECT_EQ(set.byteSize(), 96u);
}

TEST(BufferSet, CapacityGrowsByTheRule)
{
    struct Case
    {
        std::size_t start;
        std::size_t request;
        std::size_t capacity;
    };
    // From 10 the steps are 16, 25, 38, 58, 88 and 133, rounded to 136; from 16 the same sequence.
    const Case cases[]
        = { { 0, 5, 8 }, { 0, 16, 16 }, { 10, 100, 136 }, { 16, 100, 136 }, { 24, 24, 24 }, { 24, 3, 24 } };
    for (const Case& c : cases) {
        BufferSet set;
        if (c.start != 0)
            set.reserve(c.start);
        set.reserve(c.request);
        EXPECT_EQ(set.capacity(), c.capacity) << c.start << " → " << c.request;
    }
    BufferSet set;
    set.reserve(10);
    EXPECT_EQ(set.capacity(), 16u); // a first reservation only rounds
}

TEST(BufferSet, CapacityGrowsBeyondThirtyTwoBits)
{
    BufferSet set; // no columns, so nothing is allocated
    set.reserve(1'500'000'000);
    set.reserve(1'500'000'001); // one step: 2.25e9, beyond the 32-bit range
    EXPECT_EQ(set.capacity(), std::size_t(static_cast<float>(1'500'000'000) * 1.5f + 1.0f));
    EXPECT_GT(set.capacity(), std::size_t(1) << 31);
    set.resize(std::size_t(5) << 30);
    EXPECT_EQ(set.numItems(), std::size_t(5) << 30);
    EXPECT_GE(set.capacity(), (std::size_t(5) << 30) + 8);
    EXPECT_EQ(set.capacity() % 8, 0u);
}

TEST(BufferSet, ResizeKeepsSpareSlotsAndNeverShrinks)
{
    BufferSet set;
    FloatColumn* column = set.addUniqueBuffer<float>("Density", false, nullptr, 2.5f);
    set.resize(10);
    EXPECT_EQ(set.numItems(), 10u);
    EXPECT_EQ(set.capacity(), 24u); // 18 rounded up
    EXPECT_EQ(itemsOf(set, "Density"), std::vector<float>(10, 2.5f));
    const void* items = column->data();
    set.resize(10); // same count: no column touched
    EXPECT_EQ(column->data(), items);
    set.resize(0);
    EXPECT_EQ(set.numItems(), 0u);
    EXPECT_EQ(set.capacity(), 24u);
    EXPECT_EQ(column->size(), 0u);
}

TEST(BufferSet, ResizeForOverwriteLeavesOnlyTheListedColumnsToTheCaller)
{
    BufferSet set;
    FloatColumn* overwritten = set.addUniqueBuffer<float>("Density", false, nullptr, 2.5f);
    set.addUniqueBuffer<float>("Pressure", false, nullptr, 7.0f);
    set.resize(2);
    set.resizeForOverwrite(5, { overwritten });
    EXPECT_EQ(set.numItems(), 5u);
    EXPECT_EQ(overwritten->size(), 5u);
    EXPECT_EQ(itemsOf(set, "Pressure"), std::vector<float>(5, 7.0f)) << "unlisted columns take their default";
    std::fill_n(static_cast<float*>(overwritten->data()) + 2, 3, 1.0f);
    EXPECT_EQ(itemsOf(set, "Density"), (std::vector<float> { 2.5f, 2.5f, 1.0f, 1.0f, 1.0f }));
    set.resize(6);
    EXPECT_EQ(itemsOf(set, "Density").back(), 2.5f) << "the next plain resize fills again";
}

TEST(BufferSet, ByteSizeCountsSlotsAndEnabledStorage)
{
    BufferSet set;
    set.addUniqueBuffer<float>("Density", false);
    set.resize(10); // capacity 24
    ASSERT_EQ(set.buffers().capacity(), 1u);
    EXPECT_EQ(set.byteSize(), 96u * 2 + 24u * 4);
    set.addDisabledUniqueBuffer<Math::vec3d>("Unused", false);
    EXPECT_EQ(set.byteSize(), 96u * (1 + set.buffers().capacity()) + 24u * 4);
}

TEST(BufferSet, ClearKeepsColumnsAndHandles)
{
    BufferSet set;
    FloatHandle density;
    FloatHandle unused;
    set.addUniqueBuffer<float>("Density", false, &density);
    FloatColumn* disabled = set.addDisabledUniqueBuffer<float>("Unused", false, &unused);
    set.resize(10);
    set.setBufferEnabled(disabled, true);
    set.setBufferEnabled(disabled, false); // keeps an array of its former count
    set.clear();
    EXPECT_EQ(set.numItems(), 0u);
    EXPECT_EQ(set.capacity(), 0u);
    ASSERT_EQ(set.buffers().size(), 2u);
    EXPECT_EQ(density.data(), nullptr);
    EXPECT_NE(density.buffer(), nullptr);
    EXPECT_EQ(disabled->data(), nullptr);
    set.resize(3);
    EXPECT_NE(density.data(), nullptr);
    EXPECT_EQ(density.data(), density.buffer()->typedData());
}

TEST(BufferSet, AddingAnEnabledNameTwiceFails)
{
    BufferSet set;
    set.resize(4);
    set.addUniqueBuffer<Math::vec3f>("Velocity", true);
    expectCriticalThrow<std::invalid_argument>(
        [&] { set.addUniqueBuffer<Math::vec3f>("Velocity", true); }, "Buffer name Velocity already in use!");
    expectCriticalThrow<std::invalid_argument>(
        [&] { set.addDisabledUniqueBuffer<float>("Velocity", false); }, "Buffer name Velocity already in use!");
    EXPECT_EQ(set.buffers().size(), 1u);
}

TEST(BufferSet, DisabledColumnDoesNotBlockItsName)
{
    BufferSet set;
    set.resize(10);
    FloatColumn* disabled = set.addDisabledUniqueBuffer<float>("Density", false, nullptr, 2.5f);
    EXPECT_EQ(disabled->size(), 0u);
    EXPECT_EQ(disabled->data(), nullptr);
    FloatColumn* enabled = set.addUniqueBuffer<float>("Density", false);
    ASSERT_EQ(set.buffers().size(), 2u);
    EXPECT_EQ(set.findBuffer("Density"), disabled);
    EXPECT_NE(enabled, disabled);
    // The first match is still the disabled column, so a third add does not fail either.
    EXPECT_NO_THROW(set.addUniqueBuffer<float>("Density", false));

    set.setBufferEnabled(disabled, true);
    EXPECT_EQ(std::vector<float>(disabled->typedData(), disabled->typedData() + 10), std::vector<float>(10, 2.5f));
    const void* items = disabled->data();
    set.setBufferEnabled(disabled, true); // already enabled: nothing happens
    EXPECT_EQ(disabled->data(), items);
    set.setBufferEnabled(disabled, false);
    EXPECT_EQ(disabled->size(), 0u);
    set.resize(20); // disabled columns are skipped
    EXPECT_EQ(disabled->size(), 0u);
    EXPECT_EQ(enabled->size(), 20u);
}

TEST(BufferSet, FlagArgumentSetsOrClearsBitOne)
{
    BufferSet set;
    const auto* followed = set.addUniqueBuffer<float>("Followed", true);
    const auto* kept = set.addDisabledUniqueBuffer<int>("Kept", false);
    EXPECT_EQ(followed->flags(), BufferSet::kFlagReordered);
    EXPECT_EQ(kept->flags(), 0u);
}

TEST(BufferSet, LookupFailures)
{
    BufferSet set;
    set.addUniqueBuffer<Math::vec3f>("Velocity", false);
    set.addDisabledUniqueBuffer<float>("Off", false);
    expectCriticalThrow<std::invalid_argument>([&] { set.getRawBuffer("Mass", false); }, "Buffer Mass does not exist!");
    expectCriticalThrow<std::invalid_argument>(
        [&] { set.getTypedBuffer<float>("Mass", false); }, "Buffer Mass does not exist!");
    expectCriticalThrow<std::invalid_argument>(
        [&] { set.getTypedBuffer<float>("Velocity", false); }, "Buffer has wrong type!");
    // Missing allowed: null without a message, but a present column of the wrong type still fails.
    MessageCapture capture;
    EXPECT_EQ(set.getTypedBuffer<float>("Mass", true), nullptr);
    EXPECT_EQ(set.getRawBuffer("Mass", true), nullptr);
    EXPECT_TRUE(capture.messages().empty());
    expectCriticalThrow<std::invalid_argument>(
        [&] { set.getTypedBuffer<float>("Velocity", true); }, "Buffer has wrong type!");
    EXPECT_NE(set.getTypedBuffer<float>("Off"), nullptr); // disabled columns are found like enabled ones
}

TEST(BufferSet, IdsAndPositionsAreTypedViews)
{
    BufferSet set;
    expectCriticalThrow<std::invalid_argument>([&] { set.ids(); }, "Buffer ID does not exist!");
    expectCriticalThrow<std::invalid_argument>([&] { set.positions(); }, "Buffer Position does not exist!");
    set.addUniqueBuffer<int>("ID", false);
    set.addUniqueBuffer<Math::vec3d>("Position", false);
    expectCriticalThrow<std::invalid_argument>([&] { set.ids(); }, "Buffer has wrong type!");
    expectCriticalThrow<std::invalid_argument>([&] { set.positions(); }, "Buffer has wrong type!");

    BufferSet good;
    auto* ids = good.addUniqueBuffer<unsigned int>("ID", false);
    good.addUniqueBuffer<Math::vec3f>("Position", false);
    good.resize(3);
    const BufferSet::TempTypedBufferRef<unsigned int> view = good.ids();
    EXPECT_EQ(view.buffer(), ids);
    EXPECT_EQ(view.data(), ids->typedData());
    EXPECT_NE(good.positions().data(), nullptr);
}

TEST(BufferSet, DeleteItemMovesTheLastItemIn)
{
    BufferSet set;
    FloatColumn* values = set.addUniqueBuffer<float>("Values", false);
    FloatColumn* off = set.addDisabledUniqueBuffer<float>("Off", false);
    set.resize(3);
    values->typedData()[0] = 1.0f; // a
    values->typedData()[1] = 2.0f; // b
    values->typedData()[2] = 3.0f; // c
    set.deleteItem(0);
    EXPECT_EQ(itemsOf(set, "Values"), (std::vector<float> { 3.0f, 2.0f }));
    EXPECT_EQ(off->size(), 0u);
    set.deleteItem(1); // the last item onto itself, then dropped
    EXPECT_EQ(itemsOf(set, "Values"), (std::vector<float> { 3.0f }));

    expectCriticalThrow<std::out_of_range>([&] { set.deleteItem(1); }, "Item index 1 is out of range for 1 items!");
    set.resize(0);
    expectCriticalThrow<std::out_of_range>([&] { set.deleteItem(0); }, "Item index 0 is out of range for 0 items!");
}

TEST(BufferSet, CopyBufferAppendsAnotherSetsItems)
{
    BufferSet own;
    BufferSet incoming;
    FloatColumn* ownValues = own.addUniqueBuffer<float>("Values", false, nullptr, 1.0f);
    FloatColumn* incomingValues = incoming.addUniqueBuffer<float>("Values", false, nullptr, 7.0f);
    own.resize(2);
    incoming.resize(3);
    incomingValues->typedData()[2] = 9.0f;
    own.resize(5);
    BufferSet::copyBuffer(ownValues, incomingValues, 2, 0, 3);
    EXPECT_EQ(itemsOf(own, "Values"), (std::vector<float> { 1.0f, 1.0f, 7.0f, 7.0f, 9.0f }));
}

TEST(BufferSet, AddByTypeIndexClonesTheRegisteredPrototype)
{
    BufferSet set;
    set.resize(6);
    BufferSet::AbstractBuffer* column = set.addBufferByTypeIndex("Temperature", typeid(double));
    EXPECT_EQ(column->name(), "Temperature");
    EXPECT_EQ(column->size(), 6u);
    EXPECT_EQ(column->flags(), 0u);
    EXPECT_TRUE(column->isEnabled());
    // No name test: a second column of the same name is appended behind the first.
    BufferSet::AbstractBuffer* second = set.addBufferByTypeIndex("Temperature", typeid(double));
    EXPECT_EQ(set.findBuffer("Temperature"), column);
    EXPECT_EQ(set.buffers().back().get(), second);

    BufferSet::AbstractBuffer* lists = set.addBufferByTypeIndex("Neighbours", typeid(UIntList16));
    EXPECT_EQ(typeid(*lists), typeid(BufferSet::TypedBufferOfLists<UIntList16>));

    expectCriticalThrow<std::runtime_error>(
        [&] { set.addBufferByTypeIndex("Parents", typeid(ParentIdAndLevel)); }, "Could not find type!");
    expectCriticalThrow<std::runtime_error>(
        [&] { set.addBufferByTypeIndex("Hits", typeid(RayHitList)); }, "Could not find type!");
    expectCriticalThrow<std::runtime_error>(
        [&] { set.addBufferByTypeIndex("Text", typeid(std::string)); }, "Could not find type!");
    EXPECT_EQ(set.buffers().size(), 3u);
}

TEST(BufferSet, SwapColumnsArePooledPerElementType)
{
    BufferSet set;
    set.resize(5);
    auto* a = set.addUniqueBuffer<float>("A", true);
    auto* b = set.addUniqueBuffer<float>("B", true);
    auto* v = set.addUniqueBuffer<Math::vec3f>("V", true);
    a->setCompressionError(0.5f);
    b->setCompressionError(0.25f);

    BufferSet::AbstractBuffer* swapA = set.getOrCreateSwapBuffer(a);
    EXPECT_EQ(swapA->name(), "Reorder-Buffer");
    EXPECT_EQ(swapA->flags(), 0u);
    EXPECT_EQ(swapA->compressionError(), 0.5f);
    EXPECT_EQ(swapA->size(), 5u);
    BufferSet::AbstractBuffer* swapB = set.getOrCreateSwapBuffer(b);
    EXPECT_EQ(swapB, swapA);
    EXPECT_EQ(swapB->compressionError(), 0.25f);
    BufferSet::AbstractBuffer* swapV = set.getOrCreateSwapBuffer(v);
    EXPECT_NE(swapV, swapA);
    EXPECT_EQ(swapV->typeIndex(), v->typeIndex());
    ASSERT_EQ(set.buffers().size(), 5u);
    set.resize(7); // pooled columns are columns of the set
    EXPECT_EQ(swapA->size(), 7u);

    set.clearSwapBuffers();
    ASSERT_EQ(set.buffers().size(), 3u);
    for (const auto& column : set.buffers())
        EXPECT_NE(column->name(), "Reorder-Buffer");
}

TEST(BufferSet, RemovingAPooledSwapColumnDropsItFromThePool)
{
    BufferSet set;
    set.resize(4);
    auto* values = set.addUniqueBuffer<float>("Values", true);
    BufferSet::AbstractBuffer* swap = set.getOrCreateSwapBuffer(values);
    set.removeBuffer(swap);
    // The pool must not hand out the deleted column.
    BufferSet::AbstractBuffer* fresh = set.getOrCreateSwapBuffer(values);
    ASSERT_EQ(set.buffers().size(), 2u);
    EXPECT_EQ(set.buffers().back().get(), fresh);
    EXPECT_EQ(fresh->size(), 4u);
    set.clearSwapBuffers();
    EXPECT_EQ(set.buffers().size(), 1u);
}

TEST(BufferSet, RemoveBufferUnbindsItsHandles)
{
    BufferSet set;
    FloatHandle first;
    FloatHandle second;
    FloatColumn* values = set.addUniqueBuffer<float>("Values", false, &first);
    set.addUniqueBuffer<int>("Other", false);
    second.bind(values);
    set.resize(3);
    BufferSet foreign;
    auto* foreignColumn = foreign.addUniqueBuffer<float>("Values", false);
    set.removeBuffer(foreignColumn); // not in the set: nothing changes
    EXPECT_EQ(set.buffers().size(), 2u);

    set.removeBuffer(values);
    ASSERT_EQ(set.buffers().size(), 1u);
    EXPECT_EQ(set.buffers().front()->name(), "Other");
    EXPECT_EQ(first.data(), nullptr);
    EXPECT_EQ(first.buffer(), nullptr);
    EXPECT_EQ(second.data(), nullptr);
    EXPECT_EQ(second.buffer(), nullptr);
}

TEST(BufferSet, ClearAllBuffersReturnsToTheStartButKeepsTheSwapSetting)
{
    BufferSet set;
    FloatHandle handle;
    set.setKeepSwapBuffers(true);
    auto* values = set.addUniqueBuffer<float>("Values", false, &handle);
    set.resize(9);
    set.getOrCreateSwapBuffer(values);
    set.clearAllBuffers();
    EXPECT_EQ(set.numItems(), 0u);
    EXPECT_EQ(set.capacity(), 0u);
    EXPECT_TRUE(set.buffers().empty());
    EXPECT_TRUE(set.keepSwapBuffers());
    EXPECT_EQ(handle.buffer(), nullptr);
    // An empty pool: the next swap column is new.
    auto* again = set.addUniqueBuffer<float>("Values", false);
    EXPECT_EQ(set.getOrCreateSwapBuffer(again)->name(), "Reorder-Buffer");
    EXPECT_EQ(set.buffers().size(), 2u);
}

TEST(BufferSet, MovingKeepsHandlesValid)
{
    BufferSet source;
    FloatHandle handle;
    source.addUniqueBuffer<float>("Values", false, &handle, 4.0f);
    source.resize(3);
    source.getOrCreateSwapBuffer(handle.buffer());
    BufferSet moved(std::move(source));
    EXPECT_TRUE(source.buffers().empty());
    EXPECT_EQ(source.numItems(), 0u);
    EXPECT_EQ(moved.numItems(), 3u);
    EXPECT_EQ(moved.buffers().size(), 2u);
    moved.resize(100);
    EXPECT_EQ(handle.data(), handle.buffer()->typedData());
    EXPECT_EQ(handle[99], 4.0f);

    BufferSet assigned;
    assigned.addUniqueBuffer<int>("Old", false);
    assigned = std::move(moved);
    EXPECT_EQ(assigned.buffers().size(), 2u);
    EXPECT_EQ(assigned.numItems(), 100u);
    assigned.clearSwapBuffers();
    EXPECT_EQ(assigned.buffers().size(), 1u);
}

TEST(BufferSet, AddBindsAHandleBoundElsewhere)
{
    BufferSet set;
    set.resize(2);
    FloatHandle handle;
    FloatColumn* first = set.addUniqueBuffer<float>("First", false, &handle);
    FloatColumn* second = set.addUniqueBuffer<float>("Second", false, &handle);
    EXPECT_EQ(handle.buffer(), second);
    EXPECT_TRUE(first->bufferRefs().empty());
    first->resize(500, 0);
    EXPECT_EQ(handle.data(), second->typedData());
}

TEST(PinnedColumns, EveryCallThatMovesOrFreesThemIsRefusedAndChangesNothing)
{
    BufferSet set;
    FloatColumn* values = set.addUniqueBuffer<float>("Values", false, nullptr, 2.0f);
    set.resize(4);
    const float* memory = values->typedData();
    const ViewPin pin(set);
    const std::string refusal = "The columns of this buffer set are held by views; release them first.";
    const std::vector<std::pair<const char*, std::function<void()>>> calls = {
        { "reserve", [&] { set.reserve(1000); } },
        { "resize", [&] { set.resize(9); } },
        { "clear", [&] { set.clear(); } },
        { "deleteItem", [&] { set.deleteItem(1); } },
        { "removeBuffer", [&] { set.removeBuffer(values); } },
        { "clearAllBuffers", [&] { set.clearAllBuffers(); } },
        { "setBufferEnabled", [&] { set.setBufferEnabled(values, false); } },
        { "reorderItems",
            [&] {
                set.reorderItems(std::vector<unsigned int> { 3, 2, 1, 0 }, 0, 0, false);
            } },
    };
    for (const auto& [name, call] : calls) {
        SCOPED_TRACE(name);
        expectCriticalThrow<std::runtime_error>(call, refusal);
        EXPECT_EQ(set.numItems(), 4u);
        ASSERT_EQ(set.findBuffer("Values"), values);
        EXPECT_EQ(values->typedData(), memory);
        EXPECT_EQ(itemsOf(set, "Values"), std::vector<float>(4, 2.0f));
    }
    // What changes nothing in memory passes.
    set.resize(4);
    set.addUniqueBuffer<int>("Added", false);
    EXPECT_EQ(values->typedData(), memory);
}

TEST(PinnedColumns, AReleasedColumnLeavesTheSetButKeepsItsItemsUntilNoViewHoldsThem)
{
    BufferSet set;
    FloatHandle handle;
    FloatColumn* released = set.addUniqueBuffer<float>("Record", false, &handle, 7.0f);
    set.addUniqueBuffer<float>("Kept", false);
    set.resize(5);
    const float* memory = released->typedData();
    {
        const ViewPin pin(set);
        set.releaseBuffer(released);
        // Out of the set: no lookup finds it and its name is free for the next record.
        EXPECT_EQ(set.findBuffer("Record"), nullptr);
        ASSERT_EQ(set.buffers().size(), 1u);
        EXPECT_NE(set.addUniqueBuffer<float>("Record", false), nullptr);
        // A view of it still reads its items, and its handle still leads there.
        EXPECT_EQ(std::vector<float>(memory, memory + 5), std::vector<float>(5, 7.0f));
        EXPECT_EQ(handle.buffer(), released);
        // Changes that wait for the views still wait.
        EXPECT_THROW(set.resize(8), std::runtime_error);
        EXPECT_EQ(handle.buffer(), released);
    }
    // Unpinned, the set's next change lets it go: its handle is unbound.
    set.resize(8);
    EXPECT_EQ(handle.buffer(), nullptr);
    EXPECT_EQ(handle.data(), nullptr);

    // Without views it goes at once, as removeBuffer's column does.
    FloatColumn* loose = set.findBuffer("Kept") ? set.getTypedBuffer<float>("Kept") : nullptr;
    handle.bind(loose);
    set.releaseBuffer(loose);
    EXPECT_EQ(handle.buffer(), nullptr);
    // A column of another set changes nothing.
    BufferSet foreign;
    set.releaseBuffer(foreign.addUniqueBuffer<float>("Record", false));
    EXPECT_EQ(set.buffers().size(), 1u);
}

TEST(PinnedColumns, ReleasedColumnsMoveWithTheSetAndGoWithIt)
{
    auto set = std::make_unique<BufferSet>();
    FloatHandle handle;
    set->addUniqueBuffer<float>("Record", false, &handle, 1.0f);
    set->resize(3);
    auto pin = std::make_unique<ViewPin>(*set);
    set->releaseBuffer(handle.buffer());
    BufferSet moved(std::move(*set));
    set.reset();
    EXPECT_NE(handle.buffer(), nullptr) << "kept by the set it moved into";
    EXPECT_EQ(handle[2], 1.0f);
    {
        BufferSet assigned;
        assigned = std::move(moved);
        EXPECT_NE(handle.buffer(), nullptr);
    }
    // The set went while a view still held it: its views learn that from the pins.
    EXPECT_EQ(handle.buffer(), nullptr);
    EXPECT_TRUE(pin->pins()->gone.load());
}

} // namespace
