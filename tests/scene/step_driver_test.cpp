#include "scene_managers_support.h"

#include "core/objects/plugin_factory.h"
#include "core/scene/simulation_manager.h"
#include "core/solvers/particle_solver.h"
#include "core/solvers/sph_liquid_manager.h"
#include "core/statistics/float_recorder.h"
#include "core/statistics/statistic_meta_info.h"
#include "core/statistics/statistic_register_item_base.h"
#include "core/statistics/statistic_type.h"
#include "core/steps/particle_world_state.h"
#include "core/steps/solver_graph.h"
#include "core/steps/solver_step.h"
#include "core/timing/scene_state.h"
#include "core/workers/mpi_world.h"

#include "common/expect_critical.h"
#include "common/message_capture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

using namespace Merix::Core;
using Merix::Test::expectCriticalThrow;
using Merix::Test::ManagedScene;

namespace {

/// A particle solver with a fixed step limit that records the step its integration sees.
class LimitedSolver : public ParticleSolver, public SolverGraphBuilder
{
public:
    explicit LimitedSolver(PluginFactory* factory)
        : ParticleSolver(factory)
    { }
    double supportRadius() const override { return 2.0 * spacing(); }
    void updateMpiQueryRadii() override { }
    double computeRequiredTimestep(double) override { return limit; }
    void dimensionChangedCallback() override { }
    bool thermallyInteracting(const ParticleSolver*) const override { return false; }
    bool thermallyInteracting(const SphRigid*) const override { return false; }
    bool thermallyInteractsWithOtherObjects() const override { return false; }
    void setupSolverGraphBeforeTimestepComputation(SolverGraph& graph) override
    {
        graph.getOrCreateSolverStep<SolverStepLambda>(
            "Test: Forces", [this](ParticleWorldState& state) { forcesSaw.push_back(state.m_timestep); });
    }
    void setupSolverGraphAfterTimestepComputation(SolverGraph& graph) override
    {
        graph
            .getOrCreateSolverStep<SolverStepLambda>(
                "Test: Integrate", [this](ParticleWorldState& state) { integrated.push_back(state.m_timestep); })
            ->addDependency("Set Integration Timestep");
    }

    double limit = std::numeric_limits<double>::max();
    std::vector<double> forcesSaw;
    std::vector<double> integrated;
};

class LimitedSolverFactory : public PluginFactory
{
public:
    QString pluginName() const override { return QStringLiteral("Limited test solver"); }
    Version pluginVersion() const override { return Version(1, 0, 0); }
    QString pluginVendor() const override { return QStringLiteral("Step driver test"); }
    QString pluginHelp() const override { return {}; }
    QString pluginInherits() const override { return QStringLiteral("ParticleSolver"); }
    QString objectName() const override { return QStringLiteral("Limited"); }
    Constants::ObjectType pluginType() const override { return Constants::ObjectType::ObjectParticleFluid; }
    ObjectType objectType() const override { return CategorySolvers; }
    Object* createInstance() override { return new LimitedSolver(this); }
};

struct PhysicsStep : testing::Test
{
    PhysicsStep()
    {
        Manager::PluginTable table;
        liquids.addFactoriesToMaps(table, new LimitedSolverFactory);
    }

    /// An active solver of the liquid manager, in the scene, with its statistics registered.
    LimitedSolver* addSolver(double limit)
    {
        auto* solver = static_cast<LimitedSolver*>(liquids.createObject(QStringLiteral("Limited test solver"), {}));
        managed.enter(solver);
        solver->registerStatistics();
        // Solvers without particles take no part in the work after the step size is known.
        solver->resizeParticlesVector(1, false);
        solver->limit = limit;
        return solver;
    }

    /// One step as the scene handler takes it; the new time becomes the scene time.
    double step()
    {
        SceneState& state = managed.scene.sceneState();
        simulation.updateExplicitForces(state.m_timeStep);
        const double dt = simulation.computeAndSetTimestep();
        state.m_time = simulation.updateSimulationAfterExplicitForces(dt);
        return dt;
    }

    ManagedScene managed;
    SimulationManager& simulation = *managed.root.simulationManager();
    SphLiquidManager& liquids = *simulation.sphLiquidManager();
    SceneState& state = managed.scene.sceneState();
};

float lastLogged(const Object& object, const char* name)
{
    const StatisticRegisterItemBase* item
        = object.getBaseByIdentifier(StatisticMetaInfo::Identifier(name, StatisticType::None()));
    if (!item || item->statisticsSnapshot().empty())
        return std::nanf("");
    return item->statisticsSnapshot().begin()->second.value().toFloat();
}

} // namespace

TEST_F(PhysicsStep, AStepCutAtTheFrameTimeIntegratesOnlyToIt)
{
    LimitedSolver* solver = addSolver(0.004);
    state.m_time = 0.038; // frames every 0.02 s
    state.m_timeStep = 0.003;
    EXPECT_EQ(step(), 0.004);
    EXPECT_DOUBLE_EQ(state.m_time, 0.04);
    ASSERT_EQ(solver->integrated.size(), 1u);
    EXPECT_NEAR(solver->integrated[0], 0.002, 1e-15);
    EXPECT_EQ(state.m_timeStep, 0.004) << "the scene keeps the step it computed";
    EXPECT_EQ(simulation.stepCount(), 1);
    EXPECT_FLOAT_EQ(lastLogged(*solver, "Time Step"), 0.004f);

    // The next step is whole and its explicit forces ran with the previous step's state.
    EXPECT_EQ(step(), 0.004);
    EXPECT_NEAR(state.m_time, 0.044, 1e-15);
    EXPECT_NEAR(solver->integrated[1], 0.004, 1e-15);
    EXPECT_EQ(solver->forcesSaw.size(), 2u);
    EXPECT_EQ(simulation.stepCount(), 2);
}

TEST_F(PhysicsStep, WithoutALimitTheStepRunsToTheNextFrame)
{
    addSolver(std::numeric_limits<double>::max());
    state.m_time = 0.005;
    EXPECT_DOUBLE_EQ(simulation.computeAndSetTimestep(), 0.015);
    EXPECT_DOUBLE_EQ(state.m_timeStep, 0.015);
}

TEST_F(PhysicsStep, WithoutActiveSolversTheSceneStepStays)
{
    state.m_timeStep = 0.007;
    EXPECT_EQ(simulation.requiredSimulationTimestep(state), 0.007);
    LimitedSolver* solver = addSolver(0.001);
    solver->setBehavior(Node::NodeState::inactive);
    EXPECT_EQ(simulation.requiredSimulationTimestep(state), 0.007);
}

TEST_F(PhysicsStep, TheSmallestSolverLimitWins)
{
    addSolver(0.003);
    addSolver(0.002);
    addSolver(0.005);
    EXPECT_EQ(simulation.computeAndSetTimestep(), 0.002);
}

TEST_F(PhysicsStep, ZeroAndNanStepsAbort)
{
    LimitedSolver* solver = addSolver(5e-11);
    state.m_timeStep = 0.004;
    expectCriticalThrow<std::runtime_error>(
        [&] { simulation.computeAndSetTimestep(); }, "Computed timestep is zero. Aborting the simulation.");
    EXPECT_EQ(state.m_timeStep, 0.004) << "the previous step stays";
    solver->limit = std::nan("");
    expectCriticalThrow<std::runtime_error>([&] { simulation.computeAndSetTimestep(); },
        "Computed timestep is not a number (nan). Aborting the simulation.");
    EXPECT_EQ(state.m_timeStep, 0.004);
}

TEST_F(PhysicsStep, StepTimingsAreAccountedAndLogged)
{
    addSolver(0.004);
    simulation.setColliderUpdateTime(units::time::millisecond_t(0.0));
    step();
    const SimulationManager::TimingRecord& timing = simulation.timingRecord();
    EXPECT_GE(timing.physicsTime, 0.0);
    EXPECT_DOUBLE_EQ(timing.totalPhysicsTime, timing.physicsTime / 1000.0);
    EXPECT_DOUBLE_EQ(
        timing.totalComputationTime, (timing.colliderTime + timing.physicsTime + timing.neighbourTime) / 1000.0);
    const Scene& scene = managed.scene;
    EXPECT_FLOAT_EQ(lastLogged(scene, "Solvers: Update"), static_cast<float>(timing.physicsTime));
    EXPECT_FLOAT_EQ(
        lastLogged(scene, "Collider: Update"), static_cast<float>(timing.colliderTime + timing.neighbourTime));
    // The graph logs the steps it timed on the scene: the solids' and the solver's, not the untimed one.
    for (const char* timed : { "Rigids: Integrate", "CSMs: Update", "Test: Integrate", "Test: Forces" })
        EXPECT_NE(scene.getBaseByIdentifier(StatisticMetaInfo::Identifier(timed, StatisticType::None())), nullptr)
            << timed;
    EXPECT_EQ(
        scene.getBaseByIdentifier(StatisticMetaInfo::Identifier("Set Integration Timestep", StatisticType::None())),
        nullptr);

    simulation.updateCollider();
    EXPECT_GE(simulation.timingRecord().colliderTime, 0.0);
}

TEST_F(PhysicsStep, ReplayAsksForTheRecordedTimeStep)
{
    EXPECT_EQ(simulation.getSimulationTimestep(0.5, 0.02), 0.02) << "no solver: the fallback";
    LimitedSolver* solver = addSolver(0.004);
    solver->setMaxTimestep(0.01);
    EXPECT_FLOAT_EQ(static_cast<float>(simulation.getSimulationTimestep(0.5, 0.02)), 0.01f)
        << "nothing recorded: the smaller of the maximum step and the fallback";

    // Record two steps, as the scene handler's statistics update does.
    state.m_isSimulating = true;
    state.m_time = 0.0;
    simulation.computeAndSetTimestep();
    solver->updateStatisticsHistory(state);
    solver->limit = 0.002;
    state.m_time = 1.0;
    simulation.computeAndSetTimestep();
    solver->updateStatisticsHistory(state);
    EXPECT_NEAR(simulation.getSimulationTimestep(0.5, 0.02), 0.003, 1e-6);
}

TEST_F(PhysicsStep, ResetValuesRestoresTheDefaultStep)
{
    state.m_timeStep = 0.5;
    simulation.setStepCount(4);
    simulation.resetValues();
    EXPECT_EQ(state.m_timeStep, 0.01);
    EXPECT_EQ(simulation.stepCount(), 0);
}
