#pragma once

#include "core/domains/simulation_domain_boundary.h"

namespace Merix::Core {

/// Deletes fluid particles faster than a maximum velocity. Its behaviour is not built yet.
class MaximumVelocityCondition : public SimulationDomainBoundary
{
    Q_OBJECT

public:
    explicit MaximumVelocityCondition(PluginFactory* factory)
        : SimulationDomainBoundary(factory)
    { }
};

} // namespace Merix::Core
