#pragma once

#include "core/utility/aabb.h"

#include <cstdint>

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
    /// The worker's fluid particles of the current step, reported by the collider's partitioning.
    double m_numFluidParticles = 0.0;
    /// The chosen metric summed over the load-balancing window.
    double m_windowedMetric = 0.0;
};

/// Half-open membership of a position in an ownership box: min <= p < max on every axis; a NaN lies nowhere.
inline bool ownsPosition(const AABB& box, const float* p)
{
    return box.min()[0] <= p[0] && p[0] < box.max()[0] && box.min()[1] <= p[1] && p[1] < box.max()[1]
        && box.min()[2] <= p[2] && p[2] < box.max()[2];
}

} // namespace Merix::Core::MPI
