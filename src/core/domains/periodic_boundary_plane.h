#pragma once

#include "core/domains/simulation_domain_boundary.h"

namespace Merix::Core {

/// A periodic boundary plane. Its behaviour is not built yet.
class PeriodicBoundaryPlane : public SimulationDomainBoundary
{
    Q_OBJECT

public:
    explicit PeriodicBoundaryPlane(PluginFactory* factory)
        : SimulationDomainBoundary(factory)
    { }
};

} // namespace Merix::Core
