#pragma once

#include "core/domains/simulation_domain_boundary.h"

#include <cstdint>

namespace Merix::Core {

/// Removes fluid up to a maximum flow rate. Its removal is not built yet.
class OutflowDomain : public SimulationDomainBoundary
{
    Q_OBJECT
    Q_PROPERTY(FlowRateCorrectionMethod flowrateCorrectionMethod MEMBER m_flowrateCorrectionMethod)

public:
    enum FlowRateCorrectionMethod : std::int32_t { none = 0, volumetric = 1 };
    Q_ENUM(FlowRateCorrectionMethod)

    explicit OutflowDomain(PluginFactory* factory)
        : SimulationDomainBoundary(factory)
    { }

    /// Called before the sources emit: sums the connected sources' emission and stores the volume still to be
    /// emitted. The sources report no emission yet, so the volume is 0.
    virtual void prepareSourceEmission() { m_volumeToEmit = 0.0; }
    /// The volume (m³) the connected sources still have to emit in this step.
    double volumeToEmit() const { return m_volumeToEmit; }
    FlowRateCorrectionMethod flowrateCorrectionMethod() const { return m_flowrateCorrectionMethod; }
    /// Stores the method without notification; callers refresh with enableDisableProperties.
    void storeFlowrateCorrectionMethod(FlowRateCorrectionMethod method) { m_flowrateCorrectionMethod = method; }

private:
    double m_volumeToEmit = 0.0;
    FlowRateCorrectionMethod m_flowrateCorrectionMethod = volumetric;
};

} // namespace Merix::Core
