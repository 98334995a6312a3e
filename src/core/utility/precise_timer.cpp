#include "core/utility/precise_timer.h"

#include "core/utility/error_reporting.h"
#include "core/utility/inline_singleton.h"

#include <stdexcept>

namespace Merix::Core {

namespace {

double millisecondsBetween(const TimerManager::TimePoint& from, const TimerManager::TimePoint& to)
{
    return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(to - from).count()) / 1e6;
}

} // namespace

void PreciseTimer::start(const std::string& name)
{
    TimerManager& manager = InlineSingleton<TimerManager>::Instance();
    const TimePoint now = std::chrono::system_clock::now();
    std::lock_guard lock(manager.mutex);
    manager.timers[name] = now;
}

double PreciseTimer::stop(const std::string& name)
{
    const TimePoint now = std::chrono::system_clock::now();
    TimerManager& manager = InlineSingleton<TimerManager>::Instance();
    {
        std::lock_guard lock(manager.mutex);
        const auto found = manager.timers.find(name);
        if (found != manager.timers.end()) {
            const TimePoint started = found->second;
            manager.timers.erase(found);
            return millisecondsBetween(started, now);
        }
    }
    throwCritical<std::out_of_range>("'" + name + "' is not a valid timer");
}

double PreciseTimer::getTimeSince(const TimePoint& start)
{
    return millisecondsBetween(start, std::chrono::system_clock::now());
}

} // namespace Merix::Core
