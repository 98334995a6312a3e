#pragma once

#include "core/solvers/sph_solver.h"

namespace Merix::Core {

/// Particles of void spaces. Its behaviour is not built yet.
class SphVoidSolver : public SphSolver
{
    Q_OBJECT

public:
    explicit SphVoidSolver(PluginFactory* factory)
        : SphSolver(factory)
    { }
};

} // namespace Merix::Core
