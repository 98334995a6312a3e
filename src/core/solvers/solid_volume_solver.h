#pragma once

#include "core/solvers/sph_solver.h"

namespace Merix::Core {

/// Particles of a solid's volume for thermal conduction. Its behaviour is not built yet.
class SolidVolumeSolver : public SphSolver
{
    Q_OBJECT

public:
    explicit SolidVolumeSolver(PluginFactory* factory)
        : SphSolver(factory)
    { }
};

} // namespace Merix::Core
