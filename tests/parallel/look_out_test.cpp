#include "core/parallel/look_out.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <thread>

using ParallelUtils::LookOut;

namespace {

/// Keeps this thread on one processor while it lives, as the test's other thread is.
class OnOneProcessor
{
public:
    explicit OnOneProcessor(int processor)
    {
        pthread_getaffinity_np(pthread_self(), sizeof m_before, &m_before);
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(processor, &one);
        pthread_setaffinity_np(pthread_self(), sizeof one, &one);
    }
    ~OnOneProcessor() { pthread_setaffinity_np(pthread_self(), sizeof m_before, &m_before); }
    OnOneProcessor(const OnOneProcessor&) = delete;
    OnOneProcessor& operator=(const OnOneProcessor&) = delete;

private:
    cpu_set_t m_before;
};

int firstAllowedProcessor()
{
    cpu_set_t allowed;
    pthread_getaffinity_np(pthread_self(), sizeof allowed, &allowed);
    for (int processor = 0; processor < CPU_SETSIZE; ++processor)
        if (CPU_ISSET(processor, &allowed))
            return processor;
    return 0;
}

/// Looks until the look-out ends; the number of looks it allowed.
int looksOf(LookOut& lookOut)
{
    int looks = 0;
    while (lookOut.look())
        ++looks;
    return looks;
}

} // namespace

TEST(LookOut, EndsAtItsSpanOrItsDeadlineWhereTheCoreIsFree)
{
    const auto started = LookOut::Clock::now();
    LookOut lookOut(std::chrono::microseconds(300));
    EXPECT_FALSE(lookOut.skipped());
    looksOf(lookOut);
    EXPECT_GE(LookOut::Clock::now() - started, std::chrono::microseconds(300));
    EXPECT_FALSE(lookOut.look()) << "an ended look-out stays ended";

    // A deadline before the span ends it earlier; one already passed gives no look at all.
    LookOut passed(std::chrono::microseconds(300), LookOut::Clock::now() - std::chrono::milliseconds(1));
    EXPECT_EQ(looksOf(passed), 0);
}

TEST(LookOut, AThreadWhoseCoreAnotherKeepsBusySleepsInsteadForAWhileThenLooksAgain)
{
    const int processor = firstAllowedProcessor();
    const OnOneProcessor pinned(processor);
    std::atomic<bool> spin { true };
    std::thread busy([&] {
        const OnOneProcessor alsoPinned(processor);
        while (spin.load(std::memory_order_relaxed)) { }
    });

    // Every yield hands the core to the busy thread for its time slice: the first one ends the look-out.
    LookOut first(std::chrono::milliseconds(50));
    EXPECT_LE(looksOf(first), 5);
    // The next look-outs of this thread skip looking, while the core is still busy.
    LookOut next(std::chrono::milliseconds(50));
    EXPECT_TRUE(next.skipped());
    EXPECT_EQ(looksOf(next), 0);

    spin = false;
    busy.join();
    // Once the pause is over (10 ms after the first busy core), the core is looked at again (whether the host's other
    // work leaves it free is not the test's).
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    LookOut again(std::chrono::microseconds(300));
    EXPECT_FALSE(again.skipped());
}
