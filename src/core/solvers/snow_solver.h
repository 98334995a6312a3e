#pragma once

#include "core/solvers/sph_liquid_solver.h"

namespace Merix::Core {

/// The snow solver. Its behaviour is not built yet.
class SnowSolver : public SphLiquidSolver
{
    Q_OBJECT

public:
    explicit SnowSolver(PluginFactory* factory)
        : SphLiquidSolver(factory)
    { }
};

} // namespace Merix::Core
