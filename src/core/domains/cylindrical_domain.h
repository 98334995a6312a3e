#pragma once

#include "core/domains/simulation_domain_boundary.h"

namespace Merix::Core {

/// A cylinder-shaped boundary region of the simulation domain. Its behaviour is not built yet.
class CylindricalDomain : public SimulationDomainBoundary
{
    Q_OBJECT

public:
    explicit CylindricalDomain(PluginFactory* factory)
        : SimulationDomainBoundary(factory)
    { }
};

} // namespace Merix::Core
