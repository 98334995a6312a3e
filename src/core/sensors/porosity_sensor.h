#pragma once

#include "core/sensors/sensor.h"

namespace Merix::Core {

/// The porosity inside a box. Its behaviour is not built yet.
class PorositySensor : public Sensor
{
    Q_OBJECT

public:
    explicit PorositySensor(PluginFactory* factory)
        : Sensor(factory)
    { }
};

} // namespace Merix::Core
