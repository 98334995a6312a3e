#pragma once

#include "core/objects/physical.h"
#include "core/solvers/particle_receiver.h"

#include <cstddef>

namespace Merix::Core {

/// Base of the particle solvers: liquids and the other particle sets the liquid manager owns.
class ParticleSolver : public Physical, public ParticleReceiver
{
    Q_OBJECT

public:
    explicit ParticleSolver(PluginFactory* factory = nullptr) { setFactory(factory); }

    /// The number of particles of the solver.
    virtual std::size_t numParticles() const { return 0; }
};

} // namespace Merix::Core
