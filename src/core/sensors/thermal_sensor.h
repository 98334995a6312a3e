#pragma once

#include "core/sensors/sensor.h"

namespace Merix::Core {

/// Thermal quantities between fluids and a solid. Its behaviour is not built yet.
class ThermalSensor : public Sensor
{
    Q_OBJECT

public:
    explicit ThermalSensor(PluginFactory* factory)
        : Sensor(factory)
    { }
};

} // namespace Merix::Core
