#pragma once

#include "core/sensors/sensor.h"

namespace Merix::Core {

/// The fluid height on a solid. Its behaviour is not built yet.
class HeightSensor : public Sensor
{
    Q_OBJECT

public:
    explicit HeightSensor(PluginFactory* factory)
        : Sensor(factory)
    { }
};

} // namespace Merix::Core
