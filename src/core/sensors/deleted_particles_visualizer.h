#pragma once

#include "core/sensors/sensor.h"

namespace Merix::Core {

/// Draws deleted particles. Its behaviour is not built yet.
class DeletedParticlesVisualizer : public Sensor
{
    Q_OBJECT

public:
    explicit DeletedParticlesVisualizer(PluginFactory* factory)
        : Sensor(factory)
    { }
};

} // namespace Merix::Core
