#pragma once

#include "core/parallel/background_worker.h"
#include "core/utility/aabb.h"
#include "core/workers/mpi_world_interface.h"
#include "core/workers/worker_node.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace Merix::Core {
class BufferSet;
struct BVHNode;
class MpiDomain;
class Scene;
} // namespace Merix::Core

namespace Merix::Core::MPI {

class SynchronizationDomain;
class WorkerContainer;

/// Coordinates the columns of a gathered buffer set between the receiving MPI thread and a reader such as the
/// frame writer: which columns have arrived and with how many items. The table and its condition variable are
/// the only state the two threads share.
class BufferStreamFunc
{
public:
    /// Records that the first `items` items of the column `name` are in place, and wakes the waiting readers.
    void markAvailable(const std::string& name, std::size_t items);
    /// Marks every column as complete, also those never announced, so that no reader waits for ever (the
    /// gather failed or ended).
    void finish();
    /// Returns once at least `items` items of the column `name` are in place (or the stream is finished), with
    /// the number in place; a column of a finished stream that never arrived has none. A wait longer than the
    /// backend's time-out, or one that ends while the MPI thread asks for shutdown, ends in
    /// World::throwFatalException with the checkpoint "BufferStreamFunc synchronization on buffer " + name.
    std::size_t operator()(const std::string& name, std::size_t items);
    /// The same for a column (a BufferSet::AbstractBuffer), as the buffer-stream writer asks.
    template <class Column>
    requires requires(Column* column) { column->name(); }
    std::size_t operator()(Column* column, unsigned long items)
    {
        return (*this)(column->name(), static_cast<std::size_t>(items));
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_arrived;
    std::map<std::string, std::size_t> m_available;
    bool m_finished = false;
};

/// The default box of the worker tree: the union of the world boxes of the scene's active objects that
/// contribute to it (sources, dynamic particle solids); empty when there are none.
AABB computeSourcesAABB(Scene* scene);

/// The process-wide MPI world: owns the installed backend, knows this process's rank and the worker
/// nodes, and runs the message exchange as jobs on its MPI thread. Without a backend from the host it is
/// a single worker of rank 0 and has no MPI thread.
class World
{
public:
    using Job = std::function<void()>;
    using NodeJob = std::function<void(const WorkerNode&)>;

    /// Made on first use, with the single-worker backend installed.
    static World* Instance();

    World(const World&) = delete;
    World& operator=(const World&) = delete;
    ~World();

    /// Lets the jobs already queued finish, takes over the backend (the previous one is deleted), reads this
    /// process's rank, the worker count and the load-balancer window from it, and starts the MPI thread the
    /// first time a backend distributes; the thread then serves every later backend, until it stops after a failed
    /// job or is given up (a given-up thread is never joined: it stays, parked or idle, until the process ends), and
    /// the next backend that distributes starts a fresh one. A null backend installs the
    /// single-worker one, so the world is never without a backend. A backend that reports no workers, or a rank
    /// not below its worker count, is refused (critical message and std::invalid_argument "The MPI backend
    /// reports rank <r> of <n> workers.") and the installed one stays.
    void setMPIImplementation(std::unique_ptr<WorldInterface> implementation);
    /// Deletes the host's backend. The single-worker backend takes its place, so that nothing that asks the
    /// backend afterwards finds none; the MPI thread stays.
    void shutdownMPIImplementation();

    /// The installed backend as the core calls it: every call reaches the host's backend (a backend that is also a
    /// PairExchangeInterface is one here too), except that a call of a job that a wait gave up on never returns into
    /// the job (see waitForMessages).
    const WorldInterface& implementation() const { return *m_implementation; }
    WorldInterface& implementation() { return *m_implementation; }
    /// The rank the backend reported when it was installed.
    std::uint32_t ownNodeRank() const { return m_ownNodeRank; }
    /// This process's position in workerNodes(); 0 is the master process.
    std::uint32_t ownNodeIndex() const { return m_ownNodeIndex; }
    /// Every process of the run in rank order, this one included: the worker tree's container.
    const std::vector<WorkerNode>& workerNodes() const { return *m_workerNodes; }
    std::vector<WorkerNode>& workerNodes() { return *m_workerNodes; }
    /// This process's record among workerNodes().
    WorkerNode& ownWorkerNode() { return (*m_workerNodes)[m_ownNodeIndex]; }

    /// With distributed computation, queues `job` on the MPI thread; otherwise does nothing. The future
    /// of a job that was not queued is done at once.
    BackgroundWorker::Future queueRunInMPIThread(const Job& job);
    /// With distributed computation, queues on the MPI thread one job that calls `job` for every worker
    /// node whose rank differs from this process's, in node order.
    BackgroundWorker::Future queueSynchronizeWithAllNodes(const NodeJob& job);
    /// Sets `result` to `value` folded over all workers, in one job on the MPI thread that runs
    /// reduceGlobally_ThisThread. With one worker, or without distributed computation, `result` is `value` at
    /// once and nothing is queued. `result` must stay alive and untouched until waitForMessages returns.
    template <class T, class Fold>
    BackgroundWorker::Future queueReduceGlobally(const T& value, T& result, Fold fold)
    {
        result = value;
        if (m_workerNodes->size() <= 1 || !m_implementation->supportsDistributedComputation())
            return {};
        return queueRunInMPIThread([this, value, &result, fold] { result = reduceGlobally_ThisThread(value, fold); });
    }
    /// `value` folded over all workers, on the calling thread (the MPI thread, or a caller that knows no job
    /// talks to the backend meanwhile): the records are gathered at worker 0 as raw bytes of their size, folded
    /// there in worker order (`fold(sofar, next)`, starting from worker 0's record) and the result is broadcast.
    /// Any trivially copyable record works (a flag pair, a statistic). With one worker, or without distributed
    /// computation, `value` itself.
    template <class T, class Fold>
    T reduceGlobally_ThisThread(const T& value, Fold fold)
    {
        static_assert(std::is_trivially_copyable_v<T>, "Reduced values travel as plain bytes");
        const std::size_t workers = m_workerNodes->size();
        if (workers <= 1 || !m_implementation->supportsDistributedComputation())
            return value;
        std::vector<T> values(workers);
        m_implementation->gatherData(reinterpret_cast<const unsigned char*>(&value), sizeof(T),
            reinterpret_cast<unsigned char*>(values.data()), 0);
        T folded = value;
        if (m_ownNodeRank == 0) {
            folded = values.front();
            for (std::size_t i = 1; i < workers; ++i)
                folded = fold(folded, values[i]);
        }
        m_implementation->broadcastData(reinterpret_cast<unsigned char*>(&folded), sizeof(T), 0);
        return folded;
    }
    /// The same walk with a pairwise exchange: with a node of higher rank `send` then `receive`, with a node of
    /// lower rank `receive` then `send`, so every pair of workers meets in a matching order.
    BackgroundWorker::Future queueSynchronizeWithAllNodes(const NodeJob& send, const NodeJob& receive);
    /// The own worker's record, read only.
    const WorkerNode& ownWorkerNode() const { return (*m_workerNodes)[m_ownNodeIndex]; }
    /// Blocks until every job queued so far has run; returns at once without distributed computation. `text`
    /// names the checkpoint. With the backend's busy waiting, outside a parallel region, the OpenMP threads spin
    /// meanwhile. The time-out counts the time this process ran (RunningClock): a job whose workers were all stopped
    /// and continued together goes on. A wait longer than the backend's time-out throws MPI::TimeoutException
    /// "Timeout occured during MPI synchronization during " + text; after a job failed every wait ends at once in
    /// std::runtime_error "Shutting down as requested by the MPI thread: " + the job's error (without a cause, after
    /// sleeping the time-out plus one second, "Shutting down as requested by the MPI thread").
    ///
    /// A wait that runs out of time gives the MPI thread up, since its caller unwinds while the job may still hold
    /// references into the caller's frames: the time-out becomes the shutdown cause (so later waits end at once in
    /// the shutdown error, a MPI::TimeoutException), no further job starts, and a job that is still running never
    /// goes on past its next backend call, which does not return (nor passes on its error) but parks the MPI thread
    /// until the process ends. The wait throws once the thread has come to rest (parked, or its job ended) or its
    /// pause after the time-out has passed, whichever is first.
    void waitForMessages(const std::string& text);
    /// The same for one job.
    void waitForMessages(const BackgroundWorker::Future& future, const std::string& text);
    /// The timed wait itself (no busy waiting).
    void waitForMessagesImpl(const BackgroundWorker::Future& future, const std::string& text);
    /// For destructors and clean-up: the same timed wait for one job, or for every job queued so far, that never
    /// throws. True when the job has run or the MPI thread stopped, so that nothing it does still touches the
    /// caller's data; false on a time-out, logged at critical level unless a shutdown was requested (its cause
    /// reaches the host through the waits that throw). A time-out gives the MPI thread up as a throwing wait does,
    /// and returns once the thread has come to rest or a second has passed.
    bool waitForMessagesQuietly(const BackgroundWorker::Future& future, const std::string& text) noexcept;
    bool waitForMessagesQuietly(const std::string& text) noexcept;
    /// Runs `wait` on the calling thread while the other threads of an OpenMP team spin (the last two of the team
    /// do not), so that the cores stay warm; an exception of `wait` reaches the caller after the team ended.
    template <class Wait>
    void fakeCPULoad(const Wait& wait)
    {
        fakeCPULoadImpl(std::function<void()>(wait));
    }
    /// Writes the message ring to the log, oldest first, after "The last mpi messages are:"; the ring stays. Only the
    /// newest messages up to the count a host chose (setLoggedMessageCount) are written.
    void logCachedMpiMessages() const;
    /// How many of the ring's newest messages a failed wait logs: all 128 unless the host takes fewer (a program
    /// whose account of a time-out should not follow a hundred lines of trace per worker).
    void setLoggedMessageCount(std::size_t count) { m_loggedMessageCount.store(count); }
    /// Logs an MPI message at once with the backend's verbose logging, otherwise keeps it in the ring of the last
    /// 128 messages.
    void logMpiMessage(const std::string& text);
    /// Reports a failed wait at `checkpoint` and throws (see waitForMessages).
    [[noreturn]] void throwFatalException(const std::string& checkpoint);
    /// Notes that a wait of this worker for the others that began at `start` (steady clock) ran out of time: a wait
    /// for a job of the MPI thread, or for a gathered column, which gives no transfer of the backend up itself. The
    /// first one counts.
    void noteTimedOutWait(std::chrono::steady_clock::time_point start);
    /// When the first wait noted by noteTimedOutWait began, since the backend was installed; none while none ran out
    /// of time. A backend that announces this worker's failure tells the others how long that wait lasted, so that
    /// the one it waited for can tell it was the one.
    std::optional<std::chrono::steady_clock::time_point> timedOutWaitStart() const;
    /// For a backend's transfer that waits: true on the MPI thread while it runs a job that a wait has given up on.
    /// The job never sees the transfer's end (its next return from the backend parks the thread), so the transfer
    /// may end at once, and must then leave no operation behind that writes into the memory it was given.
    static bool runningJobGivenUp();
    /// Makes every wait that ends from now on end in the shutdown error; set when a job of the MPI thread failed,
    /// with the job's error as `cause` (the first cause is kept). Installing a backend clears it. A job that ended
    /// in MPI::TimeoutException (`timedOut`) makes the shutdown error a MPI::TimeoutException too. A job that met
    /// a time-out or MPI::RunStoppedError stops the MPI thread without being logged as an unhandled failure.
    void requestShutdown(const std::string& cause = {}, bool timedOut = false);
    bool shutdownRequested() const { return m_shutdownRequested.load(); }
    /// The cause the first request for shutdown gave; empty when none did.
    std::string shutdownCause() const;
    /// Gathers the items of every worker's `local` set at the worker of rank `root`. On the root `out` is
    /// resized to the total item count and receives the local columns of the same names, each column's arrival
    /// is reported to `stream`, and `started` runs once receiving has begun; the call returns when all columns are
    /// in place. A single worker copies all its enabled columns (the columns `out` lacks are added). Several
    /// workers (collective) move the enabled persistent columns of plain items, which the root's `out` and every
    /// worker's `local` must hold alike: the root's own items first, then each other worker's in worker order,
    /// in messages of at most `chunkBytes`. A null `out` on the root is the error "Output BufferSet is nullptr!"
    /// (critical message and std::runtime_error).
    void gatherBufferSet(const BufferSet& local, unsigned root, BufferSet* out, BufferStreamFunc* stream,
        const std::function<void()>& started, std::size_t chunkBytes);
    /// Sends `set` to the worker of `rank`: its buffer stream (no writer flags, the columns with flag 2) as a
    /// uint64 byte count and, when that is not 0, the bytes. A null set sends the count 0. On the MPI thread.
    void sendBufferSet(BufferSet* set, unsigned int rank);
    /// Receives what sendBufferSet sent from `rank` and loads it into `set` with the stream reader's `policy`
    /// (a BufferSet::NewBufferLoadPolicy), masks and no matching by "ID". The count 0 loads nothing; a null set
    /// receives and drops the bytes. The reader sees exactly the bytes that arrived, so no count in the stream
    /// can reach beyond them. On the MPI thread.
    void receiveBufferset(
        BufferSet* set, std::uint32_t policy, std::uint32_t flagMask, std::uint32_t flagMaskAny, unsigned int rank);
    /// Milliseconds spent in waitForMessages and waitForMessagesImpl since the process started. The solver
    /// graph reads it around each step, so that waiting for other workers does not count as this worker's load.
    double accumulatedMessageWaitTime() const { return m_accumulatedMessageWaitTime.load(std::memory_order_relaxed); }
    /// The same sum, as load balancing logs it.
    double totalWaitTime() const { return accumulatedMessageWaitTime(); }
    /// Queues the job that hands every worker the global offset of the items it adds (the sum of the counts of
    /// the workers of lower rank) and the total over all workers. `offset` and `total` must stay alive until the
    /// wait; without distributed computation offset is 0 and total the own count, at once.
    BackgroundWorker::Future queueAddedItemOffsets(std::uint64_t count, std::uint64_t& offset, std::uint64_t& total);

    // Halo-exchange registry.

    /// With distributed computation, appends `domain` (twice when registered twice); otherwise nothing.
    void registerSynchronizationDomain(SynchronizationDomain* domain);
    /// Removes every occurrence of `domain`, whatever the backend is now.
    void unregisterSynchronizationDomain(SynchronizationDomain* domain);
    /// Called when the core shuts down: the domains stay alive but no longer registered.
    void unregisterAllSynchronizationDomains();
    const std::vector<SynchronizationDomain*>& synchronizationDomains() const { return m_synchronizationDomains; }
    /// Hands every registered domain the other workers within its query radius of this worker's ownership box
    /// (every other worker when the domain does not ask for radius-based neighbours), in worker order.
    void updateNeighborNodes();
    /// Scratch bytes of every transfer that packs particle data; used by one MPI job at a time.
    std::vector<unsigned char>& sendBuffer() { return m_sendBuffer; }
    /// With distributed computation, makes every worker take rank 0's ownership boxes (one broadcast per worker)
    /// and waits at "synchronizeOwnershipAABBs".
    void synchronizeDomainsAfterFrameLoading();

    // Worker tree.

    WorkerContainer& workerContainer();
    const WorkerContainer& workerContainer() const;
    /// The nodes of the worker tree; element 0 is the root.
    const std::vector<BVHNode>& workerTreeNodes() const;
    const AABB& structureAABB() const { return m_structureAABB; }
    void setStructureAABB(const AABB& box) { m_structureAABB = box; }
    /// True once a tree over two or more workers was built or loaded for the installed backend (a new backend
    /// starts without one).
    bool hasWorkerTree() const;
    /// Builds a fresh worker tree over `box` and derives the ownership boxes; `domain` (may be null) is
    /// the MPI domain object of the scene.
    void buildWorkerTree(MpiDomain* domain, const AABB& box);
    /// Builds the tree over the scene's default box: the sources and dynamic solids (computeSourcesAABB),
    /// widened by 1e-6, or (-1, -1, -1)..(1, 1, 1) when there are none.
    void buildDefaultWorkerTree(Scene* scene);
    /// Makes sure the scene has its MPI domain object (creating "MpiDomain_1") and lets it load the tree of the
    /// current frame or build the default one, then every worker takes rank 0's ownership boxes.
    void buildOrLoadWorkerTree(Scene* scene);
    /// Turns the node boxes into ownership regions (outer faces at infinity) and copies each leaf's box into
    /// its worker's ownership box.
    void finalizeOwnershipAABBs();
    /// Writes the worker tree stream: version 52, worker count, structure box, decomposition box, tree
    /// version 54, then one 40-byte record per node in pre-order.
    void writeWorkerTreeToStream(std::ostream& out) const;
    /// Reads the worker tree stream; true when a tree was read and installed. A stream that is short or does not
    /// describe a tree of its worker count is refused with nothing changed.
    bool loadWorkerTreeFromStream(std::istream& in);

    // Load balancing.

    /// One balancing pass on every worker at once: rank 0 gathers the measurements, moves the split planes
    /// towards equal load (or rebuilds the tree when the simulated region changed its shape) and sends the new
    /// ownership boxes. True when the boxes changed.
    bool performLoadBalancing(Scene* scene);
    using LoadBalancingHook = std::function<bool(World&)>;
    /// A hook that stands for the load balancer in tests of its callers: it may move the ownership boxes and
    /// returns whether it did.
    void setLoadBalancingHook(LoadBalancingHook hook) { m_loadBalancingHook = std::move(hook); }
    using FrameCommitCheck = std::function<void()>;
    /// A check the host makes on the worker that keeps the frame record before each frame of a run is committed (its
    /// record written): a host whose other workers may have ended the run without this one (a stopped worker that the
    /// job's end woke) throws there, so that nothing is recorded after the run's end was told, and the frame's files go
    /// with the failed save. None by default.
    void setFrameCommitCheck(FrameCommitCheck check) { m_frameCommitCheck = std::move(check); }
    /// Runs the host's check (setFrameCommitCheck), if there is one.
    void checkFrameCommit() const
    {
        if (m_frameCommitCheck)
            m_frameCommitCheck();
    }
    /// The balancing pass itself, without the hook: the load balancer the distribution area registers
    /// (mpi_loadbalancer.cpp).
    bool balanceLoad(Scene* scene);
    /// The window of load measurements: the values at (start + j) mod size for j < count.
    struct MetricWindow
    {
        std::uint64_t m_start = 0;
        std::uint64_t m_count = 0;
        std::vector<double> m_values = std::vector<double>(128, 0.0);
    };
    const MetricWindow& metricWindow() const { return m_metricWindow; }
    /// Starts the balancing afresh, as a run that goes on from a stored frame starts it: an empty window, every
    /// worker's measurements at 0 and the splits' step sizes at their start (rank 0's tree records). Every worker
    /// calls it at a frame it loads, and a distributed run at every frame it saves, which the frames do not store.
    void restartLoadBalancing();
    /// What worker 0 learnt at its balancing passes, in worker order: every worker's fluid particles at the last
    /// pass and its computing time in milliseconds summed over the passes since the record was last taken. Empty
    /// on the other workers and before the first pass.
    struct BalanceRecord
    {
        std::vector<double> m_particles;
        std::vector<double> m_computeMilliseconds;
        /// The least computing time over the most (1 while none was measured).
        double computeTimeLeastOverMost() const;
    };
    /// The record, whose summed computing times then start again from 0 (a host takes it at every frame).
    BalanceRecord takeBalanceRecord();

    // The world's work on a scene's MPI domain, which lies above the world: the distribution area registers these
    // when the library loads; performLoadBalancing (without a hook) and buildOrLoadWorkerTree call them.

    using LoadBalancer = bool (*)(World& world, Scene* scene);
    using WorkerTreeLoader = void (*)(World& world, Scene* scene);
    static void registerLoadBalancer(LoadBalancer balancer);
    static void registerWorkerTreeLoader(WorkerTreeLoader loader);

private:
    class GuardedBackend;
    class GuardedPairBackend;
    class RunningMpiJob;

    World();
    void fakeCPULoadImpl(const std::function<void()>& wait);
    /// The host's backend behind the guard that implementation() hands out.
    std::unique_ptr<WorldInterface> guardBackend(std::unique_ptr<WorldInterface> backend);
    /// throwFatalException for a wait on `givenUp`'s job, which ran out of time when `givenUp` is set: the MPI thread
    /// is given up before the wait throws.
    [[noreturn]] void failWait(const std::string& checkpoint, const BackgroundWorker::Future* givenUp);
    /// Gives the MPI thread up (see waitForMessages) with the shutdown cause `cause`, and waits until the thread has
    /// come to rest (parked or stopped, or `future`'s job ended) or `until` has passed.
    void giveUpMpiThread(
        const BackgroundWorker::Future& future, const std::string& cause, std::chrono::steady_clock::time_point until);
    /// Marks the calling thread as the MPI thread `thread` running a job (null: none), for the job's duration.
    static void markMpiJobThread(BackgroundWorker* thread);
    /// On the MPI thread in a job that was given up: parks the thread; elsewhere nothing.
    void parkIfGivenUp();
    /// Marks `thread` stopped, tells its waiters and sleeps until the process ends.
    [[noreturn]] static void parkMpiThread(BackgroundWorker& thread);
    /// Lets the MPI thread go before another takes its place: it is joined, unless it was given up, which may park
    /// at any time and is never joined but kept until the process ends.
    void retireMpiThread();
    /// The future of the job queued last, empty when the queue is empty.
    BackgroundWorker::Future lastQueuedJob();
    /// The timed wait for one job; false when it ran out of time. Adds the time waited to the total.
    bool awaitMpiJob(const BackgroundWorker::Future& future);
    /// Ends the MPI thread after a job that met the run's stop (a time-out or MPI::RunStoppedError, `cause`).
    void stopAfterExpectedEnd(const std::string& cause, bool timedOut);
    BVHNode* workerTreeRoot();
    /// The build of buildWorkerTree without the domain's log: a fresh tree over `box` and its ownership boxes.
    void buildWorkerTreeOver(const AABB& box);
    /// The gather over several workers (see gatherBufferSet).
    void gatherBufferSetFromWorkers(const BufferSet& local, unsigned root, BufferSet* out, BufferStreamFunc* stream,
        const std::function<void()>& started, std::size_t chunkBytes);

    static constexpr std::size_t kCachedMessages = 128;
    // The waits of several threads (scenes stepped side by side, a job and its caller) log into the one ring.
    mutable std::mutex m_cachedMessagesMutex;
    std::uint64_t m_cachedMessagesStart = 0;
    std::uint64_t m_cachedMessagesCount = 0;
    std::vector<std::string> m_cachedMessages = std::vector<std::string>(kCachedMessages);
    std::atomic<std::size_t> m_loggedMessageCount { kCachedMessages };
    MetricWindow m_metricWindow;
    BalanceRecord m_balanceRecord;
    std::atomic<bool> m_shutdownRequested { false };
    /// noteTimedOutWait's start, in steady-clock ticks; 0 for none.
    std::atomic<std::int64_t> m_timedOutWaitStart { 0 };
    mutable std::mutex m_shutdownMutex;
    std::string m_shutdownCause;
    bool m_shutdownTimedOut = false;
    std::uint32_t m_ownNodeRank = 0;
    std::uint32_t m_ownNodeIndex = 0;
    struct WorkerTreeHolder;
    std::unique_ptr<WorkerTreeHolder> m_workerTree;
    /// The worker list inside the tree's container.
    std::vector<WorkerNode>* m_workerNodes = nullptr;
    AABB m_structureAABB;
    std::vector<SynchronizationDomain*> m_synchronizationDomains;
    std::vector<unsigned char> m_sendBuffer;
    LoadBalancingHook m_loadBalancingHook;
    FrameCommitCheck m_frameCommitCheck;
    std::unique_ptr<WorldInterface> m_implementation;
    /// The MPI thread: started by the first backend that distributes, then kept until it stops (a failed job, a
    /// give-up) and the next backend that distributes replaces it.
    std::unique_ptr<BackgroundWorker> m_mpiThread;
    /// A wait gave the MPI thread up: its running job parks at its next backend call, and no job starts.
    std::atomic<bool> m_mpiThreadGivenUp { false };
    // Atomic although the simulation thread does the waiting: a wait elsewhere must not tear the sum.
    std::atomic<double> m_accumulatedMessageWaitTime { 0.0 };
};

} // namespace Merix::Core::MPI
