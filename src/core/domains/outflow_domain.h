#pragma once

#include "core/domains/simulation_domain_boundary.h"
#include "core/objects/opacity_interface.h"
#include "core/utility/obb.h"

#include <cmath>
#include <cstddef>
#include <cstdint>

namespace Merix::Core {

/// The region tests of the outflow domain, forced inline: in the library's large unity units the compiler's growth
/// limits would otherwise leave them as calls in the per-particle loops.
namespace OutflowGeometry {

[[gnu::always_inline]] inline Math::vec3f toFloat(const Math::vec3d& v)
{
    return Math::vec3f(static_cast<float>(v[0]), static_cast<float>(v[1]), static_cast<float>(v[2]));
}

/// v · s, then single precision.
[[gnu::always_inline]] inline Math::vec3f scaledToFloat(const Math::vec3d& v, double s)
{
    return Math::vec3f(static_cast<float>(v[0] * s), static_cast<float>(v[1] * s), static_cast<float>(v[2] * s));
}

/// Inclusive on the faces, so a flattened box still holds its boundary.
[[gnu::always_inline]] inline bool obbContains(const OBB& box, const Math::vec3f& p)
{
    return box.contains(p);
}

[[gnu::always_inline]] inline bool aabbContains(
    const Math::vec3f& minimum, const Math::vec3f& maximum, const Math::vec3f& p)
{
    return minimum[0] <= p[0] && p[0] <= maximum[0] && minimum[1] <= p[1] && p[1] <= maximum[1] && minimum[2] <= p[2]
        && p[2] <= maximum[2];
}

/// Between the end discs (included) and strictly within the radius; an axis of squared length up to 1e-6 is
/// divided by 1e-6.
[[gnu::always_inline]] inline bool cylinderContains(
    const Math::vec3f& start, const Math::vec3f& end, float radiusSquared, const Math::vec3f& p)
{
    const float d[3] = { end[0] - start[0], end[1] - start[1], end[2] - start[2] };
    const float e[3] = { p[0] - start[0], p[1] - start[1], p[2] - start[2] };
    const float length = d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
    const float t = (e[0] * d[0] + e[1] * d[1] + e[2] * d[2]) / (length > 1e-6f ? length : 1e-6f);
    const float r[3] = { start[0] + t * d[0] - p[0], start[1] + t * d[1] - p[1], start[2] + t * d[2] - p[2] };
    return (t >= 0.0f) & (t <= 1.0f) & (r[0] * r[0] + r[1] * r[1] + r[2] * r[2] < radiusSquared);
}

} // namespace OutflowGeometry

/// Takes fluid out of a channel: a box or a cylinder whose base lies at the node's origin and which extends
/// along its local +z axis (the outflow direction). Particles in the last quarter of its height are deleted;
/// before that their velocity is scripted by the control type: one common speed along the axis that a
/// flow-rate feedback holds at the target flow rate, a speed band, or their own velocity. Area sources on its
/// "FlowRate" output emit again what it removed; while one is connected the domain works in flow-rate control.
class OutflowDomain : public SimulationDomainBoundary, public OpacityInterface
{
    Q_OBJECT
    Q_PROPERTY(OutflowControlType outflowType READ outflowType WRITE setOutflowType)
    Q_PROPERTY(double targetFlowRate READ targetFlowRate WRITE setTargetFlowRate)
    Q_PROPERTY(double minTargetSpeed READ minTargetSpeed WRITE setMinTargetSpeed)
    Q_PROPERTY(double maxTargetSpeed READ maxTargetSpeed WRITE setMaxTargetSpeed)
    Q_PROPERTY(double directionDeletionThreshold READ directionDeletionThreshold WRITE setDirectionDeletionThreshold)
    Q_PROPERTY(FlowRateCorrectionMethod flowrateCorrectionMethod READ flowrateCorrectionMethod WRITE
            setFlowrateCorrectionMethod)
    Q_PROPERTY(double maxVelocityMultiplier READ maxVelocityMultiplier WRITE setMaxVelocityMultiplier)
    Q_PROPERTY(OutflowShape shape READ shape WRITE setShape)
    Q_PROPERTY(double opacity READ opacity WRITE setOpacity)

public:
    // Key names are stored in scene files.
    enum class OutflowControlType : std::int32_t { velocity = 1, flowrate = 2, continuative = 3 };
    Q_ENUM(OutflowControlType)
    enum class OutflowShape : std::int32_t { box = 0, cylinder = 1 };
    Q_ENUM(OutflowShape)
    enum FlowRateCorrectionMethod : std::int32_t { none = 0, volumetric = 1 };
    Q_ENUM(FlowRateCorrectionMethod)

    /// The measurement of one feedback run, merged over threads and MPI workers by `combine`.
    struct ReductionData
    {
        /// The volume of the particles inside the measurement layer.
        double volume = 0.0;
        /// The largest height above the base of a particle inside the region.
        double maxHeight = 0.0;

        /// Volumes add; the height is taken only when strictly greater.
        static ReductionData combine(const ReductionData& a, const ReductionData& b)
        {
            return { a.volume + b.volume, b.maxHeight > a.maxHeight ? b.maxHeight : a.maxHeight };
        }
    };

    explicit OutflowDomain(PluginFactory* factory = nullptr);
    ~OutflowDomain() override;

    /// The base's, then "Scripted Velocity" (m/s, advanced, granular).
    void registerStatistics() override;
    /// The base's, then the outflow settings; the action is fixed and hidden.
    void addProperties() override;
    /// The base's groups with "Condition" disabled.
    void addPropertyGroups() override;
    using SimulationDomainBoundary::addPropertyGroups;
    /// Shows the settings that the (corrected) control type and the correction method use.
    void enableDisableProperties() override;
    /// The scaling handles never scale one axis alone.
    int asymmetricScaleDimensionsBitmask() override;
    /// Not with the invisible render mode, else while the opacity is above 0.
    bool isVisible() const override;

    bool toBeHandled(const Math::vec3f& position, Math::vec3f& velocity) const override;
    ActionTypeReturnValue handledByBoundaryDomain(const Math::vec3f& position, Math::vec3f& velocity) const override;
    void toBeHandledBlock(const Math::vec3f* positions, const Math::vec3f* velocities, std::size_t count,
        std::uint8_t* handled) const override;
    void handledByBoundaryDomainBlock(const Math::vec3f* positions, const Math::vec3f* velocities, std::size_t count,
        std::uint8_t* results, Math::vec3f* scriptedVelocities) const override;
    /// Runs the flow-rate feedback while the corrected control type is flow rate.
    void prepareDomainQueries() override;
    /// 1 for `ignore`, 0 otherwise: the outflow's decisions win over domains of the base priority.
    int priority(ActionTypeReturnValue result) const override;
    ActionTypeReturnValue handledByBoundaryDomainWithPriority(
        const Math::vec3f& position, Math::vec3f& velocity, int& priority) const override;

    double opacity() const override { return m_opacity; }
    void setOpacity(double opacity) { m_opacity = opacity; }

    /// The cross-section: sx·sy for the box, π·(sx/2)² for the cylinder.
    float outflowArea() const;
    /// `scale` with x and y made equal for the cylinder: the one that differs from the current x scale, x first.
    Math::vec3d syncScale(const Math::vec3d& scale) const;

    // Flow-rate control (solvers/outflow_flow_rate.cpp; the sources' share in sources/outflow_source_emission.cpp).
    /// Measures the fluid in a layer at the base over all liquids and workers and scripts the speed that
    /// pushes the target flow rate through it; logs the speed as "Scripted Velocity".
    void flowrateFeedbackLoop();
    /// Before the sources emit: the summed emission area of the active connected sources and the deleted volume
    /// they have not emitted again.
    void prepareSourceEmission();
    /// The volume (m³) the connected sources still have to emit.
    double volumeToEmit() const { return m_volumeToEmit; }
    /// The share of a source of emission area `weight`: weight / total source area × backlog; 0 while no active
    /// source has an area (or the share is not finite).
    double volumeToEmit(double weight) const;
    double totalSourceArea() const { return m_totalSourceArea; }
    /// Stores the method without notification; callers refresh with enableDisableProperties.
    void storeFlowrateCorrectionMethod(FlowRateCorrectionMethod method) { m_flowrateCorrectionMethod = method; }
    FlowRateSlot::Output& flowRateOutputSlot() { return m_flowRateSlot; }

    // The cached world geometry.
    bool isRotated() const { return m_isRotated; }
    const OBB& outflowBox() const { return m_outflowBox; }
    const OBB& deletionBox() const { return m_deletionBox; }

    // Invokable by name (scripts and the host).
public Q_SLOTS:
    double targetFlowRate() const { return m_targetFlowRate; }
    void setTargetFlowRate(double rate);
    double maxVelocityMultiplier() const { return m_maxVelocityMultiplier; }
    void setMaxVelocityMultiplier(double multiplier);
    double minTargetSpeed() const { return m_minTargetSpeed; }
    void setMinTargetSpeed(double speed);
    double maxTargetSpeed() const { return m_maxTargetSpeed; }
    void setMaxTargetSpeed(double speed);
    /// Flow rate while any source is connected, else the stored type.
    OutflowControlType outflowTypeCorrected() const;
    OutflowControlType outflowType() const { return m_outflowType; }
    /// Stores the type, then refreshes the property visibility.
    void setOutflowType(OutflowControlType type);
    FlowRateCorrectionMethod flowrateCorrectionMethod() const { return m_flowrateCorrectionMethod; }
    /// Stores the method, then refreshes the property visibility.
    void setFlowrateCorrectionMethod(FlowRateCorrectionMethod method);
    double directionDeletionThreshold() const { return m_directionDeletionThreshold; }
    void setDirectionDeletionThreshold(double threshold);
    OutflowShape shape() const { return m_shape; }
    /// Stores the shape and constrains the current scale to it.
    void setShape(OutflowShape shape);
    /// The scale constrained to the shape (equal x and y for the cylinder).
    Constants::ReturnType setScale(const Math::vec3d& scale) override;

protected:
    double m_volumeToEmit = 0.0;
    /// The summed emission areas of the active connected sources, from prepareSourceEmission.
    double m_totalSourceArea = 0.0;

private:
    /// Caches the world geometry of both shapes; run on every world transform change.
    void updateOutflowGeometry();
    /// Refreshes the property visibility once the node is initialised.
    void onSourceConnectionChanged();
    bool hasSources() const { return m_flowRateSlot.size() > 0; }
    // The per-particle tests, forced inline into the single and the block decision.
    [[gnu::always_inline]] bool insideRegion(const Math::vec3f& position) const
    {
        if (m_shape != OutflowShape::box)
            return OutflowGeometry::cylinderContains(m_cylinderStart, m_cylinderEnd, m_cylinderRadiusSquared, position);
        if (m_isRotated)
            return OutflowGeometry::obbContains(m_outflowBox, position);
        return OutflowGeometry::aabbContains(m_boundsMinimum, m_boundsMaximum, position);
    }
    /// The box zone always takes the oriented test; a shape of another value has no zone.
    [[gnu::always_inline]] bool insideDeletionZone(const Math::vec3f& position) const
    {
        if (m_shape == OutflowShape::box)
            return OutflowGeometry::obbContains(m_deletionBox, position);
        return m_shape == OutflowShape::cylinder
            && OutflowGeometry::cylinderContains(
                m_deletionCylinderStart, m_deletionCylinderEnd, m_deletionCylinderRadiusSquared, position);
    }
    /// The direction test and the speed band, for a particle outside the deletion zone and outside flow-rate
    /// control.
    [[gnu::always_inline]] ActionTypeReturnValue controlVelocity(Math::vec3f& velocity) const
    {
        const float speed
            = std::sqrt(velocity[0] * velocity[0] + velocity[1] * velocity[1] + velocity[2] * velocity[2]);
        const double along = static_cast<double>(velocity[0]) * m_axis[0] + static_cast<double>(velocity[1]) * m_axis[1]
            + static_cast<double>(velocity[2]) * m_axis[2];
        // Too far from the outflow direction (or against it); a particle at rest passes.
        if (m_directionDeletionThreshold * static_cast<double>(speed) > along)
            return deleteParticles;
        if (m_outflowType != OutflowControlType::velocity)
            return scriptVelocity;
        const auto s = static_cast<double>(speed);
        if (s < m_minTargetSpeed)
            velocity = OutflowGeometry::scaledToFloat(m_axis, m_minTargetSpeed);
        else if (s > m_maxTargetSpeed)
            velocity = OutflowGeometry::scaledToFloat(m_axis, m_maxTargetSpeed);
        return scriptVelocity;
    }

    double m_opacity = 0.2;
    FlowRateSlot::Output m_flowRateSlot;
    StatisticRegisterItemBase* m_scriptedVelocityStatistic = nullptr;
    double m_targetFlowRate = 1.0;
    double m_minTargetSpeed = 1.0;
    double m_maxTargetSpeed = 1.0;
    double m_directionDeletionThreshold = 0.7;
    double m_maxVelocityMultiplier = 2.0;
    OutflowControlType m_outflowType = OutflowControlType::flowrate;
    OutflowShape m_shape = OutflowShape::box;
    OBB m_outflowBox;
    OBB m_deletionBox;
    /// The unrotated box region, also the node's bounding box.
    Math::vec3f m_boundsMinimum { 0.0f, 0.0f, 0.0f };
    Math::vec3f m_boundsMaximum { 0.0f, 0.0f, 0.0f };
    bool m_isRotated = false;
    /// The outflow direction in world space, R(0, 0, 1).
    Math::vec3d m_axis { 0.0, 0.0, 1.0 };
    Math::vec3f m_cylinderStart { 0.0f, 0.0f, 0.0f };
    Math::vec3f m_cylinderEnd { 0.0f, 0.0f, 0.0f };
    float m_cylinderRadius = 0.0f;
    float m_cylinderRadiusSquared = 0.0f;
    Math::vec3f m_deletionCylinderStart { 0.0f, 0.0f, 0.0f };
    Math::vec3f m_deletionCylinderEnd { 0.0f, 0.0f, 0.0f };
    float m_deletionCylinderRadius = 0.0f;
    float m_deletionCylinderRadiusSquared = 0.0f;
    FlowRateCorrectionMethod m_flowrateCorrectionMethod = volumetric;
    /// Whether the "FlowRate" output has a connection, kept by its add and remove callbacks.
    bool m_sourcesConnected = false;
    /// Set while the cross-section is empty, so that the warning is logged once until it is valid again.
    bool m_areaWarningLogged = false;
};

} // namespace Merix::Core
