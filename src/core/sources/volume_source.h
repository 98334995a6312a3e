#pragma once

#include "core/sources/one_time_source.h"
#include "core/sources/volume_component.h"

namespace Merix::Core {

/// Emits fluid once in a volume; its volume component takes the solids' meshes.
class VolumeSource : public OneTimeSource
{
    Q_OBJECT
    Q_PROPERTY(bool specifyBorderSize READ specifyBorderSize WRITE setSpecifyBorderSize)

public:
    explicit VolumeSource(PluginFactory* factory)
        : OneTimeSource(factory)
        , m_volume(this)
    { }

    VolumeComponent& volumeComponent() { return m_volume; }
    bool specifyBorderSize() const { return m_volume.specifyBorderSize(); }
    void setSpecifyBorderSize(bool specify) { m_volume.setSpecifyBorderSize(specify); }

private:
    VolumeComponent m_volume;
};

} // namespace Merix::Core
