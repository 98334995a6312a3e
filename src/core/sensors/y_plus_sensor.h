#pragma once

#include "core/sensors/sensor.h"

namespace Merix::Core {

/// The dimensionless y+ value on a solid. Its behaviour is not built yet.
class YPlusSensor : public Sensor
{
    Q_OBJECT

public:
    explicit YPlusSensor(PluginFactory* factory)
        : Sensor(factory)
    { }
};

} // namespace Merix::Core
