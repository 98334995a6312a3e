#pragma once

#include "core/solvers/sph_solver.h"

namespace Merix::Core {

/// Base of the SPH liquids; hands its particle spacing to the solids on its "ParticleSpacing" output.
class SphLiquidSolver : public SphSolver
{
    Q_OBJECT

public:
    explicit SphLiquidSolver(PluginFactory* factory = nullptr);
    ~SphLiquidSolver() override;

    /// The maximum time step until the liquid's CFL limit arrives.
    double computeRequiredTimestep(double) override { return maxTimestep(); }
};

} // namespace Merix::Core
