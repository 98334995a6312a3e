#pragma once

#include "core/objects/spatial.h"
#include "core/rendering/tracer_records.h"
#include "core/utility/aabb.h"
#include "core/utility/math/vec.h"

#include <vector>

namespace Merix::Core {

class BVHParticleContainer;
struct BVHNode;
template <class Container, class Node>
class BVH;

/// Base of the lights: intensity, shadow casting, the colour of the placed object and the samples from which
/// the surface shading draws light directions.
class Light : public Spatial
{
    Q_OBJECT
    Q_PROPERTY(bool castsShadow READ castsShadow WRITE setCastShadow)
    Q_PROPERTY(Merix::Math::vec3d shadowAABBMin MEMBER m_shadowAABBMin)
    Q_PROPERTY(Merix::Math::vec3d shadowAABBMax MEMBER m_shadowAABBMax)
    Q_PROPERTY(double intensity READ intensity WRITE setIntensity)

public:
    /// One emitted photon: position, unit direction of travel, power (RGB).
    struct Photon
    {
        Math::vec3f position;
        Math::vec3f direction;
        Math::vec3f power;
    };
    using ParticleTree = BVH<BVHParticleContainer, BVHNode>;

    /// White; no clipping object can be connected to a light.
    explicit Light(PluginFactory* factory = nullptr);
    ~Light() override;

    bool castsShadow() const { return m_castsShadow; }
    virtual void setCastShadow(bool on);
    double intensity() const { return m_intensity; }
    virtual void setIntensity(double intensity);
    const Math::vec3d& shadowAABBMin() const { return m_shadowAABBMin; }
    const Math::vec3d& shadowAABBMax() const { return m_shadowAABBMax; }
    /// Set by shadow and intensity changes and by behaviour changes, for the host viewer; never cleared here.
    bool changed() const { return m_changed; }
    Constants::ReturnType setBehavior(NodeState state) override;

    /// The vector from `point` to the point of the light source that `sample` (in [0, 1]²) chooses: for the
    /// base light its world position minus the point.
    virtual Math::vec3f getOffsetToPoint(const Math::vec3f& point, const Math::vec2f& sample) const;
    /// The light's photons feed the caustic photon map; shadow rays towards it then always see the liquids.
    virtual bool enablePhotonMapping() const { return false; }
    /// Appends the light's photons on a grid of `spacing` after those already in the list; nothing here.
    virtual void getPhotonRays(std::vector<Photon>* photons, float spacing);
    /// The area of the light's cross-section from which photons can reach one of the trees' leaves; 0 here.
    virtual float computePhotonArea(
        float margin, const std::vector<const ParticleTree*>& fluidTrees, const AABB& coverBox, const AABB& sceneBox);

    /// The independent sample stream of the light's area samples.
    Renderer::MonteCarloSamplingDomain& samplingDomain() { return m_samplingDomain; }
    const Renderer::MonteCarloSamplingDomain& samplingDomain() const { return m_samplingDomain; }

protected:
    void addProperties() override;
    void addPropertyGroups() override;
    using Spatial::addPropertyGroups;

private:
    bool m_castsShadow = false;
    Math::vec3d m_shadowAABBMin { -10000.0, -10000.0, -10000.0 };
    Math::vec3d m_shadowAABBMax { 10000.0, 10000.0, 10000.0 };
    bool m_changed = true;
    double m_intensity = 1.0;
    Renderer::MonteCarloSamplingDomain m_samplingDomain;
};

} // namespace Merix::Core
