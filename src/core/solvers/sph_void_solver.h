#pragma once

#include "core/solvers/static_sph_solver.h"

namespace Merix::Core {

/// Particles of void spaces. Its behaviour is not built yet.
class SphVoidSolver : public StaticSphSolver
{
    Q_OBJECT

public:
    explicit SphVoidSolver(PluginFactory* factory)
        : StaticSphSolver(factory)
    { }

    /// The maximum time step until the solver's own limit arrives.
    double computeRequiredTimestep(double) override { return maxTimestep(); }
};

} // namespace Merix::Core
