#include "core/solvers/fluid_resampling.h"

namespace Merix::Core {

void FluidResampling::performFluidRefinement(SphSolver*, SphSolver*) { }

} // namespace Merix::Core
