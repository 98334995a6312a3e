#pragma once

#include "core/parallel/background_worker.h"

#include <cstdint>
#include <string>
#include <vector>

namespace Merix::Core {
class BufferSet;
} // namespace Merix::Core

namespace Merix::Core::MPI {

struct WorkerNode;

/// Base of the objects that take part in the halo exchange. Registers itself with the world when made (only
/// with distributed computation) and unregisters when destroyed.
class SynchronizationDomain
{
public:
    SynchronizationDomain();
    virtual ~SynchronizationDomain();
    SynchronizationDomain(const SynchronizationDomain&) = delete;
    SynchronizationDomain& operator=(const SynchronizationDomain&) = delete;

    /// Replaces the neighbouring workers.
    virtual void setMPINeighbors(const std::vector<WorkerNode*>& nodes) = 0;
    /// How far beyond a worker's ownership box this object needs that worker's data.
    virtual double queryRadius() const { return m_queryRadius; }
    virtual void setQueryRadius(double radius) { m_queryRadius = radius; }
    /// True: only workers whose box comes within the query radius are neighbours.
    virtual bool enableRadiusBasedMpiNeighbors() const { return m_radiusBasedNeighbors; }
    /// False makes every other worker a neighbour (particles that jump across the domain).
    void setEnableRadiusBasedMpiNeighbors(bool enable) { m_radiusBasedNeighbors = enable; }

    bool isRegistered() const { return m_registered; }
    void setRegistered(bool registered) { m_registered = registered; }

private:
    double m_queryRadius = 0.0;
    bool m_radiusBasedNeighbors = true;
    bool m_registered = false;
};

} // namespace Merix::Core::MPI
