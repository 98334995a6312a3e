#pragma once

#include "core/buffers/buffer_group.h"
#include "core/steps/particle_synchronizer.h"

namespace Merix::Core {

/// A column that a parallel loop reads from the neighbouring workers' particles, and how far around
/// this worker's region it needs it.
struct NeighborDataDependency
{
    BufferGroup m_bufferGroup;
    ParticleSynchronizer::Range m_range = 0;
};

} // namespace Merix::Core
