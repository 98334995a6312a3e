#pragma once

#include "core/sources/volume_source.h"

namespace Merix::Core {

/// Emits the particles of a solid's volume once. Its behaviour is not built yet.
class SolidVolumeSource : public VolumeSource
{
    Q_OBJECT

public:
    explicit SolidVolumeSource(PluginFactory* factory)
        : VolumeSource(factory)
    { }
};

} // namespace Merix::Core
