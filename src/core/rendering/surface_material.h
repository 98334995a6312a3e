#pragma once

#include "core/objects/material.h"
#include "core/rendering/tracer_records.h"

namespace Merix::Core {

/// The surface material of objects and fluids: ambient and direct light with shadows and Phong highlights,
/// diffuse inter-reflection or skylight, a headlight, mirror or glossy reflections, pseudo glass, transparency
/// and fading, deterministic or by Monte Carlo samples.
class SurfaceMaterial : public Material
{
    Q_OBJECT
    Q_PROPERTY(double fadeFactor MEMBER m_fadeFactor)
    Q_PROPERTY(double ambient MEMBER m_ambient)
    Q_PROPERTY(bool glassReflection READ glassReflection WRITE setGlassReflection)
    Q_PROPERTY(double specularDiffuseRatio MEMBER m_specularDiffuseRatio)
    Q_PROPERTY(double specularTint MEMBER m_specularTint)
    Q_PROPERTY(double shininess MEMBER m_shininess)
    Q_PROPERTY(double lightShininessMultiplier MEMBER m_lightShininessMultiplier)
    Q_PROPERTY(double specularLightFactor MEMBER m_specularLightFactor)
    Q_PROPERTY(bool receivesShadows MEMBER m_receivesShadows)
    Q_PROPERTY(bool enableReflections MEMBER m_enableReflections)
    Q_PROPERTY(bool enableDiffuseReflections MEMBER m_enableDiffuseReflections)
    Q_PROPERTY(bool enableMonteCarlo MEMBER m_enableMonteCarlo)
    Q_PROPERTY(double subsurfaceWeight MEMBER m_subsurfaceWeight)
    Q_PROPERTY(double subsurfaceRadius MEMBER m_subsurfaceRadius)
    Q_PROPERTY(double lightSourcesFactor MEMBER m_lightSourcesFactor)
    Q_PROPERTY(double skylightFactor MEMBER m_skylightFactor)
    Q_PROPERTY(double headlightFactor MEMBER m_headlightFactor)
    Q_PROPERTY(bool renderSingleParticles MEMBER m_renderSingleParticles)

public:
    explicit SurfaceMaterial(PluginFactory* factory)
        : Material(factory)
    { }

    /// The shading routine with the override colour or the hit's colour.
    Renderer::ShadedColor getColor(Renderer::MerixRenderer* renderer, const Renderer::TracerIntersection& intersection,
        Renderer::RandomEngine* engine) override;
    /// The shading routine with `baseColor`.
    Renderer::ShadedColor getColor(Renderer::MerixRenderer* renderer, const Math::vec3f& baseColor,
        const Renderer::TracerIntersection& intersection, Renderer::RandomEngine* engine);
    /// What a shadow ray lets through here and behind.
    Math::vec3f getTransmittance(
        Renderer::MerixRenderer* renderer, const Renderer::TracerIntersection& intersection) override;
    PhotonDeposit tracePhoton(Renderer::MerixRenderer* renderer, const Renderer::TracerIntersection& intersection,
        PhotonFlags* flags, Renderer::RandomEngine* engine) override;
    /// Only the subsurface map, above a weight of 0.01.
    bool needsPhotonMap(Renderer::PhotonMaps map) const override;
    /// With Monte Carlo on and no glass, when practically nothing is seen through the hit.
    bool usePathtracing(const Renderer::TracerIntersection& intersection) const override;
    /// Reflection, diffuse, transparency and coverage, in this order.
    void getSamplingDomains(std::vector<Renderer::MonteCarloSamplingDomain*>* domains) override;
    double correctObjectOpacity(double opacity) const override;
    double subsurfaceRadius() const override { return m_subsurfaceRadius; }
    double fadeFactor() const override { return m_fadeFactor; }

    /// The share of the view reflected specularly at a hit of density transparency ρ (1 for solids) seen along
    /// `cosine` = V·N: the ratio, reduced for sparse liquid, or the Fresnel reflectance of glass.
    double specularShare(float densityTransparency, float cosine) const;

    double shininess() const { return m_shininess; }
    /// The surface reflects like glass.
    bool glassReflection() const { return m_glassReflection; }
    void setGlassReflection(bool on);
    /// Liquids of this material are drawn particle by particle instead of as a smooth surface.
    bool renderSingleParticles() const { return m_renderSingleParticles; }
    void setRenderSingleParticles(bool on) { m_renderSingleParticles = on; }

    void enableDisableProperties() override;

protected:
    void addProperties() override;

private:
    double m_specularDiffuseRatio = 0.2;
    double m_specularTint = 0.0;
    double m_ambient = 0.4;
    double m_shininess = 500.0;
    double m_lightShininessMultiplier = 0.1;
    double m_subsurfaceWeight = 0.0;
    double m_subsurfaceRadius = 0.01;
    double m_lightSourcesFactor = 1.0;
    double m_headlightFactor = 0.0;
    bool m_receivesShadows = true;
    bool m_enableMonteCarlo = false;
    bool m_enableDiffuseReflections = false;
    bool m_enableReflections = false;
    double m_specularLightFactor = 0.2;
    double m_skylightFactor = 0.0;
    bool m_glassReflection = false;
    double m_fadeFactor = 1.0;
    Renderer::MonteCarloSamplingDomain m_reflectionDomain;
    Renderer::MonteCarloSamplingDomain m_diffuseDomain;
    Renderer::MonteCarloSamplingDomain m_transparencyDomain;
    Renderer::MonteCarloSamplingDomain m_coverageDomain;
    bool m_renderSingleParticles = false;
};

} // namespace Merix::Core
