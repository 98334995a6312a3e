#include "core/parallel/merged_execution.h"
#include "core/utility/inline_singleton.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

using namespace ParallelUtils;
namespace OMP = Merix::Core::OMP;

namespace {

using List = OpList<unsigned char, NoThreadLocalData>;
using Queues = std::vector<std::unique_ptr<AbstractQueue>>;

/// Local data that counts how many of its kind are alive and owns memory, so that a leak or a
/// double construction shows.
struct TrackedLocal
{
    static inline std::atomic<int> s_Alive { 0 };
    static inline std::atomic<int> s_Made { 0 };

    explicit TrackedLocal(int thread)
        : threadIndex(thread)
        , buffer(16, thread)
    {
        ++s_Alive;
        ++s_Made;
    }
    TrackedLocal(const TrackedLocal& other)
        : threadIndex(other.threadIndex)
        , buffer(other.buffer)
    {
        ++s_Alive;
    }
    TrackedLocal(TrackedLocal&& other) noexcept
        : threadIndex(other.threadIndex)
        , buffer(std::move(other.buffer))
    {
        ++s_Alive;
    }
    ~TrackedLocal() { --s_Alive; }

    int threadIndex;
    std::vector<int> buffer;
};

struct MakeTracked
{
    TrackedLocal operator()(int thread) const { return TrackedLocal(thread); }
};

} // namespace

TEST(MergedExecution, RunsWithTheSmallestThreadCount)
{
    std::atomic<int> teamSize { 0 };
    Queues queues;
    for (int threads : { 8, 4 }) {
        auto list = std::make_unique<List>(threads);
        list->addMaster([&teamSize] { teamSize = OMP::get_num_threads(); });
        queues.push_back(std::move(list));
    }
    mergedExecution(queues);
    EXPECT_EQ(teamSize, 4);
}

TEST(MergedExecution, ASingleQueueOrASerialOneRunsThroughItsOwnExecute)
{
    std::vector<int> seen;
    std::mutex mutex;
    auto recordTeam = [&] {
        std::lock_guard lock(mutex);
        seen.push_back(OMP::get_num_threads());
    };
    Queues queues;
    queues.push_back(std::make_unique<List>(1));
    queues.push_back(std::make_unique<List>(4));
    static_cast<List*>(queues[0].get())->addMaster(recordTeam);
    static_cast<List*>(queues[1].get())->addMaster(recordTeam);
    mergedExecution(queues);
    EXPECT_EQ(seen, (std::vector<int> { 1, 4 })) << "one after another, each with its own thread count";

    seen.clear();
    Queues single;
    single.push_back(std::make_unique<List>(4));
    static_cast<List*>(single[0].get())->addMaster(recordTeam);
    mergedExecution(single);
    EXPECT_EQ(seen, (std::vector<int> { 4 }));
}

TEST(MergedExecution, StaticMapsOfSeveralQueuesRunAsOneCombinedRange)
{
    constexpr int kThreads = 4;
    std::vector<int> ownerA(10, -1);
    std::vector<int> ownerB(30, -1);
    std::atomic<int> mastersSawAll { 0 };
    std::vector<int> masterThreads;
    std::mutex mutex;
    auto master = [&] {
        bool all = true;
        for (int owner : ownerA)
            all = all && owner >= 0;
        for (int owner : ownerB)
            all = all && owner >= 0;
        mastersSawAll += all ? 1 : 0;
        std::lock_guard lock(mutex);
        masterThreads.push_back(OMP::get_thread_num());
    };
    Queues queues;
    auto a = std::make_unique<List>(kThreads);
    a->map(10, [&ownerA](std::size_t i) { ownerA[i] = OMP::get_thread_num(); });
    a->addMaster(master, NoBarrier);
    auto b = std::make_unique<List>(kThreads);
    b->map(30, [&ownerB](std::size_t i) { ownerB[i] = OMP::get_thread_num(); });
    b->addMaster(master, NoBarrier);
    List* aList = a.get();
    queues.push_back(std::move(a));
    queues.push_back(std::move(b));
    mergedExecution(queues);

    EXPECT_EQ(ownerA, std::vector<int>(10, 0));
    std::vector<int> expectedB;
    for (int thread = 1; thread <= 3; ++thread)
        expectedB.insert(expectedB.end(), 10, thread);
    EXPECT_EQ(ownerB, expectedB);
    EXPECT_EQ(mastersSawAll, 2) << "one team barrier after the combined maps, then both masters";
    EXPECT_EQ(masterThreads, (std::vector<int> { 0, 0 }));
    EXPECT_TRUE(aList->wasExecuted());
}

TEST(MergedExecution, CombinedMapsWithADynamicOneRunEveryIndexOnce)
{
    std::vector<std::atomic<int>> hitsA(1000);
    std::vector<std::atomic<int>> hitsB(37);
    std::vector<std::atomic<int>> hitsC(3);
    Queues queues;
    auto a = std::make_unique<List>(4);
    a->map(
        hitsA.size(), [&hitsA](std::size_t i) { ++hitsA[i]; }, ScheduleHints::dynamic(16));
    auto b = std::make_unique<List>(4);
    b->map(hitsB.size(), [&hitsB](std::size_t i) { ++hitsB[i]; });
    auto c = std::make_unique<List>(4);
    c->map(
        hitsC.size(), [&hitsC](std::size_t i) { ++hitsC[i]; }, ScheduleHints::dynamic(1));
    queues.push_back(std::move(a));
    queues.push_back(std::move(b));
    queues.push_back(std::move(c));
    mergedExecution(queues);
    for (const auto* hits : { &hitsA, &hitsB, &hitsC })
        for (std::size_t i = 0; i < hits->size(); ++i)
            ASSERT_EQ((*hits)[i], 1) << i;
}

TEST(MergedExecution, ABarrierIsPassedBeforeAnotherQueuesPendingMapRuns)
{
    constexpr int kThreads = 4;
    std::atomic<int> arrived { 0 };
    std::atomic<int> itemsBeforeBarrier { 0 };
    Queues queues;
    auto a = std::make_unique<List>(kThreads);
    a->addEach([&arrived](int& thread) {
        if (thread == kThreads - 1)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ++arrived;
    });
    a->map(8, [](std::size_t) {});
    auto b = std::make_unique<List>(kThreads);
    b->map(64, [&](std::size_t) { itemsBeforeBarrier += arrived == kThreads ? 0 : 1; });
    queues.push_back(std::move(a));
    queues.push_back(std::move(b));
    mergedExecution(queues);
    EXPECT_EQ(itemsBeforeBarrier, 0);
}

TEST(MergedExecution, FoldsOfSeveralQueuesApplyInThreadOrderOrUnderTheCriticalSection)
{
    constexpr int kThreads = 4;
    std::vector<std::pair<int, int>> ordered;
    Queues queues;
    for (int queue = 0; queue < 2; ++queue) {
        auto list = std::make_unique<List>(kThreads);
        list->addEach(
            [](int& thread) { std::this_thread::sleep_for(std::chrono::milliseconds(kThreads - thread)); }, NoBarrier);
        list->addFold([&ordered, queue](int& thread) { ordered.emplace_back(thread, queue); },
            queue == 0 ? FoldOrdered : FoldUnordered);
        queues.push_back(std::move(list));
    }
    mergedExecution(queues);
    std::vector<std::pair<int, int>> expected;
    for (int thread = 0; thread < kThreads; ++thread)
        expected.insert(expected.end(), { { thread, 0 }, { thread, 1 } });
    EXPECT_EQ(ordered, expected) << "one ordered fold makes the whole stage ordered";

    int sum = 0;
    Queues unordered;
    for (int queue = 0; queue < 3; ++queue) {
        auto list = std::make_unique<List>(kThreads);
        list->addFold([&sum, queue](int& thread) { sum += (queue + 1) * (thread + 1); }, FoldUnordered);
        unordered.push_back(std::move(list));
    }
    mergedExecution(unordered);
    EXPECT_EQ(sum, (1 + 2 + 3) * (1 + 2 + 3 + 4));
}

TEST(MergedExecution, ARepeatingQueueRestartsWithFreshLocalDataWhileTheOthersContinue)
{
    constexpr int kThreads = 4;
    TrackedLocal::s_Alive = 0;
    TrackedLocal::s_Made = 0;
    int passes = 0;
    std::atomic<int> repeatedMapped { 0 };
    std::atomic<int> otherMapped { 0 };
    std::atomic<int> foldRuns { 0 };
    {
        Queues queues;
        auto repeating = std::make_unique<OpList<unsigned char, MakeTracked>>(
            kThreads, MakeTracked {}, [&passes] { return ++passes < 3; });
        repeating->mapWithLocalData(
            100,
            [&](std::size_t, TrackedLocal& local) {
                ++repeatedMapped;
                local.buffer.push_back(1);
            },
            ScheduleHints::dynamic(4));
        // A fold as the very last operation, deferred when the condition restarts the queue.
        repeating->addFold(
            [&foldRuns](TrackedLocal& local) {
                ++foldRuns;
                local.buffer.clear();
            },
            FoldUnordered, NoBarrier);
        auto other = std::make_unique<List>(kThreads);
        other->map(50, [&otherMapped](std::size_t) { ++otherMapped; });
        queues.push_back(std::move(repeating));
        queues.push_back(std::move(other));
        mergedExecution(queues);
        EXPECT_EQ(TrackedLocal::s_Alive, 0) << "local data destroyed before each restart and at the end";
    }
    EXPECT_EQ(passes, 3);
    EXPECT_EQ(repeatedMapped, 300) << "dynamic maps hand their chunks out again on every pass";
    EXPECT_EQ(otherMapped, 50);
    EXPECT_EQ(foldRuns, 3 * kThreads);
    EXPECT_EQ(TrackedLocal::s_Made, 3 * kThreads);
}

TEST(MergedExecution, MergedQueuesAreNotRunAgainByTheirDestructor)
{
    std::atomic<int> runs { 0 };
    {
        Queues queues;
        for (int i = 0; i < 2; ++i) {
            auto list = std::make_unique<List>(2);
            list->map(10, [&runs](std::size_t) { ++runs; });
            queues.push_back(std::move(list));
        }
        mergedExecution(queues);
        EXPECT_EQ(runs, 20);
    }
    EXPECT_EQ(runs, 20);
}

TEST(MergedExecution, LocalDataOfDifferentAlignmentsSitsAlignedInOneBuffer)
{
    struct alignas(32) Wide
    {
        double values[4] = { 1, 2, 3, 4 };
    };
    auto makeChar = [](int) { return 'x'; };
    auto makeWide = [](int) { return Wide {}; };
    std::atomic<int> misaligned { 0 };
    std::atomic<int> wrong { 0 };
    Queues queues;
    auto first = std::make_unique<OpList<unsigned char, decltype(makeChar)>>(4, makeChar);
    first->addEach([&wrong](char& c) { wrong += c == 'x' ? 0 : 1; });
    auto second = std::make_unique<OpList<unsigned char, decltype(makeWide)>>(4, makeWide);
    second->addEach([&](Wide& wide) {
        misaligned += reinterpret_cast<std::uintptr_t>(&wide) % alignof(Wide) == 0 ? 0 : 1;
        wrong += wide.values[3] == 4 ? 0 : 1;
    });
    queues.push_back(std::move(first));
    queues.push_back(std::move(second));
    mergedExecution(queues);
    EXPECT_EQ(misaligned, 0);
    EXPECT_EQ(wrong, 0);
}

TEST(MergedExecution, AMergedExecutionInsideAnotherOneUsesItsOwnStorage)
{
    std::vector<std::atomic<int>> inner(200);
    std::atomic<int> outer { 0 };
    Queues queues;
    auto first = std::make_unique<List>(2);
    first->addMaster([&inner] {
        Queues nested;
        for (int half = 0; half < 2; ++half) {
            auto list = std::make_unique<List>(2);
            list->map(
                100, [&inner, half](std::size_t i) { ++inner[static_cast<std::size_t>(half) * 100 + i]; },
                ScheduleHints::dynamic(3));
            nested.push_back(std::move(list));
        }
        mergedExecution(nested);
    });
    first->map(10, [&outer](std::size_t) { ++outer; });
    auto second = std::make_unique<List>(2);
    second->map(30, [&outer](std::size_t) { ++outer; });
    queues.push_back(std::move(first));
    queues.push_back(std::move(second));
    mergedExecution(queues);
    EXPECT_EQ(outer, 40);
    for (const std::atomic<int>& hit : inner)
        ASSERT_EQ(hit, 1);
}

TEST(MergedExecution, KeepsItsWorkingStorageBetweenCalls)
{
    ReusableParallelUtilsData& storage = Merix::Core::InlineSingleton<ReusableParallelUtilsData>::Instance();
    std::atomic<int> runs { 0 };
    Queues queues;
    for (int q = 0; q < 3; ++q) {
        auto list = std::make_unique<List>(4);
        list->map(
            40, [&runs](std::size_t) { ++runs; }, ScheduleHints::dynamic(2));
        queues.push_back(std::move(list));
    }
    mergedExecution(queues);
    const std::size_t* offsets = storage.localDataOffsets.data();
    AbstractQueue* const* active = storage.activeQueues.data();
    ASSERT_NE(offsets, nullptr);
    ASSERT_NE(active, nullptr);
    for (int call = 0; call < 3; ++call)
        mergedExecution(queues);
    EXPECT_EQ(runs, 4 * 3 * 40) << "every call runs every queue again";
    EXPECT_EQ(storage.localDataOffsets.data(), offsets) << "the offsets are not allocated again";
    EXPECT_EQ(storage.activeQueues.data(), active) << "neither is the list of queues";
    EXPECT_TRUE(storage.activeQueues.empty()) << "no queue pointer outlives its call";
}
