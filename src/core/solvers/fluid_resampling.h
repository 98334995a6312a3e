#pragma once

#include "core/utility/host_build_check.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace ParallelUtils {
class AbstractQueue;
}

namespace Merix::Core {

class ColliderObject;
class ParticleSolver;
class ParticleWorldState;
class SphSolver;

/// Moves particles between the resolution levels of a fluid-refinement chain: splits marked coarse particles
/// into fine ones, marks particles for refinement by heuristics and merges full, calm cells of fine particles
/// into coarse ones. Holds no state; every entry point is collective over the MPI workers where it says so.
class FluidResampling
{
public:
    /// What decides where a refinement chain refines on its own.
    struct RefineHeuristicsSettings
    {
        /// Threshold on the density share of neighbours at least two levels finer.
        double transitionThreshold = 0.04;
        bool gradientCheckEnabled = false;
        /// Threshold on |density gradient| x spacing.
        double gradientThreshold = 0.4;
    };

    /// "Flags" values the resampling reads and writes.
    static constexpr std::uint8_t kFlagDeleted = 1;
    static constexpr std::uint8_t kFlagScripted = 0x02;
    static constexpr std::uint8_t kFlagNew = 0x04;
    static constexpr std::uint8_t kFlagRefine = 0x10;
    static constexpr std::uint8_t kFlagScriptedOther = 0x40;

    /// The pass that sets the refinement request of `solver`'s particles next to much finer levels (neighbour
    /// solvers whose object mask meets `masks`) or, with the gradient check, at steep density gradients. Building
    /// it changes nothing; the particles are marked when the returned queue runs. No map without particles.
    static std::unique_ptr<ParallelUtils::AbstractQueue> refineParticlesDueToHeuristics(
        ParticleWorldState& state, SphSolver* solver, std::uint32_t masks, const RefineHeuristicsSettings& settings);
    /// Splits every particle of `coarse` carrying the refinement request into 2^d particles of `fine`. Collective:
    /// every worker calls it with the same pair. True when this worker added particles.
    static bool performFluidRefinement(SphSolver* coarse, SphSolver* fine);

    /// True for a particle that must not be simplified; called from many threads at once.
    using SimplificationFilter = std::function<bool(const ParticleSolver*, std::size_t)>;
    /// Merges full, calm cells of the chain's fine particles into coarse particles and marks the same volume of
    /// particles for deletion. Collective. True when some worker added particles. An object that is not a particle
    /// solver: "Collider objects passed to performFluidSimplification must be ParticleSolvers!" (critical message
    /// and std::runtime_error) before anything changes.
    static bool performFluidSimplification(std::vector<ColliderObject*> objects, const SimplificationFilter& filter);
};

/// After every worker appended `count` particles to `solver` numbered from the same counter: returns the number
/// the workers of lower rank added (to be added to this worker's new IDs) and advances the counter by what the
/// others added. Collective; without distributed computation 0 and the counter stays.
unsigned long synchronizeAddedParticleIdsMpi(ParticleSolver* solver, unsigned long count);

} // namespace Merix::Core
