#pragma once

#include "core/solvers/particle_solver.h"

namespace Merix::Core {

/// Base of the SPH solvers; every SPH solid takes its particle spacing from one. Until the SPH kernel and
/// the time stepping arrive, the operations every particle solver must supply answer neutrally: a support
/// radius of two spacings, the maximum time step, and no heat exchange.
class SphSolver : public ParticleSolver
{
    Q_OBJECT

public:
    explicit SphSolver(PluginFactory* factory = nullptr)
        : ParticleSolver(factory)
    { }

    double supportRadius() const override { return 2.0 * spacing(); }
    void updateMpiQueryRadii() override { }
    double computeRequiredTimestep(double) override { return maxTimestep(); }
    void dimensionChangedCallback() override { }
    bool thermallyInteracting(const ParticleSolver*) const override { return false; }
    bool thermallyInteracting(const SphRigid*) const override { return false; }
    bool thermallyInteractsWithOtherObjects() const override { return false; }
};

} // namespace Merix::Core
