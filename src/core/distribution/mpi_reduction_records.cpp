// The records that the solvers reduce over all workers travel as their raw bytes: every worker must agree on
// their size, so a change of layout shows here and not as garbled sums between builds.

#include "core/solvers/krylov/krylov_support.h"
#include "core/solvers/pressure_solver_settings.h"
#include "core/utility/math/vec.h"

#include <type_traits>

namespace Merix::Core::MPI {

static_assert(sizeof(RRDenom) == 16 && std::is_trivially_copyable_v<RRDenom>);
static_assert(sizeof(PressureSolverIterationStatistic) == 88);
static_assert(sizeof(Math::vec<3ul, double>) == 24 && std::is_trivially_copyable_v<Math::vec<3ul, double>>);

} // namespace Merix::Core::MPI
