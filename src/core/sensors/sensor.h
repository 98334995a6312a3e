#pragma once

#include "core/objects/spatial.h"

namespace Merix::Core {

/// Base of the sensors.
class Sensor : public Spatial
{
    Q_OBJECT

public:
    explicit Sensor(PluginFactory* factory = nullptr) { setFactory(factory); }
};

} // namespace Merix::Core
