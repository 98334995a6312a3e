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

    // The one-time emission is not built yet: the source never emits.
    void synchronizeValues(const SceneState&) override { }
    bool sourceEmitsAtTime(const SceneState&) const override { return false; }
    void emitNow(const SceneState&, const double&) override { }
};

} // namespace Merix::Core
