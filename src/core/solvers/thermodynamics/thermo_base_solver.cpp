#include "core/solvers/thermodynamics/thermo_base_solver.h"

namespace Merix::Core {

ThermoBaseSolver::~ThermoBaseSolver() = default;

} // namespace Merix::Core
