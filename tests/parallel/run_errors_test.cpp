// An exception thrown by a body inside a running list, merged execution or parallel helper reaches the
// caller once the region has ended, and the rest of the work stops; the process goes on.

#include "core/parallel/merged_execution.h"
#include "core/parallel/parallel_utils.h"

#include "common/message_capture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

using namespace ParallelUtils;

namespace {

/// Local data that counts its live instances, so that a leak or a double destruction after a failure
/// shows.
struct Counted
{
    static inline std::atomic<int> s_Alive { 0 };

    explicit Counted(int thread)
        : threadIndex(thread)
    {
        ++s_Alive;
    }
    Counted(const Counted& other)
        : threadIndex(other.threadIndex)
    {
        ++s_Alive;
    }
    ~Counted() { --s_Alive; }

    int threadIndex;
};

/// Makes a thread's `Counted`; throws for thread `throwFor`.
struct MakeCounted
{
    int throwFor = -1;
    Counted operator()(int thread) const
    {
        if (thread == throwFor)
            throw std::runtime_error("boom");
        return Counted(thread);
    }
};

using CountedList = OpList<unsigned char, MakeCounted>;
using Queues = std::vector<std::unique_ptr<AbstractQueue>>;

constexpr std::size_t kItems = 1000;
constexpr std::size_t kThrowingItem = 613;

void throwAt(std::size_t i)
{
    if (i == kThrowingItem)
        throw std::runtime_error("boom");
}

/// Where the body throws, built into a list of `threads` threads; `ran` counts the items run before the
/// throwing one was reached, for the cases that have items. `afterRuns` is what the work appended after it
/// does: nothing, except where the failure comes at the end of a pass.
struct FailureCase
{
    const char* name;
    std::function<std::unique_ptr<CountedList>(int threads, std::atomic<int>& ran)> build;
    int afterRuns = 0;
};

std::vector<FailureCase> failureCases()
{
    auto countedMap = [](ScheduleHints hints) {
        return [hints](int threads, std::atomic<int>& ran) {
            auto list = std::make_unique<CountedList>(threads);
            list->map(
                kItems,
                [&ran](std::size_t i) {
                    throwAt(i);
                    ++ran;
                },
                hints);
            return list;
        };
    };
    auto foldOnTheLastThread = [](FoldFlags flags) {
        return [flags](int threads, std::atomic<int>&) {
            auto list = std::make_unique<CountedList>(threads);
            list->addFold(
                [threads](Counted& local) {
                    if (local.threadIndex == threads - 1)
                        throw std::runtime_error("boom");
                },
                flags);
            return list;
        };
    };
    return {
        { "static map", countedMap(ScheduleHints {}) },
        { "dynamic map", countedMap(ScheduleHints::dynamic(7)) },
        { "map with local data",
            [](int threads, std::atomic<int>& ran) {
                auto list = std::make_unique<CountedList>(threads);
                list->mapWithLocalData(kItems, [&ran](std::size_t i, Counted&) {
                    throwAt(i);
                    ++ran;
                });
                return list;
            } },
        { "every item",
            [](int threads, std::atomic<int>&) {
                auto list = std::make_unique<CountedList>(threads);
                list->map(kItems, [](std::size_t) { throw std::runtime_error("boom"); });
                return list;
            } },
        { "master",
            [](int threads, std::atomic<int>&) {
                auto list = std::make_unique<CountedList>(threads);
                list->addMaster([] { throw std::runtime_error("boom"); });
                return list;
            } },
        { "ordered fold", foldOnTheLastThread(FoldOrdered) },
        { "unordered fold", foldOnTheLastThread(FoldUnordered) },
        { "each",
            [](int threads, std::atomic<int>&) {
                auto list = std::make_unique<CountedList>(threads);
                list->addEach([](Counted& local) {
                    if (local.threadIndex == 0)
                        throw std::runtime_error("boom");
                });
                return list;
            } },
        { "iteration condition",
            [](int threads, std::atomic<int>&) {
                return std::make_unique<CountedList>(
                    threads, MakeCounted {}, []() -> bool { throw std::runtime_error("boom"); });
            },
            101 },
        { "sub-list filler",
            [](int threads, std::atomic<int>&) {
                auto list = std::make_unique<CountedList>(threads);
                list->runInSubQueue([](OpList<unsigned char, NoThreadLocalData>* sub) {
                    sub->map(10, [](std::size_t) {});
                    throw std::runtime_error("boom");
                });
                return list;
            } },
        { "nested list",
            [](int threads, std::atomic<int>& ran) {
                auto list = std::make_unique<CountedList>(threads);
                auto nested = std::make_unique<OpList<unsigned char, NoThreadLocalData>>(threads);
                nested->map(
                    kItems,
                    [&ran](std::size_t i) {
                        throwAt(i);
                        ++ran;
                    },
                    ScheduleHints::dynamic(3));
                list->append(std::move(nested));
                return list;
            } },
        { "local-data creator",
            [](int threads, std::atomic<int>&) {
                auto list = std::make_unique<CountedList>(threads, MakeCounted { threads - 1 });
                list->addBarrier();
                return list;
            } },
    };
}

template <class F>
std::string thrownText(F&& action)
{
    try {
        action();
    } catch (const std::runtime_error& error) {
        return error.what();
    }
    return "nothing thrown";
}

} // namespace

// Every kind of body that throws, on one thread and on a team of eight: the exception reaches the caller
// of execute(), nothing after the next barrier runs, and the local data is destroyed exactly once.
TEST(RunErrors, ABodyThatThrowsReachesTheCallerAndStopsTheList)
{
    for (const FailureCase& c : failureCases()) {
        for (int threads : { 1, 8 }) {
            Counted::s_Alive = 0;
            std::atomic<int> ran { 0 };
            std::atomic<int> after { 0 };
            std::unique_ptr<CountedList> list = c.build(threads, ran);
            list->addMaster([&after] { ++after; });
            list->map(100, [&after](std::size_t) { ++after; });

            EXPECT_EQ(thrownText([&] { list->execute(); }), "boom") << c.name << ", " << threads << " threads";
            EXPECT_EQ(after, c.afterRuns) << c.name << ": work after the failure ran, " << threads << " threads";
            EXPECT_EQ(Counted::s_Alive, 0) << c.name << ", " << threads << " threads";
            EXPECT_EQ(RunErrors::current(), nullptr);
            if (threads == 1)
                EXPECT_LE(ran, static_cast<int>(kThrowingItem)) << c.name << ": items after the throwing one ran";
            else
                EXPECT_LT(ran, static_cast<int>(kItems)) << c.name << ": the throwing item's chunk went on";
        }
    }

    // The team is still sound for the next list.
    std::atomic<int> runs { 0 };
    CountedList list(8);
    list.map(
        kItems, [&runs](std::size_t) { ++runs; }, ScheduleHints::dynamic(5));
    list.execute();
    EXPECT_EQ(runs, static_cast<int>(kItems));
}

TEST(RunErrors, AFailedListRunsAgainWhenExecutedAgain)
{
    for (int threads : { 1, 8 }) {
        bool fail = true;
        std::atomic<int> runs { 0 };
        OpList<> list(threads);
        list.map(
            kItems,
            [&](std::size_t i) {
                if (fail && i == kThrowingItem)
                    throw std::runtime_error("boom");
                ++runs;
            },
            ScheduleHints::dynamic(16));
        EXPECT_EQ(thrownText([&] { list.execute(); }), "boom");
        fail = false;
        runs = 0;
        list.execute();
        EXPECT_EQ(runs, static_cast<int>(kItems)) << threads;
    }
}

TEST(RunErrors, AListRunByItsDestructorReportsTheFailureInsteadOfThrowing)
{
    for (int threads : { 1, 8 }) {
        Merix::Test::MessageCapture capture;
        {
            OpList<> list(threads);
            list.map(kItems, throwAt);
        }
        EXPECT_EQ(capture.texts(QtCriticalMsg),
            std::vector<QString> { "An operation list run by its destructor failed: boom" })
            << threads;
    }
}

TEST(RunErrors, AFailureInAListRunInsideAnotherListsBodyReachesTheOuterCaller)
{
    std::atomic<int> after { 0 };
    OpList<> outer(4);
    outer.addMaster([] {
        OpList<> inner(4);
        inner.map(kItems, throwAt);
        inner.execute();
    });
    outer.map(10, [&after](std::size_t) { ++after; });
    EXPECT_EQ(thrownText([&] { outer.execute(); }), "boom");
    EXPECT_EQ(after, 0);
}

TEST(RunErrors, MergedExecutionRethrowsAfterTheRegionAndCountsEveryQueueAsRun)
{
    struct Case
    {
        const char* name;
        int threads;
        std::function<void(CountedList&)> addFailure;
    };
    const std::vector<Case> cases {
        { "combined maps", 8, [](CountedList& list) { list.map(kItems, throwAt, ScheduleHints::dynamic(4)); } },
        { "combined static maps", 8, [](CountedList& list) { list.map(kItems, throwAt); } },
        { "combined folds", 8,
            [](CountedList& list) {
                list.addFold(
                    [](Counted& local) {
                        if (local.threadIndex == 5)
                            throw std::runtime_error("boom");
                    },
                    FoldOrdered);
            } },
        { "master", 8, [](CountedList& list) { list.addMaster([] { throw std::runtime_error("boom"); }); } },
        { "one thread", 1, [](CountedList& list) { list.map(kItems, throwAt); } },
    };
    for (const Case& c : cases) {
        Counted::s_Alive = 0;
        std::atomic<int> before { 0 };
        std::atomic<int> after { 0 };
        {
            Queues queues;
            for (int q = 0; q < 3; ++q) {
                auto list = std::make_unique<CountedList>(c.threads);
                if (q == 1) {
                    c.addFailure(*list);
                } else {
                    list->map(
                        kItems, [&before](std::size_t) { ++before; }, ScheduleHints::dynamic(4));
                    list->addFold([](Counted&) {}, FoldOrdered);
                }
                list->addMaster([&after] { ++after; });
                list->map(50, [&after](std::size_t) { ++after; });
                queues.push_back(std::move(list));
            }
            EXPECT_EQ(thrownText([&] { mergedExecution(queues); }), "boom") << c.name;
            EXPECT_EQ(after, c.threads == 1 ? 51 : 0) << c.name << ": only queues before the failing one finish";
            EXPECT_EQ(Counted::s_Alive, 0) << c.name;
        }
        EXPECT_EQ(after, c.threads == 1 ? 51 : 0) << c.name << ": a destructor ran a queue again";
    }
}

TEST(RunErrors, ParallelHelpersRethrowAndWriteNothingAfterAFailedCount)
{
    for (std::size_t n : { std::size_t { 5000 }, std::size_t { 50000 } }) {
        bool resized = false;
        EXPECT_EQ(thrownText([&] {
            filter_copy(
                n,
                [](std::size_t i) {
                    throwAt(i);
                    return true;
                },
                [&resized](std::size_t, int&) { resized = true; }, [](std::size_t, std::size_t, int&) {});
        }),
            "boom");
        EXPECT_FALSE(resized) << n;
    }
    EXPECT_EQ(thrownText([] {
        getMinMax(kItems, [](std::size_t i) {
            throwAt(i);
            return static_cast<float>(i);
        });
    }),
        "boom");
}
