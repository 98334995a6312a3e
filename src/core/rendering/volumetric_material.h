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

    /// Until its own shading lands: the hit colour behind the previous transmittance, opaque.
    Renderer::ShadedColor getColor(Renderer::MerixRenderer* renderer, const Renderer::TracerIntersection& intersection,
        Renderer::RandomEngine* engine) override;
    /// Rays travel inside what it covers: hits see back faces and carry the material on as their medium.
    bool isVolumetric() const override { return true; }
};

} // namespace Merix::Core
