#pragma once

#include "core/sources/particle_source.h"

namespace Merix::Core {

/// Base of the sources that emit their particles once, at one point in time. Its emission is not built yet.
class OneTimeSource : public ParticleSource
{
    Q_OBJECT

public:
    explicit OneTimeSource(PluginFactory* factory = nullptr)
        : ParticleSource(factory)
    { }
};

} // namespace Merix::Core
