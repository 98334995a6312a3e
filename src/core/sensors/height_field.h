#pragma once

#include "core/sensors/sensor.h"

namespace Merix::Core {

/// Fluid height projected onto an area. Its behaviour is not built yet.
class HeightField : public Sensor
{
    Q_OBJECT

public:
    explicit HeightField(PluginFactory* factory)
        : Sensor(factory)
    { }
};

} // namespace Merix::Core
