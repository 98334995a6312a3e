#pragma once

#include "core/sensors/sensor.h"

namespace Merix::Core {

/// Fluid properties at sample points of a mesh surface. Its behaviour is not built yet.
class SensorMesh : public Sensor
{
    Q_OBJECT

public:
    explicit SensorMesh(PluginFactory* factory)
        : Sensor(factory)
    { }
};

} // namespace Merix::Core
