#include "core/solvers/sph_liquid_solver.h"

namespace Merix::Core {

SphLiquidSolver::SphLiquidSolver(PluginFactory* factory)
    : SphSolver(factory)
{ }

SphLiquidSolver::~SphLiquidSolver() = default;

} // namespace Merix::Core
