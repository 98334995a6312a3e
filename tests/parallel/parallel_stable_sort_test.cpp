#include "core/parallel/parallel_stable_sort.h"

#include "core/parallel/sort.h"
#include "parallel/sort_test_support.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

using namespace Merix::Core;
using namespace Merix::Test;

namespace {

using Records = std::vector<IdPair64>;
using Flat = std::vector<std::pair<uint64_t, uint32_t>>;

Flat stableSortedFlat(const Records& input)
{
    return flat(stableSorted(input));
}

Flat parallelStableSorted(const Records& input, uint32_t threads)
{
    Records records = input;
    Sorting::parallelStableSort(records.data(), records.data() + records.size(), std::less<IdPair64>(), threads);
    return flat(records);
}

} // namespace

TEST(ParallelStableSort, SortsAroundTheThresholdsForEveryThreadCount)
{
    MaxThreadsGuard team(kTestTeamSize);
    const std::vector<Pattern> patterns { Pattern::Random, Pattern::Ascending, Pattern::Descending, Pattern::FewKeys,
        Pattern::AllEqual };
    for (uint32_t threads : { 0u, 1u, 3u, 4u, 8u }) {
        for (Pattern pattern : patterns) {
            for (std::size_t n : { 0u, 1u, 2u, 15u, 16u, 17u, 511u, 512u, 513u, 3001u }) {
                const Records input = makeRecords(n, pattern);
                Records records = input;
                Sorting::parallelStableSort(records.data(), records.data() + n, std::less<IdPair64>(), threads);
                const auto context = testing::Message()
                    << patternName(pattern) << ", n = " << n << ", threads = " << threads;
                EXPECT_TRUE(isSortedPermutation(input, records)) << context;
                // Distinct keys, the serial path and a single bucket all give exactly std::stable_sort.
                const bool distinctKeys
                    = pattern == Pattern::Random || pattern == Pattern::Ascending || pattern == Pattern::Descending;
                const bool serial = !Sorting::Detail::takesParallelPath(n, threads == 0 ? 1 : threads);
                if (distinctKeys || serial || threads <= 1) {
                    EXPECT_EQ(flat(records), stableSortedFlat(input)) << context;
                }
            }
        }
    }
}

TEST(ParallelStableSort, SortsVectorIteratorsOfPlainIndices)
{
    std::vector<unsigned> values(5000);
    for (std::size_t i = 0; i < values.size(); ++i)
        values[i] = static_cast<unsigned>((i * 7919) % 1231);
    std::vector<unsigned> expected = values;
    std::stable_sort(expected.begin(), expected.end());
    Sorting::parallelStableSort(values.begin(), values.end(), std::less<unsigned>(), 8);
    EXPECT_EQ(values, expected);
}

// Two records per key pair up the halves: the first 256 have key 1, the last 256 key 0. The one pivot has
// key 1, so the exchange partition swaps the halves pair by pair and reverses both groups.
TEST(ParallelStableSort, WorkedExampleOfTwoThreadsReversesEqualKeys)
{
    Records input;
    for (uint32_t i = 0; i < 512; ++i)
        input.push_back({ i < 256 ? 1u : 0u, i });

    Flat expected;
    for (uint32_t i = 511; i >= 256; --i)
        expected.emplace_back(0, i);
    for (uint32_t i = 256; i-- > 0;)
        expected.emplace_back(1, i);
    EXPECT_EQ(parallelStableSorted(input, 2), expected);

    // 300 threads need 600 elements: the serial path keeps both groups in input order.
    EXPECT_EQ(parallelStableSorted(input, 300), stableSortedFlat(input));
}

TEST(ParallelStableSort, PartitionExamplesMoveEqualKeysAsTheExchangeDoes)
{
    // (9, 1a, 1b) split by 5 becomes (1b, 1a, 9).
    Records keys { { 9, 0 }, { 1, 1 }, { 1, 2 } };
    Sorting::BucketList<IdPair64*> buckets(2);
    Sorting::_partition_range_by_pivots_stable(
        keys.data(), keys.data() + 3, Records { { 5, 0 } }, buckets, std::less<IdPair64>(), 2);
    EXPECT_EQ(flat(keys), (Flat { { 1, 2 }, { 1, 1 }, { 9, 0 } }));
    EXPECT_EQ(buckets[0].second - keys.data(), 2);
    EXPECT_EQ(buckets[1].first - keys.data(), 2);

    // Keys 5, 1, 5, 2 with indices 0 to 3 split by 3 become 2, 1, 5, 5 with indices 3, 1, 2, 0.
    Records second { { 5, 0 }, { 1, 1 }, { 5, 2 }, { 2, 3 } };
    Sorting::_partition_range_by_pivots_stable(
        second.data(), second.data() + 4, Records { { 3, 0 } }, buckets, std::less<IdPair64>(), 2);
    EXPECT_EQ(flat(second), (Flat { { 2, 3 }, { 1, 1 }, { 5, 2 }, { 5, 0 } }));
    EXPECT_EQ(buckets[0].second - second.data(), 2);
}

TEST(ParallelStableSort, PivotsFollowTheSampleRules)
{
    const Records sorted512 = makeRecords(512, Pattern::Ascending);
    Records pivots;
    // 128 threads over 512 elements: the oversampling halves to 4, every element is sampled.
    Sorting::_find_pivots_stable(sorted512.begin(), sorted512.end(), pivots, std::less<IdPair64>(), 128, 8);
    ASSERT_EQ(pivots.size(), 127u);
    for (uint64_t k = 1; k < 128; ++k)
        EXPECT_EQ(pivots[k - 1].id, 4 * k) << k;
    // 256 threads: the factor drops to 2.
    Sorting::_find_pivots_stable(sorted512.begin(), sorted512.end(), pivots, std::less<IdPair64>(), 256, 8);
    ASSERT_EQ(pivots.size(), 255u);
    EXPECT_EQ(pivots.back().id, 510u);

    const Records equal = makeRecords(1000, Pattern::AllEqual);
    Sorting::_find_pivots_stable(equal.begin(), equal.end(), pivots, std::less<IdPair64>(), 4, 8);
    ASSERT_EQ(pivots.size(), 3u);
    for (const IdPair64& pivot : pivots)
        EXPECT_EQ(pivot.id, 42u);
}

// Nothing moves when the input is in order already or all keys are equal.
TEST(ParallelStableSort, OrderedAndAllEqualInputsComeOutUnchanged)
{
    for (Pattern pattern : { Pattern::AllEqual, Pattern::Ascending }) {
        const Records input = makeRecords(4000, pattern);
        for (uint32_t threads : { 2u, 4u, 8u })
            EXPECT_EQ(parallelStableSorted(input, threads), flat(input)) << patternName(pattern) << ", " << threads;
    }
}

// Equal keys on the parallel path come out the same on every run and whatever the OpenMP team.
TEST(ParallelStableSort, EqualKeysAreDeterministicForOneThreadCount)
{
    MaxThreadsGuard guard;
    const Records input = makeRecords(6000, Pattern::FewKeys);
    for (uint32_t threads : { 3u, 4u, 8u }) {
        const Flat reference = parallelStableSorted(input, threads);
        EXPECT_TRUE(std::is_sorted(
            reference.begin(), reference.end(), [](const auto& a, const auto& b) { return a.first < b.first; }));
        for (int team : { 1, 3, 8 }) {
            OMP::set_num_threads(team);
            EXPECT_EQ(parallelStableSorted(input, threads), reference) << threads << " threads, team of " << team;
        }
    }
}

TEST(ParallelStableSort, BucketSortLeavesEmptyEntriesAndSortsEachBucketStably)
{
    MaxThreadsGuard guard;
    Records records { { 3, 0 }, { 1, 1 }, { 3, 2 }, { 1, 3 }, { 9, 4 }, { 7, 5 }, { 7, 6 }, { 5, 7 } };
    for (int team : { 1, 3, 8 }) {
        OMP::set_num_threads(team);
        Records copy = records;
        IdPair64* b = copy.data();
        Sorting::BucketList<IdPair64*> buckets(8);
        buckets[0] = { b, b + 4 };
        buckets[3] = { b + 4, b + 8 };
        Sorting::ompStableSort(buckets, std::less<IdPair64>(), 8);
        EXPECT_EQ(flat(copy), (Flat { { 1, 1 }, { 1, 3 }, { 3, 0 }, { 3, 2 }, { 5, 7 }, { 7, 5 }, { 7, 6 }, { 9, 4 } }))
            << "team of " << team;
        EXPECT_EQ(buckets[1].first, nullptr);

        // A count of 0 sorts no bucket.
        Records untouched = records;
        Sorting::BucketList<IdPair64*> one { { untouched.data(), untouched.data() + 8 } };
        Sorting::ompStableSort(one, std::less<IdPair64>(), 0);
        EXPECT_EQ(flat(untouched), flat(records));
    }
}

TEST(ParallelStableSort, IsTheDispatchsParallelStableSortMethod)
{
    Sort& settings = InlineSingleton<Sort>::Instance();
    settings.sortingMethod = Sort::SortingMethod::ParallelStableSort;
    const Records input = makeRecords(5000, Pattern::FewKeys);
    for (const auto& [threads, rounded] : std::vector<std::pair<uint32_t, uint32_t>> { { 6, 4 }, { 9, 8 }, { 0, 1 } }) {
        Records records = input;
        settings.sort(records.data(), records.data() + records.size(), threads, std::less<IdPair64>());
        EXPECT_EQ(flat(records), parallelStableSorted(input, rounded)) << threads << " threads";
        Records scratch(input.size());
        records = input;
        settings.sort(records.data(), records.data() + records.size(), scratch.data(), threads, std::less<IdPair64>());
        EXPECT_EQ(flat(records), parallelStableSorted(input, rounded)) << threads << " threads, scratch form";
    }
    settings.sortingMethod = Sort::SortingMethod::FullyParallelSort;

    // The static form passes the count through, 0 included, which sorts as one bucket.
    Records records = input;
    Sort::sort(records.data(), records.data() + records.size(), 0, Sort::SortingMethod::ParallelStableSort,
        std::less<IdPair64>());
    EXPECT_EQ(flat(records), stableSortedFlat(input));
    records = input;
    Sort::sort(records.data(), records.data() + records.size(), 6, Sort::SortingMethod::ParallelStableSort,
        std::less<IdPair64>());
    EXPECT_EQ(flat(records), parallelStableSorted(input, 6));
}
