#include "core/domains/outflow_domain.h"

#include "core/objects/floating_point_range.h"
#include "core/objects/property_meta_info.h"
#include "core/objects/quantity_info.h"
#include "core/statistics/statistic_register_item.h"
#include "core/units/unit_types.h"
#include "core/utility/math/quat.h"

#include <QtCore/QtGlobal>

#include <cmath>
#include <units.h>

namespace Merix::Core {

using Properties::FloatingPointRange;
using Properties::RangeType;

OutflowDomain::OutflowDomain(PluginFactory* factory)
    : SimulationDomainBoundary(factory)
    , m_flowRateSlot(this, this)
{
    setFactory(factory);
    m_actionToPerform = scriptFluidVelocity;
    enableDisableSubgroups();
    m_dirtyFlag.setDirty();
    addBuiltInSlot(&m_flowRateSlot);
    m_flowRateSlot.registerAddCallback([this](AreaSource*) { onSourceConnectionChanged(); });
    m_flowRateSlot.registerRemoveCallback([this](AreaSource*) { onSourceConnectionChanged(); });
    QObject::connect(
        this, &Spatial::globalTransformChanged, this, [this] { updateOutflowGeometry(); }, Qt::DirectConnection);
    Q_EMIT globalTransformChanged(transform());
}

OutflowDomain::~OutflowDomain()
{
    QObject::disconnect(this, &Spatial::globalTransformChanged, this, nullptr);
}

// Settings.

void OutflowDomain::setTargetFlowRate(double rate)
{
    m_targetFlowRate = rate;
    m_dirtyFlag.setDirty();
}

void OutflowDomain::setMaxVelocityMultiplier(double multiplier)
{
    m_maxVelocityMultiplier = multiplier;
    m_dirtyFlag.setDirty();
}

void OutflowDomain::setMinTargetSpeed(double speed)
{
    m_minTargetSpeed = speed;
    m_dirtyFlag.setDirty();
}

void OutflowDomain::setMaxTargetSpeed(double speed)
{
    m_maxTargetSpeed = speed;
    m_dirtyFlag.setDirty();
}

void OutflowDomain::setDirectionDeletionThreshold(double threshold)
{
    m_directionDeletionThreshold = threshold;
    m_dirtyFlag.setDirty();
}

OutflowDomain::OutflowControlType OutflowDomain::outflowTypeCorrected() const
{
    return hasSources() ? OutflowControlType::flowrate : m_outflowType;
}

void OutflowDomain::setOutflowType(OutflowControlType type)
{
    m_outflowType = type;
    m_dirtyFlag.setDirty();
    enableDisableProperties();
}

void OutflowDomain::setFlowrateCorrectionMethod(FlowRateCorrectionMethod method)
{
    m_flowrateCorrectionMethod = method;
    m_dirtyFlag.setDirty();
    enableDisableProperties();
}

void OutflowDomain::setShape(OutflowShape shape)
{
    m_shape = shape;
    m_dirtyFlag.setDirty();
    setScale(syncScale(scale()));
}

Math::vec3d OutflowDomain::syncScale(const Math::vec3d& s) const
{
    if (m_shape == OutflowShape::box)
        return s;
    // Whichever of x and y was changed becomes the diameter, x first.
    const double diameter = s[0] == scale()[0] ? s[1] : s[0];
    return Math::vec3d(diameter, diameter, s[2]);
}

Constants::ReturnType OutflowDomain::setScale(const Math::vec3d& s)
{
    return Spatial::setScale(syncScale(s));
}

int OutflowDomain::asymmetricScaleDimensionsBitmask()
{
    return 0;
}

bool OutflowDomain::isVisible() const
{
    return renderMode() != RenderMode::invisible && m_opacity > 0.0;
}

// Registration and editors.

void OutflowDomain::registerStatistics()
{
    SimulationDomainBoundary::registerStatistics();
    m_scriptedVelocityStatistic = registerStatistic<units::velocity::meters_per_second, float>(
        StatisticMetaInfo::Identifier("Scripted Velocity", StatisticType::None()), " ");
    m_scriptedVelocityStatistic->setAdvancedImpl(true);
    m_scriptedVelocityStatistic->setGranularImpl(true);
}

void OutflowDomain::addPropertyGroups()
{
    SimulationDomainBoundary::addPropertyGroups();
    setPropertyGroupEnabled(QStringLiteral("Condition"), false);
}

void OutflowDomain::addProperties()
{
    SimulationDomainBoundary::addProperties();
    const QString general = QStringLiteral("General");
    const auto quantity = [](const Units::Unit& unit, RangeType range) {
        return Properties::QuantityInfo(unit, FloatingPointRange<double>::fromType(range));
    };
    const Units::Unit speed(units::velocity::meters_per_second {});
    addProperty(QStringLiteral("outflowType"), QStringLiteral("outflow type"), general,
        QStringLiteral("Defines the type of boundary condition for the outflow domain."), false);
    addProperty(QStringLiteral("targetFlowRate"), QStringLiteral("target flow rate"), general,
        QStringLiteral("If the full area of the outflow domain is filled with fluid, this target flow rate will be "
                       "pumped."),
        true)
        ->m_QuantityInfo
        = quantity(Units::Unit(Units::Types::CubicMetersPerSecond {}), RangeType::NonNegative);
    addProperty(QStringLiteral("minTargetSpeed"), QStringLiteral("min target speed"), general,
        QStringLiteral("Particles with lower speed will get this speed prescribed, keeping the direction of the "
                       "velocity."),
        true)
        ->m_QuantityInfo
        = quantity(speed, RangeType::Positive);
    addProperty(QStringLiteral("maxTargetSpeed"), QStringLiteral("max target speed"), general,
        QStringLiteral("Particles with higher speed will get this speed prescribed, keeping the direction of the "
                       "velocity."),
        true)
        ->m_QuantityInfo
        = quantity(speed, RangeType::Positive);
    addProperty(QStringLiteral("directionDeletionThreshold"), QStringLiteral("direction deletion threshold"), general,
        QStringLiteral("Value between 0 and 1 encoding how many percent of the particle velocity has to be coherent "
                       "to the direction of the outflow. For lower coherence, the particle is deleted."),
        false)
        ->m_QuantityInfo
        = quantity(Units::Unit::dimensionless(), RangeType::UnitInterval);
    addProperty(QStringLiteral("shape"), QStringLiteral("shape"), general,
        QStringLiteral("Defines the shape of the outflow domain."), true);
    PropertyMetaInfo* method
        = addProperty(QStringLiteral("flowrateCorrectionMethod"), QStringLiteral("flow rate correction method"),
            general, QStringLiteral("Specifies which flow rate correction method to use."), false);
    method->m_EnumInfo.m_DisplayNames[volumetric] = "adjust velocity";
    method->m_EnumInfo.m_ToolTips[volumetric]
        = "If necessary, this will adjust the outflow velocity to achieve the desired flow rate.";
    addProperty(QStringLiteral("maxVelocityMultiplier"), QStringLiteral("max velocity multiplier"), general,
        QStringLiteral("Sets maximum allowed velocity to reach flow rate (multiplied by estimated velocity defined by "
                       "target flow rate and outflow domain cross section area)."),
        true);
    // The action is fixed: the domain always scripts fluid velocities.
    setShowInPropertyAndKeyframeEditor("actionToPerform", false);
    enableDisableProperties();
}

void OutflowDomain::enableDisableProperties()
{
    SimulationDomainBoundary::enableDisableProperties();
    const bool sources = hasSources();
    const bool flowRate = sources || m_outflowType == OutflowControlType::flowrate;
    const bool velocity = !sources && m_outflowType == OutflowControlType::velocity;
    setShowInPropertyAndKeyframeEditor("targetFlowRate", flowRate);
    setShowInPropertyAndKeyframeEditor("minTargetSpeed", velocity);
    setShowInPropertyAndKeyframeEditor("maxTargetSpeed", velocity);
    setShowInPropertyAndKeyframeEditor("directionDeletionThreshold", !flowRate);
    setShowInPropertyAndKeyframeEditor("maxVelocityMultiplier", flowRate && m_flowrateCorrectionMethod == volumetric);
    setShowInPropertyEditor("outflowType", !sources);
    setShowInPropertyAndKeyframeEditor("flowrateCorrectionMethod", flowRate);
}

void OutflowDomain::onSourceConnectionChanged()
{
    m_sourcesConnected = hasSources();
    if (isInitialized())
        enableDisableProperties();
}

// Geometry.

void OutflowDomain::updateOutflowGeometry()
{
    const Math::vec3d p = storedGlobalPosition();
    const Math::quatd& q = storedGlobalOrientation();
    const Math::vec3d s = scale();
    const Math::quat<float> qf(
        static_cast<float>(q.w()), static_cast<float>(q.x()), static_cast<float>(q.y()), static_cast<float>(q.z()));
    // The node's box ignores the rotation: it is the unrotated region.
    // The region test keeps its own copy: a generic bounding-box update of the node must not move it.
    m_boundsMinimum = OutflowGeometry::toFloat(Math::vec3d(p[0] - s[0] * 0.5, p[1] - s[1] * 0.5, p[2]));
    m_boundsMaximum = OutflowGeometry::toFloat(Math::vec3d(p[0] + s[0] * 0.5, p[1] + s[1] * 0.5, p[2] + s[2]));
    setAABB(AABB(m_boundsMinimum, m_boundsMaximum));
    m_outflowBox = OBB(OutflowGeometry::toFloat(p + q.rotatedVector(Math::vec3d(0.0, 0.0, 0.5 * s[2]))), qf,
        OutflowGeometry::toFloat(Math::vec3d(s[0], s[1], s[2])));
    m_deletionBox = OBB(OutflowGeometry::toFloat(p + q.rotatedVector(Math::vec3d(0.0, 0.0, 0.875 * s[2]))), qf,
        OutflowGeometry::toFloat(Math::vec3d(s[0], s[1], 0.25 * s[2])));
    // Qt's comparison treats 0 only as exact equality, which is the test wanted for x, y and z; NaN is turned.
    m_isRotated = !(q.x() == 0.0 && q.y() == 0.0 && q.z() == 0.0 && qFuzzyCompare(q.w(), 1.0));
    m_axis = q.rotatedVector(Math::vec3d(0.0, 0.0, 1.0));
    // The cylinder follows the full world matrix, pivot included.
    const Math::matrix44d& m = transform();
    const float radius = static_cast<float>(s[0] * 0.5);
    m_cylinderStart = OutflowGeometry::toFloat(m * Math::vec3d(0.0, 0.0, 0.0));
    m_cylinderEnd = OutflowGeometry::toFloat(m * Math::vec3d(0.0, 0.0, 1.0));
    m_cylinderRadius = radius;
    m_cylinderRadiusSquared = radius * radius;
    m_deletionCylinderStart = OutflowGeometry::toFloat(m * Math::vec3d(0.0, 0.0, 0.75));
    m_deletionCylinderEnd = m_cylinderEnd;
    m_deletionCylinderRadius = radius;
    m_deletionCylinderRadiusSquared = radius * radius;
}

// Per-particle decisions.

bool OutflowDomain::toBeHandled(const Math::vec3f& position, Math::vec3f&) const
{
    return insideRegion(position);
}

SimulationDomainBoundary::ActionTypeReturnValue OutflowDomain::handledByBoundaryDomain(
    const Math::vec3f& position, Math::vec3f& velocity) const
{
    if (!insideRegion(position))
        return ignore;
    if (insideDeletionZone(position))
        return deleteParticles;
    // The connection flag, not the slot: the slot's count is a call per particle.
    if (m_sourcesConnected || m_outflowType == OutflowControlType::flowrate) {
        velocity = OutflowGeometry::toFloat(m_scriptedParticleVelocity);
        return scriptVelocity;
    }
    return controlVelocity(velocity);
}

void OutflowDomain::toBeHandledBlock(
    const Math::vec3f* positions, const Math::vec3f*, std::size_t count, std::uint8_t* handled) const
{
    for (std::size_t j = 0; j < count; ++j)
        handled[j] = insideRegion(positions[j]) ? 1 : 0;
}

void OutflowDomain::handledByBoundaryDomainBlock(const Math::vec3f* positions, const Math::vec3f* velocities,
    std::size_t count, std::uint8_t* results, Math::vec3f* scriptedVelocities) const
{
    // The shape, its test and the control are chosen once per block; the loops make no call.
    const bool flowRate = outflowTypeCorrected() == OutflowControlType::flowrate;
    const Math::vec3f scripted = OutflowGeometry::toFloat(m_scriptedParticleVelocity);
    const auto decide = [&](const auto& inRegion, const auto& inTail) [[gnu::always_inline]] {
        for (std::size_t j = 0; j < count; ++j) {
            const Math::vec3f& x = positions[j];
            ActionTypeReturnValue r = ignore;
            if (inRegion(x)) {
                if (inTail(x)) {
                    r = deleteParticles;
                } else if (flowRate) {
                    scriptedVelocities[j] = scripted;
                    r = scriptVelocity;
                } else {
                    Math::vec3f v = velocities[j];
                    r = controlVelocity(v);
                    if (r == scriptVelocity)
                        scriptedVelocities[j] = v;
                }
            }
            results[j] = static_cast<std::uint8_t>(r);
        }
    };
    const Math::vec3f start = m_cylinderStart;
    const Math::vec3f end = m_cylinderEnd;
    const float radiusSquared = m_cylinderRadiusSquared;
    const auto inCylinder = [start, end, radiusSquared](const Math::vec3f& x) {
        return OutflowGeometry::cylinderContains(start, end, radiusSquared, x);
    };
    if (m_shape == OutflowShape::box) {
        const OBB tail = m_deletionBox;
        const auto inTail = [&tail](const Math::vec3f& x) { return OutflowGeometry::obbContains(tail, x); };
        if (m_isRotated) {
            const OBB region = m_outflowBox;
            decide([&region](const Math::vec3f& x) { return OutflowGeometry::obbContains(region, x); }, inTail);
        } else {
            const Math::vec3f minimum = m_boundsMinimum;
            const Math::vec3f maximum = m_boundsMaximum;
            decide(
                [minimum, maximum](const Math::vec3f& x) { return OutflowGeometry::aabbContains(minimum, maximum, x); },
                inTail);
        }
    } else if (m_shape == OutflowShape::cylinder) {
        const Math::vec3f tailStart = m_deletionCylinderStart;
        const Math::vec3f tailEnd = m_deletionCylinderEnd;
        const float tailRadiusSquared = m_deletionCylinderRadiusSquared;
        decide(inCylinder, [tailStart, tailEnd, tailRadiusSquared](const Math::vec3f& x) {
            return OutflowGeometry::cylinderContains(tailStart, tailEnd, tailRadiusSquared, x);
        });
    } else {
        decide(inCylinder, [](const Math::vec3f&) { return false; });
    }
}

int OutflowDomain::priority(ActionTypeReturnValue result) const
{
    return result == ignore ? 1 : 0;
}

SimulationDomainBoundary::ActionTypeReturnValue OutflowDomain::handledByBoundaryDomainWithPriority(
    const Math::vec3f& position, Math::vec3f& velocity, int& priority) const
{
    const ActionTypeReturnValue r = OutflowDomain::handledByBoundaryDomain(position, velocity);
    priority = OutflowDomain::priority(r);
    return r;
}

void OutflowDomain::prepareDomainQueries()
{
    if (outflowTypeCorrected() == OutflowControlType::flowrate)
        flowrateFeedbackLoop();
}

} // namespace Merix::Core
