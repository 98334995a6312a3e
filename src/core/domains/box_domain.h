#pragma once

#include "core/domains/simulation_domain_boundary.h"

namespace Merix::Core {

/// A box-shaped boundary region of the simulation domain. Its behaviour is not built yet.
class BoxDomain : public SimulationDomainBoundary
{
    Q_OBJECT

public:
    explicit BoxDomain(PluginFactory* factory)
        : SimulationDomainBoundary(factory)
    { }
};

} // namespace Merix::Core
