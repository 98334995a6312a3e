#pragma once

// A void solver outside a scene whose particles and external neighbour groups a test or benchmark sets.

#include "core/parallel/op_list.h"
#include "core/solvers/sph_void_solver.h"
#include "core/spatial/particle_neighbors.h"
#include "core/steps/particle_world_state.h"
#include "core/utility/math/vec.h"
#include "solvers/sph_test_support.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace Merix::Test {

using Core::ExternalNeighborInfo;
using Core::ParticleColliderInterface;
using Core::ParticleWorldState;
using Math::vec3f;

/// A void solver outside a scene whose particles and external neighbour groups the test sets.
class Voids : public TestSph<Core::SphVoidSolver>
{
public:
    explicit Voids(double spacing = 0.1)
    {
        setSolverDimension(ThreeDimensional);
        setSpacing(spacing);
    }
    void place(const std::vector<vec3f>& positions)
    {
        addSimulationBuffers();
        resizeParticlesVector(positions.size(), false);
        for (std::size_t i = 0; i < positions.size(); ++i) {
            m_positions[i] = positions[i];
            m_flags[i] = 0;
        }
        m_ownNeighbors.assign(positions.size(), Core::kEmptyNeighborIndices);
        m_externalNeighbors.assign(positions.size(), Core::kEmptyExternalNeighborInfo);
    }
    /// Particle i's external groups, replacing any: every particle of each fluid, then of each cell.
    void list(std::size_t i, const std::vector<const ParticleColliderInterface*>& fluids,
        const std::vector<const ParticleColliderInterface*>& rigids = {})
    {
        m_externalNeighbors[i] = Core::kEmptyExternalNeighborInfo;
        ExternalNeighborInfo& external = m_externalNeighbors[i];
        const auto group = [&external](const ParticleColliderInterface* object, bool rigid) {
            external.openGroup(object, rigid);
            for (std::size_t k = 0; k < object->particlesConst()->numItems(); ++k)
                external.append(static_cast<std::uint32_t>(k));
        };
        for (const ParticleColliderInterface* fluid : fluids)
            group(fluid, false);
        for (const ParticleColliderInterface* rigid : rigids)
            group(rigid, true);
        m_ownNeighbors[i].finalizeNeighbors(&external);
    }
    /// Every particle in every other particle's own list, which a void's mask must leave unread.
    void listOwn()
    {
        for (std::size_t i = 0; i < getNumParticles(); ++i) {
            for (std::size_t j = 0; j < getNumParticles(); ++j)
                if (i != j)
                    m_ownNeighbors[i].push_back(static_cast<std::uint32_t>(j));
            m_ownNeighbors[i].finalizeNeighbors(&m_externalNeighbors[i]);
        }
    }
    float& coverage(std::size_t i) { return m_densities[i]; }
    void setMask(std::uint32_t mask) { m_objectMask = mask; }
    std::unique_ptr<ParallelUtils::AbstractQueue> pass()
    {
        ParticleWorldState state;
        return computeVoidCoverage(state);
    }
    void run()
    {
        if (auto queue = pass())
            queue->execute();
    }
    /// Particle i's one external group: the entries of `indices` in `fluid`.
    void listEntries(std::size_t i, const ParticleColliderInterface* fluid, const std::vector<std::uint32_t>& indices)
    {
        m_externalNeighbors[i] = Core::kEmptyExternalNeighborInfo;
        ExternalNeighborInfo& external = m_externalNeighbors[i];
        external.openGroup(fluid, false);
        for (const std::uint32_t j : indices)
            external.append(j);
        m_ownNeighbors[i].finalizeNeighbors(&external);
    }
    const vec3f* positions() const { return m_positions.data(); }
};

} // namespace Merix::Test
