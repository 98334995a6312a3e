#pragma once

#include "core/utility/host_build_check.h"

#include <chrono>

namespace ParallelUtils {

/// A bounded look-out for an event that usually comes soon (the end of an MPI job, the next job of a queue, a
/// peer's message): the caller tests for its event and calls look() between tests, which yields the core once;
/// when look() returns false the caller sleeps instead (on its condition variable, or in short sleeps).
///
/// A yield returns at once where no other thread wants the core, and a look-out then saves the wake-up of a
/// sleeping thread, which costs 50 to 160 µs where idle virtual processors halt. Where another program keeps the
/// core busy, every yield hands it that program's whole time slice (milliseconds), and looking out cost a run of
/// three workers on busy cores twenty times its time. A yield that came back late is taken as such a core: the
/// look-out ends at once, and this thread's look-outs are skipped for a while (10 ms, doubling while the cores
/// stay busy, to 1 s), after which one looks again whether the core is free.
class LookOut
{
public:
    using Clock = std::chrono::steady_clock;

    /// A look-out of at most `span` from now, none at all while this thread's core was found busy recently;
    /// never beyond `deadline`.
    explicit LookOut(std::chrono::microseconds span, Clock::time_point deadline = Clock::time_point::max());

    /// Yields once; false (without yielding) once the look-out is over, and false when the yield came back late.
    bool look();

    /// Whether this look-out was skipped from its start: the thread's core was found busy lately.
    bool skipped() const { return m_skipped; }

    /// A yield that comes back later than this lost the core to another thread.
    static constexpr std::chrono::microseconds kLateYield { 1000 };

private:
    Clock::time_point m_end;
    bool m_skipped = false;
};

} // namespace ParallelUtils
