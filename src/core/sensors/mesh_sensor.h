#pragma once

#include "core/keyframes/color_mapper.h"
#include "core/objects/connections.h"
#include "core/sensors/sensor.h"
#include "core/utility/color32.h"

#include <cstdint>

namespace Merix::Core {

/// The wetting sensor: the wetted share of the surface of the one solid connected to its "TriangleMesh"
/// input. Its measurement is not built yet.
class MeshSensor : public Sensor
{
    Q_OBJECT
    Q_PROPERTY(Color32 wetColor MEMBER m_wetColor)
    Q_PROPERTY(WetMapToRender wettingMode MEMBER m_wettingMode)
    Q_PROPERTY(bool wettingTimeEnabled MEMBER m_wettingTimeEnabled)
    Q_PROPERTY(double saturationThreshold MEMBER m_saturationThreshold)
    Q_PROPERTY(bool automaticRange MEMBER m_automaticRange)
    Q_PROPERTY(double maxColoringRange READ maxColoringRange WRITE setMaxColoringRange)

public:
    enum WetMapToRender : std::int32_t { CurrentWetting = 0, AccumulatedWetting = 1, WettingTime = 2 };
    Q_ENUM(WetMapToRender)

    explicit MeshSensor(PluginFactory* factory);
    ~MeshSensor() override;

    /// The solid measured; at most one connection.
    TriangleMeshSlot::Input& rigidSlot() { return m_rigidSlot; }
    const Color32& wetColor() const { return m_wetColor; }
    WetMapToRender wettingMode() const { return m_wettingMode; }
    bool wettingTimeEnabled() const { return m_wettingTimeEnabled; }
    /// Seconds a sample must touch fluid before it counts as saturated.
    double saturationThreshold() const { return m_saturationThreshold; }
    void setSaturationThreshold(double threshold) { m_saturationThreshold = threshold; }
    bool automaticRange() const { return m_automaticRange; }
    /// The upper end of the wetting-time colouring, in seconds.
    double maxColoringRange() const { return m_colorMapper.m_keys.back().m_value; }
    void setMaxColoringRange(double value) { m_colorMapper.m_keys.back().m_value = value; }

private:
    TriangleMeshSlot::Input m_rigidSlot;
    Color32 m_wetColor { 255, 0, 0, 255 };
    ColorMapper m_colorMapper = ColorMapper::createDefault3ColorMapper(0.0, 1.0);
    bool m_automaticRange = true;
    WetMapToRender m_wettingMode = CurrentWetting;
    bool m_wettingTimeEnabled = false;
    double m_saturationThreshold = 0.1;
};

} // namespace Merix::Core
