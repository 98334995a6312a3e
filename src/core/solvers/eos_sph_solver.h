#pragma once

#include "core/solvers/sph_liquid_solver.h"

namespace Merix::Core {

/// The weakly compressible liquid. Built by its factory on the liquid base, which binds it and sets its
/// start values.
class EosSphSolver : public SphLiquidSolver
{
    Q_OBJECT

public:
    EosSphSolver() = default;
};

} // namespace Merix::Core
