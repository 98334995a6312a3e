// The particle solver's question to the sources on its particle-emitter input, defined with the sources so that
// the solver reads them through its slot alone.

#include "core/solvers/particle_solver.h"

#include "core/sources/particle_source.h"

namespace Merix::Core {

bool ParticleSolver::particleShouldRemainScripted(unsigned int index, Math::vec3f& velocity) const
{
    const Math::vec3f position = m_positions[index];
    for (std::size_t k = 0; k < m_particleEmitterInput.size(); ++k) {
        auto* slot = static_cast<const ParticleEmitterSlot::Output*>(m_particleEmitterInput.getConnection(k));
        const ParticleSource* source = slot->getSlotObject();
        if (source->behavior() == NodeState::inactive || !source->particleShouldRemainScripted(position))
            continue;
        velocity = source->pointVelocity(position, velocity);
        return true;
    }
    return false;
}

} // namespace Merix::Core
