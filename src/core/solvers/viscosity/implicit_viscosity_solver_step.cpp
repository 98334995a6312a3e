#include "core/solvers/viscosity/implicit_viscosity_solver_step.h"

namespace Merix::Core {

void ImplicitViscositySolverStep::execute(ParticleWorldState&) { }

} // namespace Merix::Core
