#include "core/parallel/sort.h"

#include "common/message_capture.h"
#include "core/parallel/omp_wrappers.h"
#include "parallel/sort_test_support.h"

#include <QtCore/QDebug>
#include <QtCore/QMetaEnum>

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <vector>

using namespace Merix::Core;
using namespace Merix::Test;

namespace {

using Method = Sort::SortingMethod;

const QString kUnsorted = "Sorting does not work properly!";

/// Restores the process-wide settings after each test.
class SortSettings : public testing::Test
{
protected:
    void TearDown() override
    {
        settings().sortingMethod = Method::FullyParallelSort;
        settings().validateSorting = false;
    }

    static Sort& settings() { return InlineSingleton<Sort>::Instance(); }
};

const std::vector<Method> kSortingMethods { Method::STLSort, Method::StableSort, Method::ParallelSort,
    Method::ParallelStableSort, Method::TimSort, Method::FullyParallelSort };

bool isStableMethod(Method method)
{
    return method == Method::StableSort || method == Method::TimSort;
}

const char* methodName(Method method)
{
    return QMetaEnum::fromType<Method>().valueToKey(static_cast<int>(method));
}

} // namespace

TEST(IdPair64, IsPackedAndOrderedByTheUnsignedKeyAlone)
{
    EXPECT_EQ(sizeof(IdPair64), 12u);
    std::vector<IdPair64> records(2);
    EXPECT_EQ(reinterpret_cast<const char*>(&records[1]) - reinterpret_cast<const char*>(&records[0]), 12);

    const IdPair64 small { 1, 9 };
    const IdPair64 topBit { 0x8000000000000000ull, 0 };
    EXPECT_TRUE(small < topBit) << "the key compares unsigned";
    EXPECT_FALSE(topBit < small);
    const IdPair64 sameKey { 1, 2 };
    EXPECT_FALSE(small < sameKey);
    EXPECT_FALSE(sameKey < small);
    EXPECT_TRUE(refLower(sameKey, small));
    EXPECT_FALSE(refLower(small, sameKey));
}

TEST(IdPair64, DebugStreamWritesKeyThenIndex)
{
    QString text;
    QDebug(&text) << IdPair64 { std::numeric_limits<uint64_t>::max(), 4000000000u };
    EXPECT_EQ(text.trimmed(), "18446744073709551615 4000000000");
}

TEST_F(SortSettings, DefaultsAndMethodKeys)
{
    const Sort fresh;
    EXPECT_EQ(fresh.sortingMethod, Method::FullyParallelSort);
    EXPECT_FALSE(fresh.validateSorting);
    EXPECT_EQ(&settings(), &InlineSingleton<Sort>::Instance());

    const QMetaEnum keys = QMetaEnum::fromType<Method>();
    const std::vector<std::pair<int, const char*>> expected { { 0, "None" }, { 1, "STLSort" }, { 2, "StableSort" },
        { 4, "ParallelSort" }, { 8, "ParallelStableSort" }, { 16, "TimSort" }, { 32, "FullyParallelSort" } };
    for (const auto& [value, key] : expected)
        EXPECT_STREQ(keys.valueToKey(value), key);
    EXPECT_EQ(keys.keyCount(), 7);
}

TEST(SortDispatch, RoundsThreadCountsDownToAPowerOfTwo)
{
    const std::vector<std::pair<uint32_t, uint32_t>> cases { { 0, 1 }, { 1, 1 }, { 2, 2 }, { 3, 2 }, { 6, 4 }, { 8, 8 },
        { 9, 8 }, { 255, 128 }, { 0xFFFFFFFFu, 0x80000000u } };
    for (const auto& [threads, rounded] : cases)
        EXPECT_EQ(Sort::roundThreadCount(threads), rounded) << threads;
}

// Sorted and a permutation for every method, near every threshold (TimSort 32, the parallel sorts 512,
// the scratch path 128) and for the thread counts that round differently; the stable methods equal
// std::stable_sort exactly.
TEST_F(SortSettings, EveryMethodSortsAroundItsThresholds)
{
    MaxThreadsGuard team(kTestTeamSize);
    const std::vector<std::size_t> sizes { 0, 1, 2, 31, 32, 33, 127, 128, 129, 511, 512, 513, 2000 };
    const std::vector<Pattern> patterns { Pattern::Random, Pattern::FewKeys, Pattern::NearlySorted };
    for (Method method : kSortingMethods) {
        settings().sortingMethod = method;
        for (uint32_t threads : { 1u, 4u, 6u, 8u }) {
            for (Pattern pattern : patterns) {
                for (std::size_t n : sizes) {
                    const std::vector<IdPair64> input = makeRecords(n, pattern);
                    std::vector<IdPair64> member = input;
                    settings().sort(member.data(), member.data() + n, threads, std::less<IdPair64>());
                    std::vector<IdPair64> withScratch = input;
                    std::vector<IdPair64> scratch(n);
                    settings().sort(
                        withScratch.data(), withScratch.data() + n, scratch.data(), threads, std::less<IdPair64>());

                    const auto context = testing::Message() << methodName(method) << ", " << patternName(pattern)
                                                            << ", n = " << n << ", threads = " << threads;
                    EXPECT_TRUE(isSortedPermutation(input, member)) << context;
                    EXPECT_TRUE(isSortedPermutation(input, withScratch)) << context << " (scratch)";
                    if (isStableMethod(method)) {
                        const auto expected = flat(stableSorted(input));
                        EXPECT_EQ(flat(member), expected) << context;
                        EXPECT_EQ(flat(withScratch), expected) << context << " (scratch)";
                    }
                }
            }
        }
        // The static form dispatches the same way with the count as given.
        for (std::size_t n : { 33u, 600u }) {
            const std::vector<IdPair64> input = makeRecords(n, Pattern::FewKeys);
            std::vector<IdPair64> direct = input;
            Sort::sort(direct.data(), direct.data() + n, 6, method, std::less<IdPair64>());
            EXPECT_TRUE(isSortedPermutation(input, direct)) << methodName(method) << ", n = " << n << " (static)";
        }
    }
}

TEST_F(SortSettings, SortsOtherElementTypesThroughVectorIterators)
{
    std::vector<std::pair<unsigned, unsigned>> edges;
    for (unsigned i = 0; i < 2000; ++i)
        edges.emplace_back((i * 7919) % 300, (i * 104729) % 17);
    std::vector<std::pair<unsigned, unsigned>> expected = edges;
    std::sort(expected.begin(), expected.end());
    for (Method method : kSortingMethods) {
        settings().sortingMethod = method;
        std::vector<std::pair<unsigned, unsigned>> sorted = edges;
        settings().sort(sorted.begin(), sorted.end(), 8, std::less<>());
        EXPECT_EQ(sorted, expected) << methodName(method);
    }
}

// Equal keys come out of the pivot partition in an order that depends on the bucket count, which
// shows the thread count that reached the sort.
TEST_F(SortSettings, MemberFormsSortWithTheRoundedThreadCount)
{
    const std::vector<IdPair64> input = makeRecords(4000, Pattern::FewKeys);
    auto parallelSorted = [&input](uint32_t threads) {
        std::vector<IdPair64> records = input;
        Sorting::parallelSort(records.data(), records.data() + records.size(), std::less<IdPair64>(), threads);
        return flat(records);
    };

    settings().sortingMethod = Method::ParallelSort;
    for (const auto& [threads, rounded] : std::vector<std::pair<uint32_t, uint32_t>> { { 6, 4 }, { 9, 8 }, { 0, 1 } }) {
        std::vector<IdPair64> records = input;
        settings().sort(records.data(), records.data() + records.size(), threads, std::less<IdPair64>());
        EXPECT_EQ(flat(records), parallelSorted(rounded)) << threads << " threads";
    }

    // The static form passes the count on unchanged.
    std::vector<IdPair64> records = input;
    Sort::sort(records.data(), records.data() + records.size(), 6, Method::ParallelSort, std::less<IdPair64>());
    EXPECT_EQ(flat(records), parallelSorted(6));
}

TEST_F(SortSettings, FullyParallelSortUsesTheScratchFromEightRoundedThreads)
{
    MaxThreadsGuard guard;
    OMP::set_num_threads(8);
    const std::vector<IdPair64> input = makeRecords(4000, Pattern::FewKeys);
    std::vector<IdPair64> viaCache = input;
    std::vector<IdPair64> cacheScratch(input.size());
    Sorting::parallelSortWithCache(
        viaCache.data(), viaCache.data() + viaCache.size(), cacheScratch.data(), std::less<IdPair64>());
    std::vector<IdPair64> viaFour = input;
    Sorting::parallelSort(viaFour.data(), viaFour.data() + viaFour.size(), std::less<IdPair64>(), 4);
    std::vector<IdPair64> viaEight = input;
    Sorting::parallelSort(viaEight.data(), viaEight.data() + viaEight.size(), std::less<IdPair64>(), 8);
    ASSERT_NE(flat(viaCache), flat(viaEight)) << "the fixture must tell the two paths apart";

    settings().sortingMethod = Method::FullyParallelSort;
    std::vector<IdPair64> scratch(input.size());
    std::vector<IdPair64> records = input;
    settings().sort(records.data(), records.data() + records.size(), scratch.data(), 9, std::less<IdPair64>());
    EXPECT_EQ(flat(records), flat(viaCache)) << "9 threads round to 8: the scratch path";

    records = input;
    settings().sort(records.data(), records.data() + records.size(), scratch.data(), 7, std::less<IdPair64>());
    EXPECT_EQ(flat(records), flat(viaFour)) << "7 threads round to 4: the in-place parallel sort";

    records = input;
    settings().sort(records.data(), records.data() + records.size(), 8, std::less<IdPair64>());
    EXPECT_EQ(flat(records), flat(viaEight)) << "without a scratch range it is ParallelSort";
}

TEST_F(SortSettings, ValidationLogsOnceAndLeavesTheRangeAsTheMethodLeftIt)
{
    const std::vector<IdPair64> unsorted = makeRecords(1000, Pattern::Descending);
    settings().validateSorting = true;
    settings().sortingMethod = Method::None;
    {
        MessageCapture capture;
        std::vector<IdPair64> records = unsorted;
        settings().sort(records.data(), records.data() + records.size(), 8, std::less<IdPair64>());
        EXPECT_EQ(capture.texts(QtCriticalMsg), std::vector<QString> { kUnsorted });
        EXPECT_EQ(flat(records), flat(unsorted));
    }
    {
        // Values outside the table sort nothing either.
        MessageCapture capture;
        for (uint32_t value : { 3u, 5u, 6u, 12u, 40u }) {
            settings().sortingMethod = static_cast<Method>(value);
            std::vector<IdPair64> records = unsorted;
            IdPair64 scratch[1000];
            settings().sort(records.data(), records.data() + records.size(), scratch, 8, std::less<IdPair64>());
            EXPECT_EQ(flat(records), flat(unsorted)) << value;
        }
        EXPECT_EQ(capture.texts(QtCriticalMsg).size(), 5u);
    }
    {
        MessageCapture capture;
        settings().sortingMethod = Method::TimSort;
        std::vector<IdPair64> records = unsorted;
        settings().sort(records.data(), records.data() + records.size(), 8, std::less<IdPair64>());
        std::vector<IdPair64> single { { 5, 0 } };
        settings().sortingMethod = Method::None;
        settings().sort(single.data(), single.data() + 1, 8, std::less<IdPair64>());
        settings().sort(single.data(), single.data(), 8, std::less<IdPair64>());
        EXPECT_TRUE(capture.messages().empty()) << "sorted, single and empty ranges pass";
    }
    {
        MessageCapture capture;
        settings().validateSorting = false;
        std::vector<IdPair64> records = unsorted;
        settings().sort(records.data(), records.data() + records.size(), 8, std::less<IdPair64>());
        Sort::sort(records.data(), records.data() + records.size(), 8, Method::None, std::less<IdPair64>());
        EXPECT_TRUE(capture.messages().empty()) << "without validation nothing is checked";
    }
}

TEST_F(SortSettings, AChangedMethodAppliesToTheNextSort)
{
    const std::vector<IdPair64> input = makeRecords(100, Pattern::Random);
    settings().sortingMethod = Method::None;
    std::vector<IdPair64> records = input;
    settings().sort(records.data(), records.data() + records.size(), 4, std::less<IdPair64>());
    EXPECT_EQ(flat(records), flat(input));
    settings().sortingMethod = Method::StableSort;
    settings().sort(records.data(), records.data() + records.size(), 4, std::less<IdPair64>());
    EXPECT_EQ(flat(records), flat(stableSorted(input)));
}

// A sort takes the method and the validation switch as they are when it starts: a change made while it
// runs (here by its own comparator, as the collider's property could from another thread) applies to
// the next sort only.
TEST_F(SortSettings, ASortReadsItsSettingsOnceAtItsStart)
{
    const std::vector<IdPair64> input = makeRecords(300, Pattern::Random);
    std::size_t plainComparisons = 0;
    {
        std::vector<IdPair64> records = input;
        std::sort(records.begin(), records.end(), [&](const IdPair64& a, const IdPair64& b) {
            ++plainComparisons;
            return a < b;
        });
    }
    for (bool validateAtStart : { false, true }) {
        settings().sortingMethod = Method::STLSort;
        settings().validateSorting = validateAtStart;
        std::size_t comparisons = 0;
        auto flipping = [&](const IdPair64& a, const IdPair64& b) {
            if (comparisons++ == 0) {
                settings().sortingMethod = Method::None;
                settings().validateSorting = !validateAtStart;
            }
            return a < b;
        };
        std::vector<IdPair64> records = input;
        settings().sort(records.data(), records.data() + records.size(), 1, flipping);
        EXPECT_EQ(flat(records), flat(stableSorted(input))) << "the method read at the start sorted it";
        const std::size_t validation = validateAtStart ? input.size() - 1 : 0;
        EXPECT_EQ(comparisons, plainComparisons + validation) << "validation as it was at the start";
    }
}
