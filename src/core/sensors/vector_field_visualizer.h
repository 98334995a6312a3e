#pragma once

#include "core/sensors/sensor.h"

namespace Merix::Core {

/// Shows the data of a vector field. Its behaviour is not built yet.
class VectorFieldVisualizer : public Sensor
{
    Q_OBJECT

public:
    explicit VectorFieldVisualizer(PluginFactory* factory)
        : Sensor(factory)
    { }
};

} // namespace Merix::Core
