// The density step as a whole: the merged first passes and their reports, the thinning of a freshly filled closed
// domain, the MPI workers' agreement on what changed, the marks and the second pass after removals.

#include "core/buffers/buffer_group.h"
#include "core/parallel/merged_execution.h"
#include "core/parallel/omp_wrappers.h"
#include "core/parallel/op_list.h"
#include "core/parallel/sort.h"
#include "core/solvers/density_update.h"
#include "core/solvers/sph_solver.h"
#include "core/steps/particle_world_state.h"
#include "core/timing/scene_state.h"
#include "core/utility/inline_singleton.h"
#include "core/workers/mpi_world.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace Merix::Core {

namespace {

using Queues = std::vector<std::unique_ptr<ParallelUtils::AbstractQueue>>;

/// A thinned particle is marked deleted and moved out of every kernel support.
constexpr float kThinnedCoordinate = 9999999.0f;
constexpr std::uint8_t kThinnedFlags = 1;
/// The "Flags" bit of the particles a one-time source placed; only they take part in the thinning.
constexpr std::uint8_t kEmitted = 0x04;

/// The sum of the normalised densities of the considered particles and their number.
struct FillRatioSum
{
    double sum = 0.0;
    double count = 0.0;
};

struct NoFillRatioSum
{
    FillRatioSum operator()(int) const { return {}; }
};

/// The density pass's report for one solver: the agreed flags, the counts and the deletion records.
SphDensityUpdate::StatsCallback statsCallback(SphSolver* solver, SphDensityUpdate::MPISyncData& sync)
{
    const double time = solver->scene() ? solver->currentSceneState().m_time : 0.0;
    return
        [solver, &sync, time](const SphDensityUpdate::Stats& stats, const SphDensityUpdate::DeletedRecords& records) {
            if (stats.deletedParticles != 0)
                sync.particlesRemoved = true;
            if (stats.velocitiesChanged)
                sync.velocitiesChanged = true;
            solver->setNumUnscriptedParticles(
                solver->numUnscriptedParticles() + static_cast<std::uint64_t>(stats.unscriptedParticles));
            solver->addDeletedParticles(stats.deletedParticles);
            if (DeletedParticlesSerializer* serializer = solver->getDeletedParticlesSerializer())
                serializer->addParticles(records, solver, time);
        };
}

} // namespace

void SphDensityUpdate::execute(ParticleWorldState& state)
{
    computeDensity(state);
    runCorrectionForClosedDomains(state);
}

void SphDensityUpdate::computeDensity(ParticleWorldState& state)
{
    MPISyncData sync;
    Queues queues;
    queues.reserve(m_instances.size());
    for (SphSolver* solver : m_instances) {
        solver->setNumUnscriptedParticles(0);
        const bool stored
            = solver->storeSelfNeighbors() && solver->storeExternalNeighbors() && !solver->m_neighborsOutdated;
        queues.push_back(computeFluidParticleDensity(solver, state, stored, m_fluidFilterMask, m_secondaryFilterMask,
            true, statsCallback(solver, sync), solver->stuckPrevention() && m_allowParticleDeletion,
            m_protectFlaggedParticles));
    }
    ParallelUtils::mergedExecution(queues);

    if (m_removeParticlesToAchieveRestDensity && removeParticlesToAchieveRestDensity(state))
        sync.particlesRemoved = true;

    // Every worker takes part, also one without members: the others may have changed particles it sees.
    MPI::World& world = *MPI::World::Instance();
    if (world.implementation().supportsDistributedComputation()) {
        MPISyncData agreed;
        world.queueReduceGlobally(sync, agreed, [](const MPISyncData& a, const MPISyncData& b) {
            return MPISyncData { a.particlesRemoved || b.particlesRemoved, a.velocitiesChanged || b.velocitiesChanged };
        });
        world.waitForMessages("Reducing density post synchronization.");
        sync = agreed;
    }

    const BufferGroup flags("Fluids", "Flags");
    if (sync.velocitiesChanged) {
        state.markAsModified(flags);
        const BufferGroup velocity("Fluids", "Velocity");
        state.waitForNeighborData(velocity, nullptr);
        state.markAsModified(velocity);
    }
    if (sync.particlesRemoved) {
        if (!sync.velocitiesChanged)
            state.markAsModified(flags);
        state.markAsModified(BufferGroup("Fluids", "Position"));
        // Removed particles keep their list entries but lie far away: the stored lists serve the second pass.
        queues.clear();
        for (SphSolver* solver : m_instances)
            queues.push_back(computeFluidParticleDensity(
                solver, state, true, m_fluidFilterMask, m_secondaryFilterMask, false, {}, false, false));
        ParallelUtils::mergedExecution(queues);
    }
}

bool SphDensityUpdate::removeParticlesToAchieveRestDensity(ParticleWorldState& state)
{
    std::vector<std::uint32_t> candidates;
    for (SphSolver* solver : m_instances) {
        if (!solver->pendingThinningRequest())
            continue;
        solver->clearPendingThinningRequest();

        const std::size_t count = solver->getNumParticles();
        candidates.resize(count);
        const auto sentinel = static_cast<std::uint32_t>(count + 1);
        const double target = solver->targetFillRatio();
        const std::uint8_t* flags = solver->m_flags.data();
        const float* densities = solver->m_densities.data();
        std::uint32_t* keys = candidates.data();
        FillRatioSum total;
        {
            auto list = std::make_unique<ParallelUtils::OpList<unsigned char, NoFillRatioSum>>(
                OMP::get_max_threads(), NoFillRatioSum {});
            solver->mapSimulationParticlesWithLocalData(
                state, {}, { ParticleSolver::fluidNeighborDependency("Flags", 1) }, list,
                [solver, flags, densities, keys, sentinel, target](std::size_t i, FillRatioSum& local) {
                    keys[i] = sentinel;
                    if ((flags[i] & kEmitted) == 0)
                        return;
                    const double ratio = static_cast<double>(densities[i]) / solver->getParticleRestDensity(i);
                    local.sum += ratio;
                    local.count += 1.0;
                    if (ratio > target)
                        keys[i] = static_cast<std::uint32_t>(i);
                },
                ParallelUtils::ScheduleHints::dynamic(64));
            list->addFold(
                [&total](FillRatioSum& local) {
                    total.sum += local.sum;
                    total.count += local.count;
                },
                ParallelUtils::FoldUnordered);
            list->execute();
        }

        if (total.count < 1.0)
            continue;
        const double keep = target / (total.sum / total.count);
        if (!(keep < 1.0))
            continue;
        const auto wanted = static_cast<std::int64_t>(total.count - std::ceil(keep * total.count));
        const std::int64_t toRemove = std::min(wanted, static_cast<std::int64_t>(count));
        if (toRemove <= 0)
            continue;

        InlineSingleton<Sort>::Instance().sort(candidates.begin(), candidates.end(),
            static_cast<std::uint32_t>(OMP::get_max_threads()), std::less<std::uint32_t>());
        const auto found = static_cast<std::size_t>(
            std::lower_bound(candidates.begin(), candidates.end(), sentinel) - candidates.begin());
        if (found == 0)
            continue;
        // The rounded-down stride spreads the removals over all candidates and may remove a few more than asked.
        const std::size_t stride = std::max<std::size_t>(1, found / static_cast<std::size_t>(toRemove));
        std::uint8_t* writableFlags = solver->m_flags.data();
        Math::vec3f* positions = solver->m_positions.data();
        for (std::size_t k = 0; k < found; k += stride) {
            const std::uint32_t j = candidates[k];
            writableFlags[j] = kThinnedFlags;
            positions[j] = Math::vec3f(kThinnedCoordinate, kThinnedCoordinate, kThinnedCoordinate);
        }
        return true;
    }
    return false;
}

} // namespace Merix::Core
