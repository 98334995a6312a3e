#include "core/parallel/parallel_sort.h"

#include "core/parallel/omp_wrappers.h"
#include "parallel/sort_test_support.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <vector>

using namespace Merix::Core;
using namespace Merix::Test;

namespace {

using Buckets = Sorting::BucketList<IdPair64*>;

std::vector<uint64_t> keys(const std::vector<IdPair64>& records)
{
    std::vector<uint64_t> result;
    for (const IdPair64& record : records)
        result.push_back(record.id);
    return result;
}

} // namespace

TEST(ParallelSort, EntryTestNeedsTwoElementsPerBucketAndAtLeast512Elements)
{
    struct Case
    {
        uint64_t n;
        uint32_t threads;
        bool parallel;
    };
    const std::vector<Case> cases { { 0, 1, false }, { 1, 1, false }, { 511, 1, false }, { 512, 1, true },
        { 512, 256, true }, { 512, 257, false }, { 600, 512, false }, { 1000, 8, true }, { 4096, 0x80000000u, false } };
    for (const Case& c : cases)
        EXPECT_EQ(Sorting::Detail::takesParallelPath(c.n, c.threads), c.parallel)
            << "n = " << c.n << ", threads = " << c.threads;
    EXPECT_EQ(Sorting::Detail::floorLog2(0), 0u);
    EXPECT_EQ(Sorting::Detail::floorLog2(1), 0u);
    EXPECT_EQ(Sorting::Detail::floorLog2(511), 8u);
    EXPECT_EQ(Sorting::Detail::floorLog2(512), 9u);
}

TEST(ParallelSort, PivotRangeSwapsAcrossTheSplit)
{
    // Keys (9, 1a, 1b) split by 5 become (1b, 1a, 9): the equal keys change places.
    std::vector<IdPair64> records { { 9, 0 }, { 1, 1 }, { 1, 2 } };
    IdPair64* split = Sorting::_pivot_range(records.data(), records.data() + 3, IdPair64 { 5, 99 }, std::less<>());
    EXPECT_EQ(split - records.data(), 2);
    EXPECT_EQ(flat(records), (std::vector<std::pair<uint64_t, uint32_t>> { { 1, 2 }, { 1, 1 }, { 9, 0 } }));

    std::vector<IdPair64> second { { 5, 0 }, { 1, 1 }, { 5, 2 }, { 2, 3 } };
    split = Sorting::_pivot_range(second.data(), second.data() + 4, IdPair64 { 3, 0 }, std::less<>());
    EXPECT_EQ(split - second.data(), 2);
    EXPECT_EQ(flat(second), (std::vector<std::pair<uint64_t, uint32_t>> { { 2, 3 }, { 1, 1 }, { 5, 2 }, { 5, 0 } }));
}

TEST(ParallelSort, PivotRangeEdgeCases)
{
    std::vector<IdPair64> records { { 1, 0 }, { 2, 1 }, { 3, 2 } };
    IdPair64* begin = records.data();
    EXPECT_EQ(Sorting::_pivot_range(begin, begin, IdPair64 { 2, 0 }, std::less<>()), begin) << "empty range";
    EXPECT_EQ(Sorting::_pivot_range(begin, begin + 3, IdPair64 { 9, 0 }, std::less<>()), begin + 3) << "all below";
    EXPECT_EQ(Sorting::_pivot_range(begin, begin + 3, IdPair64 { 1, 0 }, std::less<>()), begin) << "none below";
    EXPECT_EQ(keys(records), (std::vector<uint64_t> { 1, 2, 3 })) << "nothing moves";
}

TEST(ParallelSort, FindPivotsTakesQuantilesOfEvenlySpacedSamples)
{
    // With an ascending range the pivots show the sampled positions.
    std::vector<IdPair64> records = makeRecords(1000, Pattern::Ascending);
    std::vector<IdPair64> pivots { { 7, 7 } };
    Sorting::_find_pivots(records.data(), records.data() + 1000, pivots, std::less<>(), 4, 8);
    EXPECT_EQ(keys(pivots), (std::vector<uint64_t> { 257, 515, 773 })) << "samples 8, 16, 24 of 32";

    Sorting::_find_pivots(records.data(), records.data() + 1000, pivots, std::less<>(), 2, 8);
    EXPECT_EQ(keys(pivots), (std::vector<uint64_t> { 532 })) << "sample 8 of 16 at 8 * 999 / 15";

    Sorting::_find_pivots(records.data(), records.data() + 1000, pivots, std::less<>(), 1, 8);
    EXPECT_TRUE(pivots.empty());

    // 100 threads over 600 elements: the oversampling halves to 4, so 400 samples.
    std::vector<IdPair64> six = makeRecords(600, Pattern::Ascending);
    Sorting::_find_pivots(six.data(), six.data() + 600, pivots, std::less<>(), 100, 8);
    ASSERT_EQ(pivots.size(), 99u);
    for (uint64_t k = 1; k < 100; ++k)
        EXPECT_EQ(pivots[k - 1].id, 4 * k * 599 / 399) << "pivot " << k;
}

TEST(ParallelSort, PartitionUsesPivotsLevelByLevel)
{
    // Ascending 0..799 and pivots at 100, 200, ... show which pivot bounded which bucket.
    std::vector<IdPair64> records = makeRecords(800, Pattern::Ascending);
    std::vector<IdPair64> pivots;
    for (uint64_t k = 1; k < 8; ++k)
        pivots.push_back({ 100 * k, 0 });
    IdPair64* base = records.data();

    auto bounds = [base](const Buckets& buckets, std::size_t count) {
        std::vector<std::pair<long, long>> result;
        for (std::size_t i = 0; i < count; ++i)
            result.emplace_back(buckets[i].first - base, buckets[i].second - base);
        return result;
    };

    Buckets eight(8);
    Sorting::_partition_range_by_pivots(base, base + 800, pivots, eight, std::less<>(), 8);
    EXPECT_EQ(bounds(eight, 8),
        (std::vector<std::pair<long, long>> { { 0, 100 }, { 100, 200 }, { 200, 300 }, { 300, 400 }, { 400, 500 },
            { 500, 600 }, { 600, 700 }, { 700, 800 } }));

    // Six threads: four buckets split by pivots 2, then 0 and 2; the third bucket stays empty.
    Buckets six(6);
    Sorting::_partition_range_by_pivots(base, base + 800, pivots, six, std::less<>(), 6);
    EXPECT_EQ(
        bounds(six, 4), (std::vector<std::pair<long, long>> { { 0, 100 }, { 100, 300 }, { 300, 300 }, { 300, 800 } }));
    EXPECT_EQ(six[4].first, nullptr);
    EXPECT_EQ(six[5].second, nullptr);

    // Three threads: one level split by pivot 0; the third entry keeps what the caller put there.
    Buckets three(3);
    Sorting::_partition_range_by_pivots(base, base + 800, pivots, three, std::less<>(), 3);
    EXPECT_EQ(bounds(three, 2), (std::vector<std::pair<long, long>> { { 0, 100 }, { 100, 800 } }));
    EXPECT_EQ(three[2].first, nullptr);

    EXPECT_EQ(keys(records), keys(makeRecords(800, Pattern::Ascending))) << "sorted input never moves";
}

TEST(ParallelSort, SortsAroundTheThresholdsForEveryThreadCount)
{
    MaxThreadsGuard team(kTestTeamSize);
    const std::vector<std::size_t> sizes { 0, 1, 2, 511, 512, 513, 4099 };
    const std::vector<Pattern> patterns { Pattern::Random, Pattern::FewKeys, Pattern::AllEqual, Pattern::Descending };
    for (uint32_t threads : { 0u, 1u, 3u, 4u, 6u, 8u, 256u, 257u }) {
        for (Pattern pattern : patterns) {
            for (std::size_t n : sizes) {
                const std::vector<IdPair64> input = makeRecords(n, pattern);
                std::vector<IdPair64> records = input;
                Sorting::parallelSort(records.data(), records.data() + n, std::less<>(), threads);
                EXPECT_TRUE(isSortedPermutation(input, records))
                    << patternName(pattern) << ", n = " << n << ", threads = " << threads;
            }
        }
    }
}

TEST(ParallelSort, SortsVectorIteratorsWithACapturingComparator)
{
    std::vector<float> weights(3000);
    for (std::size_t i = 0; i < weights.size(); ++i)
        weights[i] = static_cast<float>((i * 7919) % 1000) * 0.5f;
    std::vector<unsigned> indices(weights.size());
    for (unsigned i = 0; i < indices.size(); ++i)
        indices[i] = i;
    auto byWeight = [&weights](unsigned a, unsigned b) { return weights[a] < weights[b]; };
    Sorting::parallelSort(indices.begin(), indices.end(), byWeight, 8);
    EXPECT_TRUE(std::is_sorted(indices.begin(), indices.end(), byWeight));
    std::vector<unsigned> seen(indices.size(), 0);
    for (unsigned index : indices)
        ++seen[index];
    EXPECT_EQ(std::count(seen.begin(), seen.end(), 1u), static_cast<long>(seen.size()));
}

// Scheduling decides only who sorts a bucket, so equal keys land the same way on every team size.
TEST(ParallelSort, ResultDependsOnTheThreadCountArgumentNotOnTheTeam)
{
    MaxThreadsGuard guard;
    const std::vector<IdPair64> input = makeRecords(5000, Pattern::FewKeys);
    std::vector<IdPair64> reference = input;
    Sorting::parallelSort(reference.data(), reference.data() + reference.size(), std::less<>(), 8);
    for (int team : { 1, 2, 3, 8 }) {
        OMP::set_num_threads(team);
        std::vector<IdPair64> records = input;
        Sorting::parallelSort(records.data(), records.data() + records.size(), std::less<>(), 8);
        EXPECT_EQ(flat(records), flat(reference)) << "team of " << team;
    }
}

TEST(ParallelSortWithCache, SortsAroundItsThresholdAndLeavesTheResultInTheScratch)
{
    struct Case
    {
        int maxThreads;
        std::vector<Pattern> patterns;
        std::vector<std::size_t> sizes;
    };
    // Up to 64 threads there are 64 buckets and the parallel path starts at 128 elements; 100 threads
    // give 128 buckets, the threshold 256 and one halving level after the scatter.
    const std::vector<Case> cases {
        { 1, allPatterns(), { 0, 1, 127, 128, 129, 3000 } },
        { kTestTeamSize, allPatterns(), { 127, 128, 129, 3000 } },
        { 100, { Pattern::Random, Pattern::FewKeys, Pattern::Ascending }, { 255, 256, 3000 } },
    };
    MaxThreadsGuard guard;
    for (const Case& c : cases) {
        OMP::set_num_threads(c.maxThreads);
        for (Pattern pattern : c.patterns) {
            for (std::size_t n : c.sizes) {
                const std::vector<IdPair64> input = makeRecords(n, pattern);
                std::vector<IdPair64> records = input;
                std::vector<IdPair64> scratch(n);
                Sorting::parallelSortWithCache(records.data(), records.data() + n, scratch.data(), std::less<>());
                const auto context = testing::Message()
                    << patternName(pattern) << ", n = " << n << ", max threads = " << c.maxThreads;
                EXPECT_TRUE(isSortedPermutation(input, records)) << context;
                if (n >= (c.maxThreads > 64 ? 256u : 128u)) {
                    EXPECT_EQ(flat(scratch), flat(records)) << context << ": the scratch holds the result too";
                }
            }
        }
    }
}

// Up to 64 threads the bucket count stays 64 and the scatter keeps input order within a bucket.
TEST(ParallelSortWithCache, EqualKeysComeOutTheSameForEveryThreadCountUpTo64)
{
    MaxThreadsGuard guard;
    const std::vector<IdPair64> input = makeRecords(6000, Pattern::FewKeys);
    std::vector<std::vector<std::pair<uint64_t, uint32_t>>> results;
    for (int maxThreads : { 1, 3, 8, 64 }) {
        OMP::set_num_threads(maxThreads);
        std::vector<IdPair64> records = input;
        std::vector<IdPair64> scratch(records.size());
        Sorting::parallelSortWithCache(records.data(), records.data() + records.size(), scratch.data(), std::less<>());
        results.push_back(flat(records));
    }
    for (std::size_t i = 1; i < results.size(); ++i)
        EXPECT_EQ(results[i], results[0]) << "run " << i;
}

TEST(PartitionNCopy, GroupsByBucketKeepingInputOrderWithinEachBucket)
{
    MaxThreadsGuard guard;
    const std::vector<IdPair64> input = makeRecords(1000, Pattern::Random);
    auto bucketOf = [](const IdPair64& record, std::size_t) { return static_cast<std::size_t>(record.id % 4); };
    for (int maxThreads : { 1, 3, 8 }) {
        OMP::set_num_threads(maxThreads);
        std::vector<IdPair64> out(input.size());
        std::array<std::pair<IdPair64*, IdPair64*>, 4> ranges {};
        ParallelUtils::partition_n_copy<4>(input.begin(), input.end(), out.data(), ranges.begin(), bucketOf);

        std::vector<IdPair64> expected;
        for (uint64_t bucket = 0; bucket < 4; ++bucket) {
            const std::size_t begin = expected.size();
            for (const IdPair64& record : input)
                if (record.id % 4 == bucket)
                    expected.push_back(record);
            EXPECT_EQ(ranges[bucket].first - out.data(), static_cast<long>(begin)) << "bucket " << bucket;
            EXPECT_EQ(ranges[bucket].second - out.data(), static_cast<long>(expected.size())) << "bucket " << bucket;
        }
        EXPECT_EQ(flat(out), flat(expected)) << "max threads " << maxThreads;
    }
}
