#include "core/buffers/buffer_set.h"
#include "core/buffers/buffer_visit.h"
#include "core/buffers/get_buffer_or_default_value.h"

#include "common/expect_critical.h"
#include "common/max_threads_guard.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

using namespace Merix::Core;
namespace Math = Merix::Math;
using Merix::Test::expectCriticalThrow;
using Merix::Test::MaxThreadsGuard;

namespace {

using FloatColumn = BufferSet::TypedBuffer<float>;
using FloatHandle = BufferSet::TypedBufferRef<float>;
using IdHandle = BufferSet::TypedBufferRef<unsigned int>;

const std::string kMismatch = "Trying to create a TempTypedBufferRef for a buffer with a mismatching type!";

std::size_t registrations(const FloatColumn& column, const FloatHandle* handle)
{
    return std::size_t(std::count(column.bufferRefs().begin(), column.bufferRefs().end(), handle));
}

TEST(TypedBufferRef, FollowsReallocation)
{
    BufferSet set;
    set.resize(10);
    FloatHandle first;
    FloatHandle second;
    FloatColumn* column = set.addUniqueBuffer<float>("Density", false, &first, 1.0f);
    second.bind(column);
    EXPECT_EQ(first.data(), column->typedData());
    EXPECT_EQ(first.buffer(), column);
    const float* before = first.data();
    set.resize(1000);
    EXPECT_NE(first.data(), before);
    EXPECT_EQ(first.data(), column->typedData());
    EXPECT_EQ(second.data(), column->typedData());
    first[999] = 3.0f;
    EXPECT_EQ(second[999], 3.0f);
}

TEST(TypedBufferRef, DestroyedHandleIsForgotten)
{
    BufferSet set;
    FloatHandle kept;
    FloatColumn* column = set.addUniqueBuffer<float>("Density", false, &kept);
    {
        FloatHandle gone;
        gone.bind(column);
        EXPECT_EQ(column->bufferRefs().size(), 2u);
    }
    ASSERT_EQ(column->bufferRefs().size(), 1u);
    EXPECT_EQ(column->bufferRefs().front(), &kept);
    set.resize(50); // writes only into the live handle (the sanitizer watches the freed one)
    EXPECT_EQ(kept.data(), column->typedData());
}

TEST(TypedBufferRef, GrowingAnArrayOfHandlesKeepsEachRegisteredOnce)
{
    BufferSet set;
    set.resize(4);
    FloatColumn* column = set.addUniqueBuffer<float>("Density", false);
    std::vector<FloatHandle> handles;
    for (int i = 0; i < 20; ++i) {
        handles.emplace_back();
        handles.back().bind(column); // every growth of the vector moves the earlier handles
    }
    ASSERT_EQ(column->bufferRefs().size(), handles.size());
    for (const FloatHandle& handle : handles) {
        EXPECT_EQ(registrations(*column, &handle), 1u);
        EXPECT_EQ(handle.buffer(), column);
    }
    set.resize(300);
    for (const FloatHandle& handle : handles)
        EXPECT_EQ(handle.data(), column->typedData());

    FloatHandle moved(std::move(handles.front()));
    EXPECT_EQ(handles.front().buffer(), nullptr);
    EXPECT_EQ(registrations(*column, &moved), 1u);
    EXPECT_EQ(registrations(*column, &handles.front()), 0u);
    FloatHandle assigned;
    assigned = std::move(moved);
    EXPECT_EQ(registrations(*column, &assigned), 1u);
    EXPECT_EQ(registrations(*column, &moved), 0u);
    EXPECT_EQ(column->bufferRefs().size(), handles.size());
}

TEST(TypedBufferRef, RebindingLeavesTheOldColumn)
{
    BufferSet set;
    set.resize(3);
    FloatHandle handle;
    FloatColumn* a = set.addUniqueBuffer<float>("A", false, &handle);
    FloatColumn* b = set.addUniqueBuffer<float>("B", false);
    handle.bind(b);
    EXPECT_TRUE(a->bufferRefs().empty());
    EXPECT_EQ(handle.buffer(), b);
    a->resize(3, 1000);
    EXPECT_EQ(handle.data(), b->typedData());
    handle.bind(b); // rebinding to the same column keeps one registration
    EXPECT_EQ(registrations(*b, &handle), 1u);
    handle.bind(nullptr);
    EXPECT_EQ(handle.data(), nullptr);
    EXPECT_TRUE(b->bufferRefs().empty());
}

TEST(TempTypedBufferRef, TestsTheElementType)
{
    BufferSet set;
    set.resize(2);
    BufferSet::AbstractBuffer* velocity = set.addUniqueBuffer<Math::vec3f>("Velocity", false);
    expectCriticalThrow<std::invalid_argument>([&] { BufferSet::TempTypedBufferRef<float> view(velocity); }, kMismatch);
    const BufferSet::TempTypedBufferRef<Math::vec3f> view(velocity);
    EXPECT_EQ(view.data(), velocity->data());
    const BufferSet& readOnly = set;
    const BufferSet::TempTypedBufferRef<const Math::vec3f> constView(readOnly.findBuffer("Velocity"));
    EXPECT_EQ(constView.data(), velocity->data());
    EXPECT_EQ(BufferSet::TempTypedBufferRef<float>().buffer(), nullptr);
}

TEST(GetBufferOrDefaultValue, ServesTheDefaultForMissingOrDisabledColumns)
{
    BufferSet set;
    set.resize(4);
    const GetBufferOrDefaultValue<float> missing(set, "Viscosity", 0.0f);
    EXPECT_EQ(missing[3], 0.0f);
    EXPECT_EQ(missing.buffer(), nullptr);

    FloatColumn* disabled = set.addDisabledUniqueBuffer<float>("Viscosity", false, nullptr, 5.0f);
    const GetBufferOrDefaultValue<float> whileDisabled(set, "Viscosity", 0.0f);
    EXPECT_EQ(whileDisabled[0], 0.0f);

    set.setBufferEnabled(disabled, true);
    disabled->typedData()[2] = 7.0f;
    const GetBufferOrDefaultValue<float> enabled(set, "Viscosity", 0.0f);
    EXPECT_EQ(enabled[0], 5.0f);
    EXPECT_EQ(enabled[2], 7.0f);
    EXPECT_EQ(&enabled[2], &disabled->typedData()[2]); // the item itself, not a copy
    set.setBufferEnabled(disabled, false);
    EXPECT_EQ(enabled[2], 0.0f);

    set.addUniqueBuffer<Math::vec3f>("Lift", false);
    expectCriticalThrow<std::invalid_argument>([&] { GetBufferOrDefaultValue<float>(set, "Lift", 0.0f); }, kMismatch);
    const GetBufferOrDefaultValue<Math::vec3f> lift(set, "Lift", Math::vec3f(1, 2, 3));
    EXPECT_EQ(lift[1], Math::vec3f());
}

/// An "ID" column of `count` items first, first + 1, ...
void addIds(BufferSet& set, IdHandle& ids, unsigned int count, unsigned int first)
{
    set.addUniqueBuffer<unsigned int>("ID", false, &ids);
    set.resize(count);
    for (unsigned int i = 0; i < count; ++i)
        ids[i] = first + i;
}

TEST(FindItemIndex, FindsTheUniqueMatchWithAnyThreadCount)
{
    BufferSet set;
    IdHandle ids;
    addIds(set, ids, 1000, 5000);
    for (const int threads : { 1, 3, 8, 64 }) {
        MaxThreadsGuard guard(threads);
        for (const unsigned int index : { 0u, 1u, 333u, 998u, 999u })
            EXPECT_EQ(BufferSet::findItemIndex(ids, [&](unsigned int id) { return id == 5000 + index; }), int(index))
                << threads << " threads";
        EXPECT_EQ(BufferSet::findItemIndex(ids, [](unsigned int id) { return id == 42; }), -1);
    }
}

TEST(FindItemIndex, EmptyOrUnboundGivesMinusOne)
{
    MaxThreadsGuard guard(4);
    IdHandle unbound;
    EXPECT_EQ(BufferSet::findItemIndex(unbound, [](unsigned int) { return true; }), -1);
    BufferSet set;
    IdHandle ids;
    addIds(set, ids, 0, 0);
    EXPECT_EQ(BufferSet::findItemIndex(ids, [](unsigned int) { return true; }), -1);
}

TEST(FindItemIndex, ThreadsBeyondTheItemsScanNothing)
{
    MaxThreadsGuard guard(8);
    BufferSet set;
    IdHandle ids;
    addIds(set, ids, 3, 10);
    std::vector<int> tested(3, 0);
    const auto isTwelve = [&](const unsigned int& id) {
#pragma omp atomic
        ++tested[std::size_t(&id - ids.data())];
        return id == 12;
    };
    EXPECT_EQ(BufferSet::findItemIndex(ids, isTwelve), 2);
    EXPECT_EQ(tested, (std::vector<int> { 1, 1, 1 }));
}

TEST(FindItemIndex, IdentifierWithTheHighBitSetIsFoundByItsLowBits)
{
    BufferSet set;
    IdHandle ids;
    addIds(set, ids, 4, 0);
    ids[2] = 77u | 0x80000000u;
    const unsigned int wanted = 77;
    EXPECT_EQ(BufferSet::findItemIndex(ids, [&](unsigned int id) { return (id & 0x7fffffffu) == wanted; }), 2);
}

TEST(VisitBuffer, HandsOverTheTypedColumnAndItsItems)
{
    BufferSet set;
    set.resize(3);
    set.addUniqueBuffer<double>("Mass", false, nullptr, 2.0);
    set.addUniqueBuffer<Math::vec3f>("Velocity", false, nullptr, Math::vec3f(1, 0, 0));
    double total = 0.0;
    for (const auto& column : set.buffers()) {
        visitBuffer(*column, [&](auto& typed, auto items) {
            EXPECT_EQ(items.size(), typed.size());
            EXPECT_EQ(static_cast<const void*>(items.data()), typed.data());
            using T = typename std::remove_cvref_t<decltype(typed)>::value_type;
            if constexpr (std::is_same_v<T, double>)
                for (double& mass : items)
                    total += mass;
        });
    }
    EXPECT_EQ(total, 6.0);
    const BufferSet::AbstractBuffer& constColumn = *set.buffers().front();
    EXPECT_EQ(visitBuffer(constColumn, [](const auto&, auto items) { return items.size(); }), 3u);
}

} // namespace
