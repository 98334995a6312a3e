#pragma once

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

/// Moves particles between the resolution levels of a fluid-refinement chain.
class FluidResampling
{
public:
    /// What decides where a refinement chain refines on its own, in the solver's property order.
    struct RefineHeuristicsSettings
    {
        double refineToTransitionLevelThreshold = 0.04;
        bool enableAutoRefinement = false;
        double refineDensityGradientThreshold = 0.0;
    };

    /// The pass that refines the particles of `solver` where the heuristics ask for it (neighbours of the sets
    /// passing `neighborMask`) and re-synchronises particle IDs. The heuristics arrive with the continuously
    /// refining solvers; until then there is no work and the answer is null.
    static std::unique_ptr<ParallelUtils::AbstractQueue> refineParticlesDueToHeuristics(ParticleWorldState& state,
        SphSolver* solver, std::uint32_t neighborMask, const RefineHeuristicsSettings& settings);
    /// Splits the marked coarse particles of `solver` into fine particles of `finer`. The splitting arrives
    /// with the continuously refining solvers; until then no solver marks particles and nothing happens.
    static void performFluidRefinement(SphSolver* solver, SphSolver* finer);
    /// Merges the particles of a refinement chain (coarsest first) that `canMerge(solver, index)` admits into
    /// coarser ones; true when particles changed, so that the chain's trees are rebuilt. The merging arrives
    /// with the continuously refining solvers; until then nothing changes and the answer is false.
    static bool performFluidSimplification(
        std::vector<ColliderObject*> chain, const std::function<bool(const ParticleSolver*, std::size_t)>& canMerge);
};

} // namespace Merix::Core
