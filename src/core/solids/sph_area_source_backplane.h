#pragma once

#include "core/solids/sph_rigid.h"
#include "core/utility/math/vec.h"

#include <functional>
#include <utility>

namespace Merix::Core {

/// The internal backplane solid of an area source: it drives the fluid next to it with the velocity its source
/// emits at.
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

private:
    SourceVelocity m_sourceVelocity;
};

} // namespace Merix::Core
