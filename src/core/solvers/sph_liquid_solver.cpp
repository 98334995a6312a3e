#include "core/solvers/sph_liquid_solver.h"

namespace Merix::Core {

SphLiquidSolver::SphLiquidSolver(PluginFactory* factory)
    : SphSolver(factory)
    , m_particleSpacingOutput(this, this)
{
    addBuiltInSlot(&m_particleSpacingOutput);
}

SphLiquidSolver::~SphLiquidSolver() = default;

} // namespace Merix::Core
