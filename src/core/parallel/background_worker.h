#pragma once

#include "core/utility/progress_interface.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace Merix::Core {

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

    // Owners read these under `mutex` when they wait.
    std::deque<Job> jobs;
    std::uint64_t finishedJobs = 0;
    bool hasWork = false;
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
};

} // namespace Merix::Core
