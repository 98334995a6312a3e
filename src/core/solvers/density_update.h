#pragma once

// The density step of the SPH solvers and its per-particle work: the summation of the kernel over each particle's
// boundary samples and fluid neighbours (from the collider's stored lists or by walking its trees), the clamp,
// the velocity of driving solids and the deletion of stuck particles.

#include "core/particles/particle_provider.h"
#include "core/solvers/deleted_particles_serializer.h"
#include "core/steps/composite_solver_steps.h"
#include "core/utility/math/simd_float4.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace ParallelUtils {
class AbstractQueue;
}

namespace Merix::Core {

class ParticleWorldState;
class RigidParticleSubsampling;
class SphSolver;

/// The step "Solvers: Compute Densities": computes "Density" of every particle of its member solvers.
class SphDensityUpdate : public CompositeGenericStep<SphSolver*>
{
public:
    using FilterMask = ParticleProvider::FilterMask;
    using DeletedRecords = std::vector<DeletedParticlesSerializer::ParticleData>;

    /// What one thread of a density pass reports.
    struct Stats
    {
        /// Particles whose density was summed and whose motion is not prescribed.
        std::int64_t unscriptedParticles = 0;
        /// Particles deleted as stuck.
        std::uint64_t deletedParticles = 0;
        /// Some particle took the velocity of a driving solid.
        bool velocitiesChanged = false;
    };

    /// One thread's accumulation during a pass.
    struct ThreadData
    {
        Stats stats;
        DeletedRecords deletedRecords;
        /// The first neighbour solver of another spacing without a pairwise kernel met by this thread.
        const SphSolver* missingPairwiseKernel = nullptr;
    };

    /// The per-particle accumulator: four lanes of partial kernel sums and the densities made of them. The rigid
    /// part is summed into `sum` first, then the fluid part.
    struct AccuData
    {
        Math::simd_float4 sum;
        Math::simd_float4 coarserSum;
        Math::simd_float4 coarserSpacingSum;
        /// A boundary cell of a solid that drives nearby fluid, found among the particle's rigid neighbours.
        const RigidParticleSubsampling* scriptingSampling = nullptr;
        float rigidDensityRaw = 0.0f;
        float rigidDensity = 0.0f;
        float fluidDensity = 0.0f;
        /// The particle's motion is prescribed: it is neither counted nor deleted.
        bool scripted = false;
        /// The particle's density is its rest density without summation.
        bool fixedDensity = false;
    };

    using StatsCallback = std::function<void(const Stats&, const DeletedRecords&)>;

    /// The hole census of one solver: particles whose normalised fluid gradient sum exceeds the solver's
    /// holeDetectionThreshold, and those exceeding 0.75 times it.
    struct PerSolverCorrectionStats
    {
        double holeCount = 0.0;
        double nearHoleCount = 0.0;
    };

    /// What the MPI workers agree on after the first pass (each field the OR over the workers).
    struct MPISyncData
    {
        bool particlesRemoved = false;
        bool velocitiesChanged = false;
    };

    explicit SphDensityUpdate(std::string name);
    ~SphDensityUpdate() override;

    /// computeDensity, then runCorrectionForClosedDomains.
    void execute(ParticleWorldState& state) override;

    /// The first density pass of every member solver (stored lists while they are current, else by walking the
    /// trees), merged, with counts and deletion records handed to the solvers; the thinning; the workers'
    /// agreement ("Reducing density post synchronization."); after velocity changes anywhere "Flags" and
    /// "Velocity" marked modified; after removals anywhere "Flags" and "Position" marked modified and a second,
    /// merged pass over the stored lists without deletion.
    void computeDensity(ParticleWorldState& state);

    /// Thins the first member solver, in list order, with a pending thinning request whose particles marked
    /// with "Flags" bit 0x04 lie above its targetFillRatio on average: every stride-th particle above the ratio,
    /// in index order, gets "Flags" 1 and the far position, so that about ceil(q × count) of the marked particles
    /// remain (q = target / average; the rounded-down stride may remove a few more). Requests of the solvers
    /// visited are consumed, also when nothing is removed; later solvers keep theirs. True when particles were
    /// marked.
    bool removeParticlesToAchieveRestDensity(ParticleWorldState& state);

    /// Builds (does not run) the density pass of one solver. Executing the returned list sums, for every particle,
    /// the boundary samples of the providers passing `rigidFilter` and the particles of those passing
    /// `fluidFilter` (from the stored lists with `useStoredNeighbors`, else by walking the collider's trees),
    /// writes "Density" (and "Flags" bits 0x20, 0x10, "Velocity" of particles next to driving solids in a
    /// `primaryPass`), deletes stuck particles with `deleteStuckParticles` (sparing those next to a 0x04 particle
    /// with `useNeighborGuard`), calls `statsCallback` once per thread and finally moves deleted particles far away
    /// and empties their own lists. Marks ("Fluids", "Density") modified at once. Without a BVH collider:
    /// "Collider not available! Own query object can not be created." and no list.
    static std::unique_ptr<ParallelUtils::AbstractQueue> computeFluidParticleDensity(SphSolver* solver,
        ParticleWorldState& state, bool useStoredNeighbors, const FilterMask& fluidFilter,
        const FilterMask& rigidFilter, bool primaryPass, const StatsCallback& statsCallback, bool deleteStuckParticles,
        bool useNeighborGuard);

    /// The closed-domain correction, gated by the first member's optimizeForClosedDomain and
    /// enableDensityCorrectionForClosedDomain: on the first call of this step object, a hole census of all members
    /// moves the factor kept in the statistic m_closedDomainStatisticName by one increment and logs it on every
    /// member; on every call, each member's "Density" below 1.002 rest densities is raised by its recorded factor
    /// times the rest density, up to that cap. Runs all its parallel work before it returns.
    void runCorrectionForClosedDomains(ParticleWorldState& state);

    /// Builds (does not run) the hole census of one solver over its stored lists: the own list when the solver
    /// passes `fluidFilter`, the external fluid groups of solvers passing it. Executing the list adds the counts
    /// into `result`, which must outlive it. Particles marked deleted, scripted or next to solid boundaries are
    /// not counted.
    static std::unique_ptr<ParallelUtils::AbstractQueue> computeHoleCensus(
        SphSolver* solver, ParticleWorldState& state, const FilterMask& fluidFilter, PerSolverCorrectionStats* result);

    /// The factor after one census: raised by `step` for more than 8 holes, else lowered by it without a near hole,
    /// then kept within [0, `factorMax`].
    static double adjustClosedDomainFactor(
        double factor, double step, const PerSolverCorrectionStats& census, double factorMax);

    /// Deletion of stuck particles in the first pass of solvers whose stuckPrevention is on.
    bool m_allowParticleDeletion = true;
    /// Particles with "Flags" bit 0x04 and their neighbours are never deleted as stuck.
    bool m_protectFlaggedParticles = false;
    bool m_removeParticlesToAchieveRestDensity = true;
    /// The closed-domain factor has been adjusted by this step object.
    bool m_closedDomainFactorsInitialized = false;
    /// The closed-domain state was already restored this run and is not reloaded from the statistics history.
    bool m_closedDomainStateRestored = false;
    /// The densities serve the DFV/DIP formulation of the main liquid (no position correction runs before).
    bool m_dfvDipFormulation = false;
    FilterMask m_fluidFilterMask { 0x18u, 0u };
    FilterMask m_secondaryFilterMask { 0x1c0u, 0u };
    std::string m_closedDomainStatisticName = "Closed Domain Density Factor";
};

} // namespace Merix::Core
