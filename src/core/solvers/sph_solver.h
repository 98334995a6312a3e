#pragma once

#include "core/solvers/particle_solver.h"

namespace Merix::Core {

/// Base of the SPH solvers; every SPH solid takes its particle spacing from one.
class SphSolver : public ParticleSolver
{
    Q_OBJECT

public:
    explicit SphSolver(PluginFactory* factory = nullptr)
        : ParticleSolver(factory)
    { }
};

} // namespace Merix::Core
