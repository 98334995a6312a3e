#pragma once

#include "core/utility/host_build_check.h"

// Work that one thread hands to another and waits for (the scripting module's simulation, post-processing,
// export and import jobs) runs on one long-lived job thread. The OpenMP run time keeps one thread team per
// thread that opens parallel regions: a fresh thread per job would build a new team for every job (every
// step, for a script that steps), and the team of the handing thread would stay beside it. With waiting
// threads that spin (OMP_WAIT_POLICY=active), an idle team burns the cores the running team needs. So the
// handing thread gives its idle team back before it waits, and the job thread keeps its team from job to job.

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <thread>

namespace ParallelUtils {

/// Hands the calling thread's idle OpenMP thread team back to the run time: its threads end. Nothing inside
/// a parallel region or when the thread has no team; the next region of the thread builds a new team.
void releaseIdleThreadTeam();

/// True on the job thread while it runs a job.
bool onJobThread();

/// One job: runs `work` on the job thread, or, when the job thread is busy with another job or the caller is
/// the job thread itself, on a thread of its own (jobs of several waiting threads run side by side). The
/// calling thread's idle team is released first. Destroying a job waits for it.
class Job
{
public:
    explicit Job(std::function<void()> work);
    ~Job();
    Job(const Job&) = delete;
    Job& operator=(const Job&) = delete;

    /// Whether the work has returned or thrown.
    bool done() const;
    /// Blocks until the work has returned or `timeout` has passed, whichever comes first; whether the work has
    /// returned. The work's end wakes the caller at once; signals that interrupt the calling thread do not end the
    /// wait early. Throws nothing: wait() hands over what the work threw.
    bool waitFor(std::chrono::milliseconds timeout) const;
    /// Blocks until the work has returned, then throws what it threw, once.
    void wait();
    /// Lets the job go without waiting for it: for a process forked while the job ran, in which the thread that runs
    /// the work does not exist. Its state and thread handle are kept for the rest of the process (reachable, neither
    /// joined nor freed); the destructor waits for nothing then.
    void abandon();

    struct State;

private:
    std::shared_ptr<State> m_state;
    std::thread m_ownThread;
};

} // namespace ParallelUtils
