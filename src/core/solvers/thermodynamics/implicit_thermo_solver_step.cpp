#include "core/solvers/thermodynamics/implicit_thermo_solver_step.h"

#include "core/solvers/thermodynamics/thermo_solver.h"

namespace Merix::Core {

void ImplicitThermoSolverStep::execute(ParticleWorldState& state)
{
    ThermoSolver::computeTemperatureChangeImplicit(state, m_instances);
}

} // namespace Merix::Core
