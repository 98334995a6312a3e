#include "core/sensors/distance_sensor.h"

#include "core/statistics/statistic_register_item.h"
#include "core/statistics/statistic_type.h"

#include <units.h>

#include <cmath>
#include <cstddef>

namespace Merix::Core {

using Math::vec3d;
using Math::vec3f;

DistanceSensor::DistanceSensor(PluginFactory* factory)
    : Sensor(factory)
    , m_distanceSlot(this, this)
{
    setOsdMsgPos(OsdPos::Left);
    addBuiltInSlot(&m_distanceSlot);
    const auto callback = [this](Spatial*) { connectionsChanged(); };
    m_distanceSlot.registerAddCallback(callback);
    m_distanceSlot.registerRemoveCallback(callback);
    transformInputSlot().setNumAllowedConnections(0);
    transformOutputSlot().setNumAllowedConnections(0);
    distanceOutputSlot().setNumAllowedConnections(0);
}

DistanceSensor::~DistanceSensor()
{
    // The pointers would dangle while the peers are told; the signal connections end with this object.
    m_firstSpatial = nullptr;
    m_secondSpatial = nullptr;
    m_distanceSlot.deleteAllConnections(true);
}

void DistanceSensor::connectionsChanged()
{
    if (m_firstSpatial && m_secondSpatial) {
        disconnect(
            m_firstSpatial, &Spatial::globalTransformChanged, this, &DistanceSensor::connectedSpatialTransformChanged);
        disconnect(
            m_secondSpatial, &Spatial::globalTransformChanged, this, &DistanceSensor::connectedSpatialTransformChanged);
    }
    if (m_distanceSlot.size() < 2) {
        m_firstSpatial = nullptr;
        m_secondSpatial = nullptr;
    } else {
        Spatial* peers[2] = { nullptr, nullptr };
        std::size_t index = 0;
        m_distanceSlot.forEachConnectedObject([&peers, &index](Spatial* peer) {
            if (index < 2)
                peers[index] = peer;
            ++index;
        });
        m_firstSpatial = peers[0];
        m_secondSpatial = peers[1];
        // A peer without owner object (a bare slot) is measured as missing.
        if (!m_firstSpatial || !m_secondSpatial) {
            m_firstSpatial = nullptr;
            m_secondSpatial = nullptr;
        } else {
            connect(m_firstSpatial, &Spatial::globalTransformChanged, this,
                &DistanceSensor::connectedSpatialTransformChanged, Qt::DirectConnection);
            connect(m_secondSpatial, &Spatial::globalTransformChanged, this,
                &DistanceSensor::connectedSpatialTransformChanged, Qt::DirectConnection);
        }
    }
    update(nullptr, 0.0);
}

void DistanceSensor::connectedSpatialTransformChanged(const Math::matrix44d&)
{
    update(nullptr, 0.0);
}

void DistanceSensor::update(const SceneState*, double)
{
    if (m_updating || !isInitialized() || !m_distanceStatistic)
        return;
    if (m_distanceSlot.size() < 2 || !m_firstSpatial || !m_secondSpatial) {
        m_distanceStatistic->updateForAverageReduction();
        m_distanceStatistic->logVec(vec3f(0.0f, 0.0f, 0.0f));
        return;
    }
    m_updating = true;
    struct Reset
    {
        bool& flag;
        ~Reset() { flag = false; }
    } reset { m_updating };
    m_secondSpatial->updateWorldTransform();
    m_firstSpatial->updateWorldTransform();
    m_updating = false;
    const vec3d d = m_firstSpatial->storedGlobalPosition() - m_secondSpatial->storedGlobalPosition();
    m_distanceStatistic->updateForAverageReduction();
    m_distanceStatistic->logVec(vec3f(
        static_cast<float>(std::abs(d[0])), static_cast<float>(std::abs(d[1])), static_cast<float>(std::abs(d[2]))));
}

void DistanceSensor::registerStatistics()
{
    Sensor::registerStatistics();
    m_distanceStatistic = registerStatistic<units::length::meters, vec3f>(
        StatisticMetaInfo::Identifier("Distance", StatisticType::None()), " ");
    m_distanceStatistic->setLogNormImpl(this, true);
}

void DistanceSensor::addPropertyGroups()
{
    Sensor::addPropertyGroups();
    setPropertyGroupEnabled(QStringLiteral("Transformation"), false);
}

void DistanceSensor::getDrawables(std::vector<GeometryProvider*>& drawables)
{
    if (m_distanceSlot.size() < 2 || !m_firstSpatial || !m_secondSpatial)
        return;
    const Math::matrix44d toLocal = transform().inverted();
    const vec3f p1 = Math::cast<float>(toLocal * m_firstSpatial->globalPosition());
    const vec3f p2 = Math::cast<float>(toLocal * m_secondSpatial->globalPosition());
    m_lineGeometry.clear();
    m_lineGeometry.setCurrentColor(color().asRgbF());
    m_lineGeometry.setLineWidth(2.0f);
    m_lineGeometry.dirtyFlag().setDirty();
    m_lineGeometry.addLine(p1, p2, m_lineGeometry.currentColor(), m_lineGeometry.currentColor());
    drawables.push_back(&m_lineGeometry);
}

int DistanceSensor::asymmetricScaleDimensionsBitmask()
{
    return 0;
}

bool DistanceSensor::gathersStatsInPostprocessing() const
{
    return true;
}

} // namespace Merix::Core
