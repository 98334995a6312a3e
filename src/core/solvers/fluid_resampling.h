#pragma once

#include <cstddef>
#include <functional>
#include <vector>

namespace Merix::Core {

class ColliderObject;
class ParticleSolver;
class SphSolver;

/// Moves particles between the resolution levels of a fluid-refinement chain.
class FluidResampling
{
public:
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
