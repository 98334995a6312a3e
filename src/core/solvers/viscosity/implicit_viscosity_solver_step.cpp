#include "core/solvers/viscosity/implicit_viscosity_solver_step.h"

#include "core/solvers/viscosity/viscosity_solver.h"

namespace Merix::Core {

void ImplicitViscositySolverStep::execute(ParticleWorldState& state)
{
    ViscositySolver::update(state, m_instances);
}

void ImplicitBoundaryViscositySolverStep::execute(ParticleWorldState& state)
{
    ViscositySolver::solveOnlyBoundaryViscosity(state, m_instances);
}

} // namespace Merix::Core
