#pragma once

#include "core/sensors/sensor.h"

namespace Merix::Core {

/// The volume of the particles inside a box. Its measurement is not built yet.
class VolumeSensor : public Sensor
{
    Q_OBJECT
    Q_PROPERTY(bool subParticlePrecision READ subParticlePrecision WRITE setSubParticlePrecision)

public:
    explicit VolumeSensor(PluginFactory* factory)
        : Sensor(factory)
    { }

    /// Whether partial particle volumes at the border of the box count.
    bool subParticlePrecision() const { return m_subParticlePrecision; }
    /// Stores the flag; the measurement follows it at the next update.
    void setSubParticlePrecision(bool on) { m_subParticlePrecision = on; }

private:
    bool m_subParticlePrecision = true;
};

} // namespace Merix::Core
