#pragma once

// Main liquids outside a scene for the tests of their explicit forces: particles, colour gradients, masks and
// stored neighbour lists set by the test.

#include "core/scene/merix_core.h"
#include "core/solids/rigid_particle_subsampling.h"
#include "core/solids/sph_rigid.h"
#include "core/solids/uniform_rigid_sampling.h"
#include "core/solvers/merix_solver.h"
#include "core/spatial/particle_neighbors.h"
#include "solvers/sph_engine_support.h"

#include <cstdint>
#include <vector>

namespace Merix::Test {

/// A main liquid (rest density 1000, cubic spline, 3D) with the cohesion model given, CSS by default.
class ForceLiquid : public Core::MerixSolver
{
public:
    explicit ForceLiquid(double spacing = 0.1, std::uint32_t id = 1, CohesionModel model = CohesionModel::CSS)
        : Core::MerixSolver(nullptr)
    {
        // Registered, so that CSS can mark the cohesion model as a property shared by the phases.
        Core::MerixCore::registerCustomQVariantTypes();
        initializeProperties();
        setUniqueID(id);
        setSpacing(spacing);
        setRestDensity(1000.0);
        setMass();
        setCohesionModel(model);
        updateHasColorGradientBuffer();
    }
    /// The particles, at rest and unflagged, with empty neighbour records.
    void place(const std::vector<Math::vec3f>& positions)
    {
        resizeParticlesVector(positions.size(), false);
        for (std::size_t i = 0; i < positions.size(); ++i) {
            m_positions[i] = positions[i];
            m_velocities[i] = Math::vec3f(0.0f, 0.0f, 0.0f);
            m_flags[i] = 0;
        }
        m_ownNeighbors.assign(positions.size(), Core::kEmptyNeighborIndices);
        m_externalNeighbors.assign(positions.size(), Core::kEmptyExternalNeighborInfo);
    }
    void setMask(std::uint32_t mask) { m_objectMask = mask; }
    Math::vec3f& position(std::size_t i) { return m_positions[i]; }
    Math::vec3f& velocity(std::size_t i) { return m_velocities[i]; }
    /// The "Acceleration" item; the simulation columns are added first when the liquid has none yet.
    Math::vec3f& acceleration(std::size_t i)
    {
        if (!m_simulationBuffersAdded)
            addSimulationBuffers();
        return m_accelerations[i];
    }
    std::uint8_t& flag(std::size_t i) { return m_flags[i]; }
    Math::vec3f& gradient(std::size_t i) { return colorGradients()[i]; }
    float& restDensityOf(std::size_t i) { return m_restDensities[i]; }

    /// j in particle i's own list.
    void linkOwn(std::size_t i, std::size_t j) { m_ownNeighbors[i].push_back(static_cast<std::uint32_t>(j)); }
    /// Every particle's own list: the others closer than the support radius.
    void linkAllOwn()
    {
        const float support = static_cast<float>(supportRadius());
        for (std::size_t i = 0; i < getNumParticles(); ++i)
            for (std::size_t j = 0; j < getNumParticles(); ++j)
                if (i != j && (m_positions[i] - m_positions[j]).length() < support)
                    linkOwn(i, j);
    }
    /// A fluid block of all of `other`'s particles in particle i's external list; fluid blocks come before solids.
    void linkFluid(std::size_t i, const Core::ParticleColliderInterface& other) { linkGroup(i, other, false); }
    void linkRigid(std::size_t i, const Core::ParticleColliderInterface& cell) { linkGroup(i, cell, true); }
    /// Sets the records' flags from the lists; call after the last link.
    void finalizeLists()
    {
        for (std::size_t i = 0; i < getNumParticles(); ++i)
            m_ownNeighbors[i].finalizeNeighbors(&m_externalNeighbors[i]);
    }

private:
    void linkGroup(std::size_t i, const Core::ParticleColliderInterface& other, bool rigid)
    {
        Core::ExternalNeighborInfo& external = m_externalNeighbors[i];
        external.openGroup(&other, rigid);
        for (std::size_t k = 0; k < other.particlesConst()->numItems(); ++k)
            external.append(static_cast<std::uint32_t>(k));
    }
};

/// A solid with one cell of boundary samples at the given points, each of volume scale 1.
struct SampleCell
{
    explicit SampleCell(const std::vector<Math::vec3f>& points, double spacing = 0.05)
    {
        solid.setSpacing(spacing);
        solid.setAllowLazySampling(false);
        solid.setUniqueID(90);
        cell = solid.getUniformSamplingForLevel(0)->getSubsampling(0);
        cell->particles()->resize(points.size());
        Math::vec3f* world = cell->particles()->getTypedBuffer<Math::vec3f>("Position")->typedData();
        for (std::size_t k = 0; k < points.size(); ++k) {
            world[k] = points[k];
            cell->volumeScales()[k] = 1.0f;
        }
    }
    Core::SphRigid solid;
    Core::RigidParticleSubsampling* cell = nullptr;
};

} // namespace Merix::Test
