#include "core/domains/maximum_velocity_condition.h"

#include "core/objects/floating_point_range.h"
#include "core/objects/property_meta_info.h"
#include "core/objects/quantity_info.h"

#include <units.h>

namespace Merix::Core {

namespace {

bool tooFast(const Math::vec3f& velocity, double thresholdSquared)
{
    // Summed in single precision in this order, as the particle data are.
    const float speedSquared = (velocity[0] * velocity[0] + velocity[1] * velocity[1]) + velocity[2] * velocity[2];
    return static_cast<double>(speedSquared) > thresholdSquared;
}

} // namespace

MaximumVelocityCondition::MaximumVelocityCondition(PluginFactory* factory)
    : SimulationDomainBoundary(factory)
{
    setActionToPerform(deleteFluidParticles);
}

MaximumVelocityCondition::~MaximumVelocityCondition() = default;

void MaximumVelocityCondition::addProperties()
{
    SimulationDomainBoundary::addProperties();
    PropertyMetaInfo* info = addProperty(QStringLiteral("velocityMagnitudeThreshold"),
        QStringLiteral("velocity magnitude threshold"), QStringLiteral("Condition"),
        QStringLiteral("Sets the velocity magnitude threshold above which particles will be killed."), true);
    info->m_QuantityInfo = Properties::QuantityInfo(Units::Unit(units::velocity::meters_per_second {}),
        Properties::FloatingPointRange<double>::fromType(Properties::RangeType::NonNegative));
    // The action is fixed: offering it would let a scene turn the condition into something else.
    removeProperty(QStringLiteral("actionToPerform"));
}

int MaximumVelocityCondition::priority(ActionTypeReturnValue result) const
{
    return result == ignore ? 1 : 0;
}

bool MaximumVelocityCondition::toBeHandled(const Math::vec3f&, Math::vec3f& velocity) const
{
    return tooFast(velocity, m_velocityMagnitudeThresholdSquared);
}

void MaximumVelocityCondition::toBeHandledBlock(
    const Math::vec3f*, const Math::vec3f* velocities, std::size_t count, std::uint8_t* handled) const
{
    const double thresholdSquared = m_velocityMagnitudeThresholdSquared;
    for (std::size_t j = 0; j < count; ++j)
        handled[j] = tooFast(velocities[j], thresholdSquared) ? 1 : 0;
}

void MaximumVelocityCondition::handledByBoundaryDomainBlock(const Math::vec3f*, const Math::vec3f* velocities,
    std::size_t count, std::uint8_t* results, Math::vec3f* scriptedVelocities) const
{
    const double thresholdSquared = m_velocityMagnitudeThresholdSquared;
    writeBlockVerdicts(
        count, results, scriptedVelocities, [&](std::size_t j) { return tooFast(velocities[j], thresholdSquared); });
}

SimulationDomainBoundary::ActionTypeReturnValue MaximumVelocityCondition::handledByBoundaryDomainWithPriority(
    const Math::vec3f&, Math::vec3f& velocity, int& priority) const
{
    const bool fast = tooFast(velocity, m_velocityMagnitudeThresholdSquared);
    priority = fast ? 0 : 1;
    return fast ? applyAction(velocity) : ignore;
}

} // namespace Merix::Core
