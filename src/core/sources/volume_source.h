#pragma once

#include "core/sources/particle_source.h"
#include "core/sources/volume_component.h"

namespace Merix::Core {

/// Emits fluid once in a volume; its volume component takes the solids' meshes.
class VolumeSource : public ParticleSource
{
    Q_OBJECT

public:
    explicit VolumeSource(PluginFactory* factory)
        : ParticleSource(factory)
        , m_volume(this)
    { }

    VolumeComponent& volumeComponent() { return m_volume; }

private:
    VolumeComponent m_volume;
};

} // namespace Merix::Core
