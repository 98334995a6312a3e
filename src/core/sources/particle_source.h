#pragma once

#include "core/objects/spatial.h"

namespace Merix::Core {

/// Base of the objects that emit fluid particles.
class ParticleSource : public Spatial
{
    Q_OBJECT

public:
    explicit ParticleSource(PluginFactory* factory = nullptr) { setFactory(factory); }
};

} // namespace Merix::Core
