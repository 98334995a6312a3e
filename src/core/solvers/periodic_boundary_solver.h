#pragma once

#include "core/solvers/merix_solver.h"

namespace Merix::Core {

/// The periodic boundary solver. Its behaviour is not built yet.
class PeriodicBoundarySolver : public MerixSolver
{
    Q_OBJECT

public:
    explicit PeriodicBoundarySolver(PluginFactory* factory)
        : MerixSolver(factory)
    { }
};

} // namespace Merix::Core
