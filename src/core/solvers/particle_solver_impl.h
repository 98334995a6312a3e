#pragma once

#ifndef MERIX_PARTICLE_SOLVER_PARTS
#error "core/solvers/particle_solver_impl.h is part of core/solvers/particle_solver.h; include that header"
#endif

// Template bodies of the parallel particle loops; included at the end of particle_solver.h.

#include "core/steps/particle_world_state.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace Merix::Core {

template <class Queue, class F>
void ParticleSolver::mapSimulationParticlesWithLocalData(ParticleWorldState& state,
    const std::vector<std::string>& writtenBuffers, const std::vector<NeighborDataDependency>& dependencies,
    const std::unique_ptr<Queue>& queue, const F& function, const ParallelUtils::ScheduleHints& hints)
{
    // Every dependency is asked, also after one was found missing.
    bool available = true;
    for (const NeighborDataDependency& dependency : dependencies)
        available = state.isNeighborDataAvailable(dependency) && available;
    // An exchange still in flight must land before anything appended here can overwrite its buffer.
    for (const std::string& name : writtenBuffers)
        state.waitForNeighborData(fluidDataGroup(name), nullptr);

    const std::size_t count = getNumParticles();
    if (available) {
        if (count > 0)
            queue->mapWithLocalData(count, function, hints);
    } else {
        for (const NeighborDataDependency& dependency : dependencies)
            state.requestNeighborData(dependency, queue.get());
        // Interior pass: overlaps the exchange, skips the particles that need the neighbours' data.
        if (count > 0) {
            queue->mapWithLocalData(
                count,
                [this, function](std::size_t i, auto& localData) {
                    if (!particleHasRemoteNeighbors(i))
                        function(i, localData);
                },
                hints);
        }
        for (const NeighborDataDependency& dependency : dependencies)
            state.waitForNeighborData(dependency.m_bufferGroup, queue.get());
        // Border pass over the list as it is now; the list may change before the queue runs.
        if (!m_borderParticleIndices.empty()) {
            queue->mapWithLocalData(
                m_borderParticleIndices.size(),
                [border = m_borderParticleIndices, function](
                    std::size_t k, auto& localData) { function(std::size_t { border[k] }, localData); },
                hints);
        }
    }

    for (const std::string& name : writtenBuffers) {
        if (name == "Position")
            setPositionsConsistentWithCollider(false, true);
        state.markAsModified(fluidDataGroup(name));
    }
}

template <class Queue, class F>
void ParticleSolver::mapSimulationParticles(ParticleWorldState& state, const std::vector<std::string>& writtenBuffers,
    const std::vector<NeighborDataDependency>& dependencies, const std::unique_ptr<Queue>& queue, const F& function,
    const ParallelUtils::ScheduleHints& hints)
{
    mapSimulationParticlesWithLocalData(
        state, writtenBuffers, dependencies, queue, [function](std::size_t i, auto&) { function(i); }, hints);
}

} // namespace Merix::Core
