#include "core/timing/scene_state.h"

#include "core/workers/mpi_world.h"

namespace Merix::Core {

// The frame conversions read the node's frame settings and live with the scene (scene/scene_state_frames.cpp).

bool SceneState::synchronizedMPIDataAvailable() const
{
    return !MPI::World::Instance()->implementation().supportsDistributedComputation() || m_synchronizedMPIData;
}

} // namespace Merix::Core
