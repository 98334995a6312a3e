#pragma once

namespace Merix::Core {

class SphSolver;

/// Moves particles between the resolution levels of a fluid-refinement chain.
class FluidResampling
{
public:
    /// Splits the marked coarse particles of `solver` into fine particles of `finer`. The splitting arrives
    /// with the continuously refining solvers; until then no solver marks particles and nothing happens.
    static void performFluidRefinement(SphSolver* solver, SphSolver* finer);
};

} // namespace Merix::Core
