#pragma once

#include "core/solvers/sph_liquid_solver.h"

namespace Merix::Core {

/// The main liquid solver. Its behaviour is not built yet.
class MerixSolver : public SphLiquidSolver
{
    Q_OBJECT

public:
    explicit MerixSolver(PluginFactory* factory)
        : SphLiquidSolver(factory)
    { }
};

} // namespace Merix::Core
