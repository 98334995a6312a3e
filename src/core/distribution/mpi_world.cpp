#include "core/distribution/mpi_world.h"

#include "core/buffers/buffer_set.h"
#include "core/distribution/mpi_domain.h"
#include "core/distribution/synchronization_domain.h"
#include "core/distribution/worker_container.h"
#include "core/parallel/omp_wrappers.h"
#include "core/utility/error_reporting.h"
#include "core/utility/exceptions.h"
#include "core/utility/progress_interface.h"
#include "core/utility/serialization_utils.h"

#include <QtCore/QDebug>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <exception>
#include <istream>
#include <iterator>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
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

World* World::Instance()
{
    static World instance;
    return &instance;
}

struct World::WorkerTreeHolder
{
    WorkerTree m_tree;
};

World::World()
    : m_workerTree(std::make_unique<WorkerTreeHolder>())
{
    m_workerNodes = &m_workerTree->m_tree.m_container.m_workers;
    setMPIImplementation(std::make_unique<WorldInterface>());
}

World::~World()
{
    // The domains outlive the world only at process exit; they are not told.
    m_synchronizationDomains.clear();
    // Jobs reach the backend through the world: the running one finishes before the backend goes, queued
    // ones are dropped.
    m_mpiThread.reset();
    m_implementation.reset();
}

namespace {

/// Blocks until the MPI thread has run every queued job or has stopped. Untimed: the jobs use the backend that
/// is about to be replaced.
void drainMpiJobs(BackgroundWorker& thread)
{
    std::unique_lock lock(thread.mutex);
    thread.wakeUp.wait(lock, [&thread] { return thread.jobs.empty() || thread.stopRequested; });
}

/// Sleeps the whole duration even when a signal interrupts it.
void sleepMpiFully(std::chrono::milliseconds duration)
{
    const auto until = std::chrono::steady_clock::now() + duration;
    while (std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_until(until);
}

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
// end for this long first, yielding between looks so that a thread that needs the core gets it.
constexpr std::chrono::microseconds kMpiWaitSpin { 1000 };

/// Whether the job has finished or the worker stopped by `until`. Reads the finished count without the lock:
/// the worker stores it atomically.
bool spinUntilMpiJobEnds(BackgroundWorker& worker, std::uint64_t jobNumber, std::chrono::steady_clock::time_point until)
{
    for (;;) {
        if (std::atomic_ref<std::uint64_t>(worker.finishedJobs).load(std::memory_order_acquire) > jobNumber
            || worker.stopRequested)
            return true;
        if (std::chrono::steady_clock::now() >= until)
            return false;
        std::this_thread::yield();
    }
}

} // namespace

void World::setMPIImplementation(std::unique_ptr<WorldInterface> implementation)
{
    if (!implementation)
        implementation = std::make_unique<WorldInterface>();
    const std::uint32_t workers = implementation->numWorkers();
    const std::uint32_t rank = implementation->ownNodeRank();
    // Every rank is a position in the worker list: a backend outside it would make this process another's.
    if (workers == 0 || rank >= workers)
        throwCritical<std::invalid_argument>(
            "The MPI backend reports rank " + std::to_string(rank) + " of " + std::to_string(workers) + " workers.");

    if (m_mpiThread)
        drainMpiJobs(*m_mpiThread);
    m_implementation = std::move(implementation);
    m_shutdownRequested.store(false);
    // A thread that stopped after a failed job serves no later backend; it is replaced.
    if (m_implementation->supportsDistributedComputation() && (!m_mpiThread || m_mpiThread->stopRequested)) {
        m_mpiThread = std::make_unique<BackgroundWorker>(std::make_unique<EmptyProgressImpl>());
        m_mpiThread->stopOnError = true;
    }
    m_workerNodes->clear();
    // A decomposition belongs to the world it was built for: a scene run under the new backend builds or loads
    // its own.
    m_workerTree->m_tree.clear(false, WorkerTree::kDefaultBucketSize);
    workerContainer().setNumWorkers(workers);
    m_ownNodeRank = rank;
    m_ownNodeIndex = rank;
    const std::uint32_t window = std::max<std::uint32_t>(1, m_implementation->getLoadBalancerWindowSize());
    m_metricWindow.m_values.assign(window, 0.0);
    m_metricWindow.m_start = 0;
    m_metricWindow.m_count = 0;
}

void World::shutdownMPIImplementation()
{
    setMPIImplementation(nullptr);
}

BackgroundWorker::Future World::queueRunInMPIThread(const Job& job)
{
    if (!m_mpiThread || !m_implementation->supportsDistributedComputation())
        return {};
    return m_mpiThread->scheduleJob([this, job](ProgressInterface*) {
        try {
            job();
        } catch (...) {
            // The other workers go on with this exchange half done: from here on every wait gives up instead of
            // returning as if the job had run.
            requestShutdown();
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

void World::waitForMessages(const std::string& text)
{
    if (!m_implementation->supportsDistributedComputation())
        return;
    const auto wait = [this, &text] {
        BackgroundWorker::Future last;
        if (m_mpiThread) {
            std::lock_guard lock(m_mpiThread->mutex);
            // The running job stays in the queue until it has finished.
            if (!m_mpiThread->jobs.empty())
                last = { m_mpiThread.get(), m_mpiThread->finishedJobs + m_mpiThread->jobs.size() - 1 };
        }
        waitForMessagesImpl(last, text);
    };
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
    const auto start = std::chrono::system_clock::now();
    const std::uint64_t seconds = mpiTimeoutSeconds(*m_implementation);
    bool timedOut = false;
    if (BackgroundWorker* worker = future.worker) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        // The look-out never outlasts the time-out: with a time-out of 0 an unfinished job times out at once.
        if (seconds > 0 && !worker->stopRequested)
            spinUntilMpiJobEnds(
                *worker, future.jobNumber, std::min(deadline, std::chrono::steady_clock::now() + kMpiWaitSpin));
        std::unique_lock lock(worker->mutex);
        const auto done
            = [worker, &future] { return worker->finishedJobs > future.jobNumber || worker->stopRequested; };
        if (!worker->stopRequested)
            timedOut = !worker->wakeUp.wait_until(lock, deadline, done);
    }
    const std::chrono::duration<double, std::milli> waited = std::chrono::system_clock::now() - start;
    m_accumulatedMessageWaitTime.fetch_add(waited.count(), std::memory_order_relaxed);
    if (timedOut || shutdownRequested())
        throwFatalException(text);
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
    m_cachedMessages[(m_cachedMessagesStart + m_cachedMessagesCount) % kCachedMessages] = text;
    if (m_cachedMessagesCount < kCachedMessages)
        ++m_cachedMessagesCount;
    else
        m_cachedMessagesStart = (m_cachedMessagesStart + 1) % kCachedMessages;
}

void World::logCachedMpiMessages() const
{
    if (m_cachedMessagesCount == 0)
        return;
    qInfo().noquote() << "The last mpi messages are:";
    for (std::uint64_t i = 0; i < m_cachedMessagesCount; ++i)
        qInfo() << QString::fromStdString(m_cachedMessages[(m_cachedMessagesStart + i) % kCachedMessages]);
}

void World::throwFatalException(const std::string& checkpoint)
{
    logCachedMpiMessages();
    const std::uint64_t seconds = mpiTimeoutSeconds(*m_implementation);
    if (shutdownRequested()) {
        sleepMpiFully(std::chrono::seconds(seconds + 1));
        throw std::runtime_error("Shutting down as requested by the MPI thread");
    }
    const TimeoutException timeout("Timeout occured during MPI synchronization during " + checkpoint);
    logCritical(timeout.what());
    // The other workers meet the same time-out meanwhile, so their messages reach the logs before anyone exits.
    sleepMpiFully(std::chrono::seconds(seconds > 19 ? seconds / 10 : 1));
    throw timeout;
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

} // namespace Merix::Core::MPI

namespace Merix::Core::MPI {

// Gathering of buffer sets.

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
    {
        std::unique_lock lock(m_mutex);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (!world.shutdownRequested() && !arrived()) {
            if (m_arrived.wait_until(lock, deadline) == std::cv_status::timeout && !arrived()) {
                failed = true;
                break;
            }
        }
        if (!failed && !world.shutdownRequested()) {
            const auto column = m_available.find(name);
            return column == m_available.end() ? 0 : column->second;
        }
    }
    world.throwFatalException("BufferStreamFunc synchronization on buffer " + name);
}

namespace {

/// Releases the readers blocked on a gather's stream whatever happens: a column that never arrives counts 0 items.
struct StreamFinisher
{
    BufferStreamFunc* stream;
    ~StreamFinisher()
    {
        if (stream)
            stream->finish();
    }
};

/// The columns a gather moves between workers: enabled, persistent, of plain items (a list item is a pointer into
/// its own process). The root takes those of its output set that the source set has too; the others send theirs.
bool isGatheredColumn(const BufferSet::AbstractBuffer& column)
{
    return column.isEnabled() && (column.flags() & BufferSet::kFlagPersistent) != 0 && !column.holdsLists();
}

/// Items per message of a column: pieces of at most `chunkBytes`, at least one item.
std::size_t chunkItems(std::size_t chunkBytes, std::size_t itemSize)
{
    return std::max<std::size_t>(1, chunkBytes / std::max<std::size_t>(1, itemSize));
}

} // namespace

void World::gatherBufferSet(const BufferSet& local, unsigned root, BufferSet* out, BufferStreamFunc* stream,
    const std::function<void()>& started, std::size_t chunkBytes)
{
    if (m_workerNodes->size() > 1 && m_implementation->supportsDistributedComputation()) {
        gatherBufferSetFromWorkers(local, root, out, stream, started, chunkBytes);
        return;
    }
    if (m_ownNodeRank != root)
        return;
    if (!out)
        throwCritical<std::runtime_error>("Output BufferSet is nullptr!");
    const StreamFinisher finishStream { stream };

    const std::size_t items = local.numItems();
    std::vector<std::pair<BufferSet::AbstractBuffer*, const BufferSet::AbstractBuffer*>> columns;
    for (const std::unique_ptr<BufferSet::AbstractBuffer>& source : local.buffers()) {
        if (!source->isEnabled())
            continue;
        BufferSet::AbstractBuffer* target = out->findBuffer(source->name());
        if (!target)
            target = out->addBufferByTypeIndex(source->name(), source->typeIndex());
        else if (target->typeIndex() != source->typeIndex())
            throwCritical<std::runtime_error>("Buffer has wrong type!");
        if (!target->isEnabled())
            out->setBufferEnabled(target, true);
        columns.emplace_back(target, source.get());
    }
    out->resize(items);
    // With one worker the own items are all there is: every column is in place before the reader starts.
    for (const auto& [target, source] : columns) {
        BufferSet::copyBuffer(target, source, 0, 0, items);
        if (stream)
            stream->markAvailable(source->name(), items);
    }
    if (started)
        started();
}

void World::gatherBufferSetFromWorkers(const BufferSet& local, unsigned root, BufferSet* out, BufferStreamFunc* stream,
    const std::function<void()>& started, std::size_t chunkBytes)
{
    const std::vector<WorkerNode> nodes = *m_workerNodes;
    const std::uint32_t ownRank = m_ownNodeRank;
    std::exception_ptr failure;
    const auto guarded = [&failure](const auto& job) {
        return [&failure, job] {
            try {
                job();
            } catch (...) {
                failure = std::current_exception();
            }
        };
    };
    const auto rethrow = [&failure] {
        if (failure)
            std::rethrow_exception(failure);
    };

    if (ownRank != root) {
        std::vector<const BufferSet::AbstractBuffer*> columns;
        for (const std::unique_ptr<BufferSet::AbstractBuffer>& column : local.buffers())
            if (isGatheredColumn(*column))
                columns.push_back(column.get());
        queueRunInMPIThread(guarded([this, &local, &columns, root, chunkBytes] {
            auto count = static_cast<std::uint64_t>(local.numItems());
            m_implementation->sendData(reinterpret_cast<unsigned char*>(&count), sizeof(count), root);
            for (const BufferSet::AbstractBuffer* column : columns) {
                const std::size_t itemSize = column->itemSize();
                const std::size_t perChunk = chunkItems(chunkBytes, itemSize);
                // The backend's send only reads through the pointer.
                auto* items = static_cast<unsigned char*>(const_cast<void*>(column->data()));
                for (std::size_t first = 0; first < count; first += perChunk) {
                    const std::size_t n = std::min<std::size_t>(perChunk, count - first);
                    m_implementation->sendData(
                        items + first * itemSize, static_cast<unsigned long>(n * itemSize), root);
                }
            }
        }));
        waitForMessages("Sending results");
        rethrow();
        return;
    }

    if (!out)
        throwCritical<std::runtime_error>("Output BufferSet is nullptr!");
    const StreamFinisher finishStream { stream };

    std::vector<std::pair<BufferSet::AbstractBuffer*, const BufferSet::AbstractBuffer*>> columns;
    for (const std::unique_ptr<BufferSet::AbstractBuffer>& target : out->buffers()) {
        const BufferSet::AbstractBuffer* source = local.findBuffer(target->name());
        if (isGatheredColumn(*target) && source && source->isEnabled()) {
            if (source->itemSize() != target->itemSize())
                throwCritical<std::runtime_error>("Buffer has wrong type!");
            columns.emplace_back(target.get(), source);
        }
    }

    struct Neighbor
    {
        std::uint32_t rank;
        std::uint64_t offset;
        std::uint64_t count;
    };
    std::vector<Neighbor> neighbors;
    const std::uint64_t own = local.numItems();
    std::uint64_t total = own;
    queueRunInMPIThread(guarded([this, &nodes, &neighbors, &total, ownRank] {
        for (const WorkerNode& node : nodes) {
            if (node.m_rank == ownRank)
                continue;
            std::uint64_t count = 0;
            m_implementation->receiveData(reinterpret_cast<unsigned char*>(&count), sizeof(count), node.m_rank);
            neighbors.push_back({ node.m_rank, total, count });
            total += count;
        }
    }));
    waitForMessages("Gather results 1");
    rethrow();

    out->resize(static_cast<std::size_t>(total));
    if (total == 0) {
        if (started)
            started();
        return;
    }
    for (const auto& [target, source] : columns) {
        if (&local != out)
            BufferSet::copyBuffer(target, source, 0, 0, static_cast<std::size_t>(own));
        if (stream)
            stream->markAvailable(target->name(), static_cast<std::size_t>(own));
    }
    queueRunInMPIThread(guarded([this, &columns, &neighbors, stream, chunkBytes] {
        for (const auto& [target, source] : columns) {
            const std::size_t itemSize = target->itemSize();
            const std::size_t perChunk = chunkItems(chunkBytes, itemSize);
            auto* items = static_cast<unsigned char*>(target->data());
            for (const Neighbor& neighbor : neighbors) {
                for (std::uint64_t first = 0; first < neighbor.count; first += perChunk) {
                    const std::uint64_t n = std::min<std::uint64_t>(perChunk, neighbor.count - first);
                    const std::uint64_t at = neighbor.offset + first;
                    m_implementation->receiveData(
                        items + at * itemSize, static_cast<unsigned long>(n * itemSize), neighbor.rank);
                    if (stream)
                        stream->markAvailable(target->name(), static_cast<std::size_t>(at + n));
                }
            }
        }
    }));
    if (started)
        started();
    waitForMessages("Gather results 2");
    rethrow();
}

// Buffer sets between two workers.

void World::sendBufferSet(BufferSet* set, unsigned int rank)
{
    std::string bytes;
    if (set) {
        std::ostringstream stream(std::ios::out | std::ios::binary);
        set->writeToStream(stream, 0, BufferSet::kFlagPersistent);
        bytes = std::move(stream).str();
    }
    auto count = static_cast<std::uint64_t>(bytes.size());
    m_implementation->sendData(reinterpret_cast<unsigned char*>(&count), sizeof(count), rank);
    if (count != 0)
        m_implementation->sendData(
            reinterpret_cast<unsigned char*>(bytes.data()), static_cast<unsigned long>(count), rank);
}

void World::receiveBufferset(
    BufferSet* set, std::uint32_t policy, std::uint32_t flagMask, std::uint32_t flagMaskAny, unsigned int rank)
{
    std::uint64_t count = 0;
    m_implementation->receiveData(reinterpret_cast<unsigned char*>(&count), sizeof(count), rank);
    if (count == 0)
        return;
    std::vector<char> bytes(static_cast<std::size_t>(count));
    m_implementation->receiveData(
        reinterpret_cast<unsigned char*>(bytes.data()), static_cast<unsigned long>(count), rank);
    if (!set)
        return;
    SerializationUtils::MemoryStream block(bytes.data(), bytes.data() + bytes.size());
    std::istream stream(&block);
    set->loadFromStream(stream, static_cast<BufferSet::NewBufferLoadPolicy>(policy), flagMask, flagMaskAny, false);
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

// Worker tree.

WorkerContainer& World::workerContainer()
{
    return m_workerTree->m_tree.m_container;
}

const WorkerContainer& World::workerContainer() const
{
    return m_workerTree->m_tree.m_container;
}

BVHNode* World::workerTreeRoot()
{
    return m_workerTree->m_tree.root();
}

const std::vector<BVHNode>& World::workerTreeNodes() const
{
    return m_workerTree->m_tree.m_nodes;
}

bool World::hasWorkerTree() const
{
    const std::vector<BVHNode>& nodes = m_workerTree->m_tree.m_nodes;
    // A built tree of two or more workers splits at its root.
    return !nodes.empty() && nodes.front().isInner();
}

void World::buildWorkerTree(MpiDomain* domain, const AABB& box)
{
    WorkerTree& tree = m_workerTree->m_tree;
    tree.m_container.resetWorkerData();
    tree.m_container.m_domainAABB = box;
    tree.buildBVH(WorkerTree::ThreadedBuildInterface(WorkerTree::kDefaultBucketSize));
    finalizeOwnershipAABBs();
    if (domain)
        domain->logStructureAABB(box.max() - box.min());
}

namespace {

void finalizeSubtree(BVHNode* node, std::vector<WorkerNode>& workers)
{
    while (node->isInner()) {
        const int axis = node->splitAxis();
        BVHNode* left = node->m_left;
        BVHNode* right = node->m_right;
        // The split coordinates stay where the build or the load balancer put them.
        const float leftMax = left->m_aabb.max()[axis];
        const float rightMin = right->m_aabb.min()[axis];
        left->m_aabb = node->m_aabb;
        left->m_aabb.max()[axis] = leftMax;
        right->m_aabb = node->m_aabb;
        right->m_aabb.min()[axis] = rightMin;
        finalizeSubtree(left, workers);
        node = right;
    }
    if (node->m_begin < workers.size())
        workers[node->m_begin].m_ownershipAABB = node->m_aabb;
}

} // namespace

void World::finalizeOwnershipAABBs()
{
    constexpr float kOuterFace = 10000.0f;
    BVHNode* root = m_workerTree->m_tree.root();
    root->m_aabb
        = AABB(Math::vec3f(-kOuterFace, -kOuterFace, -kOuterFace), Math::vec3f(kOuterFace, kOuterFace, kOuterFace));
    finalizeSubtree(root, *m_workerNodes);
}

namespace {

constexpr std::int32_t kDomainDataVersion = 52;
constexpr std::uint32_t kTreeVersion = 54;
/// The node record of the oldest tree versions, without a mask.
constexpr std::size_t kSmallestRecord = 38;

template <class T>
void writeValue(std::ostream& out, const T& value)
{
    out.write(reinterpret_cast<const char*>(&value), sizeof(T));
}

void writeBox(std::ostream& out, const AABB& box)
{
    for (int a = 0; a < 3; ++a)
        writeValue(out, box.min()[a]);
    for (int a = 0; a < 3; ++a)
        writeValue(out, box.max()[a]);
}

void writeSubtree(std::ostream& out, const BVHNode* node)
{
    for (;;) {
        writeBox(out, node->m_aabb);
        writeValue(out, node->m_begin);
        writeValue(out, node->m_end);
        writeValue(out, static_cast<std::uint8_t>(node->isInner() ? 1 : 0));
        writeValue(out, static_cast<std::uint8_t>(node->splitAxis()));
        writeValue(out, node->m_userData);
        writeValue(out, node->m_mask);
        if (!node->isInner())
            return;
        writeSubtree(out, node->m_left);
        node = node->m_right;
    }
}

/// Reads plain values from the bytes of a stream; every read checks what is left.
struct ByteReader
{
    const unsigned char* m_data;
    std::size_t m_left;

    template <class T>
    bool read(T& value)
    {
        if (m_left < sizeof(T))
            return false;
        std::memcpy(&value, m_data, sizeof(T));
        m_data += sizeof(T);
        m_left -= sizeof(T);
        return true;
    }
    bool readBox(AABB& box)
    {
        for (int a = 0; a < 3; ++a)
            if (!read(box.min()[a]))
                return false;
        for (int a = 0; a < 3; ++a)
            if (!read(box.max()[a]))
                return false;
        return true;
    }
};

struct NodeRecord
{
    AABB m_box;
    std::uint32_t m_first = 0;
    std::uint32_t m_end = 0;
    bool m_inner = false;
    std::uint8_t m_axis = 0;
    std::uint32_t m_index = 0;
    std::uint16_t m_mask = 0;
};

std::size_t recordSize(std::uint32_t treeVersion)
{
    return treeVersion >= 54 ? 40 : treeVersion == 53 ? 39 : kSmallestRecord;
}

/// Reads the subtree of the workers [first, end) in pre-order into `records`. A tree whose ranges do not halve
/// their workers, whose node indices are not the pre-order positions or whose split axis is unknown is refused;
/// the halving bounds the recursion by the logarithm of the worker count.
bool readSubtree(
    ByteReader& reader, std::uint32_t version, std::uint32_t first, std::uint32_t end, std::vector<NodeRecord>& records)
{
    NodeRecord record;
    std::uint8_t inner = 0;
    if (!reader.readBox(record.m_box) || !reader.read(record.m_first) || !reader.read(record.m_end)
        || !reader.read(inner) || !reader.read(record.m_axis) || !reader.read(record.m_index))
        return false;
    if (version >= 54) {
        if (!reader.read(record.m_mask))
            return false;
    } else if (version == 53) {
        std::uint8_t mask = 0;
        if (!reader.read(mask))
            return false;
        record.m_mask = mask;
    }
    record.m_inner = inner == 1;
    if (record.m_first != first || record.m_end != end || record.m_index != records.size())
        return false;
    const std::uint32_t count = end - first;
    if (record.m_inner != (count >= 2) || (record.m_inner && record.m_axis > 2))
        return false;
    // A leaf's axis byte carries no meaning.
    if (!record.m_inner)
        record.m_axis = 0;
    records.push_back(record);
    if (!record.m_inner)
        return true;
    const std::uint32_t split = first + count / 2;
    return readSubtree(reader, version, first, split, records) && readSubtree(reader, version, split, end, records);
}

void installSubtree(BVHNode* node, const std::vector<NodeRecord>& records, std::size_t& next, ObjectPool<BVHNode>& pool)
{
    for (;;) {
        const NodeRecord& record = records[next++];
        node->m_aabb = record.m_box;
        node->m_begin = record.m_first;
        node->m_end = record.m_end;
        node->m_type = record.m_inner ? BVHNode::kTypeInner : BVHNode::kTypeLeaf;
        node->m_flags = static_cast<std::uint8_t>(
            (node->m_flags & BVHNode::kTreeFlags) | (record.m_axis << BVHNode::kAxisShift) | BVHNode::kFlagInitialized);
        node->m_userData = record.m_index;
        node->m_mask = record.m_mask;
        if (!record.m_inner)
            return;
        if (!node->m_left)
            node->m_left = pool.newObject();
        if (!node->m_right)
            node->m_right = pool.newObject();
        installSubtree(node->m_left, records, next, pool);
        node = node->m_right;
    }
}

} // namespace

void World::writeWorkerTreeToStream(std::ostream& out) const
{
    const WorkerTree& tree = m_workerTree->m_tree;
    writeValue(out, kDomainDataVersion);
    writeValue(out, static_cast<std::uint32_t>(m_workerNodes->size()));
    writeBox(out, m_structureAABB);
    writeBox(out, tree.m_container.m_domainAABB);
    writeValue(out, static_cast<std::int32_t>(kTreeVersion));
    writeSubtree(out, tree.root());
}

bool World::loadWorkerTreeFromStream(std::istream& in)
{
    // The stream is read whole and checked before anything changes: a damaged one must neither read past its
    // data nor leave a half-installed tree.
    const std::vector<unsigned char> bytes { std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>() };
    ByteReader reader { bytes.data(), bytes.size() };
    const auto damaged = [] {
        qCritical().noquote() << "Failed to load mpi domain data because the stream is damaged.";
        return false;
    };

    std::int32_t version = 0;
    if (!reader.read(version))
        return damaged();
    if (version != kDomainDataVersion) {
        qCritical().noquote() << QString::fromStdString(
            "Failed to load mpi domain data because file version " + std::to_string(version) + " does not match!");
        return false;
    }
    std::uint32_t workers = 0;
    AABB structureBox;
    AABB domainBox;
    std::int32_t treeVersionRead = 0;
    if (!reader.read(workers) || !reader.readBox(structureBox) || !reader.readBox(domainBox)
        || !reader.read(treeVersionRead))
        return damaged();
    const auto treeVersion = static_cast<std::uint32_t>(treeVersionRead);
    // Every tree of W workers has 2W - 1 records: a count the remaining bytes cannot hold is damage, found before
    // anything is sized by it.
    const std::size_t record = treeVersion > kTreeVersion ? kSmallestRecord : recordSize(treeVersion);
    if (workers == 0 || (2 * static_cast<std::uint64_t>(workers) - 1) * record > reader.m_left)
        return damaged();
    std::vector<NodeRecord> records;
    if (treeVersion <= kTreeVersion) {
        records.reserve(2 * static_cast<std::size_t>(workers) - 1);
        if (!readSubtree(reader, treeVersion, 0, workers, records))
            return damaged();
    }

    m_structureAABB = structureBox;
    WorkerTree& tree = m_workerTree->m_tree;
    WorkerContainer& container = tree.m_container;
    container.m_domainAABB = domainBox;
    if (!m_implementation->supportsDistributedComputation())
        container.setNumWorkers(workers);
    if (workers != container.m_workers.size()) {
        qWarning().noquote() << "Unable to load mpi domains from disk because number of workers does not match.";
        return false;
    }
    if (treeVersion > kTreeVersion) {
        qCritical().noquote() << "Failed to load binary tree because file version does not match!";
        return false;
    }

    tree.m_nodeChunkSize = -1;
    tree.m_nodeChunks.clear();
    tree.m_nodePool.resize(static_cast<std::size_t>(std::max(1, OMP::get_max_threads())));
    for (auto& pool : tree.m_nodePool)
        pool.reset(WorkerTree::kDefaultBucketSize);
    for (BVHNode& node : tree.m_nodes) {
        node.m_flags &= static_cast<std::uint8_t>(~BVHNode::kFlagInitialized);
        if (!(node.m_flags & BVHNode::kFlagPrelinked)) {
            node.m_left = nullptr;
            node.m_right = nullptr;
        }
    }
    std::size_t next = 0;
    installSubtree(tree.root(), records, next, tree.m_nodePool[0]);

    container.resetWorkerData();
    finalizeOwnershipAABBs();
    return true;
}

} // namespace Merix::Core::MPI
