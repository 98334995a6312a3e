#pragma once

#include "core/distribution/mpi_world_interface.h"
#include "core/distribution/worker_node.h"
#include "core/parallel/background_worker.h"
#include "core/utility/aabb.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <mutex>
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
    /// the number in place; a column of a finished stream that never arrived has none.
    std::size_t operator()(const std::string& name, std::size_t items);

private:
    std::mutex m_mutex;
    std::condition_variable m_arrived;
    std::map<std::string, std::size_t> m_available;
    bool m_finished = false;
};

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
    /// process's rank and the worker count from it, and starts the MPI thread when the backend distributes.
    /// A null backend installs the single-worker one, so the world is never without a backend.
    void setMPIImplementation(std::unique_ptr<WorldInterface> implementation);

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
        if (m_workerNodes->size() <= 1 || !m_implementation->supportsDistributedComputation()) {
            result = value;
            return {};
        }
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
    /// Blocks until the last queued job has run; returns at once without distributed computation. `text`
    /// names what is waited for.
    void waitForMessages(const std::string& text);
    void waitForMessagesImpl(const BackgroundWorker::Future& future, const std::string& text);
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

    // Worker tree.

    WorkerContainer& workerContainer();
    const WorkerContainer& workerContainer() const;
    /// The nodes of the worker tree; element 0 is the root.
    const std::vector<BVHNode>& workerTreeNodes() const;
    const AABB& structureAABB() const { return m_structureAABB; }
    void setStructureAABB(const AABB& box) { m_structureAABB = box; }
    /// Builds a fresh worker tree over `box` and derives the ownership boxes; `domain` (may be null) is
    /// the MPI domain object of the scene.
    void buildWorkerTree(MpiDomain* domain, const AABB& box);
    /// Turns the node boxes into ownership regions (outer faces at +-10000) and copies each leaf's box into
    /// its worker's ownership box.
    void finalizeOwnershipAABBs();
    /// Writes the worker tree stream: version 52, worker count, structure box, decomposition box, tree
    /// version 54, then one 40-byte record per node in pre-order.
    void writeWorkerTreeToStream(std::ostream& out) const;
    /// Reads the worker tree stream; true when a tree was read and installed. A stream that is short or does not
    /// describe a tree of its worker count is refused with nothing changed.
    bool loadWorkerTreeFromStream(std::istream& in);

    // Load balancing, not balancing yet: copies every ownership box to the previous one, zeroes this worker's loads
    // and keeps the boxes. Returns true when the boxes were rebuilt, which only the test hook does for now.
    bool performLoadBalancing(Scene* scene);
    using LoadBalancingHook = std::function<bool(World&)>;
    /// A hook that stands for the load balancer: it may move the ownership boxes and returns whether it did.
    void setLoadBalancingHook(LoadBalancingHook hook) { m_loadBalancingHook = std::move(hook); }

private:
    World();
    /// The gather over several workers (see gatherBufferSet).
    void gatherBufferSetFromWorkers(const BufferSet& local, unsigned root, BufferSet* out, BufferStreamFunc* stream,
        const std::function<void()>& started, std::size_t chunkBytes);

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
    std::unique_ptr<WorldInterface> m_implementation;
    /// The MPI thread; only while the backend distributes.
    std::unique_ptr<BackgroundWorker> m_mpiThread;
    BackgroundWorker::Future m_lastJob;
    // Atomic although the simulation thread does the waiting: a wait elsewhere must not tear the sum.
    std::atomic<double> m_accumulatedMessageWaitTime { 0.0 };
};

} // namespace Merix::Core::MPI
