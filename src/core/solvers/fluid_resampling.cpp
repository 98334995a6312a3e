#include "core/solvers/fluid_resampling.h"

#include "core/parallel/omp_wrappers.h"
#include "core/solvers/fluid_resampling_detail.h"
#include "core/solvers/particle_solver.h"
#include "core/workers/mpi_world.h"

#include <vector>

namespace Merix::Core {

unsigned long synchronizeAddedParticleIdsMpi(ParticleSolver* solver, unsigned long count)
{
    std::uint64_t total = count;
    std::uint64_t offset = 0;
    MPI::World* world = MPI::World::Instance();
    const BackgroundWorker::Future future = world->queueAddedItemOffsets(count, offset, total);
    world->waitForMessages(future, "Synchronizing IDs after refinement / simplification");
    solver->setNextParticleId(solver->nextParticleId() + static_cast<std::uint32_t>(total - count));
    return static_cast<unsigned long>(offset);
}

namespace FluidResamplingDetail {

std::unique_ptr<ParallelUtils::AbstractQueue> settleAppendedParticles(ParticleSolver* solver, std::size_t first,
    const std::vector<ParticleHistory::ParticleWithParent>& lineage, std::uint32_t offset)
{
    auto list = std::make_unique<ParallelUtils::OpList<>>(OMP::get_max_threads());
    if (lineage.empty())
        return list;
    std::uint8_t* const flags = solver->particleStates();
    unsigned int* const ids = solver->particleColumns().getTypedBuffer<unsigned int>("ID")->typedData();
    const ParticleHistory::ParticleWithParent* const parents = lineage.data();
    const ParticleHistory::AppendedRecords records = solver->getParticleHistory()->appendForOverwrite(lineage.size());
    list->map(lineage.size(), [=](std::size_t k) {
        const std::size_t i = first + k;
        flags[i] = finalAppendedFlags(flags[i]);
        ids[i] += offset;
        records.ids[k] = ids[i];
        records.parentIds[k] = parents[k].parentId;
        records.parentLevels[k] = parents[k].parentLevel;
    });
    return list;
}

} // namespace FluidResamplingDetail

} // namespace Merix::Core
