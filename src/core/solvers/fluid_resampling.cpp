#include "core/solvers/fluid_resampling.h"

#include "core/parallel/op_list.h"

namespace Merix::Core {

void FluidResampling::performFluidRefinement(SphSolver*, SphSolver*) { }

std::unique_ptr<ParallelUtils::AbstractQueue> FluidResampling::refineParticlesDueToHeuristics(
    ParticleWorldState&, SphSolver*, std::uint32_t, const RefineHeuristicsSettings&)
{
    return nullptr;
}

bool FluidResampling::performFluidSimplification(
    std::vector<ColliderObject*>, const std::function<bool(const ParticleSolver*, std::size_t)>&)
{
    return false;
}

} // namespace Merix::Core
