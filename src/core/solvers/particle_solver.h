#pragma once

#include "core/objects/physical.h"
#include "core/solvers/particle_receiver.h"

#include <cstddef>
#include <limits>

namespace Merix::Core {

/// Base of the particle solvers: liquids and the other particle sets the liquid manager owns.
class ParticleSolver : public Physical, public ParticleReceiver
{
    Q_OBJECT

public:
    explicit ParticleSolver(PluginFactory* factory = nullptr) { setFactory(factory); }

    /// The number of particles of the solver.
    virtual std::size_t numParticles() const { return 0; }

    /// The object's statistics, then "Time Step" (seconds), into which the simulation manager logs every
    /// step's size.
    void registerStatistics() override;
    /// The largest step the solver allows in the given state; no limit here.
    virtual double requiredTimestep(const SceneState&) const { return std::numeric_limits<double>::max(); }
    /// The largest step the solver may take; it also bounds the replayed time step.
    double maxTimestep() const { return m_maxTimestep; }
    void setMaxTimestep(double timestep) { m_maxTimestep = timestep; }

private:
    double m_maxTimestep = std::numeric_limits<double>::max();
};

} // namespace Merix::Core
