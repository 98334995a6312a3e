#pragma once

#include "core/objects/material.h"
#include "core/rendering/tracer_records.h"
#include "core/utility/color32.h"
#include "core/utility/ray.h"

#include <utility>
#include <vector>

namespace Merix::Core {

class Light;

/// The material of water and other clear liquids: a medium that reflects and refracts at its surface with
/// Fresnel weights, absorbs along the distance travelled inside it (tinted by the medium colour), shows the
/// lights' highlights and can turn fast, thin regions of a liquid into spray. Rays travel inside what it covers:
/// hits see back faces and carry the material on as their medium. Photons that pass it feed the caustic map.
class VolumetricMaterial : public Material
{
    Q_OBJECT
    Q_PROPERTY(double absorptionCoefficient MEMBER m_absorptionCoefficient)
    Q_PROPERTY(double shininess MEMBER m_shininess)
    Q_PROPERTY(double specularLightFactor MEMBER m_specularLightFactor)
    Q_PROPERTY(bool useSprayModel MEMBER m_useSprayModel)
    Q_PROPERTY(Merix::Core::Color32 sprayColor MEMBER m_sprayColor)
    Q_PROPERTY(double sprayFactor MEMBER m_sprayFactor)
    Q_PROPERTY(double sprayVelocityMinThreshold MEMBER m_sprayVelocityMinThreshold)
    Q_PROPERTY(double sprayVelocityMaxThreshold MEMBER m_sprayVelocityMaxThreshold)
    Q_PROPERTY(double sprayThreshold MEMBER m_sprayThreshold)
    Q_PROPERTY(double indexOfRefraction READ indexOfRefraction WRITE setIndexOfRefraction)
    Q_PROPERTY(bool ignoreTransparentBackground MEMBER m_ignoreTransparentBackground)

public:
    /// The outcome of the Fresnel step at a hit: reflectance R and both continuing directions.
    struct Fresnel
    {
        float reflectance = 1.0f;
        bool totalInternalReflection = true;
        Math::vec3f reflected;
        /// Unset under total internal reflection.
        Math::vec3f refracted;
    };

    /// Refuses connections to the renderer on its "Material" output.
    explicit VolumetricMaterial(PluginFactory* factory);

    /// Reflection and refraction with Fresnel weights, highlights and spray; one sampled continuation on rays
    /// that are already path-tracing samples.
    Renderer::ShadedColor getColor(Renderer::MerixRenderer* renderer, const Renderer::TracerIntersection& intersection,
        Renderer::RandomEngine* engine) override;
    /// Absorption up to the surface times what the shadow ray meets straight on behind it; nothing for the rays
    /// of photon-mapping lights while photon mapping is on, whose light reaches the far side as caustics.
    Math::vec3f getTransmittance(
        Renderer::MerixRenderer* renderer, const Renderer::TracerIntersection& intersection) override;
    /// Attenuates the photon, marks it as having passed a volume and hands it on along a reflected or refracted
    /// ray chosen with Fresnel probability; the deposit is the one the next material returns.
    PhotonDeposit tracePhoton(Renderer::MerixRenderer* renderer, const Renderer::TracerIntersection& intersection,
        PhotonFlags* flags, Renderer::RandomEngine* engine) override;
    /// Only the caustic map.
    bool needsPhotonMap(Renderer::PhotonMaps map) const override;
    void getSamplingDomains(std::vector<Renderer::MonteCarloSamplingDomain*>* domains) override;
    double indexOfRefraction() const override { return m_indexOfRefraction; }
    void setIndexOfRefraction(double index) { m_indexOfRefraction = index; }
    bool isVolumetric() const override { return true; }
    /// Objects with this material are shown at opacity 0.1, whatever their own setting.
    double correctObjectOpacity(double) const override { return 0.1; }
    /// exp(−(1 − c) × t × absorptionCoefficient) per channel for a ray that travelled t inside the medium of
    /// colour c (the material's colour when it overrides the objects').
    Math::vec3f getSpecificPreviousTransmittance(const Renderer::TracerIntersection& intersection) const override;

    /// One continuation of a ray at the hit: reflected with probability R, else refracted, with `weight` as
    /// the continuing ray's weight.
    std::pair<Ray, Renderer::TracerHints> getMonteCarloWaterRay(Renderer::MerixRenderer* renderer,
        const Renderer::TracerIntersection& intersection, const Math::vec3f& weight, Renderer::RandomEngine* engine);

    /// The Fresnel step at the hit between the media on both sides; a solid touching a liquid there (fade
    /// factor m) moves the far index towards the near one by m. The liquid is the hit's medium's, or with
    /// `liquidFromNextMedium` the next medium's when the first has none.
    Fresnel fresnel(Renderer::MerixRenderer* renderer, const Renderer::TracerIntersection& intersection,
        bool liquidFromNextMedium) const;
    /// The share of the liquid's own colour at the hit (1 − the spray share): 1 without the spray model.
    /// A speed threshold range that is empty (max ≤ min) is a step at the minimum; a density threshold of 0
    /// means no spray.
    float sprayWeight(float surfaceSpeed, float surfaceDensity) const;

    double absorptionCoefficient() const { return m_absorptionCoefficient; }
    double shininess() const { return m_shininess; }
    double specularLightFactor() const { return m_specularLightFactor; }
    bool useSprayModel() const { return m_useSprayModel; }
    double sprayFactor() const { return m_sprayFactor; }
    double sprayVelocityMinThreshold() const { return m_sprayVelocityMinThreshold; }
    double sprayVelocityMaxThreshold() const { return m_sprayVelocityMaxThreshold; }
    double sprayThreshold() const { return m_sprayThreshold; }
    bool ignoreTransparentBackground() const { return m_ignoreTransparentBackground; }
    const Color32& sprayColor() const { return m_sprayColor; }
    const Renderer::MonteCarloSamplingDomain& samplingDomain() const { return m_samplingDomain; }

protected:
    void addPropertyGroups() override;
    using Material::addPropertyGroups;
    void addProperties() override;

private:
    /// The hints of a ray continuing from the hit into the medium behind it, or reflected back into its own.
    static Renderer::TracerHints continuationHints(const Renderer::TracerIntersection& intersection, bool reflected);

    double m_absorptionCoefficient = 1.0;
    double m_shininess = 100.0;
    double m_specularLightFactor = 0.2;
    bool m_useSprayModel = false;
    double m_sprayFactor = 0.8;
    double m_sprayVelocityMinThreshold = 0.5;
    double m_sprayVelocityMaxThreshold = 2.0;
    double m_sprayThreshold = 0.5;
    double m_indexOfRefraction = 1.333;
    bool m_ignoreTransparentBackground = false;
    Color32 m_sprayColor { 255, 255, 255, 255 };
    Renderer::MonteCarloSamplingDomain m_samplingDomain;
};

} // namespace Merix::Core
