#pragma once

#include "core/utility/progress_interface.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace Merix::Core {

/// Polls `ready` until it holds or `budget` has passed; true when it held. Meant for the last stretch of a wait
/// that is usually short: a sleeping thread costs a wake-up of tens of microseconds (more on an idle core), a few
/// microseconds of polling cost nothing. Plain polling: a pause or a yield per poll makes a virtual machine's
/// hypervisor or the scheduler take the core away, which costs more than the wake-up saved; budgets stay short, so
/// that a thread being waited for on the same core is delayed by no more than that.
template <class Ready>
bool spinUntil(Ready&& ready, std::chrono::nanoseconds budget)
{
    if (budget <= std::chrono::nanoseconds::zero())
        return ready();
    const auto deadline = std::chrono::steady_clock::now() + budget;
    for (;;) {
        for (int i = 0; i < 64; ++i) {
            if (ready())
                return true;
        }
        if (std::chrono::steady_clock::now() >= deadline)
            return ready();
    }
}

/// One dedicated thread that runs queued jobs strictly one after another, in the order they were
/// scheduled, each with the same progress object. Owners wait for a job through its Future, or with
/// `mutex` and `wakeUp` directly (a time-out belongs to the owner).
class BackgroundWorker
{
public:
    using Job = std::function<void(ProgressInterface*)>;

    /// One scheduled job. It has finished when the worker's finishedJobs exceeds jobNumber; all jobs
    /// before it have finished then too.
    struct Future
    {
        BackgroundWorker* worker = nullptr;
        std::uint64_t jobNumber = 0;

        /// Blocks until the job has finished, the queue ran empty or the worker stopped. Returns at
        /// once for a future without worker.
        void wait() const;
    };

    /// Starts the thread; it waits for the first job.
    explicit BackgroundWorker(std::unique_ptr<ProgressInterfaceProvider> progressProvider);
    /// Lets a running job finish, then drops the queued ones without running them.
    ~BackgroundWorker();
    BackgroundWorker(const BackgroundWorker&) = delete;
    BackgroundWorker& operator=(const BackgroundWorker&) = delete;

    Future scheduleJob(const Job& job);
    /// How long the thread polls for the next job after the queue ran empty, before it sleeps (0: it sleeps at
    /// once). Set by the owner after construction, for threads whose jobs come in quick succession.
    void setIdleSpin(std::chrono::nanoseconds spin) { m_idleSpinNanoseconds.store(spin.count()); }

    // Owners read these under `mutex` when they wait; both are written under it, and are atomic so that a
    // waiter may poll them without the lock before it sleeps.
    std::deque<Job> jobs;
    std::atomic<std::uint64_t> finishedJobs { 0 };
    std::atomic<bool> hasWork { false };
    std::condition_variable wakeUp;
    std::mutex mutex;
    std::thread thread;
    /// Written under `mutex`; atomic because the worker also reads it between jobs without the lock.
    std::atomic<bool> stopRequested { false };
    /// Set by the owner after construction: a failed job then stops the worker.
    std::atomic<bool> stopOnError { false };
    std::unique_ptr<ProgressInterfaceProvider> progress;

private:
    void run();

    std::atomic<std::int64_t> m_idleSpinNanoseconds { 0 };
};

} // namespace Merix::Core
