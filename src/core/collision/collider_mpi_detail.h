#pragma once

// Pieces shared by the collider's two MPI passes, the hand-over of fluid particles to the worker that owns their
// position (collider_mpi.cpp) and the halo exchange set-up of the fluids' trees (bvh_collider.cpp): a fluid's
// positions and the growth of its particle set.

#include "core/solvers/particle_solver.h"
#include "core/utility/error_reporting.h"

#include <cstddef>
#include <new>

namespace Merix::Core::ColliderMpiDetail {

inline const Math::vec3f* positionsOf(ParticleSolver* fluid)
{
    return static_cast<const Math::vec3f*>(fluid->particleColumns().getRawBuffer("Position")->data());
}

/// Grows the set by `count`, reporting a failed allocation in the system's words.
inline void growParticles(ParticleSolver* fluid, std::size_t count)
{
    try {
        fluid->particleColumns().resize(count);
    } catch (const std::bad_alloc&) {
        logCritical(fluid->objectName().toStdString() + " is trying to allocate more memory than the system provides.");
        throw;
    }
}

} // namespace Merix::Core::ColliderMpiDetail
