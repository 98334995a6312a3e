#pragma once

#include "core/domains/simulation_domain_boundary.h"

namespace Merix::Core {

/// Removes fluid up to a maximum flow rate. Its behaviour is not built yet.
class OutflowDomain : public SimulationDomainBoundary
{
    Q_OBJECT

public:
    explicit OutflowDomain(PluginFactory* factory)
        : SimulationDomainBoundary(factory)
    { }
};

} // namespace Merix::Core
