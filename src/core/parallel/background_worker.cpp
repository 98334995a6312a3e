#include "core/parallel/background_worker.h"

#include "core/parallel/look_out.h"

#include <QtCore/QDebug>

#include <atomic>
#include <chrono>
#include <exception>
#include <thread>

namespace Merix::Core {

namespace {

void reportFailedJob(const char* what)
{
    qCritical() << "Unhandled exception in the background thread: " << what << " Please contact TALMOR for support.";
}

// Jobs often come in quick succession: the next exchange of a step, or the one its waiter queues right after the
// last. The thread looks for work this long before it sleeps, yielding between looks (not on a core that another
// program keeps busy, see ParallelUtils::LookOut), so that such a job does not wait for a futex wake-up (50 to
// 160 us where idle virtual CPUs halt).
constexpr std::chrono::microseconds kIdleSpin { 200 };

} // namespace

void BackgroundWorker::Future::wait() const
{
    if (!worker)
        return;
    std::unique_lock lock(worker->mutex);
    worker->wakeUp.wait(
        lock, [this] { return worker->finishedJobs > jobNumber || !worker->hasWork || worker->stopRequested; });
}

BackgroundWorker::BackgroundWorker(std::unique_ptr<ProgressInterfaceProvider> progressProvider)
    : progress(std::move(progressProvider))
{
    // Started last, so the loop never sees a member that is not yet built.
    thread = std::thread(&BackgroundWorker::run, this);
}

BackgroundWorker::~BackgroundWorker()
{
    if (thread.joinable()) {
        {
            std::lock_guard lock(mutex);
            stopRequested = true;
            wakeUp.notify_all();
        }
        thread.join();
    }
}

BackgroundWorker::Future BackgroundWorker::scheduleJob(const Job& job)
{
    Future future;
    bool wake = false;
    {
        std::lock_guard lock(mutex);
        future = { this, finishedJobs + jobs.size() };
        jobs.push_back(job);
        wake = !hasWork;
        std::atomic_ref<bool>(hasWork).store(true, std::memory_order_release);
    }
    // Notified after the lock is released: a woken thread that found the lock still held would sleep on it and
    // need a second wake-up.
    if (wake)
        wakeUp.notify_all();
    return future;
}

void BackgroundWorker::run()
{
    while (!stopRequested) {
        // hasWork and finishedJobs are written under the lock but stored atomically, so that this look-out and a
        // waiter's may read them without it.
        ParallelUtils::LookOut lookOut(kIdleSpin);
        while (!std::atomic_ref<bool>(hasWork).load(std::memory_order_acquire) && !stopRequested && lookOut.look()) { }

        Job* job = nullptr;
        {
            std::unique_lock lock(mutex);
            wakeUp.wait(lock, [this] { return stopRequested || hasWork; });
            // An abort meant for an earlier job must not reach the next one.
            progress->setAbortRequested(false);
            if (stopRequested)
                return;
            // Only this thread removes jobs, and appending to a deque keeps references valid.
            job = &jobs.front();
        }

        bool failed = true;
        try {
            (*job)(progress.get());
            failed = false;
        } catch (const std::exception& error) {
            reportFailedJob(error.what());
        } catch (...) {
            // Anything else would end the process from this thread; it is a failed job like any other.
            reportFailedJob("unknown exception");
        }

        {
            std::lock_guard lock(mutex);
            if (failed && stopOnError)
                stopRequested = true;
            jobs.pop_front();
            std::atomic_ref<std::uint64_t>(finishedJobs).store(finishedJobs + 1, std::memory_order_release);
            std::atomic_ref<bool>(hasWork).store(!jobs.empty(), std::memory_order_release);
        }
        // After the lock, as in scheduleJob; the destructor joins this thread, so the worker outlives the call.
        wakeUp.notify_all();
    }
}

} // namespace Merix::Core
