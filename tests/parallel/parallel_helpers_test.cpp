#include "core/parallel/parallel_utils.h"

#include "common/max_threads_guard.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <vector>

using namespace ParallelUtils;
namespace OMP = Merix::Core::OMP;

namespace {

std::vector<int> range(int first, int last)
{
    std::vector<int> values;
    for (int v = first; v <= last; ++v)
        values.push_back(v);
    return values;
}

std::vector<int> concat(std::vector<int> a, const std::vector<int>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}


} // namespace

TEST(WorkStealing, VictimsAreVisitedNearestFirstWithCachePreference)
{
    struct Case
    {
        const char* name;
        int thread;
        int threads;
        StealTopology topology;
        std::vector<int> expected;
    };
    const StealTopology blind { false, 8, 16 };
    const StealTopology eightPerCache { true, 8, 16 };
    const StealTopology twoPackages { true, 4, 8 };
    const std::vector<Case> cases {
        { "aware, 8 per cache", 6, 16, eightPerCache, concat({ 5, 7, 4, 3, 2, 1, 0 }, range(8, 15)) },
        { "not aware", 6, 16, blind, { 5, 7, 4, 8, 3, 9, 2, 10, 1, 11, 0, 12, 13, 14, 15 } },
        // 8 shares neither cache nor package with 7; 3 shares the package, so it goes first.
        { "package preference", 7, 16, twoPackages, concat({ 6, 5, 4, 3, 2, 1, 0 }, range(8, 15)) },
        { "first thread never steals left", 0, 4, blind, { 1, 2, 3 } },
        { "last thread never steals right", 3, 4, blind, { 2, 1, 0 } },
        { "one thread", 0, 1, blind, {} },
    };
    for (const Case& c : cases)
        EXPECT_EQ(victimOrder(c.thread, c.threads, c.topology), c.expected) << c.name;
}

TEST(WorkStealing, TopologyAwarenessNeedsBindingAndAFullTeam)
{
    CpuTopology topology;
    topology.setLayoutForTesting({ 16, 2, 1, 16, true });
    EXPECT_TRUE(StealTopology::forTeam(topology, 16).aware);
    EXPECT_FALSE(StealTopology::forTeam(topology, 8).aware);
    EXPECT_EQ(StealTopology::forTeam(topology, 16).threadsPerL3Cache, 8);
    topology.setLayoutForTesting({ 16, 2, 1, 16, false });
    EXPECT_FALSE(StealTopology::forTeam(topology, 16).aware);
}

TEST(WorkStealing, ThreadsDrainTheirOwnRangeThenTheirVictims)
{
    // 100 items in chunks of 8 over 4 threads: 13 chunks, 4 per thread; thread 3 owns chunk 12 only.
    ChunkCounters counters(4, 0);
    std::vector<std::size_t> firstIndices;
    std::vector<std::size_t> items;
    auto body = [&](std::size_t i, int&) { items.push_back(i); };
    int local = 0;
    scheduleDynamic(counters, 4, 3, 100, 8, body, local);
    ASSERT_EQ(items.size(), 100u);
    EXPECT_EQ(
        std::vector<std::size_t>(items.begin(), items.begin() + 4), (std::vector<std::size_t> { 96, 97, 98, 99 }));
    EXPECT_EQ(items[4], 64u) << "then the nearest victim, thread 2, from its first chunk";
    EXPECT_EQ(items[36], 32u);
    EXPECT_EQ(items[68], 0u);

    // Every other thread now finds nothing left.
    for (int thread = 0; thread < 3; ++thread) {
        std::size_t more = 0;
        auto count = [&more](std::size_t, int&) { ++more; };
        scheduleDynamic(counters, 4, thread, 100, 8, count, local);
        EXPECT_EQ(more, 0u) << thread;
    }
}

TEST(WorkStealing, AThreadWithoutChunksStealsAtOnce)
{
    ChunkCounters counters(8, 0);
    std::vector<std::size_t> chunks;
    scheduleDynamicChunks(
        counters, 8, 5, 3, StealTopology {}, [&chunks](std::size_t chunk) { chunks.push_back(chunk); });
    EXPECT_EQ(chunks, (std::vector<std::size_t> { 2, 1, 0 }));
}

TEST(FilterCopy, KeepsTheInputOrderOnOneThreadAtAndBelowTheThresholdAndInParallelAbove)
{
    Merix::Test::MaxThreadsGuard threads(4);
    for (std::size_t n : { 0, 1, 4999, 5000, 5001, 20000 }) {
        std::vector<std::size_t> output;
        std::set<int> writers;
        std::mutex mutex;
        filter_copy(
            n, [](std::size_t i) { return i % 3 != 1; },
            [&output](std::size_t count, int& local) {
                EXPECT_EQ(local, 0);
                output.assign(count, 0);
            },
            [&](std::size_t i, std::size_t out, int& local) {
                output[out] = i;
                std::lock_guard lock(mutex);
                writers.insert(local);
            });
        std::vector<std::size_t> expected;
        for (std::size_t i = 0; i < n; ++i)
            if (i % 3 != 1)
                expected.push_back(i);
        EXPECT_EQ(output, expected) << n;
        const std::set<int> expectedWriters = n > 5000 ? std::set<int> { 0, 1, 2, 3 }
            : n > 0                                    ? std::set<int> { 0 }
                                                       : std::set<int> {};
        EXPECT_EQ(writers, expectedWriters) << n;
    }
}

TEST(GetMinMax, FindsTheRangeIgnoresNaNAndReportsNoDataForAnEmptyRange)
{
    for (int threadCount : { 1, 4 }) {
        Merix::Test::MaxThreadsGuard threads(threadCount);
        const auto empty = getMinMax(0, [](std::size_t) { return 1.0f; });
        EXPECT_EQ(empty.first, 3.4028235e38f);
        EXPECT_EQ(empty.second, -3.4028235e38f);

        std::vector<float> values(10001);
        for (std::size_t i = 0; i < values.size(); ++i)
            values[i] = std::sin(static_cast<float>(i)) * 100.0f;
        values[17] = std::numeric_limits<float>::quiet_NaN();
        values[5000] = -250.0f;
        values[9999] = 300.0f;
        const auto found = getMinMax(values.size(), [&values](std::size_t i) { return values[i]; });
        EXPECT_EQ(found.first, -250.0f);
        EXPECT_EQ(found.second, 300.0f);

        const auto single = getMinMax(1, [](std::size_t) { return 7; });
        EXPECT_EQ(single, std::make_pair(7, 7));
    }
}

TEST(CopyAndFill, CoverEveryElementAndAcceptEmptyRanges)
{
    Merix::Test::MaxThreadsGuard threads(4);
    struct Pair
    {
        std::uint64_t id;
        std::uint32_t ref;
    };
    for (std::size_t n : { 0, 1, 3, 1000 }) {
        std::vector<Pair> source(n);
        for (std::size_t i = 0; i < n; ++i)
            source[i] = { i * 7, static_cast<std::uint32_t>(i) };
        std::vector<Pair> target(n, Pair { 0, 0 });
        ParallelUtils::copy(source.begin(), source.end(), target.begin());
        for (std::size_t i = 0; i < n; ++i)
            ASSERT_TRUE(target[i].id == i * 7 && target[i].ref == i) << i;

        std::vector<int> filled(n, 0);
        ParallelUtils::fill(filled.begin(), filled.end(), 42);
        EXPECT_EQ(filled, std::vector<int>(n, 42));
    }
    unsigned char bytes[5] = { 1, 2, 3, 4, 5 };
    unsigned char copied[5] = {};
    ParallelUtils::copy(bytes, bytes + 5, copied);
    EXPECT_EQ(std::vector<unsigned char>(copied, copied + 5), (std::vector<unsigned char> { 1, 2, 3, 4, 5 }));
}
