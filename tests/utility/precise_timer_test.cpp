#include "core/utility/precise_timer.h"

#include "common/expect_critical.h"

#include <chrono>
#include <thread>

using namespace Merix::Core;

TEST(PreciseTimer, StopReturnsElapsedTimeAndRemovesTheTimer)
{
    PreciseTimer::start("a");
    EXPECT_GE(PreciseTimer::stop("a"), 0.0);
    Merix::Test::expectCriticalThrow<std::out_of_range>([] { PreciseTimer::stop("a"); }, "'a' is not a valid timer");
}

TEST(PreciseTimer, RestartMeasuresFromTheSecondStart)
{
    PreciseTimer::start("outer");
    PreciseTimer::start("restarted");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    PreciseTimer::start("restarted");
    const double restarted = PreciseTimer::stop("restarted");
    const double outer = PreciseTimer::stop("outer");
    EXPECT_LT(restarted, outer);
}

TEST(PreciseTimer, NamesRunIndependently)
{
    PreciseTimer::start("first");
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    PreciseTimer::start("second");
    const double first = PreciseTimer::stop("first");
    const double second = PreciseTimer::stop("second");
    EXPECT_GE(first, 5.0);
    EXPECT_GE(second, 0.0);
    Merix::Test::MessageCapture quiet;
    EXPECT_THROW(PreciseTimer::stop("second"), std::out_of_range);
    EXPECT_THROW(PreciseTimer::stop(""), std::out_of_range);
}

TEST(PreciseTimer, TimeSinceAPoint)
{
    const auto past = std::chrono::system_clock::now() - std::chrono::milliseconds(250);
    EXPECT_GE(PreciseTimer::getTimeSince(past), 250.0);
    const auto future = std::chrono::system_clock::now() + std::chrono::hours(1);
    EXPECT_LT(PreciseTimer::getTimeSince(future), 0.0);
}
