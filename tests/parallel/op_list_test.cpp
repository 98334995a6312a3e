#include "core/parallel/op_list.h"

#include "common/message_capture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <numeric>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

using namespace ParallelUtils;

namespace {

using List = OpList<unsigned char, NoThreadLocalData>;

/// Which thread ran each index of a map.
std::vector<int> runStaticMapOwners(std::size_t count, int threads, const ScheduleHints& hints = {})
{
    std::vector<int> owner(count, -1);
    {
        List list(threads);
        list.mapWithLocalData(
            count, [&owner](std::size_t i, int& threadIndex) { owner[i] = threadIndex; }, hints);
    }
    return owner;
}

/// Counts how often each thread ran it; reports itself as a barrier.
class CountingBarrier final : public PerThreadOperationWithoutLocalData
{
public:
    explicit CountingBarrier(std::atomic<int>& runs)
        : m_Runs(runs)
    { }
    bool isBarrier() const override { return true; }
    void doWork(int, int) override { ++m_Runs; }

private:
    std::atomic<int>& m_Runs;
};

} // namespace

TEST(OpList, EmptyListsExecute)
{
    for (int threads : { 1, 4 }) {
        List list(threads);
        list.execute();
        EXPECT_TRUE(list.wasExecuted());
        EXPECT_EQ(list.numThreads(), threads);
    }
}

TEST(OpList, SingleThreadListRunsEverythingInOrderOnTheCallingThread)
{
    const std::thread::id caller = std::this_thread::get_id();
    std::vector<std::string> log;
    int creatorCalls = 0;
    auto create = [&creatorCalls](int threadIndex) {
        ++creatorCalls;
        return threadIndex + 100;
    };
    {
        OpList<unsigned char, decltype(create)> list(1, create);
        list.addMaster([&] { log.push_back("master"); }, NoBarrier);
        list.map(3, [&](std::size_t i) {
            EXPECT_EQ(std::this_thread::get_id(), caller);
            log.push_back("map" + std::to_string(i));
        });
        list.addEach([&](int& local) { log.push_back("each" + std::to_string(local)); });
        list.addFold([&](int& local) { log.push_back("fold" + std::to_string(local)); }, FoldOrdered);
        EXPECT_TRUE(log.empty()) << "nothing runs before execution";
    }
    EXPECT_EQ(log, (std::vector<std::string> { "master", "map0", "map1", "map2", "each100", "fold100" }));
    EXPECT_EQ(creatorCalls, 1);
}

TEST(OpList, DestructorRunsAnUnexecutedListButNotAnExecutedOne)
{
    for (int threads : { 1, 4 }) {
        std::atomic<int> runs { 0 };
        {
            List list(threads);
            list.map(100, [&runs](std::size_t) { ++runs; });
        }
        EXPECT_EQ(runs, 100);
        {
            List list(threads);
            list.map(100, [&runs](std::size_t) { ++runs; });
            list.execute();
            EXPECT_EQ(runs, 200);
        }
        EXPECT_EQ(runs, 200) << threads;
    }
}

TEST(OpList, StaticMapsCutTheRangeIntoOneBlockPerThread)
{
    struct Case
    {
        std::size_t count;
        int threads;
        std::vector<int> owners;
    };
    const std::vector<Case> cases {
        { 10, 4, { 0, 0, 0, 1, 1, 1, 2, 2, 2, 3 } },
        { 4, 8, { 0, 1, 2, 3 } }, // threads 4 to 7 get empty blocks
        { 5, 1, { 0, 0, 0, 0, 0 } },
        // A dynamic map over no more items than threads runs in static blocks.
        { 4, 4, { 0, 1, 2, 3 } },
    };
    for (const Case& c : cases)
        EXPECT_EQ(runStaticMapOwners(c.count, c.threads), c.owners) << c.count << " on " << c.threads;
    EXPECT_EQ(runStaticMapOwners(4, 4, ScheduleHints::dynamic(1)), (std::vector<int> { 0, 1, 2, 3 }));
}

TEST(OpList, DynamicMapsRunEveryIndexExactlyOnce)
{
    for (std::size_t chunk : { 1, 7, 64, 5000 }) {
        std::vector<std::atomic<int>> hits(1000);
        {
            List list(4);
            list.map(
                hits.size(), [&hits](std::size_t i) { ++hits[i]; }, ScheduleHints::dynamic(chunk));
            list.mapWithoutLocalData(
                hits.size(), [&hits](std::size_t i) { ++hits[i]; }, ScheduleHints::dynamic(chunk));
        }
        for (std::size_t i = 0; i < hits.size(); ++i)
            ASSERT_EQ(hits[i], 2) << "index " << i << ", chunk " << chunk;
    }
}

TEST(OpList, InOrderMapsRunEveryIndexOnceAndStartTheLowIndicesFirst)
{
    struct Case
    {
        std::size_t count;
        int threads;
        std::size_t chunk;
    };
    for (const Case& c : std::vector<Case> { { 400, 4, 1 }, { 400, 4, 7 }, { 3, 8, 1 }, { 50, 1, 4 }, { 64, 4, 0 } }) {
        std::vector<std::atomic<int>> hits(c.count);
        std::vector<std::size_t> startRank(c.count);
        std::atomic<std::size_t> started { 0 };
        {
            List list(c.threads);
            list.map(
                c.count,
                [&](std::size_t i) {
                    startRank[i] = started++;
                    ++hits[i];
                },
                ScheduleHints::inOrder(c.chunk));
        }
        const std::size_t chunk = std::max<std::size_t>(1, c.chunk);
        for (std::size_t i = 0; i < c.count; ++i) {
            ASSERT_EQ(hits[i], 1) << "index " << i << " of " << c.count << " on " << c.threads;
            // When chunk k is claimed every lower chunk is claimed, and each other thread holds at most one chunk
            // it has not started: stealing from the top of other threads' ranges would start late indices early.
            const std::size_t claimedBefore = (i / chunk) * chunk;
            const std::size_t heldElsewhere = static_cast<std::size_t>(c.threads - 1) * chunk;
            EXPECT_GE(startRank[i] + heldElsewhere, claimedBefore) << "index " << i << " on " << c.threads;
        }
    }
}

TEST(OpList, InOrderMapsHandTheirIndicesOutAgainWhenTheListRuns)
{
    std::vector<std::atomic<int>> hits(90);
    {
        List list(4);
        list.map(
            hits.size(), [&hits](std::size_t i) { ++hits[i]; }, ScheduleHints::inOrder(4));
        list.execute();
        list.execute();
    }
    for (const std::atomic<int>& hit : hits)
        ASSERT_EQ(hit, 2) << "one hand-out per run";
}

TEST(OpList, ChunkSizeZeroIsTakenAsOne)
{
    std::vector<std::atomic<int>> hits(50);
    {
        List list(4);
        list.map(
            hits.size(), [&hits](std::size_t i) { ++hits[i]; }, ScheduleHints::dynamic(0));
    }
    for (const std::atomic<int>& hit : hits)
        EXPECT_EQ(hit, 1);
}

TEST(OpList, MapsOverNoItemsAppendNothing)
{
    List list(4);
    list.map(0, [](std::size_t) {});
    list.mapWithLocalData(0, [](std::size_t, int&) {});
    list.mapWithoutLocalData(0, [](std::size_t) {});
    EXPECT_EQ(list.getNumPerThreadOperations(), 0u);
}

TEST(OpList, BarrierBeforeIsAddedOnlyAfterAnotherOperation)
{
    List list(2);
    list.addMaster([] {}, BarrierBefore); // empty queue: no barrier
    list.addMaster([] {}, BarrierBefore); // after a master: a barrier
    list.addBarrier();
    list.addMaster([] {}, BarrierBefore | BarrierAfter); // after a barrier: none before, one after
    std::vector<bool> barriers;
    for (std::size_t i = 0; i < list.getNumPerThreadOperations(); ++i)
        barriers.push_back(list.getPerThreadOperation(i)->isBarrier());
    EXPECT_EQ(barriers, (std::vector<bool> { false, true, false, true, false, true }));
}

TEST(OpList, BarrierSeparatesOperationsAndATrailingBarrierIsSkipped)
{
    constexpr int kThreads = 4;
    std::atomic<int> firstDone { 0 };
    std::atomic<int> sawAllDone { 0 };
    std::atomic<int> trailingRuns { 0 };
    {
        List list(kThreads);
        list.addEach([&](int& threadIndex) {
            if (threadIndex == kThreads - 1)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            ++firstDone;
        });
        list.addEach([&](int&) { sawAllDone += firstDone == kThreads ? 1 : 0; }, NoBarrier);
        list.append(std::make_unique<CountingBarrier>(trailingRuns), NoBarrier);
    }
    EXPECT_EQ(sawAllDone, kThreads);
    EXPECT_EQ(trailingRuns, 0);
}

TEST(OpList, IterationConditionRepeatsEveryOperationWithTheSameDecisionOnEveryThread)
{
    for (int threads : { 1, 4 }) {
        int conditionCalls = 0;
        std::atomic<int> trailingRuns { 0 };
        std::vector<int> passes(static_cast<std::size_t>(threads), 0);
        std::atomic<int> mapped { 0 };
        {
            List list(threads, [&conditionCalls] { return ++conditionCalls <= 2; });
            list.map(40, [&mapped](std::size_t) { ++mapped; });
            list.addEach([&passes](int& threadIndex) { ++passes[static_cast<std::size_t>(threadIndex)]; });
            list.append(std::make_unique<CountingBarrier>(trailingRuns), NoBarrier);
        }
        EXPECT_EQ(conditionCalls, 3);
        EXPECT_EQ(passes, std::vector<int>(static_cast<std::size_t>(threads), 3));
        EXPECT_EQ(mapped, 120);
        EXPECT_EQ(trailingRuns, 3 * threads) << "with a condition the trailing barrier runs on each pass";
    }
}

TEST(OpList, DynamicMapsRunAgainWhenTheirListRepeats)
{
    std::vector<std::atomic<int>> hits(300);
    int passes = 0;
    {
        List list(4, [&passes] { return ++passes < 3; });
        list.map(
            hits.size(), [&hits](std::size_t i) { ++hits[i]; }, ScheduleHints::dynamic(8));
        list.execute();
        list.execute();
    }
    for (const std::atomic<int>& hit : hits)
        ASSERT_EQ(hit, 4) << "three passes of the first run, one of the second";
}

TEST(OpList, OrderedFoldsApplyInThreadOrderUnorderedFoldsApplyAll)
{
    constexpr int kThreads = 4;
    std::vector<int> order;
    int sum = 0;
    {
        List list(kThreads);
        list.addEach(
            [](int& threadIndex) {
                // The first threads finish last.
                std::this_thread::sleep_for(std::chrono::milliseconds(2 * (kThreads - threadIndex)));
            },
            NoBarrier);
        list.addFold([&order](int& threadIndex) { order.push_back(threadIndex); }, FoldOrdered);
        list.addFold([&sum](int& threadIndex) { sum += threadIndex + 1; }, FoldUnordered);
    }
    EXPECT_EQ(order, (std::vector<int> { 0, 1, 2, 3 }));
    EXPECT_EQ(sum, 10);
}

TEST(OpList, StaticMapsAndOrderedFoldsGiveTheSameResultsOnOneAndFourThreads)
{
    auto run = [](int threads) {
        std::vector<float> values(1001);
        std::vector<std::size_t> visited;
        auto create = [](int) { return std::vector<std::size_t>(); };
        {
            OpList<unsigned char, decltype(create)> list(threads, create);
            list.mapWithLocalData(values.size(), [&values](std::size_t i, std::vector<std::size_t>& mine) {
                values[i] = static_cast<float>(i) * 0.1f + 1.0f / static_cast<float>(i + 1);
                mine.push_back(i);
            });
            list.addFold(
                [&visited](std::vector<std::size_t>& mine) { visited.insert(visited.end(), mine.begin(), mine.end()); },
                FoldOrdered);
        }
        return std::make_pair(values, visited);
    };
    const auto serial = run(1);
    const auto parallel = run(4);
    EXPECT_EQ(serial.first, parallel.first);
    EXPECT_EQ(serial.second, parallel.second);
    std::vector<std::size_t> indices(1001);
    std::iota(indices.begin(), indices.end(), 0u);
    EXPECT_EQ(parallel.second, indices);
}

TEST(OpList, MasterRunsOnceOnThreadZero)
{
    std::atomic<int> calls { 0 };
    int thread = -1;
    {
        List list(4);
        auto* listPointer = &list;
        list.addMaster([&] {
            ++calls;
            thread = Merix::Core::OMP::get_thread_num();
            EXPECT_EQ(listPointer->numThreads(), 4);
        });
    }
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(thread, 0);
}

TEST(OpList, MastersAfterTheLastBarrierRunOnceOnTheCallingThreadAfterAllWork)
{
    // Such masters run after the region has ended; they must still see every write before the barrier, run in
    // order, once, on the first thread, run nothing after a failure, and let work they append run on the team.
    std::vector<int> hits(1000, 0);
    std::vector<int> order;
    bool sawEveryHit = false;
    std::thread::id masterThread;
    std::atomic<int> appendedRuns { 0 };
    {
        List list(4);
        auto* listPointer = &list;
        list.map(hits.size(), [&hits](std::size_t i) { ++hits[i]; });
        list.addMaster([&] {
            sawEveryHit = std::all_of(hits.begin(), hits.end(), [](int hit) { return hit == 1; });
            masterThread = std::this_thread::get_id();
            order.push_back(1);
        });
        list.addMaster([&] {
            order.push_back(2);
            listPointer->map(100, [&appendedRuns](std::size_t) { ++appendedRuns; });
        });
        list.execute();
    }
    EXPECT_TRUE(sawEveryHit);
    EXPECT_EQ(order, (std::vector<int> { 1, 2 }));
    EXPECT_EQ(masterThread, std::this_thread::get_id());
    EXPECT_EQ(appendedRuns, 100);

    bool masterRan = false;
    List failing(4);
    failing.map(100, [](std::size_t i) {
        if (i == 57)
            throw std::runtime_error("boom");
    });
    failing.addMaster([&masterRan] { masterRan = true; });
    EXPECT_THROW(failing.execute(), std::runtime_error);
    EXPECT_FALSE(masterRan);
}

TEST(OpList, NestedListRunsInsideTheOuterRegionWithItsOwnLocalData)
{
    constexpr int kThreads = 4;
    auto create = [](int threadIndex) { return threadIndex * 10; };
    std::vector<int> innerLocal(kThreads, -1);
    std::vector<int> outerThreads(kThreads, 0);
    std::atomic<int> innerRuns { 0 };
    {
        List outer(kThreads);
        auto inner = std::make_unique<OpList<unsigned char, decltype(create)>>(1, create);
        inner->addEach([&](int& local) {
            ++innerRuns;
            innerLocal[static_cast<std::size_t>(Merix::Core::OMP::get_thread_num())] = local;
            outerThreads[static_cast<std::size_t>(Merix::Core::OMP::get_thread_num())]
                = Merix::Core::OMP::get_num_threads();
        });
        auto* innerPointer = inner.get();
        outer.append(std::move(inner));
        outer.execute();
        EXPECT_TRUE(innerPointer->wasExecuted());
    }
    EXPECT_EQ(innerRuns, kThreads) << "the nested list runs once per outer thread, not again on destruction";
    EXPECT_EQ(innerLocal, (std::vector<int> { 0, 10, 20, 30 }));
    EXPECT_EQ(outerThreads, std::vector<int>(kThreads, kThreads));
}

TEST(OpList, SubQueueIsFilledWhileTheListRuns)
{
    std::size_t size = 0; // known only once the list runs
    std::vector<std::atomic<int>> hits(500);
    std::atomic<int> after { 0 };
    {
        List list(4);
        list.addMaster([&size] { size = 500; });
        list.runInSubQueue([&](OpList<unsigned char, NoThreadLocalData>* sub) {
            sub->map(
                size, [&hits](std::size_t i) { ++hits[i]; }, ScheduleHints::dynamic(16));
        });
        list.addMaster([&] {
            for (const std::atomic<int>& hit : hits)
                after += hit;
        });
    }
    for (const std::atomic<int>& hit : hits)
        ASSERT_EQ(hit, 1);
    EXPECT_EQ(after, 500) << "the sub-list's trailing barrier orders it before the next operation";
}

TEST(OpList, ListsOfAnotherLocalDataTypeAreReported)
{
    Merix::Test::MessageCapture capture;
    bool ran = false;
    {
        List list(1);
        auto body = [&ran](std::size_t, double&) { ran = true; };
        list.append(std::make_unique<MapWithLocalDataOp<double, decltype(body)>>(3, body, ScheduleHints {}, 1));
    }
    EXPECT_FALSE(ran);
    ASSERT_EQ(capture.texts(QtInfoMsg).size(), 1u);
    EXPECT_TRUE(capture.texts(QtInfoMsg)[0].startsWith("assertion failed: "));
}

TEST(OpList, AListRunInsideARunningRegionCoversEveryBlockAndFoldsEachThreadOnce)
{
    // Without nested parallelism the inner region is a team of one thread for a list of four.
    std::vector<std::atomic<int>> hits(101);
    std::atomic<int> folds { 0 };
    int innerTeam = 0;
    {
        List outer(2);
        outer.addMaster([&] {
            List inner(4);
            inner.addMaster([&innerTeam] { innerTeam = Merix::Core::OMP::get_num_threads(); });
            inner.map(hits.size(), [&hits](std::size_t i) { ++hits[i]; });
            inner.map(
                hits.size(), [&hits](std::size_t i) { ++hits[i]; }, ScheduleHints::dynamic(5));
            inner.addFold([&folds](int&) { ++folds; }, FoldOrdered);
            inner.execute();
        });
    }
    for (const std::atomic<int>& hit : hits)
        ASSERT_EQ(hit, 2);
    EXPECT_EQ(folds, innerTeam);
}

TEST(OpList, BlockBodiesReceiveWholeBlocksOnEveryPath)
{
    // Static blocks on four threads, one run on one thread, and ranges handed to performMap.
    auto blocksOf = [](std::size_t count, int threads) {
        std::vector<std::pair<std::size_t, std::size_t>> blocks(static_cast<std::size_t>(threads));
        std::mutex mutex;
        {
            List list(threads);
            list.mapWithoutLocalData(count, blockBody([&](std::size_t begin, std::size_t end) {
                std::lock_guard lock(mutex);
                blocks[static_cast<std::size_t>(Merix::Core::OMP::get_thread_num())] = { begin, end };
            }));
        }
        return blocks;
    };
    using Blocks = std::vector<std::pair<std::size_t, std::size_t>>;
    EXPECT_EQ(blocksOf(10, 4), (Blocks { { 0, 3 }, { 3, 6 }, { 6, 9 }, { 9, 10 } }));
    EXPECT_EQ(blocksOf(7, 1), (Blocks { { 0, 7 } }));

    List list(1);
    Blocks seen;
    list.mapWithoutLocalData(5, blockBody([&seen](std::size_t begin, std::size_t end) {
        seen.push_back({ begin, end });
    }));
    auto* map = dynamic_cast<AbstractMapOp*>(list.getPerThreadOperation(0));
    ASSERT_NE(map, nullptr);
    map->performMap(nullptr, 1, 4);
    map->performMap(nullptr, 4, 4); // an empty range calls nothing
    EXPECT_EQ(seen, (Blocks { { 1, 4 } }));
    list.setWasExecuted(true);
}

TEST(OpList, ABuilderWhoseOperationCannotBeMadeStillAppendsItsBarrier)
{
    // A body that cannot be copied into its operation: the builder fails after its guard has opened.
    struct Refusing
    {
        Refusing() = default;
        Refusing(const Refusing&) { throw std::runtime_error("no copy"); }
        void operator()(std::size_t) const { }
    };
    const Refusing body {};
    List list(1);
    list.addMaster([] {});
    EXPECT_THROW(list.mapWithoutLocalData(4, body), std::runtime_error);
    ASSERT_EQ(list.getNumPerThreadOperations(), 3u);
    EXPECT_TRUE(list.getPerThreadOperation(1)->isBarrier());
    EXPECT_TRUE(list.getPerThreadOperation(2)->isBarrier());
    EXPECT_THROW(list.map(4, body), std::runtime_error);
    ASSERT_EQ(list.getNumPerThreadOperations(), 4u);
    EXPECT_TRUE(list.getPerThreadOperation(3)->isBarrier());
}
