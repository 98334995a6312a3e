#include "core/parallel/engine_turn.h"

#include "core/utility/error_reporting.h"

#include <QtCore/QDebug>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <new>
#include <stdexcept>
#include <utility>
#include <vector>

#include <pthread.h>

namespace ParallelUtils {

namespace {

struct TurnState
{
    std::mutex mutex;
    std::condition_variable freed;
    const void* owner = nullptr;
    QString name;
    /// One entry per live hold of the owner: the thread that took it.
    std::vector<std::thread::id> threads;
    /// Threads waiting for the turn.
    int waiting = 0;
    /// (waiting owner, holding owner) of the waits told since the turn was last free with nobody waiting: a host
    /// that steps two scenes by turns is told of each wait once, not at every step.
    std::vector<std::pair<const void*, const void*>> told;
};

TurnState& turnState();

/// The fork handler of the child: the threads that held or waited for the turn (and may have held its lock at the
/// fork) are the parent's and do not exist there, so its copy of the turn starts free. Only the forking thread lives
/// on: the old state is left as it is, not destroyed.
void freeTurnInForkedChild()
{
    new (&turnState()) TurnState;
}

TurnState& turnState()
{
    // Never destroyed: threads may still end their turns while the libraries unload.
    static TurnState* const state = [] {
        ::pthread_atfork(nullptr, nullptr, &freeTurnInForkedChild);
        return new TurnState;
    }();
    return *state;
}

std::atomic<EngineTurn::HostWaitFactory> g_hostWait { nullptr };

} // namespace

void EngineTurn::setHostWait(HostWaitFactory factory)
{
    g_hostWait.store(factory);
}

EngineTurn::HostWaitFactory EngineTurn::hostWait()
{
    return g_hostWait.load();
}

EngineTurn::EngineTurn(const void* owner, NameOf name, const Poll& poll, Join join)
{
    if (!owner)
        Merix::Core::throwCritical<std::invalid_argument>("The engine's turn needs an owner.");
    TurnState& state = turnState();
    const std::thread::id self = std::this_thread::get_id();
    std::unique_lock lock(state.mutex);
    const bool takesPart = std::find(state.threads.begin(), state.threads.end(), self) != state.threads.end();
    const bool joins = state.owner == owner && (join == Join::FromAnyThread || takesPart);
    if (state.owner && !joins) {
        const QString holder = state.name;
        if (takesPart) {
            lock.unlock();
            Merix::Core::throwCritical<std::runtime_error>(
                QStringLiteral("%1 cannot run on a thread that takes part in the work of %2 (in a callback of its "
                               "run, say): it would wait for itself. Start it when that work has ended, or run the "
                               "scenes in processes of their own.")
                    .arg(name(owner), holder)
                    .toStdString());
        }
        const std::pair<const void*, const void*> pair { owner, state.owner };
        const bool tell = std::find(state.told.begin(), state.told.end(), pair) == state.told.end();
        if (tell)
            state.told.push_back(pair);
        ++state.waiting;
        lock.unlock();
        // Counted until the wait ends, whichever way.
        struct Waiting
        {
            TurnState& state;
            ~Waiting()
            {
                std::lock_guard guard(state.mutex);
                --state.waiting;
            }
        } const waiting { state };
        const QString ownName = name(owner);
        if (tell)
            qInfo().noquote() << QStringLiteral("%1 waits for %2 to finish: a process runs the work of one scene at "
                                                "a time (scenes run side by side in processes of their own).")
                                     .arg(ownName, holder);
        const HostWaitFactory factory = g_hostWait.load();
        std::unique_ptr<HostWait> host = factory ? factory() : nullptr;
        lock.lock();
        while (state.owner) {
            if (state.freed.wait_for(lock, kPollPeriod, [&state] { return !state.owner; }))
                break;
            // Polls call the host (an interpreter), which must never wait for this lock's holder.
            lock.unlock();
            const bool stop = (host && host->poll()) || (poll && poll());
            if (stop)
                return;
            lock.lock();
        }
        state.owner = owner;
        state.name = ownName;
        state.threads.assign(1, self);
        m_owner = owner;
        m_thread = self;
        // The host takes its own lock back outside this one.
        lock.unlock();
        return;
    }
    if (!joins) {
        state.owner = owner;
        state.name = name(owner);
    }
    state.threads.push_back(self);
    m_owner = owner;
    m_thread = self;
}

EngineTurn::EngineTurn(EngineTurn&& other) noexcept
    : m_owner(std::exchange(other.m_owner, nullptr))
    , m_thread(other.m_thread)
{ }

EngineTurn& EngineTurn::operator=(EngineTurn&& other) noexcept
{
    if (this != &other) {
        release();
        m_owner = std::exchange(other.m_owner, nullptr);
        m_thread = other.m_thread;
    }
    return *this;
}

void EngineTurn::release()
{
    if (!m_owner)
        return;
    m_owner = nullptr;
    TurnState& state = turnState();
    bool freed = false;
    {
        std::lock_guard lock(state.mutex);
        const auto entry = std::find(state.threads.begin(), state.threads.end(), m_thread);
        if (entry != state.threads.end())
            state.threads.erase(entry);
        if (state.threads.empty()) {
            state.owner = nullptr;
            state.name.clear();
            if (state.waiting == 0)
                state.told.clear();
            freed = true;
        }
    }
    if (freed)
        state.freed.notify_all();
}

QString EngineTurn::holderName()
{
    TurnState& state = turnState();
    std::lock_guard lock(state.mutex);
    return state.name;
}

} // namespace ParallelUtils
