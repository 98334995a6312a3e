#pragma once

#include "core/solvers/merix_solver.h"

#include <vector>

namespace Merix::Core {

/// The open-boundary solver: its particles are generated from the liquids' particles near open boundaries.
class BoundarySolver : public MerixSolver
{
    Q_OBJECT

public:
    explicit BoundarySolver(PluginFactory* factory)
        : MerixSolver(factory)
    { }

    /// Generates the open-boundary particles from the given liquids' particles; none are generated yet.
    virtual void generateBoundaryParticles(const std::vector<SphLiquidSolver*>& liquids) { static_cast<void>(liquids); }
};

} // namespace Merix::Core
