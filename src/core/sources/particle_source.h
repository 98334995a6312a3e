#pragma once

#include "core/objects/connections.h"
#include "core/sources/source.h"
#include "core/utility/math/vec.h"

namespace Merix::Core {

/// Base of the objects that emit fluid particles into the receivers connected to its "ParticleEmitter" output.
class ParticleSource : public Source
{
    Q_OBJECT

public:
    explicit ParticleSource(PluginFactory* factory = nullptr);
    ~ParticleSource() override;

    /// Whether the source still holds a particle at `position`; none here.
    virtual bool particleShouldRemainScripted(const Math::vec3f& position) const;
    /// The velocity the source imposes on a particle it holds; zero here.
    virtual Math::vec3f pointVelocity(const Math::vec3f& position, const Math::vec3f& velocity) const;

    ParticleEmitterSlot::Output& particleEmitterOutputSlot() { return m_particleEmitterOutput; }

private:
    ParticleEmitterSlot::Output m_particleEmitterOutput;
};

} // namespace Merix::Core
