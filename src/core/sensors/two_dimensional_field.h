#pragma once

#include "core/sensors/sensor.h"

namespace Merix::Core {

/// Base of the planar field sensors (the sensor plane, projection fields, the vector field visualizer).
class TwoDimensionalField : public Sensor
{
    Q_OBJECT

public:
    explicit TwoDimensionalField(PluginFactory* factory = nullptr)
        : Sensor(factory)
    { }
};

} // namespace Merix::Core
