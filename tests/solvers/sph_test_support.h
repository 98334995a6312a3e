#pragma once

// SPH solvers as a plain manager makes them: a test-only solver that supplies the time step, its factory, and a
// manager whose objects sit in a scene's node table; a collider that runs its whole step for stored lists.

#include "core/objects/node.h"
#include "core/scene/manager.h"
#include "core/scene/plugin_factory.h"
#include "core/scene/scene.h"
#include "core/solvers/static_sph_solver.h"
#include "core/solvers/thermodynamics/thermo_base_solver.h"
#include "core/spatial/bvh_collider.h"

#include <QtCore/QString>

#include <memory>
#include <vector>

namespace Merix::Test {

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
        this->m_thermoSolver = std::make_unique<Core::ThermoBaseSolver>();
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
