#include "core/workers/mpi_world.h"

#include "core/parallel/look_out.h"
#include "core/parallel/omp_wrappers.h"
#include "core/utility/exceptions.h"
#include "core/utility/progress_interface.h"
#include "core/workers/running_clock.h"
#include "core/workers/synchronization_domain.h"

#include <QtCore/QDebug>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace Merix::Core::MPI {

WorldInterface::~WorldInterface() = default;

void WorldInterface::sendData(unsigned char*, unsigned long, unsigned int) { }

void WorldInterface::receiveData(unsigned char*, unsigned long, unsigned int) { }

void WorldInterface::gatherData(
    const unsigned char* data, unsigned long bytes, unsigned char* received, unsigned int root)
{
    const std::uint32_t own = ownNodeRank();
    if (own != root) {
        // The backend's send does not write through the pointer; the copy keeps the caller's buffer const.
        std::vector<unsigned char> copy(data, data + bytes);
        sendData(copy.data(), bytes, root);
        return;
    }
    const std::uint32_t workers = std::max<std::uint32_t>(1, numWorkers());
    for (std::uint32_t rank = 0; rank < workers; ++rank) {
        unsigned char* slot = received + static_cast<std::size_t>(rank) * bytes;
        if (rank == own)
            std::memcpy(slot, data, bytes);
        else
            receiveData(slot, bytes, rank);
    }
}

void WorldInterface::broadcastData(unsigned char* data, unsigned long bytes, unsigned int root)
{
    const std::uint32_t own = ownNodeRank();
    if (own != root) {
        receiveData(data, bytes, root);
        return;
    }
    const std::uint32_t workers = std::max<std::uint32_t>(1, numWorkers());
    for (std::uint32_t rank = 0; rank < workers; ++rank)
        if (rank != own)
            sendData(data, bytes, rank);
}

namespace {

/// Sleeps until `until` even when a signal interrupts the sleep.
void sleepMpiUntil(std::chrono::steady_clock::time_point until)
{
    while (std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_until(until);
}

/// Sleeps the whole duration even when a signal interrupts it.
void sleepMpiFully(std::chrono::milliseconds duration)
{
    sleepMpiUntil(std::chrono::steady_clock::now() + duration);
}

// How long a wait that gave the MPI thread up, and takes no pause after its time-out (a quiet one, or one that ends
// in the shutdown error), waits for the thread to come to rest: a backend that ends its transfer when asked
// (World::runningJobGivenUp) does so within milliseconds. A wait with a pause waits within the pause.
constexpr std::chrono::seconds kQuietRestWait { 1 };

/// Whole seconds of the backend's time-out; negative or not-a-number values count as 0.
std::uint64_t mpiTimeoutSeconds(const WorldInterface& backend)
{
    const double seconds = backend.getTimeout();
    if (!(seconds > 0.0))
        return 0;
    return seconds >= 1e9 ? 1000000000ull : static_cast<std::uint64_t>(seconds);
}

// Most MPI jobs (a halo exchange, a reduction) end within a millisecond of their wait. A waiter that slept at once
// would add a futex wake-up to each, which costs 50 to 160 us where idle virtual CPUs halt; it looks for the job's
// end for this long first, yielding between looks so that a thread that needs the core gets it (and not at all
// where another program keeps the core busy, see ParallelUtils::LookOut).
constexpr std::chrono::microseconds kMpiWaitSpin { 1000 };

// How often a wait that sleeps looks at the running clock: well within its stall bound, so that a gap it sees is
// the process's own.
constexpr std::chrono::milliseconds kStallLook { 100 };

/// Whether the job has finished or the worker stopped before the look-out ended (at `until` at the latest). Reads
/// the finished count without the lock: the worker stores it atomically.
bool spinUntilMpiJobEnds(BackgroundWorker& worker, std::uint64_t jobNumber, std::chrono::steady_clock::time_point until)
{
    ParallelUtils::LookOut lookOut(kMpiWaitSpin, until);
    for (;;) {
        if (std::atomic_ref<std::uint64_t>(worker.finishedJobs).load(std::memory_order_acquire) > jobNumber
            || worker.stopRequested)
            return true;
        if (!lookOut.look())
            return false;
    }
}

} // namespace

/// Marks the calling thread as the MPI thread `thread` running a job, for the job's duration.
class World::RunningMpiJob
{
public:
    explicit RunningMpiJob(BackgroundWorker& thread) { markMpiJobThread(&thread); }
    ~RunningMpiJob() { markMpiJobThread(nullptr); }
    RunningMpiJob(const RunningMpiJob&) = delete;
    RunningMpiJob& operator=(const RunningMpiJob&) = delete;
};

BackgroundWorker::Future World::queueRunInMPIThread(const Job& job)
{
    if (!m_mpiThread || !m_implementation->supportsDistributedComputation())
        return {};
    return m_mpiThread->scheduleJob([this, job, thread = m_mpiThread.get()](ProgressInterface*) {
        const auto stopIfGivenUp = [this, thread] {
            if (!m_mpiThreadGivenUp.load())
                return false;
            std::lock_guard lock(thread->mutex);
            thread->stopRequested = true;
            return true;
        };
        // A job queued behind one that was given up never starts: its caller has given up too, or will.
        if (stopIfGivenUp())
            return;
        const RunningMpiJob running(*thread);
        try {
            job();
            // Given up while it ran on outside the backend, the job ended: the thread runs nothing more.
            stopIfGivenUp();
        } catch (const TimeoutException& error) {
            stopAfterExpectedEnd(error.what(), true);
        } catch (const RunStoppedError& error) {
            stopAfterExpectedEnd(error.what(), false);
        } catch (const std::exception& error) {
            // The other workers go on with this exchange half done: from here on every wait gives up instead of
            // returning as if the job had run, and tells why.
            requestShutdown(error.what());
            throw;
        } catch (...) {
            requestShutdown("an MPI job failed");
            throw;
        }
    });
}

BackgroundWorker::Future World::queueSynchronizeWithAllNodes(const NodeJob& job)
{
    // The node list is copied: the job runs on the MPI thread while the caller may look at the world.
    const std::vector<WorkerNode> nodes = *m_workerNodes;
    const std::uint32_t ownRank = m_ownNodeRank;
    return queueRunInMPIThread([job, nodes, ownRank] {
        for (const WorkerNode& node : nodes) {
            if (node.m_rank != ownRank)
                job(node);
        }
    });
}

BackgroundWorker::Future World::queueSynchronizeWithAllNodes(const NodeJob& send, const NodeJob& receive)
{
    const std::vector<WorkerNode> nodes = *m_workerNodes;
    const std::uint32_t ownRank = m_ownNodeRank;
    return queueRunInMPIThread([send, receive, nodes, ownRank] {
        for (const WorkerNode& node : nodes) {
            if (node.m_rank > ownRank) {
                send(node);
                receive(node);
            } else if (node.m_rank < ownRank) {
                receive(node);
                send(node);
            }
        }
    });
}

void World::stopAfterExpectedEnd(const std::string& cause, bool timedOut)
{
    // The run is ending and the host reports why: the job's end is no fault to log as one. Every later wait ends
    // as after a failed job, and the thread runs nothing more.
    requestShutdown(cause, timedOut);
    std::lock_guard lock(m_mpiThread->mutex);
    m_mpiThread->stopRequested = true;
}

BackgroundWorker::Future World::lastQueuedJob()
{
    BackgroundWorker::Future last;
    if (m_mpiThread) {
        std::lock_guard lock(m_mpiThread->mutex);
        // The running job stays in the queue until it has finished.
        if (!m_mpiThread->jobs.empty())
            last = { m_mpiThread.get(), m_mpiThread->finishedJobs + m_mpiThread->jobs.size() - 1 };
    }
    return last;
}

void World::waitForMessages(const std::string& text)
{
    if (!m_implementation->supportsDistributedComputation())
        return;
    const auto wait = [this, &text] { waitForMessagesImpl(lastQueuedJob(), text); };
    if (m_implementation->enableBusyWaiting() && !OMP::in_parallel_region())
        fakeCPULoad(wait);
    else
        wait();
}

void World::waitForMessages(const BackgroundWorker::Future& future, const std::string& text)
{
    if (!m_implementation->supportsDistributedComputation())
        return;
    if (m_implementation->enableBusyWaiting() && !OMP::in_parallel_region())
        fakeCPULoad([this, &future, &text] { waitForMessagesImpl(future, text); });
    else
        waitForMessagesImpl(future, text);
}

void World::waitForMessagesImpl(const BackgroundWorker::Future& future, const std::string& text)
{
    if (!m_implementation->supportsDistributedComputation())
        return;
    logMpiMessage("Reached checkpoint " + text);
    const auto start = std::chrono::steady_clock::now();
    if (!awaitMpiJob(future)) {
        noteTimedOutWait(start);
        failWait(text, &future);
    }
    if (shutdownRequested())
        throwFatalException(text);
}

void World::noteTimedOutWait(std::chrono::steady_clock::time_point start)
{
    std::int64_t none = 0;
    // 0 marks none: a start at the clock's epoch counts as a tick later.
    m_timedOutWaitStart.compare_exchange_strong(none, std::max<std::int64_t>(1, start.time_since_epoch().count()));
}

std::optional<std::chrono::steady_clock::time_point> World::timedOutWaitStart() const
{
    const std::int64_t start = m_timedOutWaitStart.load();
    if (start == 0)
        return std::nullopt;
    return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(start));
}

bool World::waitForMessagesQuietly(const BackgroundWorker::Future& future, const std::string& text) noexcept
{
    try {
        if (!m_implementation->supportsDistributedComputation())
            return true;
        logMpiMessage("Reached checkpoint " + text);
        const auto start = std::chrono::steady_clock::now();
        if (awaitMpiJob(future))
            return true;
        noteTimedOutWait(start);
        const std::string timeout = "Timeout occured during MPI synchronization during " + text;
        // After a requested shutdown the cause reaches the host through the waits that throw.
        if (!shutdownRequested())
            logCritical(timeout);
        giveUpMpiThread(future, timeout, std::chrono::steady_clock::now() + kQuietRestWait);
    } catch (const std::exception&) {
        // Only the log can throw here (out of memory); the caller learns of the failed wait all the same.
    }
    return false;
}

bool World::waitForMessagesQuietly(const std::string& text) noexcept
{
    try {
        return waitForMessagesQuietly(lastQueuedJob(), text);
    } catch (const std::exception&) {
        return false;
    }
}

bool World::awaitMpiJob(const BackgroundWorker::Future& future)
{
    const auto start = std::chrono::system_clock::now();
    const std::uint64_t seconds = mpiTimeoutSeconds(*m_implementation);
    bool timedOut = false;
    // A thread given up on starts no job and returns into none: there is nothing to wait for.
    if (BackgroundWorker* worker = future.worker; worker && !m_mpiThreadGivenUp.load()) {
        // The time-out counts the time this process ran: a job stopped and continued as a whole goes on.
        RunningClock clock;
        const auto deadline = clock.now() + std::chrono::seconds(seconds);
        // The look-out never outlasts the time-out: with a time-out of 0 an unfinished job times out at once.
        if (seconds > 0 && !worker->stopRequested)
            spinUntilMpiJobEnds(*worker, future.jobNumber, deadline);
        std::unique_lock lock(worker->mutex);
        const auto done
            = [worker, &future] { return worker->finishedJobs > future.jobNumber || worker->stopRequested; };
        while (!done()) {
            const auto running = clock.now();
            if (running >= deadline) {
                timedOut = true;
                break;
            }
            worker->wakeUp.wait_until(lock, clock.steadyAt(std::min(deadline, running + kStallLook)), done);
        }
    }
    const std::chrono::duration<double, std::milli> waited = std::chrono::system_clock::now() - start;
    m_accumulatedMessageWaitTime.fetch_add(waited.count(), std::memory_order_relaxed);
    return !timedOut;
}

void World::fakeCPULoadImpl(const std::function<void()>& wait)
{
    const int threads = std::max(1, OMP::get_max_threads());
    std::vector<std::atomic<bool>> released(static_cast<std::size_t>(threads));
    for (std::atomic<bool>& flag : released)
        flag.store(false);
    std::exception_ptr failure;
#pragma omp parallel
    {
        const int t = OMP::get_thread_num();
        if (t == 0) {
            try {
                wait();
            } catch (...) {
                failure = std::current_exception();
            }
            for (std::atomic<bool>& flag : released)
                flag.store(true);
        } else if (t < threads - 2) {
            // Spins without yielding, so that the cores stay with this process while it waits.
            while (!released[static_cast<std::size_t>(t)].load()) { }
        }
    }
    if (failure)
        std::rethrow_exception(failure);
}

void World::logMpiMessage(const std::string& text)
{
    if (m_implementation->verboseLogging()) {
        qInfo() << QString::fromStdString(text);
        return;
    }
    const std::lock_guard lock(m_cachedMessagesMutex);
    m_cachedMessages[(m_cachedMessagesStart + m_cachedMessagesCount) % kCachedMessages] = text;
    if (m_cachedMessagesCount < kCachedMessages)
        ++m_cachedMessagesCount;
    else
        m_cachedMessagesStart = (m_cachedMessagesStart + 1) % kCachedMessages;
}

void World::logCachedMpiMessages() const
{
    std::vector<std::string> messages;
    {
        const std::lock_guard lock(m_cachedMessagesMutex);
        const std::uint64_t logged = std::min<std::uint64_t>(m_cachedMessagesCount, m_loggedMessageCount.load());
        messages.reserve(logged);
        for (std::uint64_t i = m_cachedMessagesCount - logged; i < m_cachedMessagesCount; ++i)
            messages.push_back(m_cachedMessages[(m_cachedMessagesStart + i) % kCachedMessages]);
    }
    if (messages.empty())
        return;
    // Logged outside the ring's lock: a receiver of the log may wait on the thread that logs into it.
    qInfo().noquote() << "The last mpi messages are:";
    for (const std::string& message : messages)
        qInfo() << QString::fromStdString(message);
}

void World::requestShutdown(const std::string& cause, bool timedOut)
{
    {
        std::lock_guard lock(m_shutdownMutex);
        if (m_shutdownCause.empty()) {
            m_shutdownCause = cause;
            m_shutdownTimedOut = timedOut;
        }
    }
    m_shutdownRequested.store(true);
}

std::string World::shutdownCause() const
{
    std::lock_guard lock(m_shutdownMutex);
    return m_shutdownCause;
}

void World::throwFatalException(const std::string& checkpoint)
{
    failWait(checkpoint, nullptr);
}

void World::failWait(const std::string& checkpoint, const BackgroundWorker::Future* givenUp)
{
    const std::uint64_t seconds = mpiTimeoutSeconds(*m_implementation);
    const TimeoutException timeout("Timeout occured during MPI synchronization during " + checkpoint);
    const auto restWait = std::chrono::steady_clock::now() + kQuietRestWait;
    if (shutdownRequested()) {
        // A job that failed says why, and the host ends the other workers by its own means: waiting out the
        // time-out first would only hold the run up for a minute or more, and the cause needs no message ring.
        if (const std::string cause = shutdownCause(); !cause.empty()) {
            const std::string text = "Shutting down as requested by the MPI thread: " + cause;
            // A transfer that ran out of time is a time-out for the caller too.
            bool timedOut = false;
            {
                std::lock_guard lock(m_shutdownMutex);
                timedOut = m_shutdownTimedOut;
            }
            if (givenUp)
                giveUpMpiThread(*givenUp, timeout.what(), restWait);
            if (timedOut)
                throw TimeoutException(text);
            throw std::runtime_error(text);
        }
        logCachedMpiMessages();
        if (givenUp)
            giveUpMpiThread(*givenUp, timeout.what(), restWait);
        sleepMpiFully(std::chrono::seconds(seconds + 1));
        throw std::runtime_error("Shutting down as requested by the MPI thread");
    }
    logCachedMpiMessages();
    logCritical(timeout.what());
    // The other workers meet the same time-out meanwhile, so their messages reach the logs before anyone exits.
    const auto pauseEnd = std::chrono::steady_clock::now() + std::chrono::seconds(seconds > 19 ? seconds / 10 : 1);
    if (givenUp)
        giveUpMpiThread(*givenUp, timeout.what(), pauseEnd);
    sleepMpiUntil(pauseEnd);
    throw timeout;
}

void World::giveUpMpiThread(
    const BackgroundWorker::Future& future, const std::string& cause, std::chrono::steady_clock::time_point until)
{
    // The shutdown comes first: a wait that finds the thread stopped must not return as if its job had run. One that
    // was requested already keeps its cause (or its lack of one).
    if (!shutdownRequested())
        requestShutdown(cause, true);
    m_mpiThreadGivenUp.store(true);
    BackgroundWorker* worker = future.worker;
    if (!worker)
        return;
    // The caller unwinds once the thread has left the job (a backend that ends its transfer when asked lets it park
    // at once); a thread still in a backend that does not return by `until` parks whenever the call comes back.
    std::unique_lock lock(worker->mutex);
    worker->wakeUp.wait_until(
        lock, until, [worker, &future] { return worker->stopRequested || worker->finishedJobs > future.jobNumber; });
}

BackgroundWorker::Future World::queueAddedItemOffsets(std::uint64_t count, std::uint64_t& offset, std::uint64_t& total)
{
    offset = 0;
    total = count;
    if (!m_implementation->supportsDistributedComputation())
        return {};
    return queueRunInMPIThread([this, count, &offset, &total] {
        WorldInterface& backend = *m_implementation;
        const std::size_t workers = m_workerNodes->size();
        constexpr unsigned long kBytes = sizeof(std::uint64_t);
        std::vector<std::uint64_t> counts(workers, 0);
        std::uint64_t own = count;
        backend.gatherData(
            reinterpret_cast<const unsigned char*>(&own), kBytes, reinterpret_cast<unsigned char*>(counts.data()), 0);
        if (m_ownNodeRank != 0) {
            backend.receiveData(reinterpret_cast<unsigned char*>(&offset), kBytes, 0);
            backend.broadcastData(reinterpret_cast<unsigned char*>(&total), kBytes, 0);
            return;
        }
        for (std::size_t i = 1; i < workers; ++i)
            counts[i] += counts[i - 1];
        for (std::size_t r = 1; r < workers; ++r)
            backend.sendData(reinterpret_cast<unsigned char*>(&counts[r - 1]), kBytes, static_cast<unsigned int>(r));
        total = counts.back();
        backend.broadcastData(reinterpret_cast<unsigned char*>(&total), kBytes, 0);
    });
}

// Column arrival of a gather.

void BufferStreamFunc::markAvailable(const std::string& name, std::size_t items)
{
    {
        std::lock_guard lock(m_mutex);
        m_available[name] = items;
    }
    m_arrived.notify_all();
}

void BufferStreamFunc::finish()
{
    {
        std::lock_guard lock(m_mutex);
        m_finished = true;
    }
    m_arrived.notify_all();
}

std::size_t BufferStreamFunc::operator()(const std::string& name, std::size_t items)
{
    World& world = *World::Instance();
    const std::uint64_t seconds = mpiTimeoutSeconds(world.implementation());
    // A column nobody announced yet has no items in place.
    const auto arrived = [&] {
        const auto column = m_available.find(name);
        return m_finished || (column == m_available.end() ? 0 : column->second) >= items;
    };
    bool failed = false;
    const auto start = std::chrono::steady_clock::now();
    {
        std::unique_lock lock(m_mutex);
        // As the waits for the MPI thread's jobs: the time-out counts the time this process ran.
        RunningClock clock;
        const auto deadline = clock.now() + std::chrono::seconds(seconds);
        while (!world.shutdownRequested() && !arrived()) {
            const auto running = clock.now();
            if (running >= deadline) {
                failed = true;
                break;
            }
            m_arrived.wait_until(lock, clock.steadyAt(std::min(deadline, running + kStallLook)));
        }
        if (!failed && !world.shutdownRequested()) {
            const auto column = m_available.find(name);
            return column == m_available.end() ? 0 : column->second;
        }
    }
    // The MPI thread still waits in its transfer for the worker that did not send the column: the others are told
    // how long this wait lasted, so that a worker that was paused meanwhile knows it was the one waited for.
    if (failed)
        world.noteTimedOutWait(start);
    world.throwFatalException("BufferStreamFunc synchronization on buffer " + name);
}

// Halo-exchange registry.

void World::registerSynchronizationDomain(SynchronizationDomain* domain)
{
    if (!m_implementation->supportsDistributedComputation())
        return;
    m_synchronizationDomains.push_back(domain);
    domain->setRegistered(true);
}

void World::unregisterSynchronizationDomain(SynchronizationDomain* domain)
{
    // Also after the backend stopped distributing: a domain registered before must not stay behind dangling.
    std::erase(m_synchronizationDomains, domain);
    domain->setRegistered(false);
}

void World::unregisterAllSynchronizationDomains()
{
    for (SynchronizationDomain* domain : m_synchronizationDomains)
        domain->setRegistered(false);
    m_synchronizationDomains.clear();
}

void World::updateNeighborNodes()
{
    std::vector<WorkerNode*> neighbors;
    std::vector<WorkerNode>& workers = *m_workerNodes;
    const WorkerNode& own = workers[m_ownNodeIndex];
    for (SynchronizationDomain* domain : m_synchronizationDomains) {
        const auto r = static_cast<float>(domain->queryRadius());
        const bool byRadius = domain->enableRadiusBasedMpiNeighbors();
        neighbors.clear();
        for (WorkerNode& other : workers) {
            if (other.m_rank == own.m_rank)
                continue;
            // Ordering the pair by rank makes both workers evaluate the same expression, so they always agree.
            const AABB& lo = own.m_rank < other.m_rank ? own.m_ownershipAABB : other.m_ownershipAABB;
            const AABB& hi = own.m_rank < other.m_rank ? other.m_ownershipAABB : own.m_ownershipAABB;
            bool near = true;
            for (int a = 0; a < 3 && byRadius; ++a)
                near = near && lo.max()[a] + r >= hi.min()[a] && hi.max()[a] >= lo.min()[a] - r;
            if (near)
                neighbors.push_back(&other);
        }
        domain->setMPINeighbors(neighbors);
    }
}

void World::synchronizeDomainsAfterFrameLoading()
{
    if (!m_implementation->supportsDistributedComputation())
        return;
    queueRunInMPIThread([this] {
        for (WorkerNode& worker : *m_workerNodes) {
            float box[6];
            for (int a = 0; a < 3; ++a) {
                box[a] = worker.m_ownershipAABB.min()[a];
                box[3 + a] = worker.m_ownershipAABB.max()[a];
            }
            m_implementation->broadcastData(reinterpret_cast<unsigned char*>(box), sizeof(box), 0);
            for (int a = 0; a < 3; ++a) {
                worker.m_ownershipAABB.min()[a] = box[a];
                worker.m_ownershipAABB.max()[a] = box[3 + a];
            }
        }
    });
    waitForMessages("synchronizeOwnershipAABBs");
}

} // namespace Merix::Core::MPI
