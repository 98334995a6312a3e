#pragma once

#include "core/sensors/sensor.h"

namespace Merix::Core {

/// Path lines of chosen fluid particles. Its behaviour is not built yet.
class Pathlines : public Sensor
{
    Q_OBJECT

public:
    explicit Pathlines(PluginFactory* factory)
        : Sensor(factory)
    { }
};

} // namespace Merix::Core
