#include "core/solvers/fluid_resampling.h"

namespace Merix::Core {

void FluidResampling::performFluidRefinement(SphSolver*, SphSolver*) { }

bool FluidResampling::performFluidSimplification(
    std::vector<ColliderObject*>, const std::function<bool(const ParticleSolver*, std::size_t)>&)
{
    return false;
}

} // namespace Merix::Core
