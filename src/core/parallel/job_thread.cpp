#include "core/parallel/job_thread.h"

#include "core/parallel/omp_wrappers.h"
#include "core/parallel/wait_policy.h"

#include <omp.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace ParallelUtils {

struct Job::State
{
    std::function<void()> work;
    std::exception_ptr failure;
    std::mutex mutex;
    std::condition_variable finished;
    std::atomic<bool> done { false };

    void run()
    {
        execute();
        finish();
    }

    void execute()
    {
        try {
            work();
        } catch (...) {
            // An exception may not leave a thread (that ends the process); the waiting thread throws it.
            failure = std::current_exception();
        }
        work = nullptr;
    }

    void finish()
    {
        std::lock_guard lock(mutex);
        done.store(true);
        finished.notify_all();
    }
};

namespace {

thread_local bool tl_onJobThread = false;

/// How long the job thread keeps an idle team whose threads spin before it gives the team back: steps that a
/// script hands over one by one find it still there, while work of other threads after the last job shares the
/// cores with spinning threads for this long at most.
constexpr std::chrono::milliseconds kSpinningTeamLinger { 200 };

class JobThread
{
public:
    static JobThread& instance()
    {
        // Never destroyed: the thread waits for work until the process ends, and nothing has to be joined
        // while the libraries unload.
        static JobThread* const thread = new JobThread;
        return *thread;
    }

    /// Hands `state` to the job thread unless it is busy or the caller is the job thread.
    bool tryPost(const std::shared_ptr<Job::State>& state)
    {
        if (tl_onJobThread)
            return false;
        std::lock_guard lock(m_mutex);
        if (m_busy)
            return false;
        m_busy = true;
        m_pending = state;
        m_wakeUp.notify_one();
        return true;
    }

private:
    JobThread()
        : m_thread([this] { run(); })
    { }

    void run()
    {
        tl_onJobThread = true;
        bool teamMayBeIdle = false;
        std::unique_lock lock(m_mutex);
        for (;;) {
            const auto posted = [this] { return m_pending != nullptr; };
            if (teamMayBeIdle && Merix::Core::OMP::idleTeamsSpinLong()) {
                if (!m_wakeUp.wait_for(lock, kSpinningTeamLinger, posted)) {
                    lock.unlock();
                    releaseIdleThreadTeam();
                    lock.lock();
                    m_wakeUp.wait(lock, posted);
                }
            } else {
                m_wakeUp.wait(lock, posted);
            }
            std::shared_ptr<Job::State> state = std::move(m_pending);
            lock.unlock();
            state->execute();
            // Free before the waiter wakes: a job handed over right after this one must find the thread, and its
            // team, rather than start a thread of its own.
            lock.lock();
            m_busy = false;
            lock.unlock();
            state->finish();
            state.reset();
            teamMayBeIdle = true;
            lock.lock();
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_wakeUp;
    std::shared_ptr<Job::State> m_pending;
    bool m_busy = false;
    std::thread m_thread;
};

} // namespace

void releaseIdleThreadTeam()
{
    // OpenMP's soft pause of the host ends the threads of the calling thread's team.
    if (!Merix::Core::OMP::in_parallel_region())
        omp_pause_resource_all(omp_pause_soft);
}

bool onJobThread()
{
    return tl_onJobThread;
}

Job::Job(std::function<void()> work)
    : m_state(std::make_shared<State>())
{
    m_state->work = std::move(work);
    releaseIdleThreadTeam();
    if (!JobThread::instance().tryPost(m_state)) {
        m_ownThread = std::thread([state = m_state] { state->run(); });
    }
}

Job::~Job()
{
    if (!m_state)
        return;
    try {
        wait();
    } catch (...) {
        // The owner did not ask for the outcome.
    }
}

bool Job::done() const
{
    return m_state->done.load();
}

bool Job::waitFor(std::chrono::milliseconds timeout) const
{
    // The predicate form waits against one deadline: a wake-up without the work's end (a signal, a spurious one)
    // waits on for the rest of the time.
    std::unique_lock lock(m_state->mutex);
    return m_state->finished.wait_for(lock, timeout, [this] { return m_state->done.load(); });
}

void Job::abandon()
{
    struct Abandoned
    {
        std::shared_ptr<State> state;
        std::thread thread;
    };
    // Only the abandoning thread lives on in such a process: no lock. A joinable thread may not be destroyed, and the
    // thread it names cannot be joined here.
    static auto* const abandoned = new std::vector<Abandoned>;
    abandoned->push_back({ std::move(m_state), std::move(m_ownThread) });
}

void Job::wait()
{
    {
        std::unique_lock lock(m_state->mutex);
        m_state->finished.wait(lock, [this] { return m_state->done.load(); });
    }
    if (m_ownThread.joinable())
        m_ownThread.join();
    if (std::exception_ptr failure = std::exchange(m_state->failure, nullptr))
        std::rethrow_exception(failure);
}

} // namespace ParallelUtils
