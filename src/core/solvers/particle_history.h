#pragma once

namespace Merix::Core {

class ParticleSolver;

/// The lineage table of one solver's resampled particles. Until the trackers arrive it holds no records:
/// loading, saving and cropping change nothing.
class ParticleHistory
{
public:
    explicit ParticleHistory(ParticleSolver* solver)
        : m_solver(solver)
    { }

    ParticleSolver* solver() const { return m_solver; }
    void loadFromFile() { }
    void saveToFile() { }
    /// Drops the records of particles whose ID is not below `id`.
    void cropAfter(unsigned int) { }

private:
    ParticleSolver* m_solver;
};

} // namespace Merix::Core
