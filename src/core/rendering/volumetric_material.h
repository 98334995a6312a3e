#pragma once

#include "core/objects/material.h"

namespace Merix::Core {

/// The material of volumetric transparent objects. Its behaviour is not built yet.
class VolumetricMaterial : public Material
{
    Q_OBJECT

public:
    explicit VolumetricMaterial(PluginFactory* factory)
        : Material(factory)
    { }
};

} // namespace Merix::Core
