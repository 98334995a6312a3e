#pragma once

#include "core/domains/simulation_domain_boundary.h"

namespace Merix::Core {

/// A domain without a shape: deletes every fluid particle faster than a threshold, wherever it is. Its action
/// is fixed to `deleteFluidParticles` (the property is not offered).
class MaximumVelocityCondition : public SimulationDomainBoundary
{
    Q_OBJECT
    Q_PROPERTY(double velocityMagnitudeThreshold READ velocityMagnitudeThreshold WRITE setVelocityMagnitudeThreshold)

public:
    explicit MaximumVelocityCondition(PluginFactory* factory = nullptr);
    ~MaximumVelocityCondition() override;

    /// "velocityMagnitudeThreshold", then "actionToPerform" is unregistered.
    void addProperties() override;
    /// A too-fast particle outranks every verdict about where it is.
    int priority(ActionTypeReturnValue result) const override;
    /// Whether the squared speed (in single precision) is strictly above the squared threshold; a NaN
    /// component is not handled. The position is not read.
    bool toBeHandled(const Math::vec3f& position, Math::vec3f& velocity) const override;
    void toBeHandledBlock(const Math::vec3f* positions, const Math::vec3f* velocities, std::size_t count,
        std::uint8_t* handled) const override;
    void handledByBoundaryDomainBlock(const Math::vec3f* positions, const Math::vec3f* velocities, std::size_t count,
        std::uint8_t* results, Math::vec3f* scriptedVelocities) const override;
    ActionTypeReturnValue handledByBoundaryDomainWithPriority(
        const Math::vec3f& position, Math::vec3f& velocity, int& priority) const override;

    double velocityMagnitudeThreshold() const { return m_velocityMagnitudeThreshold; }
    /// Stores the threshold and its square, which the per-particle test reads.
    void setVelocityMagnitudeThreshold(double threshold)
    {
        m_velocityMagnitudeThreshold = threshold;
        m_velocityMagnitudeThresholdSquared = threshold * threshold;
        m_dirtyFlag.setDirty();
    }

private:
    double m_velocityMagnitudeThreshold = 40.0;
    double m_velocityMagnitudeThresholdSquared = 1600.0;
};

} // namespace Merix::Core
