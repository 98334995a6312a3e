#include "core/utility/precise_timer.h"

#include "common/expect_critical.h"

#include <chrono>
#include <thread>

using namespace Merix::Core;

// A loaded machine may stretch any step by any amount, so no test bounds a duration by a sleep.
// Instead each reading is bracketed by clock readings the test takes itself: a timer's value lies
// between the time that surely passed inside its interval and the time around it.

namespace {

using Clock = std::chrono::system_clock;

double millisecondsBetween(Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration<double, std::milli>(to - from).count();
}

// Conversions to milliseconds may round differently in the last digit.
constexpr double kRounding = 1e-6;

} // namespace

TEST(PreciseTimer, StopReturnsTheMillisecondsSinceStartAndRemovesTheTimer)
{
    const Clock::time_point outerBegin = Clock::now();
    PreciseTimer::start("a");
    const Clock::time_point innerBegin = Clock::now();
    // A gap of whole milliseconds tells milliseconds from seconds or microseconds.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const Clock::time_point innerEnd = Clock::now();
    const double elapsed = PreciseTimer::stop("a");
    const Clock::time_point outerEnd = Clock::now();

    EXPECT_GE(elapsed, millisecondsBetween(innerBegin, innerEnd) - kRounding);
    EXPECT_LE(elapsed, millisecondsBetween(outerBegin, outerEnd) + kRounding);
    Merix::Test::expectCriticalThrow<std::out_of_range>([] { PreciseTimer::stop("a"); }, "'a' is not a valid timer");
}

TEST(PreciseTimer, RestartMeasuresFromTheSecondStart)
{
    PreciseTimer::start("restarted");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const Clock::time_point begin = Clock::now();
    PreciseTimer::start("restarted");
    const double restarted = PreciseTimer::stop("restarted");
    const Clock::time_point end = Clock::now();
    // Measured from the first start it would include the 20 ms before `begin`.
    EXPECT_GE(restarted, 0.0);
    EXPECT_LE(restarted, millisecondsBetween(begin, end) + kRounding);
}

TEST(PreciseTimer, NamesRunIndependently)
{
    PreciseTimer::start("first");
    const Clock::time_point firstRunning = Clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const Clock::time_point secondBegin = Clock::now();
    PreciseTimer::start("second");
    const double second = PreciseTimer::stop("second");
    const Clock::time_point secondEnd = Clock::now();
    const double first = PreciseTimer::stop("first");

    // Starting and stopping "second" neither restarted nor removed "first".
    EXPECT_GE(first, millisecondsBetween(firstRunning, secondEnd) - kRounding);
    EXPECT_LE(second, millisecondsBetween(secondBegin, secondEnd) + kRounding);
    Merix::Test::MessageCapture quiet;
    EXPECT_THROW(PreciseTimer::stop("second"), std::out_of_range);
    EXPECT_THROW(PreciseTimer::stop(""), std::out_of_range);
}

TEST(PreciseTimer, TimeSinceAPoint)
{
    const Clock::time_point past = Clock::now() - std::chrono::milliseconds(250);
    const double sincePast = PreciseTimer::getTimeSince(past);
    const Clock::time_point afterPast = Clock::now();
    EXPECT_GE(sincePast, 250.0 - kRounding);
    EXPECT_LE(sincePast, millisecondsBetween(past, afterPast) + kRounding);

    const Clock::time_point before = Clock::now();
    const Clock::time_point future = before + std::chrono::hours(1);
    const double sinceFuture = PreciseTimer::getTimeSince(future);
    const Clock::time_point after = Clock::now();
    EXPECT_GE(sinceFuture, millisecondsBetween(future, before) - kRounding);
    EXPECT_LE(sinceFuture, millisecondsBetween(future, after) + kRounding);
}
