#include "core/parallel/background_worker.h"

#include <QtCore/QDebug>

#include <exception>

namespace Merix::Core {

namespace {

void reportFailedJob(const char* what)
{
    qCritical() << "Unhandled exception in the background thread: " << what << " Please contact TALMOR for support.";
}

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
        hasWork = true;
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
            ++finishedJobs;
            hasWork = !jobs.empty();
        }
        // After the lock, as in scheduleJob; the destructor joins this thread, so the worker outlives the call.
        wakeUp.notify_all();
    }
}

} // namespace Merix::Core
