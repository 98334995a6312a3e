// The liquid manager's look-up among its solvers that the solvers themselves ask, defined with the liquids.
#include "core/solvers/sph_liquid_manager.h"

#include "core/solvers/boundary_solver.h"

namespace Merix::Core {

ParticleSolver* SphLiquidManager::getMasterSolver() const
{
    for (ParticleSolver* solver : m_solvers)
        if (!dynamic_cast<BoundarySolver*>(solver))
            return solver;
    return m_solvers.empty() ? nullptr : m_solvers.front();
}

} // namespace Merix::Core
