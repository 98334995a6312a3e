#pragma once

#include "core/utility/host_build_check.h"

#include <chrono>
#include <map>
#include <mutex>
#include <string>

namespace Merix::Core {

/// The running named timers of the process, reached through InlineSingleton<TimerManager>.
struct TimerManager
{
    using TimePoint = std::chrono::system_clock::time_point;

    std::map<std::string, TimePoint> timers;
    // Timers are started and stopped from several threads (parallel builders), so the table is guarded.
    std::mutex mutex;
};

/// Wall-clock durations in milliseconds for log lines.
class PreciseTimer
{
public:
    using TimePoint = TimerManager::TimePoint;

    /// Starts (or restarts) the timer `name`.
    static void start(const std::string& name);
    /// Milliseconds since `name` was started; the timer is removed. A name without a running timer
    /// is logged as a critical message and thrown as std::out_of_range.
    static double stop(const std::string& name);
    /// Milliseconds from `start` to now (negative for a future time point).
    static double getTimeSince(const TimePoint& start);
};

} // namespace Merix::Core
