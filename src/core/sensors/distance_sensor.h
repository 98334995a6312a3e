#pragma once

#include "core/sensors/sensor.h"

namespace Merix::Core {

/// The distance between two objects. Its behaviour is not built yet.
class DistanceSensor : public Sensor
{
    Q_OBJECT

public:
    explicit DistanceSensor(PluginFactory* factory)
        : Sensor(factory)
    { }
};

} // namespace Merix::Core
