// The time a waiting thread of this process has been able to run, which the waits for the other workers count
// their time-outs in.
#pragma once

#include "core/utility/host_build_check.h"

#include <chrono>

namespace Merix::Core::MPI {

/// The steady clock less the stretches of more than `kStall` between two of its caller's looks: stretches in which
/// no thread of this process ran (the process stopped with its whole job, Ctrl-Z, a paused virtual machine, or no
/// processor given). A wait that looks at it at least every few hundred milliseconds counts only the time in which
/// an answer could have reached it, so a job whose workers were all stopped and continued together goes on instead
/// of timing out, while a waiter whose peer alone was stopped still times out on it.
class RunningClock
{
public:
    using Clock = std::chrono::steady_clock;
    /// A gap between two looks longer than this was no time of the wait's own.
    static constexpr Clock::duration kStall = std::chrono::seconds(1);

    RunningClock()
        : m_last(Clock::now())
    { }

    /// The running time now; also the look that measures a gap since the last one.
    Clock::time_point now()
    {
        const Clock::time_point now = Clock::now();
        if (now - m_last > kStall)
            m_stalled += now - m_last;
        m_last = now;
        return now - m_stalled;
    }

    /// The steady-clock time at which the running time reaches `running`, as far as seen from the last look.
    Clock::time_point steadyAt(Clock::time_point running) const { return running + m_stalled; }

private:
    Clock::time_point m_last;
    Clock::duration m_stalled {};
};

} // namespace Merix::Core::MPI
