#pragma once

#include "core/objects/connections.h"
#include "core/sources/source.h"
#include "core/utility/math/vec.h"

namespace Merix::Core {

class ParticleSolver;
class SceneState;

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

    /// Synchronises the source with the state and emits into the connected receivers when due; the emission
    /// itself arrives with the concrete sources.
    virtual void update(const SceneState& state, const double& dt);
    /// The largest time step (s) the source's emission into `solver` allows: the largest double unless the
    /// source is active and emits into that solver; the concrete sources give their own limit.
    virtual double cflEmissionTime(const ParticleSolver* solver, const SceneState& state) const;
    /// Called once before a simulation starts; nothing here.
    virtual void prepareForSimulation();

    ParticleEmitterSlot::Output& particleEmitterOutputSlot() { return m_particleEmitterOutput; }

private:
    ParticleEmitterSlot::Output m_particleEmitterOutput;
};

} // namespace Merix::Core
