#pragma once

// The block form of ParticleSolver::mapSimulationParticles, for passes whose body takes whole ascending index
// ranges: such a body keeps its state in registers across a block and can look ahead of the particle in hand.
// Kept out of particle_solver_impl.h, which nearly every solver source includes.

#include "core/parallel/op_list.h"
#include "core/solvers/particle_solver.h"
#include "core/steps/particle_world_state.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Merix::Core {

/// As ParticleSolver::mapSimulationParticles, with `body(begin, end)` for ranges of ascending indices instead of a
/// call per particle: whole blocks when the neighbour data is available; else the exchange request, the interior
/// pass in runs of particles without remote neighbours, the wait and the border particles one at a time.
template <class Queue, class F>
void mapSimulationParticleBlocks(ParticleSolver& solver, ParticleWorldState& state,
    const std::vector<std::string>& writtenBuffers, const std::vector<NeighborDataDependency>& dependencies,
    const std::unique_ptr<Queue>& queue, const F& body, const ParallelUtils::ScheduleHints& hints = {})
{
    // Every dependency is asked, also after one was found missing.
    bool available = true;
    for (const NeighborDataDependency& dependency : dependencies)
        available = state.isNeighborDataAvailable(dependency) && available;
    // An exchange still in flight must land before anything appended here can overwrite its buffer.
    for (const std::string& name : writtenBuffers)
        state.waitForNeighborData(ParticleSolver::fluidDataGroup(name), nullptr);

    const std::size_t count = solver.getNumParticles();
    if (available) {
        if (count > 0)
            queue->mapWithoutLocalData(count, ParallelUtils::blockBody(body), hints);
    } else {
        for (const NeighborDataDependency& dependency : dependencies)
            state.requestNeighborData(dependency, queue.get());
        // Interior pass: overlaps the exchange, skips the particles that need the neighbours' data.
        if (count > 0) {
            const ParticleSolver* source = &solver;
            queue->mapWithoutLocalData(count,
                ParallelUtils::blockBody([source, body](std::size_t begin, std::size_t end) {
                    for (std::size_t i = begin; i < end;) {
                        while (i < end && source->particleHasRemoteNeighbors(i))
                            ++i;
                        std::size_t run = i;
                        while (run < end && !source->particleHasRemoteNeighbors(run))
                            ++run;
                        if (i < run)
                            body(i, run);
                        i = run;
                    }
                }),
                hints);
        }
        for (const NeighborDataDependency& dependency : dependencies)
            state.waitForNeighborData(dependency.m_bufferGroup, queue.get());
        // Border pass over the list as it is now; the list may change before the queue runs.
        if (!solver.m_borderParticleIndices.empty()) {
            queue->mapWithoutLocalData(solver.m_borderParticleIndices.size(),
                ParallelUtils::blockBody(
                    [border = solver.m_borderParticleIndices, body](std::size_t begin, std::size_t end) {
                        for (std::size_t k = begin; k < end; ++k)
                            body(std::size_t { border[k] }, std::size_t { border[k] } + 1);
                    }),
                hints);
        }
    }

    for (const std::string& name : writtenBuffers) {
        if (name == "Position")
            solver.setPositionsConsistentWithCollider(false, true);
        state.markAsModified(ParticleSolver::fluidDataGroup(name));
    }
}

} // namespace Merix::Core
