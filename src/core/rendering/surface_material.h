#pragma once

#include "core/objects/material.h"

namespace Merix::Core {

/// The surface material of objects and fluids. Its shading is not built yet.
class SurfaceMaterial : public Material
{
    Q_OBJECT
    Q_PROPERTY(double shininess MEMBER m_shininess)
    Q_PROPERTY(bool glassReflection MEMBER m_glassReflection)
    Q_PROPERTY(bool renderSingleParticles MEMBER m_renderSingleParticles)

public:
    explicit SurfaceMaterial(PluginFactory* factory)
        : Material(factory)
    { }

    /// Until its own shading lands: the hit colour behind the previous transmittance, opaque.
    Renderer::ShadedColor getColor(Renderer::MerixRenderer* renderer, const Renderer::TracerIntersection& intersection,
        Renderer::RandomEngine* engine) override;

    double shininess() const { return m_shininess; }
    /// The surface reflects like glass.
    bool glassReflection() const { return m_glassReflection; }
    /// Liquids of this material are drawn particle by particle instead of as a smooth surface.
    bool renderSingleParticles() const { return m_renderSingleParticles; }
    void setRenderSingleParticles(bool on) { m_renderSingleParticles = on; }

private:
    double m_shininess = 500.0;
    bool m_glassReflection = false;
    bool m_renderSingleParticles = false;
};

} // namespace Merix::Core
