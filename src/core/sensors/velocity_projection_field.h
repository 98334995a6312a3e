#pragma once

#include "core/sensors/sensor.h"

namespace Merix::Core {

/// Fluid velocities projected onto an area. Its behaviour is not built yet.
class VelocityProjectionField : public Sensor
{
    Q_OBJECT

public:
    explicit VelocityProjectionField(PluginFactory* factory)
        : Sensor(factory)
    { }
};

} // namespace Merix::Core
