#pragma once

#include "core/domains/simulation_domain_boundary.h"

namespace Merix::Core {

/// Removes fluid up to a maximum flow rate. Its removal is not built yet.
class OutflowDomain : public SimulationDomainBoundary
{
    Q_OBJECT

public:
    explicit OutflowDomain(PluginFactory* factory)
        : SimulationDomainBoundary(factory)
    { }

    /// Called before the sources emit: sums the connected sources' emission and stores the volume still to be
    /// emitted. The sources report no emission yet, so the volume is 0.
    virtual void prepareSourceEmission() { m_volumeToEmit = 0.0; }
    /// The volume (m³) the connected sources still have to emit in this step.
    double volumeToEmit() const { return m_volumeToEmit; }

private:
    double m_volumeToEmit = 0.0;
};

} // namespace Merix::Core
