#pragma once

#include "core/buffers/buffer_set.h"
#include "core/solvers/particle_solver.h"
#include "core/utility/math/vec.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace Merix::Test {

/// The least concrete particle solver: the operations every solver must supply answer neutrally (support
/// radius two spacings, the maximum time step, no heat exchange). Tests of the solver base and of the solvers
/// built on it use it as their fluid, and the solver benchmarks as theirs.
class TestParticleSolver : public Core::ParticleSolver
{
public:
    TestParticleSolver() = default;

    double supportRadius() const override { return 2.0 * spacing(); }
    void updateMpiQueryRadii() override { }
    double computeRequiredTimestep(double) override { return maxTimestep(); }
    void dimensionChangedCallback() override { }
    bool thermallyInteracting(const Core::ParticleSolver*) const override { return false; }
    bool thermallyInteracting(const Core::SphRigid*) const override { return false; }
    bool thermallyInteractsWithOtherObjects() const override { return false; }

    /// Writable access to the particles and their columns for test set-up.
    Core::BufferSet& particleSet() { return m_particles; }
    std::uint8_t& flag(std::size_t i) { return m_flags[i]; }
    Math::vec3f& position(std::size_t i) { return m_positions[i]; }
    unsigned int& id(std::size_t i) { return m_ids[i]; }

    /// The particle count over all workers, as the count reduction leaves it.
    void setGlobalNumParticles(std::uint64_t count) { m_globalNumParticles = count; }
};

/// A test solver that counts the calls of the per-particle completion hook.
class CountingTestParticleSolver : public TestParticleSolver
{
public:
    void setCustomDataInAddedParticle(std::size_t) override { ++m_customDataCalls; }

    std::atomic<std::size_t> m_customDataCalls = 0;
};

/// A batch of particles with the "Position" column and, when `ids` is given, an "ID" column.
inline Core::BufferSet particleBatch(
    const std::vector<Math::vec3f>& positions, const std::vector<unsigned int>& ids = {})
{
    Core::BufferSet batch;
    Core::BufferSet::TypedBufferRef<Math::vec3f> position;
    batch.addUniqueBuffer<Math::vec3f>("Position", true, &position, Math::vec3f(0.0f, 0.0f, 0.0f));
    Core::BufferSet::TypedBufferRef<unsigned int> id;
    if (!ids.empty())
        batch.addUniqueBuffer<unsigned int>("ID", true, &id, 0u);
    batch.resize(positions.size());
    for (std::size_t i = 0; i < positions.size(); ++i) {
        position[i] = positions[i];
        if (!ids.empty())
            id[i] = ids[i];
    }
    return batch;
}

} // namespace Merix::Test
