#include "core/parallel/job_thread.h"

#include <gtest/gtest.h>

#include <omp.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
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

} // namespace
