#pragma once

#include "core/sensors/sensor.h"

namespace Merix::Core {

/// The force acting on a solid. Its behaviour is not built yet.
class ForceSensor : public Sensor
{
    Q_OBJECT

public:
    explicit ForceSensor(PluginFactory* factory)
        : Sensor(factory)
    { }
};

} // namespace Merix::Core
