#include "stall_watch.h"

namespace MpiRun {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kLook = std::chrono::milliseconds(100);

} // namespace

StallWatch::StallWatch(double seconds)
{
    const auto longest = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    m_thread = std::thread([this, longest] { watch(longest); });
}

StallWatch::~StallWatch()
{
    {
        std::lock_guard lock(m_mutex);
        m_ending = true;
    }
    m_wake.notify_all();
    m_thread.join();
}

bool StallWatch::stalledWithin(double seconds) const
{
    const std::int64_t end = m_lastStallEnd.load(std::memory_order_acquire);
    return end != 0 && Clock::now() - Clock::time_point(Clock::duration(end)) <= std::chrono::duration<double>(seconds);
}

void StallWatch::watch(Clock::duration longest)
{
    std::unique_lock lock(m_mutex);
    auto last = Clock::now();
    while (!m_wake.wait_for(lock, kLook, [this] { return m_ending; })) {
        const auto now = Clock::now();
        if (now - last - kLook >= longest)
            m_lastStallEnd.store(now.time_since_epoch().count(), std::memory_order_release);
        last = now;
    }
}

} // namespace MpiRun
