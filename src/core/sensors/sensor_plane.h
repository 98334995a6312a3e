#pragma once

#include "core/sensors/sensor.h"

namespace Merix::Core {

/// Fluid flow rate and velocity through a plane. Its behaviour is not built yet.
class SensorPlane : public Sensor
{
    Q_OBJECT

public:
    explicit SensorPlane(PluginFactory* factory)
        : Sensor(factory)
    { }
};

} // namespace Merix::Core
