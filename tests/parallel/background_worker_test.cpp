#include "core/parallel/background_worker.h"

#include "common/message_capture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

using namespace Merix::Core;
using Merix::Test::MessageCapture;

namespace {

// A provider whose abort request a job can set, to see that the next job finds it cleared.
class RecordingProgress : public EmptyProgressImpl
{
public:
    bool getAbortRequested() override { return m_abort; }
    void setAbortRequested(bool abort) override { m_abort = abort; }

private:
    std::atomic<bool> m_abort { false };
};

std::unique_ptr<BackgroundWorker> makeWorker(bool stopOnError = false)
{
    auto worker = std::make_unique<BackgroundWorker>(std::make_unique<RecordingProgress>());
    worker->stopOnError = stopOnError;
    return worker;
}

// Holds the worker inside a job until released.
class Gate
{
public:
    BackgroundWorker::Job job()
    {
        return [this](ProgressInterface*) {
            m_entered.set_value();
            m_release.get_future().wait();
        };
    }
    void waitUntilEntered() { m_entered.get_future().wait(); }
    void release() { m_release.set_value(); }

private:
    std::promise<void> m_entered;
    std::promise<void> m_release;
};

std::uint64_t finishedJobs(BackgroundWorker& worker)
{
    std::lock_guard lock(worker.mutex);
    return worker.finishedJobs;
}

const QString kFailure
    = QStringLiteral("Unhandled exception in the background thread:  %1  Please contact TALMOR for support.");

} // namespace

TEST(BackgroundWorker, RunsJobsInOrderOnOneThreadWithTheirNumbers)
{
    auto worker = makeWorker();
    std::vector<int> order;
    std::vector<std::thread::id> threads;
    Gate gate;
    EXPECT_EQ(worker->scheduleJob(gate.job()).jobNumber, 0u);
    gate.waitUntilEntered();
    BackgroundWorker::Future last;
    for (int i = 1; i <= 3; ++i) {
        last = worker->scheduleJob([&, i](ProgressInterface* progress) {
            EXPECT_EQ(progress, worker->progress.get());
            order.push_back(i);
            threads.push_back(std::this_thread::get_id());
        });
        EXPECT_EQ(last.jobNumber, std::uint64_t(i));
        EXPECT_EQ(last.worker, worker.get());
    }
    {
        std::lock_guard lock(worker->mutex);
        EXPECT_TRUE(worker->hasWork);
        EXPECT_EQ(worker->jobs.size(), 4u); // the running job stays at the front
    }
    gate.release();
    last.wait();
    EXPECT_EQ(order, (std::vector<int> { 1, 2, 3 }));
    EXPECT_EQ(finishedJobs(*worker), 4u);
    EXPECT_NE(threads[0], std::this_thread::get_id());
    EXPECT_EQ(threads[0], threads[2]);
    std::lock_guard lock(worker->mutex);
    EXPECT_FALSE(worker->hasWork);
}

// The thread looks for work a short while after each job before it sleeps: a job queued at once meets it awake,
// one queued after a pause finds it asleep, and jobs from two threads meet it either way. Every job runs once, in
// its queue's order, and its wait returns only after it ran.
TEST(BackgroundWorker, JobsQueuedAtOnceAfterAPauseOrFromTwoThreadsEachRunOnceInOrder)
{
    using namespace std::chrono_literals;
    struct Case
    {
        const char* name;
        std::chrono::microseconds pause;
        int jobsPerThread;
        int threads;
    };
    for (const Case& c : { Case { "at once", 0us, 300, 1 }, Case { "after a pause", 3ms, 6, 1 },
             Case { "two threads at once", 0us, 200, 2 }, Case { "two threads with pauses", 700us, 8, 2 } }) {
        SCOPED_TRACE(c.name);
        auto worker = makeWorker();
        // Written by the worker's thread only; read after each wait.
        std::vector<std::vector<int>> ran(static_cast<std::size_t>(c.threads));
        std::atomic<int> unfinishedWaits { 0 };
        const auto produce = [&](int t) {
            for (int i = 0; i < c.jobsPerThread; ++i) {
                if (c.pause.count() != 0)
                    std::this_thread::sleep_for(c.pause);
                std::atomic<bool> done { false };
                worker
                    ->scheduleJob([&ran, &done, t, i](ProgressInterface*) {
                        ran[static_cast<std::size_t>(t)].push_back(i);
                        done = true;
                    })
                    .wait();
                if (!done)
                    ++unfinishedWaits;
            }
        };
        std::vector<std::thread> producers;
        for (int t = 1; t < c.threads; ++t)
            producers.emplace_back(produce, t);
        produce(0);
        for (std::thread& producer : producers)
            producer.join();
        EXPECT_EQ(unfinishedWaits, 0) << "a wait returned before its job ran";
        std::vector<int> expected(static_cast<std::size_t>(c.jobsPerThread));
        for (int i = 0; i < c.jobsPerThread; ++i)
            expected[static_cast<std::size_t>(i)] = i;
        for (const std::vector<int>& jobs : ran)
            EXPECT_EQ(jobs, expected);
        EXPECT_EQ(finishedJobs(*worker), std::uint64_t(c.jobsPerThread * c.threads));
        std::lock_guard lock(worker->mutex);
        EXPECT_FALSE(worker->hasWork);
        EXPECT_TRUE(worker->jobs.empty());
    }
}

TEST(BackgroundWorker, NumbersContinueAfterFinishedJobs)
{
    auto worker = makeWorker();
    worker->scheduleJob([](ProgressInterface*) {}).wait();
    worker->scheduleJob([](ProgressInterface*) {}).wait();
    EXPECT_EQ(worker->scheduleJob([](ProgressInterface*) {}).jobNumber, 2u);
    BackgroundWorker::Future().wait(); // without a worker: returns at once
}

TEST(BackgroundWorker, FailedJobsAreLoggedAndCountedAndTheNextJobRuns)
{
    struct Case
    {
        BackgroundWorker::Job job;
        QString text;
    };
    const Case cases[] = {
        { [](ProgressInterface*) { throw std::runtime_error("disk full"); }, QStringLiteral("disk full") },
        { [](ProgressInterface*) { throw 42; }, QStringLiteral("unknown exception") },
        { BackgroundWorker::Job(), QStringLiteral("bad_function_call") },
    };
    for (const Case& c : cases) {
        auto worker = makeWorker();
        MessageCapture capture;
        bool nextRan = false;
        worker->scheduleJob(c.job);
        worker->scheduleJob([&](ProgressInterface*) { nextRan = true; }).wait();
        EXPECT_TRUE(nextRan) << c.text.toStdString();
        EXPECT_EQ(finishedJobs(*worker), 2u);
        EXPECT_EQ(capture.texts(QtCriticalMsg), std::vector<QString> { kFailure.arg(c.text) });
        EXPECT_FALSE(worker->stopRequested);
    }
}

TEST(BackgroundWorker, StopOnErrorLeavesLaterJobsUnrun)
{
    for (const BackgroundWorker::Job& failing :
        { BackgroundWorker::Job([](ProgressInterface*) { throw std::logic_error("bad"); }),
            BackgroundWorker::Job([](ProgressInterface*) { throw "text"; }) }) {
        auto worker = makeWorker(true);
        MessageCapture capture;
        Gate gate;
        worker->scheduleJob(gate.job());
        gate.waitUntilEntered();
        worker->scheduleJob(failing);
        bool laterRan = false;
        const BackgroundWorker::Future later = worker->scheduleJob([&](ProgressInterface*) { laterRan = true; });
        gate.release();
        later.wait(); // released by the stop
        worker->thread.join();
        EXPECT_FALSE(laterRan);
        EXPECT_TRUE(worker->stopRequested);
        EXPECT_EQ(finishedJobs(*worker), 2u);
        EXPECT_EQ(capture.texts(QtCriticalMsg).size(), 1u);
        // Still usable for scheduling and waiting; nothing runs any more.
        worker->scheduleJob([&](ProgressInterface*) { laterRan = true; }).wait();
        EXPECT_FALSE(laterRan);
    }
}

TEST(BackgroundWorker, DestructionFinishesTheRunningJobAndDropsTheRest)
{
    bool runningFinished = false;
    bool queuedRan = false;
    Gate gate;
    {
        auto worker = makeWorker();
        worker->scheduleJob([&](ProgressInterface* progress) {
            gate.job()(progress);
            runningFinished = true;
        });
        gate.waitUntilEntered();
        worker->scheduleJob([&](ProgressInterface*) { queuedRan = true; });
        // The running job ends only once the shut-down has begun, so the queued job can never start.
        BackgroundWorker* raw = worker.get();
        std::thread releaser([&] {
            while (!raw->stopRequested)
                std::this_thread::yield();
            gate.release();
        });
        worker.reset();
        releaser.join();
    }
    EXPECT_TRUE(runningFinished);
    EXPECT_FALSE(queuedRan);
}

TEST(BackgroundWorker, EveryJobStartsWithTheAbortRequestCleared)
{
    auto worker = makeWorker();
    worker->progress->setAbortRequested(true);
    std::vector<bool> seen;
    for (int i = 0; i < 3; ++i)
        worker->scheduleJob([&](ProgressInterface* progress) {
            seen.push_back(progress->getAbortRequested());
            static_cast<ProgressInterfaceProvider*>(progress)->setAbortRequested(true);
        });
    worker->scheduleJob([](ProgressInterface*) {}).wait();
    EXPECT_EQ(seen, (std::vector<bool> { false, false, false }));
}

TEST(BackgroundWorker, WorksWithTheEmptyProgress)
{
    BackgroundWorker worker(std::make_unique<EmptyProgressImpl>());
    int value = 0;
    worker.scheduleJob([&](ProgressInterface* progress) { value = progress->getAbortRequested() ? -1 : 7; }).wait();
    EXPECT_EQ(value, 7);
}
