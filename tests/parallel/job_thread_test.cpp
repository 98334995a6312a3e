#include "core/parallel/job_thread.h"

#include "core/parallel/engine_turn.h"

#include <gtest/gtest.h>

#include <omp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <iterator>
#include <set>
#include <stdexcept>
#include <thread>

namespace {

using ParallelUtils::Job;

constexpr int kTeam = 4;

long osThreadCount()
{
    const std::filesystem::directory_iterator tasks("/proc/self/task");
    return std::distance(std::filesystem::begin(tasks), std::filesystem::end(tasks));
}

long threadId()
{
    return static_cast<long>(syscall(SYS_gettid));
}

/// The threads of one region of kTeam threads opened by the calling thread.
std::set<long> teamOfRegion()
{
    long ids[kTeam] = {};
#pragma omp parallel num_threads(kTeam)
    ids[omp_get_thread_num()] = threadId();
    return { std::begin(ids), std::end(ids) };
}

TEST(JobThread, OneTeamServesTheHandingThreadAndEveryJob)
{
    // The scene is built on this thread, which leaves its team idle; the steps run as jobs.
    const std::set<long> builders = teamOfRegion();
    ASSERT_EQ(builders.size(), static_cast<std::size_t>(kTeam));
    const long withBuildersTeam = osThreadCount();

    struct Seen
    {
        long runner = 0;
        std::set<long> team;
        long threads = 0;
    } first, second;
    const auto step = [](Seen& seen) {
        return [&seen] {
            seen.runner = threadId();
            seen.team = teamOfRegion();
            seen.threads = osThreadCount();
            EXPECT_TRUE(ParallelUtils::onJobThread());
        };
    };
    Job(step(first)).wait();
    Job(step(second)).wait();

    // The builder's workers ended before the job's team started: beside the job thread no thread was added.
    EXPECT_LE(first.threads, withBuildersTeam + 1);
    for (long id : first.team) {
        if (id != first.runner) {
            EXPECT_EQ(builders.count(id), 0u) << "a worker of the building thread's team serves the job";
        }
    }
    // The second job ran on the same thread with the same team.
    EXPECT_EQ(second.runner, first.runner);
    EXPECT_EQ(second.team, first.team);
    EXPECT_EQ(second.threads, first.threads);
    EXPECT_FALSE(ParallelUtils::onJobThread());
}

TEST(JobThread, JobsOfSeveralThreadsRunSideBySide)
{
    // A job that waits for a job of another thread would never end if the second waited for the first.
    std::atomic<bool> secondRan { false };
    std::atomic<bool> firstStarted { false };
    bool sawSecond = false;
    Job first([&] {
        firstStarted = true;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!secondRan && std::chrono::steady_clock::now() < until)
            std::this_thread::yield();
        sawSecond = secondRan;
    });
    while (!firstStarted)
        std::this_thread::yield();
    std::thread other([&] { Job([&] { secondRan = true; }).wait(); });
    other.join();
    first.wait();
    EXPECT_TRUE(sawSecond);
    EXPECT_TRUE(first.done());

    // A job started by a job does not wait for the job thread it runs on.
    bool nestedRan = false;
    Job([&] { Job([&] { nestedRan = true; }).wait(); }).wait();
    EXPECT_TRUE(nestedRan);
}

TEST(JobThread, WaitThrowsWhatTheWorkThrewOnce)
{
    Job job([] { throw std::runtime_error("the step failed"); });
    EXPECT_THROW(
        {
            try {
                job.wait();
            } catch (const std::runtime_error& error) {
                EXPECT_STREQ(error.what(), "the step failed");
                throw;
            }
        },
        std::runtime_error);
    EXPECT_NO_THROW(job.wait());
    // An unasked failure does not leave the destructor.
    EXPECT_NO_THROW(Job([] { throw std::runtime_error("unasked"); }));
    // The job thread goes on with the next job.
    bool ran = false;
    Job([&] { ran = true; }).wait();
    EXPECT_TRUE(ran);
}

TEST(JobThread, WaitForEndsWhenTheWorkEndsAndNotBefore)
{
    using namespace std::chrono_literals;
    using Clock = std::chrono::steady_clock;
    // The work ends when the test says so, whatever the machine's load.
    std::atomic<bool> release { false };
    Job job([&] {
        while (!release)
            std::this_thread::sleep_for(1ms);
    });

    // Running work: the whole time-out passes and the answer is false.
    const Clock::time_point started = Clock::now();
    EXPECT_FALSE(job.waitFor(150ms));
    EXPECT_GE(Clock::now() - started, 150ms);
    EXPECT_FALSE(job.done());

    // The work's end wakes the waiter long before a time-out it could never reach on any machine.
    std::thread opener([&] {
        std::this_thread::sleep_for(50ms);
        release = true;
    });
    const Clock::time_point waited = Clock::now();
    EXPECT_TRUE(job.waitFor(60s));
    EXPECT_LT(Clock::now() - waited, 30s);
    opener.join();
    // Ended work answers at once, as often as asked.
    EXPECT_TRUE(job.waitFor(0ms));
    EXPECT_TRUE(job.waitFor(60s));
    EXPECT_NO_THROW(job.wait());
}

TEST(JobThread, SignalsDoNotShortenWaitFor)
{
    using namespace std::chrono_literals;
    using Clock = std::chrono::steady_clock;
    // A handler installed without SA_RESTART: every signal interrupts the waiting thread's system call.
    using SignalAction = struct sigaction;
    SignalAction action {};
    SignalAction previous {};
    static std::atomic<int> s_caught { 0 };
    s_caught = 0;
    action.sa_handler = [](int) { s_caught.fetch_add(1); };
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);

    std::atomic<bool> release { false };
    Job job([&] {
        while (!release)
            std::this_thread::sleep_for(1ms);
    });
    const pthread_t waiter = pthread_self();
    std::atomic<bool> waiting { true };
    std::thread signaller([&] {
        while (waiting) {
            pthread_kill(waiter, SIGUSR1);
            std::this_thread::sleep_for(5ms);
        }
    });
    const Clock::time_point started = Clock::now();
    const bool ended = job.waitFor(300ms);
    const Clock::duration waited = Clock::now() - started;
    waiting = false;
    signaller.join();
    release = true;
    job.wait();
    sigaction(SIGUSR1, &previous, nullptr);

    EXPECT_FALSE(ended);
    EXPECT_GE(waited, 300ms) << "a signal ended the wait early";
    EXPECT_GT(s_caught.load(), 0) << "no signal reached the waiting thread";
}

TEST(JobThread, WaitForKeepsTheWorksErrorForWait)
{
    Job job([] { throw std::runtime_error("the step failed"); });
    EXPECT_TRUE(job.waitFor(std::chrono::seconds(60)));
    EXPECT_THROW(job.wait(), std::runtime_error);
}

TEST(JobThread, AChildForkedWhileAJobRunsLetsTheJobGoAndFindsTheEngineTurnFree)
{
    // A script's callback forks while the job runs and its scene holds the engine's turn on other threads: the child
    // has neither thread.
    static const char kRunning[] = "running";
    static const char kChilds[] = "child's";
    const auto nameOf = [](const void* owner) { return QString::fromLatin1(static_cast<const char*>(owner)); };
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> taken;
    std::thread holder([&] {
        const ParallelUtils::EngineTurn turn(kRunning, nameOf);
        taken.set_value();
        released.wait();
    });
    taken.get_future().wait();
    auto job = std::make_unique<Job>([released] { released.wait(); });
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        job->abandon();
        job.reset();
        // A turn that the parent's thread still held would make this wait, and the poll give it up.
        const ParallelUtils::EngineTurn turn(kChilds, nameOf, [] { return true; });
        ::_exit(turn.held() ? 0 : 3);
    }
    int status = 0;
    pid_t ended = 0;
    for (int attempt = 0; attempt < 3000 && ended == 0; ++attempt) {
        ended = ::waitpid(child, &status, WNOHANG);
        if (ended == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (ended == 0) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
    }
    release.set_value();
    job->wait();
    holder.join();
    ASSERT_EQ(ended, child) << "the child waited for the parent's job or turn";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child found the parent's turn held";
}

} // namespace
