#pragma once

#include "core/solvers/merix_solver.h"

namespace Merix::Core {

/// The boundary solver. Its behaviour is not built yet.
class BoundarySolver : public MerixSolver
{
    Q_OBJECT

public:
    explicit BoundarySolver(PluginFactory* factory)
        : MerixSolver(factory)
    { }
};

} // namespace Merix::Core
