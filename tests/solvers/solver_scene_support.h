#pragma once

// Particle solvers made by the liquid manager of a scene, as the scene makes them: factory, node table,
// initialisation (statistics, initInstance, properties).

#include "core/buffers/buffer_set.h"
#include "core/objects/plugin_factory.h"
#include "core/scene/scene.h"
#include "core/scene/simulation_manager.h"
#include "core/solvers/sph_liquid_manager.h"
#include "scene/scene_managers_support.h"
#include "solvers/test_particle_solver.h"

#include <QtCore/QString>

#include <algorithm>
#include <optional>
#include <vector>

namespace Merix::Test {

/// The least solver made through a factory; `refinement` decides supportsRefinement().
class SceneTestSolver : public TestParticleSolver
{
public:
    explicit SceneTestSolver(Core::PluginFactory* factory, bool refinement)
        : m_refinement(refinement)
    {
        setFactory(factory);
    }
    bool supportsRefinement() const override { return m_refinement; }
    /// With a density value set, "recomputing" the density writes it into every particle's "Density".
    bool recomputeDensity() override
    {
        if (!recomputedDensity)
            return false;
        auto* column = particleSet().getTypedBuffer<float>("Density");
        std::fill(column->typedData(), column->typedData() + column->size(), *recomputedDensity);
        return true;
    }
    std::optional<float> recomputedDensity;

private:
    bool m_refinement;
};

class SceneTestSolverFactory : public Core::PluginFactory
{
public:
    SceneTestSolverFactory(QString name, bool refinement)
        : m_name(std::move(name))
        , m_refinement(refinement)
    { }
    QString pluginName() const override { return m_name; }
    Core::Version pluginVersion() const override { return Core::Version(1, 0, 0); }
    QString pluginVendor() const override { return QStringLiteral("Solver scene test"); }
    QString pluginHelp() const override { return {}; }
    QString pluginInherits() const override { return QStringLiteral("ParticleSolver"); }
    QString objectName() const override { return QStringLiteral("TestSolver"); }
    Core::Constants::ObjectType pluginType() const override { return Core::Constants::ObjectType::ObjectParticleFluid; }
    Core::ObjectType objectType() const override { return Core::CategorySolvers; }
    Core::Object* createInstance() override { return new SceneTestSolver(this, m_refinement); }

private:
    QString m_name;
    bool m_refinement;
};

/// A scene whose liquid manager makes test solvers ("Test solver", and "Flat test solver" without refinement).
struct SolverScene
{
    SolverScene()
    {
        // Registered in the root's table too, so that the scene finds their manager (duplicateObject).
        managed.root.registerFactory(liquids, new SceneTestSolverFactory(QStringLiteral("Test solver"), true));
        managed.root.registerFactory(liquids, new SceneTestSolverFactory(QStringLiteral("Flat test solver"), false));
    }

    /// A solver made, entered and initialised as a new object.
    SceneTestSolver* add(const QString& name, const QString& plugin = QStringLiteral("Test solver"))
    {
        auto* solver = static_cast<SceneTestSolver*>(liquids.createObject(plugin, name));
        managed.enter(solver);
        solver->initialize(Core::Constants::InitMode::New);
        return solver;
    }

    ManagedScene managed;
    Core::SphLiquidManager& liquids = *managed.root.simulationManager()->sphLiquidManager();
};

/// Links `coarse` to `fine` as a refinement level.
inline void linkLevels(Core::ParticleSolver& coarse, Core::ParticleSolver& fine)
{
    Core::ConnectionSlotInterface::connect_throw(&coarse.fluidRefinementOutputSlot(), &fine.fluidRefinementInputSlot());
}

} // namespace Merix::Test
