#pragma once

#include "core/rendering/light.h"

#include <cstdint>
#include <vector>

namespace Merix::Core {

/// A light from one direction over the whole scene: a small square far away gives soft shadows, and photons
/// leave it on a jittered grid over the part of its cross-section that can reach a liquid. Its direction
/// follows its orientation. Shows its factory's light mesh.
class DirectionalLight : public Light
{
    Q_OBJECT
    Q_PROPERTY(Merix::Math::vec3d direction READ direction)
    Q_PROPERTY(bool enablePhotonMapping READ enablePhotonMapping WRITE setEnablePhotonMapping)
    Q_PROPERTY(double shadowSoftness READ shadowSoftness WRITE setShadowSoftness)

public:
    /// One cell of the emission grid and the photon cells it owns.
    struct Tile
    {
        std::int32_t row = 0;
        std::int32_t column = 0;
        std::int64_t firstA = 0;
        std::int64_t firstB = 0;
        std::int64_t endA = 0;
        std::int64_t endB = 0;
        std::int64_t photonOffset = 0;
    };
    /// The light square's distance.
    static constexpr float kLightDistance = 10000.0f;

    /// At (10, 5, 1), turned by the Euler angles (150, 65, 0) degrees.
    explicit DirectionalLight(PluginFactory* factory);
    ~DirectionalLight() override;

    /// Points from the scene towards the light.
    const Math::vec3d& direction() const { return m_direction; }
    const Math::vec3d& normalizedDirection() const { return m_normalizedDirection; }
    /// A zero vector is refused with critical messages; the direction stays.
    void setDirection(const Math::vec3d& direction);
    bool enablePhotonMapping() const override { return m_enablePhotonMapping; }
    void setEnablePhotonMapping(bool on) { m_enablePhotonMapping = on; }
    double shadowSoftness() const { return m_shadowSoftness; }
    /// Also sets the light radius to kLightDistance × softness.
    void setShadowSoftness(double softness);
    float lightRadius() const { return m_lightRadius; }

    /// kLightDistance × direction plus the light square's point chosen by `sample`; the point is not used.
    Math::vec3f getOffsetToPoint(const Math::vec3f& point, const Math::vec2f& sample) const override;
    void getPhotonRays(std::vector<Photon>* photons, float spacing) override;
    /// Keeps the tiles of a grid of about a thousand over the cover box (grown by `margin`) whose column
    /// through the scene box meets a leaf of one of the trees; their count times the tile area. A cover box
    /// without extent (or not finite) keeps no tile and gives 0.
    float computePhotonArea(float margin, const std::vector<const ParticleTree*>& fluidTrees, const AABB& coverBox,
        const AABB& sceneBox) override;

    const std::vector<Tile>& tiles() const { return m_tiles; }
    float tileSize() const { return m_tileSize; }
    const Math::vec3f& emissionOrigin() const { return m_emissionOrigin; }
    const Math::vec3f& firstEmissionAxis() const { return m_axisA; }
    const Math::vec3f& secondEmissionAxis() const { return m_axisB; }
    float extentA() const { return m_extentA; }
    float extentB() const { return m_extentB; }

    void getDrawables(std::vector<GeometryProvider*>& drawables) override;

protected:
    void addProperties() override;

private:
    void onGlobalOrientationChanged(const Math::quatd& orientation, const Math::quatd& previous);

    Math::vec3d m_direction { 0.0, 0.0, 0.0 };
    Math::vec3d m_normalizedDirection { 0.0, 0.0, 0.0 };
    Math::vec3f m_emissionOrigin { 0.0f, 0.0f, 0.0f };
    Math::vec3f m_axisA { 1.0f, 0.0f, 0.0f };
    Math::vec3f m_axisB { 0.0f, 1.0f, 0.0f };
    float m_extentA = 0.0f;
    float m_extentB = 0.0f;
    float m_tileSize = 0.0f;
    float m_lightRadius = 200.0f;
    double m_shadowSoftness = 0.02;
    std::vector<Tile> m_tiles;
    bool m_enablePhotonMapping = true;
};

} // namespace Merix::Core
