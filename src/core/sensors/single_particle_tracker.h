#pragma once

#include "core/sensors/sensor.h"

namespace Merix::Core {

/// Follows one particle and records its statistics. Its behaviour is not built yet.
class SingleParticleTracker : public Sensor
{
    Q_OBJECT

public:
    explicit SingleParticleTracker(PluginFactory* factory)
        : Sensor(factory)
    { }
};

} // namespace Merix::Core
