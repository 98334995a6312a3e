#pragma once

// SPH solvers as a plain manager makes them: a test-only solver that supplies the time step, its factory, and a
// manager whose objects sit in a scene's node table; a collider that runs its whole step for stored lists.

#include "core/objects/manager.h"
#include "core/objects/node.h"
#include "core/objects/plugin_factory.h"
#include "core/scene/scene.h"
#include "core/solids/rigid_particle_subsampling.h"
#include "core/solids/sph_rigid.h"
#include "core/solids/uniform_rigid_sampling.h"
#include "core/solver_components/thermo_base_solver.h"
#include "core/solvers/static_sph_solver.h"
#include "core/solvers/thermodynamics/sph_thermodynamic_models.h"
#include "core/spatial/bvh_collider.h"

#include <gtest/gtest.h>

#include <QtCore/QString>

#include <cstdint>
#include <memory>
#include <vector>

namespace Merix::Test {

/// A thermal solver that keeps its "VolumeScaleFactor" column enabled whatever its type.
class PlainThermoSolver : public Core::ThermoBaseSolver
{
public:
    PlainThermoSolver(Core::Object* owner, Core::BufferSet& set)
        : Core::ThermoBaseSolver(owner)
    {
        set.addUniqueBuffer<float>("VolumeScaleFactor", false, &m_volumeScaleFactors, 1.0f);
    }
    void updateTemperatureBuffers(bool, bool) override { }
    const Core::ThermodynamicModelBase& getThermoModelImpl() const override { return m_model; }
    void setParticleVolumeScaleFactor(unsigned int i, float factor) override
    {
        m_volumeScaleFactors.data()[i] = factor;
    }
    const Core::BufferSet::TypedBufferRef<float>& particleVolumeScaleFactors() const override
    {
        return m_volumeScaleFactors;
    }

private:
    Core::ThermodynamicModelBase m_model;
    Core::BufferSet::TypedBufferRef<float> m_volumeScaleFactors;
};

/// The simplest concrete SPH solver: the maximum time step, and writable access for test set-up.
template <class Base>
class TestSph : public Base
{
public:
    explicit TestSph(Core::PluginFactory* factory = nullptr)
        : Base(factory)
    { }
    double computeRequiredTimestep(double) override { return this->maxTimestep(); }

    Core::BufferSet& particleSet() { return this->m_particles; }
    void setThermodynamics(Core::ThermoEnums::ThermodynamicSystemType type)
    {
        this->m_thermoSolver = std::make_unique<PlainThermoSolver>(this, this->m_particles);
        this->m_thermoSolver->setThermodynamicSystemType(type);
    }
    void setCollider(Core::Collider* collider) { this->m_collider = collider; }
};

using TestSphSolver = TestSph<Core::SphSolver>;

/// A BVH collider whose step updates the rigid samplings, builds the trees and stores the neighbour lists at time 0.
class SteppedCollider : public Core::BVHCollider
{
public:
    SteppedCollider()
        : Core::BVHCollider(QStringLiteral("BVHCollider"))
    { }
    void step()
    {
        updateActiveRigidSamplings(kSimulationMask);
        m_lastUpdateMask = kSimulationMask;
        constructGrid(0.0, false);
        collisionQuery(0.0);
    }
};
using TestStaticSphSolver = TestSph<Core::StaticSphSolver>;

/// A solver of type Base at `spacing` whose particles a test places and whose columns it reads and writes; object
/// mask 0x0B (a liquid).
template <class Base>
class PlacedSph : public TestSph<Base>
{
public:
    explicit PlacedSph(double spacing)
        : TestSph<Base>(nullptr)
    {
        this->m_objectMask = 0x0B;
        this->setSpacing(spacing);
    }

    /// The particles at `positions`, IDs in order, flags 0.
    void assign(const std::vector<Math::vec3f>& positions)
    {
        this->resizeParticlesVector(positions.size(), false);
        for (std::size_t i = 0; i < positions.size(); ++i) {
            this->m_positions[i] = positions[i];
            this->m_ids[i] = static_cast<unsigned int>(i);
            this->m_flags[i] = 0;
        }
        this->setSortingConsistentWithCollider(false, false);
    }
    std::size_t count() const { return this->getNumParticles(); }
    Math::vec3f& position(std::size_t i) { return this->m_positions[i]; }
    Math::vec3f position(std::size_t i) const { return this->m_positions[i]; }
    std::uint8_t& flag(std::size_t i) { return this->m_flags[i]; }
    Math::vec3f& velocity(std::size_t i) { return this->m_velocities[i]; }
    float& density(std::size_t i) { return this->m_densities[i]; }
    float density(std::size_t i) const { return this->m_densities[i]; }
    float& pressure(std::size_t i) { return this->m_pressures[i]; }
    unsigned int id(std::size_t i) const { return this->m_ids[i]; }
    /// The index of the particle at `p` (particles are re-sorted by the tree update).
    std::size_t indexAt(const Math::vec3f& p) const
    {
        for (std::size_t i = 0; i < count(); ++i)
            if (this->m_positions[i] == p)
                return i;
        ADD_FAILURE() << "no particle at the position";
        return 0;
    }
};

/// SPH solvers and solids in one stepped collider; the solvers leave it again on destruction.
struct ColliderScene
{
    ~ColliderScene()
    {
        for (Core::SphSolver* solver : solvers) {
            collider.removeFluidFromCollider(solver);
            solver->m_collider = nullptr;
        }
    }
    void add(Core::SphSolver& solver)
    {
        collider.addFluidToCollider(&solver);
        solver.m_collider = &collider;
        solver.updateStoredNeighborMask();
        solvers.push_back(&solver);
    }
    void step() { collider.step(); }
    /// A solid whose one cell holds the boundary particles `points`.
    Core::RigidParticleSubsampling* addSolid(
        Core::SphRigid& solid, double spacing, const std::vector<Math::vec3f>& points)
    {
        solid.setSpacing(spacing);
        solid.setUniqueID(77);
        solid.setAllowLazySampling(false);
        Core::RigidParticleSubsampling* cell = solid.getUniformSamplingForLevel(0)->getSubsampling(0);
        cell->particles()->resize(points.size());
        Math::vec3f* world = cell->particles()->getTypedBuffer<Math::vec3f>("Position")->typedData();
        Math::vec3f* local = cell->particles()->getTypedBuffer<Math::vec3f>("objectSpacePosition")->typedData();
        unsigned int* ids = cell->particles()->getTypedBuffer<unsigned int>("ID")->typedData();
        for (std::size_t i = 0; i < points.size(); ++i) {
            world[i] = local[i] = points[i];
            ids[i] = static_cast<unsigned int>(i);
        }
        cell->setSortingConsistentWithCollider(false, false);
        // The placed particles are the sampling: a step must not regenerate over them.
        solid.setDirtyParticleSampling(false);
        collider.subscribeObject(Core::Constants::ObjectType::ObjectParticleRigid, &solid);
        return cell;
    }

    SteppedCollider collider;
    std::vector<Core::SphSolver*> solvers;
};

template <class Solver>
class TestSphFactory : public Core::PluginFactory
{
public:
    explicit TestSphFactory(QString name)
        : m_name(std::move(name))
    { }
    QString pluginName() const override { return m_name; }
    Core::Version pluginVersion() const override { return Core::Version(1, 0, 0); }
    QString pluginVendor() const override { return QStringLiteral("SPH test"); }
    QString pluginHelp() const override { return {}; }
    QString pluginInherits() const override { return QStringLiteral("SphSolver"); }
    QString objectName() const override { return QStringLiteral("SphSolver"); }
    Core::Constants::ObjectType pluginType() const override { return Core::Constants::ObjectType::ObjectParticleFluid; }
    Core::ObjectType objectType() const override { return Core::CategorySolvers; }
    Core::Object* createInstance() override { return new Solver(this); }

private:
    QString m_name;
};

class PlainManager : public Core::Manager
{
public:
    QString cachePathSuffix() const override { return QStringLiteral("plain"); }
};

/// A plain manager that makes "Test SPH" and "Test static SPH" solvers, entered in a scene's node table.
struct SphManagerScene
{
    SphManagerScene()
    {
        manager.setScene(&scene);
        Core::Manager::PluginTable table;
        manager.addFactoriesToMaps(table, new TestSphFactory<TestSphSolver>(QStringLiteral("Test SPH")));
        manager.addFactoriesToMaps(table, new TestSphFactory<TestStaticSphSolver>(QStringLiteral("Test static SPH")));
    }
    ~SphManagerScene()
    {
        for (Core::Node* node : entered)
            scene.removeNodeFromMap(node->uniqueID());
        manager.deleteAllObjects();
    }

    template <class Solver = TestSphSolver>
    Solver* add(const QString& name, const QString& plugin = QStringLiteral("Test SPH"))
    {
        auto* solver = static_cast<Solver*>(manager.createObject(plugin, name));
        scene.addNodeToMap(solver, 0);
        entered.push_back(solver);
        solver->initialize(Core::Constants::InitMode::New);
        return solver;
    }

    Core::Scene scene;
    PlainManager manager;
    std::vector<Core::Node*> entered;
};

} // namespace Merix::Test
