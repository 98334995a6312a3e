#include "core/parallel/look_out.h"

#include <algorithm>
#include <thread>

namespace ParallelUtils {

namespace {

constexpr std::chrono::milliseconds kFirstPause { 10 };
constexpr std::chrono::milliseconds kLongestPause { 1000 };

/// Until when this thread skips its look-outs, and for how long it skips them after the next late yield.
struct BusyCore
{
    LookOut::Clock::time_point skipUntil {};
    std::chrono::milliseconds pause = kFirstPause;
};

thread_local BusyCore t_busyCore;

} // namespace

LookOut::LookOut(std::chrono::microseconds span, Clock::time_point deadline)
{
    const Clock::time_point now = Clock::now();
    m_skipped = now < t_busyCore.skipUntil;
    m_end = m_skipped ? now : std::min(deadline, now + span);
}

bool LookOut::look()
{
    const Clock::time_point before = Clock::now();
    if (before >= m_end)
        return false;
    std::this_thread::yield();
    const Clock::time_point after = Clock::now();
    BusyCore& busy = t_busyCore;
    if (after - before <= kLateYield) {
        // Looking again after a pause, the core was free: the next busy spell pauses briefly first.
        if (after >= busy.skipUntil)
            busy.pause = kFirstPause;
        return true;
    }
    // Still busy when the last pause ended: the next one is longer.
    const bool again = busy.skipUntil != Clock::time_point {} && after - busy.skipUntil < busy.pause;
    busy.pause = again ? std::min(2 * busy.pause, kLongestPause) : kFirstPause;
    busy.skipUntil = after + busy.pause;
    m_end = after;
    return false;
}

} // namespace ParallelUtils
