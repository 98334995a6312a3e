#pragma once

#include "core/sensors/sensor.h"

namespace Merix::Core {

/// The volume of the particles inside a box. Its behaviour is not built yet.
class VolumeSensor : public Sensor
{
    Q_OBJECT

public:
    explicit VolumeSensor(PluginFactory* factory)
        : Sensor(factory)
    { }
};

} // namespace Merix::Core
