#include "core/parallel/tim_sort.h"

#include "parallel/sort_test_support.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using namespace Merix::Core;
using namespace Merix::Test;

namespace {

template <class It, class Less>
void timSort(It first, It last, Less less)
{
    using Value = typename std::iterator_traits<It>::value_type;
    Sorting::TimSort<It, Less>::sort(first, last, Sorting::Compare<const Value&, Less>(less));
}

/// Counts the calls of the less-than function.
struct CountingLess
{
    int64_t* calls;
    bool operator()(const IdPair64& a, const IdPair64& b) const
    {
        ++*calls;
        return a < b;
    }
};

} // namespace

TEST(TimSort, MinimumRunLengthFollowsTheRangeSize)
{
    using Sort = Sorting::TimSort<IdPair64*, std::less<IdPair64>>;
    const std::vector<std::pair<int64_t, int64_t>> cases { { 32, 16 }, { 33, 17 }, { 63, 32 }, { 64, 16 }, { 100, 25 },
        { 1000, 32 }, { 1000000, 31 } };
    for (const auto& [n, expected] : cases)
        EXPECT_EQ(Sort::minRunLength(n), expected) << "n = " << n;
}

// The same result as std::stable_sort means sorted, a permutation and equal keys in input order.
TEST(TimSort, EqualsStableSortForEveryPatternAndSize)
{
    const std::vector<std::size_t> sizes { 0, 1, 2, 3, 31, 32, 33, 64, 65, 100, 1000, 5000 };
    for (Pattern pattern : allPatterns()) {
        for (std::size_t n : sizes) {
            std::vector<IdPair64> records = makeRecords(n, pattern);
            const std::vector<IdPair64> expected = stableSorted(records);
            timSort(records.data(), records.data() + records.size(), std::less<IdPair64>());
            EXPECT_EQ(flat(records), flat(expected)) << patternName(pattern) << ", n = " << n;
        }
    }
}

TEST(TimSort, SortsVectorIteratorsOfElementsThatOwnMemory)
{
    std::vector<std::string> words;
    for (int i = 0; i < 3000; ++i)
        words.push_back(std::string(1 + i % 7, static_cast<char>('a' + (i * 7919) % 26)) + std::to_string(i % 50));
    std::vector<std::string> expected = words;
    std::stable_sort(expected.begin(), expected.end());
    timSort(words.begin(), words.end(), std::less<std::string>());
    EXPECT_EQ(words, expected);
}

TEST(TimSort, EqualKeysKeepInputOrderAcrossMergesByAKeyOnlyComparator)
{
    // Keys compare by their first letter only; the suffix shows the input order.
    std::vector<std::string> items;
    for (int i = 0; i < 2000; ++i)
        items.push_back(std::string(1, static_cast<char>('a' + (i * 37) % 5)) + std::to_string(i));
    auto byFirstLetter = [](const std::string& a, const std::string& b) { return a[0] < b[0]; };
    std::vector<std::string> expected = items;
    std::stable_sort(expected.begin(), expected.end(), byFirstLetter);
    timSort(items.begin(), items.end(), byFirstLetter);
    EXPECT_EQ(items, expected);
}

// A range that is one run costs one comparison per neighbour pair: no merge, no insertion.
TEST(TimSort, OneRunInputsCostLinearComparisons)
{
    for (Pattern pattern : { Pattern::Ascending, Pattern::Descending, Pattern::AllEqual }) {
        for (std::size_t n : { 2u, 31u, 32u, 33u, 1000u, 10000u }) {
            std::vector<IdPair64> records = makeRecords(n, pattern);
            const std::vector<IdPair64> expected = stableSorted(records);
            int64_t calls = 0;
            timSort(records.data(), records.data() + records.size(), CountingLess { &calls });
            EXPECT_EQ(flat(records), flat(expected)) << patternName(pattern) << ", n = " << n;
            EXPECT_EQ(calls, static_cast<int64_t>(n) - 1) << patternName(pattern) << ", n = " << n;
        }
    }
}

// Equal neighbours end a descending run, so a reversal never reorders equal keys.
TEST(TimSort, DescendingRunsWithRepeatsKeepEqualKeysInOrder)
{
    std::vector<IdPair64> records { { 5, 0 }, { 4, 1 }, { 4, 2 }, { 3, 3 }, { 2, 4 }, { 2, 5 }, { 2, 6 }, { 1, 7 } };
    timSort(records.data(), records.data() + records.size(), std::less<IdPair64>());
    const std::vector<std::pair<uint64_t, uint32_t>> expected { { 1, 7 }, { 2, 4 }, { 2, 5 }, { 2, 6 }, { 3, 3 },
        { 4, 1 }, { 4, 2 }, { 5, 0 } };
    EXPECT_EQ(flat(records), expected);
}

TEST(TimSort, EmptyAndSingleRangesAreUntouched)
{
    int64_t calls = 0;
    IdPair64 single { 9, 3 };
    timSort(&single, &single, CountingLess { &calls });
    timSort(&single, &single + 1, CountingLess { &calls });
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(single.id, 9u);
    EXPECT_EQ(single.ref, 3u);
}

// Two runs whose overlap is one element each: the merge trims both runs to a single element.
TEST(TimSort, MergesRunsThatOverlapInOneElement)
{
    std::vector<IdPair64> records;
    for (uint64_t key = 0; key < 31; ++key)
        records.push_back({ key, static_cast<uint32_t>(records.size()) });
    records.push_back({ 100, static_cast<uint32_t>(records.size()) });
    records.push_back({ 50, static_cast<uint32_t>(records.size()) });
    for (uint64_t key = 101; key < 132; ++key)
        records.push_back({ key, static_cast<uint32_t>(records.size()) });
    const std::vector<IdPair64> expected = stableSorted(records);
    timSort(records.data(), records.data() + records.size(), std::less<IdPair64>());
    EXPECT_EQ(flat(records), flat(expected));
}
