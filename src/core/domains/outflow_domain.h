#pragma once

#include "core/domains/simulation_domain_boundary.h"

#include <cstdint>

namespace Merix::Core {

/// Removes fluid up to a maximum flow rate and offers the removed volume back to the area sources on its
/// "FlowRate" output. Its removal and flow-rate feedback are not built yet.
class OutflowDomain : public SimulationDomainBoundary
{
    Q_OBJECT
    Q_PROPERTY(FlowRateCorrectionMethod flowrateCorrectionMethod MEMBER m_flowrateCorrectionMethod)

public:
    enum FlowRateCorrectionMethod : std::int32_t { none = 0, volumetric = 1 };
    Q_ENUM(FlowRateCorrectionMethod)

    explicit OutflowDomain(PluginFactory* factory)
        : SimulationDomainBoundary(factory)
        , m_flowRateOutput(this, this)
    {
        addBuiltInSlot(&m_flowRateOutput);
    }

    /// Called before the sources emit: sums the connected sources' emission and stores the volume still to be
    /// emitted. The sources report no emission yet, so the volume is 0.
    virtual void prepareSourceEmission()
    {
        m_volumeToEmit = 0.0;
        m_totalSourceArea = 0.0;
    }
    /// The volume (m³) the connected sources still have to emit in this step.
    double volumeToEmit() const { return m_volumeToEmit; }
    /// The share of that volume for a source of emission area `weight`: weight / total source area × volume.
    /// Nothing while no source area is known (no division by zero).
    double volumeToEmit(double weight) const
    {
        return m_totalSourceArea > 0.0 ? weight / m_totalSourceArea * m_volumeToEmit : 0.0;
    }
    /// The flow rate (m³/s) pumped when the whole outflow area is filled.
    double targetFlowRate() const { return m_targetFlowRate; }
    void setTargetFlowRate(double rate) { m_targetFlowRate = rate; }
    FlowRateCorrectionMethod flowrateCorrectionMethod() const { return m_flowrateCorrectionMethod; }
    /// Stores the method without notification; callers refresh with enableDisableProperties.
    void storeFlowrateCorrectionMethod(FlowRateCorrectionMethod method) { m_flowrateCorrectionMethod = method; }
    FlowRateSlot::Output& flowRateOutputSlot() { return m_flowRateOutput; }

protected:
    double m_volumeToEmit = 0.0;
    /// The summed emission areas of the active connected sources, from prepareSourceEmission.
    double m_totalSourceArea = 0.0;

private:
    FlowRateSlot::Output m_flowRateOutput;
    double m_targetFlowRate = 1.0;
    FlowRateCorrectionMethod m_flowrateCorrectionMethod = volumetric;
};

} // namespace Merix::Core
