#pragma once

#include "core/sources/particle_source.h"
#include "core/sources/volume_component.h"

namespace Merix::Core {

/// Emits fluid continuously from an area; its volume component takes the solids' meshes.
class AreaSource : public ParticleSource
{
    Q_OBJECT

public:
    explicit AreaSource(PluginFactory* factory)
        : ParticleSource(factory)
        , m_volume(this)
    { }

    VolumeComponent& volumeComponent() { return m_volume; }

private:
    VolumeComponent m_volume;
};

} // namespace Merix::Core
