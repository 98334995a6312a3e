#pragma once

#include "core/buffers/buffer_group.h"
#include "core/steps/neighbor_data_dependency.h"
#include "core/steps/particle_synchronizer.h"

#include <string>
#include <unordered_map>
#include <vector>

namespace ParallelUtils {
class AbstractQueue;
}

namespace Merix::Core {

/// Knows, for every column a parallel loop reads from the neighbouring workers' particles, whether the
/// neighbours' copy is current, requested and on its way, or stale; requests and waits for the exchanges
/// through the particle synchronizers of each group. Also carries the time step size the solver steps use
/// and forwards their computing time to the MPI load balancing. One per scene, used on the simulation
/// thread; only the bodies it queues run inside a queue's execution. No locks.
class ParticleWorldState
{
public:
    enum class NeighborDataState {
        Available = 0, ///< current for the asked range, or the group has nothing to exchange
        Unavailable = 1,
        Requested = 2, ///< covers the asked range, but the exchange is still pending
    };

    struct GroupState
    {
        /// The range up to which the neighbours' copy is, or will be, current; 0 when stale.
        ParticleSynchronizer::Range range = 0;
        /// An exchange was started or queued and not yet waited for.
        bool requestPending = false;
    };

    ParticleWorldState() = default;
    ParticleWorldState(const ParticleWorldState&) = delete;
    ParticleWorldState& operator=(const ParticleWorldState&) = delete;

    /// True when the group has no synchronizer.
    bool isGroupEmpty(const std::string& groupName) const;
    /// Appends to the group's list (no duplicate check); the state does not own the synchronizer.
    void addParticleSynchronizerToGroup(const std::string& groupName, ParticleSynchronizer* synchronizer);
    /// Forgets the group's synchronizers and the records of all its columns.
    void removeGroup(const std::string& groupName);
    /// Forgets every record and synchronizer; the time step stays.
    void clear();

    NeighborDataState getNeighborDataState(const NeighborDataDependency& dependency) const;
    bool isNeighborDataAvailable(const NeighborDataDependency& dependency) const
    {
        return getNeighborDataState(dependency) == NeighborDataState::Available;
    }
    /// Starts the exchange when the data is unavailable: appended to `queue` as a master operation and a
    /// barrier, or at once without a queue. The record is pending from this call on.
    void requestNeighborData(const NeighborDataDependency& dependency, ParallelUtils::AbstractQueue* queue);
    /// Waits for a pending exchange, in `queue` or at once; the record stops pending when the wait has run.
    void waitForNeighborData(const BufferGroup& group, ParallelUtils::AbstractQueue* queue);
    /// The local column was written: the neighbours' copy is stale. Marking a column whose exchange is still
    /// pending is an error (critical message and std::runtime_error).
    void markAsModified(const BufferGroup& group);
    /// The neighbours' copy is current up to the dependency's range (exchanged outside this record).
    void markAsSynchronized(const NeighborDataDependency& dependency);
    /// After the neighbour search: only "ID" and "Position" of each group are current, for range 2.
    void resetAfterColliderUpdate();
    /// Adds computing time to this worker's load-balancing metric.
    void accumulateLoadBalancingMetric(double milliseconds);

    /// The record of a column, or null when it has none.
    const GroupState* groupState(const BufferGroup& group) const;

    /// The time step size of the solver steps: set by the simulation driver before it executes a solver
    /// graph; a step may change it.
    double m_timestep = 1.0;

private:
    const std::vector<ParticleSynchronizer*>* synchronizers(const std::string& groupName) const;

    std::unordered_map<BufferGroup, GroupState> m_groupStates;
    std::unordered_map<std::string, std::vector<ParticleSynchronizer*>> m_groupSynchronizers;
};

} // namespace Merix::Core
