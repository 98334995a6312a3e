#pragma once

#include "core/objects/connections.h"
#include "core/objects/resource.h"
#include "core/utility/color32.h"
#include "core/utility/math/vec.h"

#include <memory>
#include <vector>

namespace Merix::Core {

class FractalPerlinNoise;

namespace Renderer {
class MerixRenderer;
class RandomEngine;
struct MonteCarloSamplingDomain;
struct ShadedColor;
struct TracerIntersection;
/// The kind of a photon map (defined with the tracer's records).
enum PhotonMaps : int;
} // namespace Renderer

/// Base of the materials that objects show; connected to the objects' material inputs. Besides its settings
/// it is the ray tracer's shading interface: every derived material says through it how a hit on its
/// surfaces looks, how much light passes them and where photons that meet them come to rest. The shading
/// operations run on every rendering thread at once and change nothing but the caller's results, engine and
/// photon flags; property writes must not overlap a frame.
class Material : public Resource
{
    Q_OBJECT
    Q_PROPERTY(bool overrideColor READ overrideColor WRITE setOverrideColor)
    Q_PROPERTY(Merix::Core::Color32 color READ color WRITE setColor)
    Q_PROPERTY(bool flatShading MEMBER m_flatShading)
    Q_PROPERTY(double noiseAmplitudeMultiplier READ noiseAmplitudeMultiplier WRITE setNoiseAmplitudeMultiplier)
    Q_PROPERTY(double noiseFrequency READ noiseFrequency WRITE setNoiseFrequency)

public:
    /// What travels with a photon from the light: its colour factor and whether it passed a volume (only
    /// such photons are kept for caustics).
    struct PhotonFlags
    {
        Math::vec3f power { 1.0f, 1.0f, 1.0f };
        bool passedVolume = false;
    };
    /// Where a photon comes to rest and the direction it travelled there.
    struct PhotonDeposit
    {
        /// The photon maps' marker of a photon that was absorbed or lost.
        static constexpr float kNoDeposit = 9999999.0f;

        Math::vec3f position { kNoDeposit, kNoDeposit, kNoDeposit };
        Math::vec3f direction;
    };

    explicit Material(PluginFactory* factory = nullptr);
    /// Frees the noise map and removes every connection of the material output before the node goes.
    ~Material() override;

    MaterialSlot::Output& materialOutputSlot() { return m_materialOutput; }
    /// The material's colour replaces the object's particle colours.
    bool overrideColor() const { return m_overrideColor; }
    /// Stores the flag; "color" is shown exactly while it is on. On an initialised material the objects behind
    /// the material output are marked for a redraw.
    void setOverrideColor(bool override);
    Color32 color() const { return m_color; }
    void setColor(const Color32& color) { m_color = color; }
    /// Stored and shown only; the tracer does not read it.
    bool flatShading() const { return m_flatShading; }
    double noiseAmplitudeMultiplier() const { return m_noiseAmplitudeMultiplier; }
    /// Stores the value and rebuilds the noise map (updateNoiseMap).
    void setNoiseAmplitudeMultiplier(double amplitude);
    double noiseFrequency() const { return m_noiseFrequency; }
    void setNoiseFrequency(double frequency);
    /// The normal noise of fluid surfaces with this material; present only while the amplitude is above 0.
    const FractalPerlinNoise* noiseMap() const { return m_noiseMap.get(); }
    /// Builds the noise map (frequency, amplitude × frequency, persistence 0.75, 3 octaves, 512 × 512) while
    /// the amplitude is positive and drops it otherwise.
    void updateNoiseMap();

    /// Whether getPreviousTransmittance asks the material of the medium the ray travelled in; the renderer
    /// switches it off for its background material.
    bool usesPreviousTransmittance() const { return m_usePreviousTransmittance; }
    void setUsePreviousTransmittance(bool on) { m_usePreviousTransmittance = on; }

    // The shading interface.
    /// The colour of a hit and the fraction of the view it leaves uncovered.
    virtual Renderer::ShadedColor getColor(Renderer::MerixRenderer* renderer,
        const Renderer::TracerIntersection& intersection, Renderer::RandomEngine* engine)
        = 0;
    /// The fraction of light that passes the surface on a shadow ray; none by default.
    virtual Math::vec3f getTransmittance(
        Renderer::MerixRenderer* renderer, const Renderer::TracerIntersection& intersection);
    /// Where a photon meeting this surface comes to rest; absorbed (the no-deposit marker) by default.
    virtual PhotonDeposit tracePhoton(Renderer::MerixRenderer* renderer,
        const Renderer::TracerIntersection& intersection, PhotonFlags* flags, Renderer::RandomEngine* engine);
    virtual bool needsPhotonMap(Renderer::PhotonMaps map) const;
    /// Whether the hit is shaded as the mean of several Monte Carlo samples.
    virtual bool usePathtracing(const Renderer::TracerIntersection& intersection) const;
    /// Appends the material's sample streams; none by default.
    virtual void getSamplingDomains(std::vector<Renderer::MonteCarloSamplingDomain*>* domains);
    virtual double indexOfRefraction() const;
    virtual bool isVolumetric() const;
    /// The opacity an object shows with this material, from its own opacity setting; unchanged here.
    virtual double correctObjectOpacity(double opacity) const { return opacity; }
    virtual double subsurfaceRadius() const;
    virtual double fadeFactor() const;
    /// The transmittance of this material for a ray that travelled inside it up to the hit; clear by default.
    virtual Math::vec3f getSpecificPreviousTransmittance(const Renderer::TracerIntersection& intersection) const;

    /// What the medium the ray travelled in lets through up to the hit: (1, 1, 1) with the switch off or
    /// without a medium material. Derived materials scale what they return by it.
    Math::vec3f getPreviousTransmittance(const Renderer::TracerIntersection& intersection) const;
    /// What is seen behind the hit, scaled by `factor`: the ray continued from `point` with its weight scaled
    /// by `weight` × factor into the medium behind the hit. Zero colour and transmittance, and no ray, without
    /// a hit or for a factor of at most 0.000001.
    Renderer::ShadedColor getTransmittanceColor(const Math::vec3f& point, const Math::vec3f& weight, float factor,
        Renderer::MerixRenderer* renderer, const Renderer::TracerIntersection& intersection,
        Renderer::RandomEngine* engine) const;

    /// Shows "color" exactly while the material overrides the objects' colours.
    void enableDisableProperties() override;

protected:
    void addPropertyGroups() override;
    using Resource::addPropertyGroups;
    void addProperties() override;

private:
    MaterialSlot::Output m_materialOutput;
    bool m_flatShading = false;
    bool m_usePreviousTransmittance = true;
    bool m_overrideColor = false;
    Color32 m_color { 255, 255, 255, 255 };
    double m_noiseAmplitudeMultiplier = 0.0;
    double m_noiseFrequency = 0.005;
    std::unique_ptr<FractalPerlinNoise> m_noiseMap;
};

} // namespace Merix::Core
