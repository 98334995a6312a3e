#pragma once

#include "core/distribution/mpi_world_interface.h"
#include "core/parallel/background_worker.h"
#include "core/utility/aabb.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

namespace Merix::Core::MPI {

/// One process of the run, as the world lists them.
struct WorkerNode
{
    /// The region whose particles this worker owns: p belongs to it when min <= p < max on every axis.
    AABB m_ownershipAABB;
    /// The ownership box before the latest load balancing.
    AABB m_previousOwnershipAABB;
    /// The box of the worker's fluid particles, written each step by the neighbour search.
    AABB m_particleAABB;
    /// Equal to the worker's index in the list.
    std::uint32_t m_rank = 0;
    /// Milliseconds of computing time since the last load balancing; the solver steps add to this
    /// worker's record, the load balancer reads the records and resets this worker's.
    double m_loadBalancingMetric = 0.0;
    double m_numFluidParticles = 0.0;
    /// The chosen metric summed over the load-balancing window.
    double m_windowedMetric = 0.0;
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
    /// Every process of the run in rank order, this one included.
    const std::vector<WorkerNode>& workerNodes() const { return m_workerNodes; }
    /// This process's record among workerNodes().
    WorkerNode& ownWorkerNode() { return m_workerNodes[m_ownNodeIndex]; }

    /// With distributed computation, queues `job` on the MPI thread; otherwise does nothing. The future
    /// of a job that was not queued is done at once.
    BackgroundWorker::Future queueRunInMPIThread(const Job& job);
    /// With distributed computation, queues on the MPI thread one job that calls `job` for every worker
    /// node whose rank differs from this process's, in node order.
    BackgroundWorker::Future queueSynchronizeWithAllNodes(const NodeJob& job);
    /// Sets `result` to `value` folded over all workers: the values are gathered at worker 0, folded there
    /// in worker order (`fold(sofar, next)`) and the result is broadcast, all in one job on the MPI thread.
    /// With one worker, or without distributed computation, `result` is `value` at once. `result` must stay
    /// alive and untouched until waitForMessages returns.
    template <class T, class Fold>
    BackgroundWorker::Future queueReduceGlobally(const T& value, T& result, Fold fold)
    {
        static_assert(std::is_trivially_copyable_v<T>, "Reduced values travel as plain bytes");
        const std::size_t workers = m_workerNodes.size();
        if (workers <= 1 || !m_implementation->supportsDistributedComputation()) {
            result = value;
            return {};
        }
        const std::uint32_t ownRank = m_ownNodeRank;
        return queueRunInMPIThread([this, value, &result, fold, workers, ownRank] {
            std::vector<T> values(workers);
            m_implementation->gatherData(reinterpret_cast<const unsigned char*>(&value), sizeof(T),
                reinterpret_cast<unsigned char*>(values.data()), 0);
            T folded = value;
            if (ownRank == 0) {
                folded = values.front();
                for (std::size_t i = 1; i < workers; ++i)
                    folded = fold(folded, values[i]);
            }
            m_implementation->broadcastData(reinterpret_cast<unsigned char*>(&folded), sizeof(T), 0);
            result = folded;
        });
    }
    /// The same walk with a pairwise exchange: with a node of higher rank `send` then `receive`, with a node of
    /// lower rank `receive` then `send`, so every pair of workers meets in a matching order.
    BackgroundWorker::Future queueSynchronizeWithAllNodes(const NodeJob& send, const NodeJob& receive);
    /// The own worker's record, read only.
    const WorkerNode& ownWorkerNode() const { return m_workerNodes[m_ownNodeIndex]; }
    /// Blocks until the last queued job has run; returns at once without distributed computation. `text`
    /// names what is waited for.
    void waitForMessages(const std::string& text);
    void waitForMessagesImpl(const BackgroundWorker::Future& future, const std::string& text);
    /// Milliseconds spent in waitForMessages and waitForMessagesImpl since the process started. The solver
    /// graph reads it around each step, so that waiting for other workers does not count as this worker's load.
    double accumulatedMessageWaitTime() const { return m_accumulatedMessageWaitTime.load(std::memory_order_relaxed); }

    /// Called when the core shuts down. The registry of synchronisation domains arrives with the halo
    /// exchange; until then there is nothing to release.
    void unregisterAllSynchronizationDomains() { }

private:
    World();

    std::uint32_t m_ownNodeRank = 0;
    std::uint32_t m_ownNodeIndex = 0;
    std::vector<WorkerNode> m_workerNodes;
    std::unique_ptr<WorldInterface> m_implementation;
    /// The MPI thread; only while the backend distributes.
    std::unique_ptr<BackgroundWorker> m_mpiThread;
    BackgroundWorker::Future m_lastJob;
    // Atomic although the simulation thread does the waiting: a wait elsewhere must not tear the sum.
    std::atomic<double> m_accumulatedMessageWaitTime { 0.0 };
};

} // namespace Merix::Core::MPI
