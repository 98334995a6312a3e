#pragma once

// A liquid outside a scene whose particles, velocities and stored neighbour lists (own, other liquids, solid cells)
// are set by the test, and a solid with one cell of boundary samples: the fixtures of the passes that read stored
// neighbour lists.

#include "core/parallel/op_list.h"
#include "core/solids/rigid_particle_subsampling.h"
#include "core/solids/sph_rigid.h"
#include "core/solids/uniform_rigid_sampling.h"
#include "core/solvers/sph_liquid_solver.h"
#include "core/spatial/particle_neighbors.h"
#include "core/steps/particle_world_state.h"
#include "core/utility/math/vec.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace Merix::Test::StoredLists {

using Core::ParticleColliderInterface;
using Core::ParticleWorldState;
using Core::RigidParticleSubsampling;
using Core::SphRigid;
using Math::vec3f;

/// A particle solver outside a scene whose stored neighbour lists the test sets: own lists within the support
/// radius, and external groups (fluid groups first, then rigid ones).
template <class Solver>
class WithStoredLists : public Solver
{
public:
    using Solver::Solver;
    /// Own lists of every particle within the support radius of the others.
    void storeOwnLists()
    {
        const float support = static_cast<float>(this->cubicSplineKernels().own().supportRadius());
        for (std::size_t i = 0; i < this->getNumParticles(); ++i) {
            for (std::size_t j = 0; j < this->getNumParticles(); ++j)
                if (i != j && (this->m_positions[i] - this->m_positions[j]).length() < support)
                    this->m_ownNeighbors[i].push_back(static_cast<std::uint32_t>(j));
        }
        finalize();
    }
    /// Particle i's external groups, replacing any: the fluid groups first, then the rigid ones, each with all its
    /// particles.
    void storeExternal(std::size_t i, const std::vector<const ParticleColliderInterface*>& fluids,
        const std::vector<const ParticleColliderInterface*>& rigids)
    {
        // Replacing what an earlier finalisation left: it marks an empty list's rigid part as starting at 0.
        this->m_externalNeighbors[i] = Core::kEmptyExternalNeighborInfo;
        Core::ExternalNeighborInfo& external = this->m_externalNeighbors[i];
        const auto group = [&external](const ParticleColliderInterface* object, bool rigid) {
            external.openGroup(object, rigid);
            for (std::size_t k = 0; k < object->particlesConst()->numItems(); ++k)
                external.append(static_cast<std::uint32_t>(k));
        };
        for (const ParticleColliderInterface* fluid : fluids)
            group(fluid, false);
        for (const ParticleColliderInterface* rigid : rigids)
            group(rigid, true);
        finalize();
    }

protected:
    /// Empty lists for every particle.
    void clearLists()
    {
        this->m_ownNeighbors.assign(this->getNumParticles(), Core::kEmptyNeighborIndices);
        this->m_externalNeighbors.assign(this->getNumParticles(), Core::kEmptyExternalNeighborInfo);
    }

private:
    void finalize()
    {
        for (std::size_t i = 0; i < this->getNumParticles(); ++i)
            this->m_ownNeighbors[i].finalizeNeighbors(&this->m_externalNeighbors[i]);
    }
};

/// A liquid outside a scene with the main liquid's object mask; particles, velocities and lists set by the test.
class TestLiquid : public WithStoredLists<Core::SphLiquidSolver>
{
public:
    explicit TestLiquid(double spacing = 0.1, std::uint32_t id = 1)
    {
        m_objectMask = 0x0B;
        setUniqueID(id);
        setSpacing(spacing);
        setMass();
        setCohesionModel(CohesionModel::None);
    }
    void place(const std::vector<vec3f>& positions)
    {
        addSimulationBuffers();
        resizeParticlesVector(positions.size(), false);
        for (std::size_t i = 0; i < positions.size(); ++i) {
            m_positions[i] = positions[i];
            m_velocities[i] = vec3f(0.0f, 0.0f, 0.0f);
            m_accelerations[i] = vec3f(0.0f, 0.0f, 0.0f);
            m_flags[i] = 0;
        }
        clearLists();
    }
    vec3f& position(std::size_t i) { return m_positions[i]; }
    vec3f& velocity(std::size_t i) { return m_velocities[i]; }
    std::uint8_t& flag(std::size_t i) { return m_flags[i]; }
    /// The particle's "Acceleration" entry.
    vec3f& stepAcceleration(std::size_t i) { return m_accelerations[i]; }
    float& pressure(std::size_t i) { return m_pressures[i]; }
    /// The per-step preparation the explicit pass relies on: models and the viscosity sources.
    void prepareStep()
    {
        preprocess();
        ParticleWorldState state;
        if (std::unique_ptr<ParallelUtils::AbstractQueue> list = fillViscosityBuffer(state))
            list->execute();
    }
    vec3f acceleration(unsigned int i) const { return viscosityAndCohesionAcceleration(i).acceleration; }
};

/// A solid with one cell of boundary samples at `spacing`, each of volume scale 1.
struct Plate
{
    Plate(double spacing, const std::vector<vec3f>& points)
    {
        solid.setSpacing(spacing);
        solid.setAllowLazySampling(false);
        solid.setUniqueID(90);
        cell = solid.getUniformSamplingForLevel(0)->getSubsampling(0);
        cell->particles()->resize(points.size());
        vec3f* world = cell->particles()->getTypedBuffer<vec3f>("Position")->typedData();
        for (std::size_t k = 0; k < points.size(); ++k) {
            world[k] = points[k];
            cell->volumeScales()[k] = 1.0f;
        }
    }
    SphRigid solid;
    RigidParticleSubsampling* cell = nullptr;
};

/// The samples at half a spacing `s` of a tank's corner, laid out as a Box's are (each face's lattice a quarter
/// spacing in from its edges): its floor in z = 0 over x < 0, `floorRows` rows out from the wall, and its wall in
/// x = 0, `wallRows` rows up, both over y in [-`halfRows`, `halfRows`) half spacings.
inline std::vector<vec3f> tankCornerSamples(int halfRows, int floorRows, int wallRows, float s)
{
    std::vector<vec3f> points;
    for (int j = -halfRows; j < halfRows; ++j) {
        const float y = 0.5f * static_cast<float>(j) + 0.25f;
        for (int i = 0; i < floorRows; ++i)
            points.push_back(vec3f(-0.5f * static_cast<float>(i) - 0.25f, y, 0.0f) * s);
        for (int k = 0; k < wallRows; ++k)
            points.push_back(vec3f(0.0f, y, 0.5f * static_cast<float>(k) + 0.25f) * s);
    }
    return points;
}

/// n × n samples at `step` in the plane z = 0 about the origin.
inline std::vector<vec3f> plateSamples(int n, float step)
{
    std::vector<vec3f> points;
    for (int y = -n / 2; y <= n / 2; ++y)
        for (int x = -n / 2; x <= n / 2; ++x)
            points.emplace_back(static_cast<float>(x) * step, static_cast<float>(y) * step, 0.0f);
    return points;
}

/// A side³ lattice at the liquid's spacing; returns the centre's index.
inline std::size_t placeLattice(TestLiquid& liquid, int side)
{
    std::vector<vec3f> points;
    const auto s = static_cast<float>(liquid.spacing());
    for (int z = 0; z < side; ++z)
        for (int y = 0; y < side; ++y)
            for (int x = 0; x < side; ++x)
                points.emplace_back(static_cast<float>(x) * s, static_cast<float>(y) * s, static_cast<float>(z) * s);
    liquid.place(points);
    liquid.storeOwnLists();
    const int half = side / 2;
    return static_cast<std::size_t>((half * side + half) * side + half);
}

} // namespace Merix::Test::StoredLists
