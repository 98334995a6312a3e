#pragma once

#include "core/domains/simulation_domain_boundary.h"

namespace Merix::Core {

/// A plane with an open pressure boundary condition. Its behaviour is not built yet.
class OpenBoundaryPlane : public SimulationDomainBoundary
{
    Q_OBJECT

public:
    explicit OpenBoundaryPlane(PluginFactory* factory)
        : SimulationDomainBoundary(factory)
    { }
};

} // namespace Merix::Core
