#include "core/utility/math/vec.h"
#include "core/utility/object_pool.h"
#include "core/utility/small_vector.h"

#include "common/expect_critical.h"

#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

using namespace Merix::Core;
using Merix::Test::expectCriticalThrow;

// Every member of the kinds of instances the engine uses must compile (members a type cannot support,
// such as copying atomics, are constrained away).
template class Merix::Core::SmallVector<float, uint16_t, DefaultMemoryAllocator, 8>;
template class Merix::Core::SmallVector<Merix::Math::vec3d, uint64_t, DefaultMemoryAllocator, 8>;
template class Merix::Core::SmallVector<Merix::Math::vec3f, uint32_t, DefaultMemoryAllocator, 2>;
template class Merix::Core::SmallVector<ObjectPool<unsigned char>, int32_t, DefaultMemoryAllocator, 8>;
template class Merix::Core::SmallVector<std::atomic<bool>, uint64_t, DefaultMemoryAllocator, 8>;
template class Merix::Core::SmallVector<std::atomic<unsigned long>, uint64_t, DefaultMemoryAllocator, 8>;
template class Merix::Core::SmallVector<unsigned char, uint16_t, GlobalPooledAllocator, 64>;
template class Merix::Core::ObjectPool<unsigned char>;

// The header is a pointer and two counts of the size type, nothing more.
static_assert(sizeof(SmallVector<float, uint32_t, DefaultMemoryAllocator, 8>) == sizeof(void*) + 2 * 4);
static_assert(sizeof(SmallVector<float, uint64_t, DefaultMemoryAllocator, 8>) == sizeof(void*) + 2 * 8);
// With 16-bit counts the record is packed to 12 bytes, so arrays of it have a 12-byte stride.
static_assert(sizeof(SmallVector<double, uint16_t, DefaultMemoryAllocator, 8>) == 12);
static_assert(alignof(SmallVector<double, uint16_t, DefaultMemoryAllocator, 8>) == 4);
static_assert(alignof(SmallVector<double, uint32_t, DefaultMemoryAllocator, 8>) == alignof(void*));
static_assert(sizeof(GlobalPooledAllocator) == sizeof(void*));

namespace {

const std::string kReserveError = "Requested size in SmallVector::reserve exceeds data type capacity!";

template <std::size_t N>
using FloatList = SmallVector<float, uint32_t, DefaultMemoryAllocator, N>;

/// The distinct capacities seen while pushing `count` elements onto an empty vector; also checks that
/// every element survives each reallocation.
template <std::size_t N>
std::vector<uint32_t> pushBackCapacities(int count)
{
    FloatList<N> list;
    std::vector<uint32_t> capacities;
    for (int i = 0; i < count; ++i) {
        list.push_back(float(i));
        if (capacities.empty() || capacities.back() != list.capacity())
            capacities.push_back(list.capacity());
    }
    for (int i = 0; i < count; ++i) {
        if (list[i] != float(i)) {
            ADD_FAILURE() << "element " << i << " lost";
            break;
        }
    }
    return capacities;
}

} // namespace

TEST(SmallVector, PushBackGrowsByOneAndAHalfPlusOneRoundedToTheStep)
{
    struct Case
    {
        const char* name;
        std::vector<uint32_t> (*grow)(int);
        int count;
        std::vector<uint32_t> expected;
    };
    const Case cases[] = {
        {"N=8", &pushBackCapacities<8>, 1672, {8, 16, 32, 56, 88, 136, 208, 320, 488, 736, 1112, 1672}},
        {"N=2", &pushBackCapacities<2>, 122, {2, 4, 8, 14, 22, 34, 52, 80, 122}},
        {"N=64", &pushBackCapacities<64>, 2560, {64, 128, 256, 448, 704, 1088, 1664, 2560}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.grow(c.count), c.expected) << c.name;
}

TEST(SmallVector, ReserveFollowsTheGrowthRule)
{
    struct Case
    {
        const char* name;
        std::size_t initialReserve; // 0: start empty
        std::size_t request;
        uint32_t expectedCapacity;
    };
    const Case cases[] = {
        {"from 8 to 100", 8, 100, 112},   // 8 -> 13 -> 20 -> 31 -> 47 -> 71 -> 107, rounded
        {"from empty to 100", 0, 100, 104}, // the request itself, rounded
        {"at the capacity", 56, 56, 56},
        {"below the capacity", 56, 9, 56},
        {"zero on empty", 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FloatList<8> list;
        if (c.initialReserve > 0)
            list.reserve(c.initialReserve);
        const float* before = list.data();
        list.reserve(c.request);
        EXPECT_EQ(list.capacity(), c.expectedCapacity);
        EXPECT_EQ(list.size(), 0u);
        if (list.capacity() == 0) {
            EXPECT_EQ(list.data(), nullptr);
        }
        if (c.request <= c.initialReserve) {
            EXPECT_EQ(list.data(), before) << "no reallocation expected";
        }
    }
}

TEST(SmallVector, GrowthStepsAreComputedInSinglePrecisionWithTruncation)
{
    // With a step of 1 the raw growth shows: 7 grows to 11 (not 12), and above 2^24 the float
    // conversion loses the odd unit (double arithmetic would give 25,165,826).
    SmallVector<unsigned char, uint64_t, DefaultMemoryAllocator, 1> bytes;
    bytes.reserve(7);
    bytes.reserve(8);
    EXPECT_EQ(bytes.capacity(), 11u);

    SmallVector<unsigned char, uint64_t, DefaultMemoryAllocator, 1> large;
    large.reserve(16777217);
    large.reserve(16777218);
    EXPECT_EQ(large.capacity(), 25165824u);
}

namespace {

using Bytes16 = SmallVector<unsigned char, uint16_t, DefaultMemoryAllocator, 8>;
using Bytes16Step64 = SmallVector<unsigned char, uint16_t, DefaultMemoryAllocator, 64>;

/// Reserving the largest capacity works; one more fails and leaves a filled vector untouched; growing
/// by push_back stops at `growthStop` with every element kept.
template <class List>
void checkSixteenBitLimits(uint16_t largest, uint16_t growthStop)
{
    {
        List list;
        list.reserve(largest);
        EXPECT_EQ(list.capacity(), largest);
    }
    {
        List list;
        expectCriticalThrow<std::runtime_error>([&] { list.reserve(std::size_t(largest) + 1); }, kReserveError);
        EXPECT_EQ(list.data(), nullptr);
        EXPECT_EQ(list.capacity(), 0u);

        for (int i = 0; i < 20; ++i)
            list.push_back(static_cast<unsigned char>(i));
        const unsigned char* storage = list.data();
        const uint16_t capacity = list.capacity();
        expectCriticalThrow<std::runtime_error>([&] { list.resize(std::size_t(largest) + 1); }, kReserveError);
        EXPECT_EQ(list.data(), storage);
        EXPECT_EQ(list.size(), 20u);
        EXPECT_EQ(list.capacity(), capacity);
        EXPECT_EQ(list[19], 19);
    }
    {
        List list;
        int pushed = 0;
        while (list.size() < growthStop) {
            list.push_back(static_cast<unsigned char>(pushed * 7));
            ++pushed;
        }
        ASSERT_EQ(list.capacity(), growthStop);
        const unsigned char* storage = list.data();
        expectCriticalThrow<std::runtime_error>([&] { list.push_back(1); }, kReserveError);
        EXPECT_EQ(list.size(), growthStop);
        EXPECT_EQ(list.capacity(), growthStop);
        EXPECT_EQ(list.data(), storage);
        int lost = 0;
        for (int i = 0; i < growthStop; ++i)
            lost += list[i] != static_cast<unsigned char>(i * 7);
        EXPECT_EQ(lost, 0);
    }
}

} // namespace

TEST(SmallVector, SixteenBitSizeTypeLimits)
{
    {
        SCOPED_TRACE("N=8");
        checkSixteenBitLimits<Bytes16>(65528, 64720);
    }
    {
        SCOPED_TRACE("N=64");
        checkSixteenBitLimits<Bytes16Step64>(65472, 45376);
    }
}

TEST(SmallVector, OversizedRequestsFailWithoutWrappingAround)
{
    // Rounding up or growing past the size type's range must fail, not wrap to a small capacity.
    SmallVector<int, int32_t, DefaultMemoryAllocator, 8> signedList;
    expectCriticalThrow<std::runtime_error>([&] { signedList.reserve(2147483647); }, kReserveError);
    expectCriticalThrow<std::runtime_error>([&] { signedList.reserve(2147483648u); }, kReserveError);
    EXPECT_EQ(signedList.capacity(), 0);

    SmallVector<char, uint64_t, DefaultMemoryAllocator, 8> wideList;
    expectCriticalThrow<std::runtime_error>([&] { wideList.reserve(std::numeric_limits<uint64_t>::max()); },
                                            kReserveError);
    wideList.push_back('a');
    expectCriticalThrow<std::runtime_error>([&] { wideList.reserve(std::numeric_limits<uint64_t>::max() - 3); },
                                            kReserveError);
    EXPECT_EQ(wideList.capacity(), 8u);
    EXPECT_EQ(wideList[0], 'a');
}

TEST(SmallVector, ClearReleasesStorageAndPushBackAllocatesAfresh)
{
    FloatList<8> list;
    for (int i = 0; i < 20; ++i)
        list.push_back(float(i));
    list.clear();
    EXPECT_EQ(list.data(), nullptr);
    EXPECT_EQ(list.size(), 0u);
    EXPECT_EQ(list.capacity(), 0u);
    list.push_back(42.f);
    EXPECT_EQ(list.size(), 1u);
    EXPECT_EQ(list.capacity(), 8u);
    EXPECT_EQ(list[0], 42.f);
}

TEST(SmallVector, ResizeKeepsPlainElementsAndOnlyLowersTheSize)
{
    FloatList<8> list;
    for (int i = 0; i < 5; ++i)
        list.push_back(float(i));
    list.resize(30);
    EXPECT_EQ(list.size(), 30u);
    EXPECT_EQ(list.capacity(), 32u); // 8 -> 13 -> 20 -> 31, rounded
    EXPECT_EQ(list[4], 4.f);
    list.resize(2);
    EXPECT_EQ(list.size(), 2u);
    EXPECT_EQ(list.capacity(), 32u);
    EXPECT_EQ(list[1], 1.f);
}

TEST(SmallVector, PushBackOfOwnElementSurvivesReallocation)
{
    SmallVector<std::string, uint32_t, DefaultMemoryAllocator, 8> names;
    for (int i = 0; i < 8; ++i)
        names.push_back("a name long enough to live on the heap " + std::to_string(i));
    ASSERT_EQ(names.size(), names.capacity());
    names.push_back(names[3]);
    EXPECT_EQ(names[8], "a name long enough to live on the heap 3");
    EXPECT_EQ(names[3], names[8]);

    FloatList<8> values;
    for (int i = 0; i < 8; ++i)
        values.push_back(float(i) + 0.5f);
    values.push_back(values[0]);
    EXPECT_EQ(values[8], 0.5f);
}

TEST(SmallVector, CopyCapacityIsTheSourceSizeRoundedUp)
{
    struct Case
    {
        int size;
        std::size_t reserved;
        uint32_t expectedCapacity;
    };
    const Case cases[] = {{9, 16, 16}, {3, 56, 8}, {16, 16, 16}, {0, 8, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "size " << c.size << " capacity " << c.reserved);
        FloatList<8> source;
        source.reserve(c.reserved);
        for (int i = 0; i < c.size; ++i)
            source.push_back(float(i * i));

        const FloatList<8> copy(source);
        EXPECT_EQ(copy.size(), source.size());
        EXPECT_EQ(copy.capacity(), c.expectedCapacity);
        if (c.size == 0) {
            EXPECT_EQ(copy.data(), nullptr);
        } else {
            EXPECT_NE(copy.data(), source.data());
        }
        for (int i = 0; i < c.size; ++i)
            EXPECT_EQ(copy[i], float(i * i));

        FloatList<8> assigned;
        for (int i = 0; i < 40; ++i)
            assigned.push_back(-1.f);
        assigned = source;
        EXPECT_EQ(assigned.size(), source.size());
        EXPECT_EQ(assigned.capacity(), c.expectedCapacity);
        for (int i = 0; i < c.size; ++i)
            EXPECT_EQ(assigned[i], float(i * i));
    }
}

TEST(SmallVector, SelfAssignmentKeepsTheElements)
{
    FloatList<8> list;
    for (int i = 0; i < 3; ++i)
        list.push_back(float(i));
    FloatList<8>& alias = list;
    list = alias;
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[2], 2.f);
    list = std::move(alias);
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[2], 2.f);
}

TEST(SmallVector, MoveAndSwapTransferStorageWithoutCopying)
{
    FloatList<8> source;
    for (int i = 0; i < 10; ++i)
        source.push_back(float(i));
    const float* storage = source.data();

    FloatList<8> moved(std::move(source));
    EXPECT_EQ(moved.data(), storage);
    EXPECT_EQ(moved.size(), 10u);
    EXPECT_EQ(moved.capacity(), 16u);
    EXPECT_EQ(source.data(), nullptr);
    EXPECT_EQ(source.size(), 0u);
    EXPECT_EQ(source.capacity(), 0u);

    FloatList<8> target;
    target.push_back(1.f);
    target = std::move(moved);
    EXPECT_EQ(target.data(), storage);
    EXPECT_EQ(target.size(), 10u);

    FloatList<8> other;
    other.push_back(7.f);
    const float* otherStorage = other.data();
    target.swap(other);
    EXPECT_EQ(target.data(), otherStorage);
    EXPECT_EQ(target.size(), 1u);
    EXPECT_EQ(target.capacity(), 8u);
    EXPECT_EQ(other.data(), storage);
    EXPECT_EQ(other.size(), 10u);
    EXPECT_EQ(other.capacity(), 16u);
}

TEST(SmallVector, FillConstructionOfAtomics)
{
    const SmallVector<std::atomic<unsigned long>, uint64_t, DefaultMemoryAllocator, 8> counters(5, 7);
    EXPECT_EQ(counters.size(), 5u);
    EXPECT_EQ(counters.capacity(), 8u);
    for (const auto& counter : counters)
        EXPECT_EQ(counter.load(), 7u);

    const SmallVector<std::atomic<bool>, uint64_t, DefaultMemoryAllocator, 8> flags(9, true);
    EXPECT_EQ(flags.size(), 9u);
    EXPECT_EQ(flags.capacity(), 16u);
    for (const auto& flag : flags)
        EXPECT_TRUE(flag.load());

    const SmallVector<std::atomic<bool>, uint64_t, DefaultMemoryAllocator, 8> none(0, false);
    EXPECT_EQ(none.size(), 0u);
    EXPECT_EQ(none.capacity(), 0u);
    EXPECT_EQ(none.data(), nullptr);

    // Plain element types are filled by the caller, not by this constructor.
    static_assert(!std::is_constructible_v<FloatList<8>, std::size_t, float>);
}

TEST(SmallVector, ReallocateKeepsElementsInFreshStorage)
{
    FloatList<8> list;
    for (int i = 0; i < 5; ++i)
        list.push_back(float(i));
    list.reallocate();
    EXPECT_EQ(list.capacity(), 8u);
    ASSERT_EQ(list.size(), 5u);
    EXPECT_EQ(list[4], 4.f);
}

TEST(SmallVector, PoolElementsAreBuiltByResizeMovedOnGrowthAndDestroyedWhenDropped)
{
    // The per-thread pool vector: signed 32-bit count, pools that own heap blocks.
    SmallVector<ObjectPool<int>, int32_t, DefaultMemoryAllocator, 8> pools;
    pools.resize(3);
    ASSERT_EQ(pools.size(), 3);
    for (const ObjectPool<int>& pool : pools) {
        EXPECT_EQ(pool.blockSize(), 4096u);
        EXPECT_TRUE(pool.blocks().empty());
    }
    int* first = pools[1].newObject(11);

    pools.resize(20); // grows the storage: pools move, their blocks do not
    EXPECT_EQ(pools.capacity(), 24);
    int* second = pools[1].newObject(12);
    EXPECT_EQ(second, first + 1) << "the moved pool continues in its current block";
    EXPECT_EQ(*first, 11);
    EXPECT_EQ(pools[1].blocks().size(), 1u);

    // Shrinking and clearing destroy the dropped pools (the leak checker sees their blocks otherwise).
    pools[15].newObject(1);
    pools.resize(2);
    EXPECT_EQ(pools.size(), 2);
    EXPECT_EQ(*pools[1].blocks().front().data(), 11);
    pools.clear();
    EXPECT_EQ(pools.data(), nullptr);
}

// Every second record of a packed array holds its pointer at an address that is not a multiple of 8; growing,
// moving, swapping and copying such records must not touch the pointer through an 8-byte-aligned access (the
// undefined-behaviour sanitizer checks this).
TEST(SmallVector, PackedRecordsInAnArray)
{
    using Packed = SmallVector<double, uint16_t, DefaultMemoryAllocator, 8>;
    Packed* records = DefaultMemoryAllocator::allocate<Packed>(4);
    std::uninitialized_value_construct_n(records, 4);
    ASSERT_NE(reinterpret_cast<std::uintptr_t>(&records[1]) % 8, 0u);
    for (int r = 0; r < 4; ++r)
        for (int i = 0; i <= r * 5; ++i)
            records[r].push_back(double(r * 100 + i));
    std::swap(records[0], records[1]);
    records[2] = records[1];
    Packed moved(std::move(records[3]));
    records[3] = std::move(moved);
    records[1].reserve(40);
    EXPECT_EQ(records[0].size(), 6u);
    EXPECT_EQ(records[0][5], 105.0);
    EXPECT_EQ(records[1].size(), 1u);
    EXPECT_EQ(records[2].size(), 1u);
    EXPECT_EQ(records[2].capacity(), 8u);
    EXPECT_EQ(records[3].size(), 16u);
    EXPECT_EQ(records[3][15], 315.0);
    EXPECT_EQ(moved.size(), 0u);
    std::destroy_n(records, 4);
    DefaultMemoryAllocator::deallocate(records);
}
