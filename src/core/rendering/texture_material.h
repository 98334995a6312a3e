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

    /// Until its own shading lands: the hit colour behind the previous transmittance, opaque.
    Renderer::ShadedColor getColor(Renderer::MerixRenderer* renderer, const Renderer::TracerIntersection& intersection,
        Renderer::RandomEngine* engine) override;
};

} // namespace Merix::Core
