// Whether this worker went without running for a while: a process that is stopped (SIGSTOP, a paused virtual
// machine) or given no processor cannot tell while it lasts, but a thread that looks at the clock at short intervals
// sees the gap once it runs again.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace MpiRun {

/// A thread that looks at the steady clock every 100 ms from its construction to its destruction and notes when a
/// look came at least `seconds` late: the end of a stretch in which no thread of this process ran.
class StallWatch
{
public:
    explicit StallWatch(double seconds);
    ~StallWatch();
    StallWatch(const StallWatch&) = delete;
    StallWatch& operator=(const StallWatch&) = delete;

    /// Whether such a stretch ended within the last `seconds`.
    bool stalledWithin(double seconds) const;

private:
    void watch(std::chrono::steady_clock::duration longest);

    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_ending = false;
    /// The end of the last such stretch, in steady-clock ticks; the clock's start while there was none.
    std::atomic<std::int64_t> m_lastStallEnd { 0 };
    std::thread m_thread;
};

} // namespace MpiRun
