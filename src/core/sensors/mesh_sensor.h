#pragma once

#include "core/sensors/sensor.h"

namespace Merix::Core {

/// The wetting sensor: the wetted share of a solid's surface. Its behaviour is not built yet.
class MeshSensor : public Sensor
{
    Q_OBJECT

public:
    explicit MeshSensor(PluginFactory* factory)
        : Sensor(factory)
    { }
};

} // namespace Merix::Core
