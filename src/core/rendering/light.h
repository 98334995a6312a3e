#pragma once

#include "core/objects/spatial.h"

namespace Merix::Core {

/// Base of the lights.
class Light : public Spatial
{
    Q_OBJECT

public:
    explicit Light(PluginFactory* factory = nullptr) { setFactory(factory); }
};

} // namespace Merix::Core
