#pragma once

#include "core/geometry/line_geometry.h"
#include "core/sensors/sensor.h"

namespace Merix::Core {

class StatisticRegisterItemBase;

/// The distance between the world positions of the two objects connected to its input "Distance", per axis and
/// as a norm (the statistic "Distance"), recorded whenever either object moves and whenever the sensors update.
/// Draws a line between the two objects. It has no geometry of its own: no transform parent, no children, no
/// asymmetric scale, and no other distance sensor measures it.
class DistanceSensor : public Sensor
{
    Q_OBJECT

public:
    explicit DistanceSensor(PluginFactory* factory);
    ~DistanceSensor() override;

    DistanceSensorSlot::Input& distanceInputSlot() { return m_distanceSlot; }
    Spatial* firstSpatial() const { return m_firstSpatial; }
    Spatial* secondSpatial() const { return m_secondSpatial; }

    /// Logs |first − second| per axis, (0, 0, 0) with fewer than two objects; nothing before initialisation.
    /// `state` may be null.
    void update(const SceneState* state, double dt) override;
    void registerStatistics() override;
    /// The placed object's groups, "Transformation" disabled.
    void addPropertyGroups() override;
    using Spatial::addPropertyGroups;
    /// The line between the two objects, in the sensor's own coordinates; nothing with fewer than two.
    void getDrawables(std::vector<GeometryProvider*>& drawables) override;
    int asymmetricScaleDimensionsBitmask() override;
    bool gathersStatsInPostprocessing() const override;

public Q_SLOTS:
    void connectedSpatialTransformChanged(const Merix::Math::matrix44d& transform);

private:
    /// Re-binds the two objects to the slot's first two connections.
    void connectionsChanged();

    DistanceSensorSlot::Input m_distanceSlot;
    Spatial* m_firstSpatial = nullptr;
    Spatial* m_secondSpatial = nullptr;
    LineGeometry m_lineGeometry;
    bool m_updating = false;
    StatisticRegisterItemBase* m_distanceStatistic = nullptr;
};

} // namespace Merix::Core
