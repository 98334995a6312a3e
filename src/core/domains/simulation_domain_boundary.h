#pragma once

#include "core/objects/spatial.h"

namespace Merix::Core {

/// Base of the domains and boundary planes of the simulation manager; the collider takes them as
/// simulation boundaries.
class SimulationDomainBoundary : public Spatial
{
    Q_OBJECT

public:
    explicit SimulationDomainBoundary(PluginFactory* factory = nullptr) { setFactory(factory); }
};

} // namespace Merix::Core
