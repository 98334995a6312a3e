#include "core/sources/particle_source.h"

#include <limits>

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

void ParticleSource::update(const SceneState&, const double&) { }

double ParticleSource::cflEmissionTime(const ParticleSolver*, const SceneState&) const
{
    return std::numeric_limits<double>::max();
}

void ParticleSource::prepareForSimulation() { }

Math::vec3f ParticleSource::pointVelocity(const Math::vec3f&, const Math::vec3f&) const
{
    return Math::vec3f(0.0f, 0.0f, 0.0f);
}

} // namespace Merix::Core
