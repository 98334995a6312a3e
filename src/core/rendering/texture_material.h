#pragma once

#include "core/objects/material.h"

namespace Merix::Core {

/// A surface material with a texture from a file. Its behaviour is not built yet.
class TextureMaterial : public Material
{
    Q_OBJECT

public:
    explicit TextureMaterial(PluginFactory* factory)
        : Material(factory)
    { }
};

} // namespace Merix::Core
