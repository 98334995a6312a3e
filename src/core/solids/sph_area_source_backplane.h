#pragma once

#include "core/solids/sph_rigid.h"
#include "core/utility/math/vec.h"

#include <functional>
#include <utility>

namespace Merix::Core {

/// The internal backplane solid of an area source: its boundary particles are the points the source's area
/// gives it (no mesh, no sampling cache, no dynamic sampling, no collision in the rigid-body world), and it
/// drives the fluid next to it with the velocity its source emits at.
class SphAreaSourceBackplane : public SphRigid
{
    Q_OBJECT

public:
    /// The emission velocity of the source at a position.
    using SourceVelocity = std::function<Math::vec3f(const Math::vec3f&)>;

    explicit SphAreaSourceBackplane(PluginFactory* factory)
        : SphRigid(factory)
    { }

    /// Set by the source that owns the backplane (sources live above the solids); empty without a source.
    void setSourceVelocity(SourceVelocity velocity) { m_sourceVelocity = std::move(velocity); }
    /// The source's emission velocity at `position`; zero without a source.
    Math::vec3f getScriptedVelocityForNearbyFluidParticles(const Math::vec3f& position) const override
    {
        return m_sourceVelocity ? m_sourceVelocity(position) : Math::vec3f(0.0f, 0.0f, 0.0f);
    }

    /// 1.0 whatever the scale: the backplane has no body of its own.
    double volume() const override { return 1.0; }
    /// An empty shape: the backplane never collides with solids.
    BulletPointers computeBulletCollisionShape() override;
    bool createMeshForGeometry() override { return false; }
    bool serializeParticleSamplingToDisk() const override { return false; }
    bool rigidTypeSupportsLazySampling() const override { return false; }
    /// The particles are the points of the transform parent's area (an area source). Without such a parent
    /// the backplane has none and stays dirty, so the next regeneration tries again; an area source whose area
    /// gives no backplane points fails with "SphAreaSourceBackplane is only compatible with
    /// CachedParticleSourceArea!".
    void generateBoundaryParticles() override;

private:
    SourceVelocity m_sourceVelocity;
};

} // namespace Merix::Core
