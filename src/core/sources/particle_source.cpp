#include "core/sources/particle_source.h"

namespace Merix::Core {

ParticleSource::ParticleSource(PluginFactory* factory)
    : Source(factory)
    , m_particleEmitterOutput(this, this)
{
    addBuiltInSlot(&m_particleEmitterOutput);
}

ParticleSource::~ParticleSource() = default;

bool ParticleSource::particleShouldRemainScripted(const Math::vec3f&) const
{
    return false;
}

Math::vec3f ParticleSource::pointVelocity(const Math::vec3f&, const Math::vec3f&) const
{
    return Math::vec3f(0.0f, 0.0f, 0.0f);
}

} // namespace Merix::Core
