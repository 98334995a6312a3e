// The liquid manager: the one-liquid-type rule, the solver and source lists, default connections, preparation,
// the combined time step, the explicit-force graph, emission and post-processing, and the frames it loads,
// saves and gathers.

#include "common/expect_critical.h"
#include "common/message_capture.h"
#include "common/saved_scene.h"
#include "core/keyframes/key_sequence.h"
#include "core/meshing/dual_contouring_mesher.h"
#include "core/objects/keyframe_manager.h"
#include "core/objects/keyframes.h"
#include "core/objects/plugin_factory.h"
#include "core/persistence/scene_serializer.h"
#include "core/scene/scene.h"
#include "core/scene/simulation_manager.h"
#include "core/solvers/boundary_solver.h"
#include "core/solvers/merix_solver.h"
#include "core/solvers/open_boundary_plane.h"
#include "core/solvers/sph_liquid_manager.h"
#include "core/solvers/thermodynamics/air.h"
#include "core/sources/particle_source.h"
#include "core/steps/particle_world_state.h"
#include "core/steps/solver_graph.h"
#include "core/steps/solver_step.h"
#include "core/timing/scene_state.h"
#include "core/workers/mpi_world.h"
#include "scene/scene_managers_support.h"
#include "solvers/test_particle_solver.h"
#include "sources/test_particle_source.h"

#include <gtest/gtest.h>

#include <QtCore/QDir>
#include <QtCore/QTemporaryDir>

#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

using namespace Merix::Core;
namespace Math = Merix::Math;
using Merix::Test::expectCriticalThrow;
using Merix::Test::ManagedScene;
using Merix::Test::MessageCapture;

namespace {

constexpr double kManagerNoLimit = std::numeric_limits<double>::max();

/// A factory of the tests' own classes, registered with the liquid manager.
template <class T>
class ManagerTestFactory : public PluginFactory
{
public:
    ManagerTestFactory(QString name, QString inherits)
        : m_name(std::move(name))
        , m_inherits(std::move(inherits))
    { }
    QString pluginName() const override { return m_name; }
    Version pluginVersion() const override { return Version(1, 0, 0); }
    QString pluginVendor() const override { return QStringLiteral("Liquid manager test"); }
    QString pluginHelp() const override { return {}; }
    QString pluginInherits() const override { return m_inherits; }
    QString objectName() const override { return QStringLiteral("Probe"); }
    Constants::ObjectType pluginType() const override { return Constants::ObjectType::ObjectParticleFluid; }
    ObjectType objectType() const override { return CategorySolvers; }
    Object* createInstance() override { return new T(this); }

private:
    QString m_name;
    QString m_inherits;
};

/// A liquid that records its post-processing calls and the steps it contributes before the time step.
class ManagedProbeLiquid : public MerixSolver
{
public:
    explicit ManagedProbeLiquid(PluginFactory* factory)
        : MerixSolver(factory)
    { }
    double postProcess(const SceneState&, const std::vector<SphLiquidSolver*>& liquids, double dt) const override
    {
        postProcessCalls.push_back({ liquids.size(), dt });
        return dt;
    }
    double computeRequiredTimestep(double) override { return limit; }
    void setupSolverGraphBeforeTimestepComputation(SolverGraph& graph) override
    {
        graph.getOrCreateSolverStep<SolverStepLambda>(
            "Test: Forces", [](ParticleWorldState& state) { forcesSaw.push_back(state.m_timestep); });
        ++graphsJoined;
    }

    struct PostProcessCall
    {
        std::size_t liquids;
        double dt;
    };
    mutable std::vector<PostProcessCall> postProcessCalls;
    double limit = kManagerNoLimit;
    int graphsJoined = 0;
    static inline std::vector<double> forcesSaw;
};

/// A source with a settable emission limit that counts its updates.
class ManagedProbeSource : public Merix::Test::TestParticleSource
{
public:
    explicit ManagedProbeSource(PluginFactory* factory)
        : TestParticleSource(factory)
    { }
    void update(const SceneState&, const double& dt) override { updates.push_back(dt); }
    double cflEmissionTime(const ParticleSolver*, const SceneState&) const override { return limit; }
    Constants::ReturnType saveFrameData(const SceneState&) override { return result; }

    double limit = kManagerNoLimit;
    std::vector<double> updates;
    Constants::ReturnType result = Constants::ReturnType::ReturnSuccess;
};

/// A particle solver whose frame save answers a chosen result and may throw.
class ManagedProbeSolver : public Merix::Test::TestParticleSolver
{
public:
    explicit ManagedProbeSolver(PluginFactory* factory) { setFactory(factory); }
    Constants::ReturnType saveFrameData(const SceneState&) override
    {
        ++saves;
        if (onSave)
            onSave(*this);
        return result;
    }
    Constants::ReturnType loadFrameData(const SceneState&) override
    {
        ++loads;
        return Constants::ReturnType::ReturnSuccess;
    }

    int saves = 0;
    int loads = 0;
    Constants::ReturnType result = Constants::ReturnType::ReturnSuccess;
    std::function<void(ManagedProbeSolver&)> onSave;
};

/// A scene with the built-in factories and the tests' own ones.
struct LiquidManagerScene : testing::Test
{
    LiquidManagerScene()
    {
        managed.root.registerFactory(liquids,
            new ManagerTestFactory<ManagedProbeLiquid>(
                QStringLiteral("Probe liquid"), QStringLiteral("SphLiquidSolver")));
        managed.root.registerFactory(liquids,
            new ManagerTestFactory<ManagedProbeSource>(
                QStringLiteral("Probe source"), QStringLiteral("JXParticleSource")));
        managed.root.registerFactory(liquids,
            new ManagerTestFactory<ManagedProbeSolver>(
                QStringLiteral("Probe solver"), QStringLiteral("ParticleSolver")));
        ManagedProbeLiquid::forcesSaw.clear();
    }

    template <class T = Node>
    T* create(const char* plugin, const char* name = "")
    {
        return dynamic_cast<T*>(managed.create(QString::fromLatin1(plugin), QString::fromLatin1(name)));
    }
    ManagedProbeLiquid* probeLiquid(const char* name = "") { return create<ManagedProbeLiquid>("Probe liquid", name); }

    /// Gives the scene a cache directory below a temporary folder.
    void saveSceneInto(const QTemporaryDir& folder)
    {
        Merix::Test::saveSceneInto(managed.scene.serializer(), folder.path());
    }

    ManagedScene managed;
    SphLiquidManager& liquids = *managed.root.simulationManager()->sphLiquidManager();
    SceneState& state = managed.scene.sceneState();
};

void keyManagerEvaporation(SphLiquidSolver& liquid, double time)
{
    KeyframeManager::getOrCreateKeyframes(&liquid)
        ->getOrCreateKeySequence(&liquid, QStringLiteral("performEvaporation"))
        ->createKeyframe(time, true);
}

} // namespace

// Creation under the one-liquid-type rule.

TEST_F(LiquidManagerScene, TheManagerIsNamedAndRegistersItsElevenFactories)
{
    EXPECT_EQ(liquids.objectName(), QStringLiteral("SphLiquidManager"));
    EXPECT_EQ(liquids.cachePathSuffix(), QStringLiteral("FluidData"));
    for (const char* name :
        { "Merix Solver", "Boundary solver", "Periodic boundary solver", "Snow solver", "Solid Volume Solver",
            "Void Solver", "EOS-SPH solver", "Area source", "Volume Source", "Air Object", "Solid Volume Source" })
        EXPECT_NE(liquids.findFactory(QString::fromLatin1(name)), nullptr) << name;
}

TEST_F(LiquidManagerScene, OneTopLevelLiquidTypePerScene)
{
    struct Step
    {
        const char* type;
        bool created;
    };
    const Step steps[] = {
        { "Merix Solver", true },
        { "Snow solver", false },
        { "EOS-SPH solver", false },
        { "Boundary solver", true }, // derived from the main liquid: not restricted
        { "Merix Solver", true }, // equals the recorded base type of the boundary solver
        { "Solid Volume Solver", true },
        { "Void Solver", true },
    };
    for (const Step& step : steps) {
        MessageCapture capture;
        Node* node = create(step.type);
        EXPECT_EQ(node != nullptr, step.created) << step.type;
        if (!step.created) {
            EXPECT_TRUE(capture.contains(QtWarningMsg,
                QStringLiteral("Cannot create object of type %1 since this type is incompatible with existing liquid "
                               "of type Merix Solver")
                    .arg(QString::fromLatin1(step.type))))
                << step.type;
        }
    }
    EXPECT_EQ(liquids.particleSolvers().size(), 5u);
    EXPECT_EQ(liquids.fluids().size(), 3u);
}

TEST_F(LiquidManagerScene, SnowRefusesOtherLiquidsAndPeriodicBoundaries)
{
    ASSERT_NE(create("Snow solver"), nullptr);
    MessageCapture capture;
    EXPECT_EQ(create("Merix Solver"), nullptr);
    EXPECT_TRUE(capture.contains(QtWarningMsg,
        QStringLiteral("Cannot create object of type Merix Solver since this type is incompatible with existing "
                       "liquid of type Snow solver")));
    EXPECT_EQ(create("Periodic boundary solver"), nullptr);
    EXPECT_NE(create("Snow solver"), nullptr);
}

TEST_F(LiquidManagerScene, DeletingTheLastLiquidFreesTheType)
{
    Node* snow = create("Snow solver");
    Node* solidVolume = create("Solid Volume Solver");
    EXPECT_EQ(liquids.liquidTypeName(), QStringLiteral("Snow solver"));
    ASSERT_TRUE(managed.remove(snow));
    EXPECT_TRUE(liquids.liquidTypeName().isEmpty()) << "no liquid remains beside the solid volume";
    EXPECT_EQ(liquids.particleSolvers(), std::vector<ParticleSolver*> { dynamic_cast<ParticleSolver*>(solidVolume) });
    EXPECT_NE(create("EOS-SPH solver"), nullptr);
    EXPECT_EQ(liquids.liquidTypeName(), QStringLiteral("EOS-SPH solver"));
}

TEST_F(LiquidManagerScene, ATypeWithoutAFactoryHereMakesNothing)
{
    EXPECT_EQ(liquids.createObject(QStringLiteral("No such solver"), QString()), nullptr);
    EXPECT_TRUE(liquids.particleSolvers().empty());
}

TEST_F(LiquidManagerScene, SolversAndSourcesAreListedAndAnnounced)
{
    std::vector<Constants::ObjectType> announced;
    QObject::connect(&liquids, &PhysicalEntityManager::physicalObjectCreated,
        [&](Constants::ObjectType type, Spatial*) { announced.push_back(type); });
    auto* boundary = create<ParticleSolver>("Boundary solver");
    auto* source = create<ParticleSource>("Probe source");
    auto* main = create<ParticleSolver>("Merix Solver");
    EXPECT_EQ(liquids.particleSolvers(), (std::vector<ParticleSolver*> { boundary, main }));
    EXPECT_EQ(liquids.sources(), std::vector<ParticleSource*> { source });
    EXPECT_EQ(announced, (std::vector<Constants::ObjectType>(2, Constants::ObjectType::ObjectParticleFluid)));
    EXPECT_EQ(liquids.getMasterSolver(), main) << "the first solver that is not a boundary solver";
    EXPECT_EQ(liquids.requireSimulation(), true);

    liquids.clearReferenceVectors();
    EXPECT_TRUE(liquids.particleSolvers().empty());
    EXPECT_TRUE(liquids.sources().empty());
    EXPECT_TRUE(liquids.liquidTypeName().isEmpty());
    EXPECT_EQ(liquids.liquidBaseTypeName(), QStringLiteral("SphLiquidSolver"));
    EXPECT_EQ(liquids.getMasterSolver(), nullptr);
}

// Default connections.

TEST_F(LiquidManagerScene, SourcesConnectToTheOnlyLiquidAndAirToEveryLiquid)
{
    auto* first = create<MerixSolver>("Merix Solver");
    auto* source = create<ParticleSource>("Probe source");
    EXPECT_TRUE(makeDefaultConnectionsFromSolver<SphLiquidSolver>(first, source, &liquids));
    EXPECT_EQ(source->particleEmitterOutputSlot().size(), 1u);

    OpenBoundaryPlane plane(nullptr);
    EXPECT_TRUE(makeDefaultConnectionsFromSolver<SphLiquidSolver>(first, &plane, &liquids));
    EXPECT_EQ(first->boundaryDomainInputSlot().size(), 1u);
    DualContouringMesher mesher(nullptr);
    EXPECT_TRUE(makeDefaultConnectionsFromSolver<SphLiquidSolver>(first, &mesher, &liquids));
    EXPECT_EQ(mesher.particlesInputSlot().size(), 1u);

    auto* second = create<MerixSolver>("Merix Solver");
    auto* late = create<ParticleSource>("Probe source");
    EXPECT_FALSE(makeDefaultConnectionsFromSolver<SphLiquidSolver>(second, late, &liquids)) << "two liquids";
    EXPECT_EQ(late->particleEmitterOutputSlot().size(), 0u);

    auto* air = create<Air>("Air Object");
    EXPECT_TRUE(makeDefaultConnectionsFromSolver<SphLiquidSolver>(first, air, &liquids));
    EXPECT_TRUE(makeDefaultConnectionsFromSolver<SphLiquidSolver>(second, air, &liquids));
    EXPECT_EQ(air->airOutputSlot().size(), 2u);
    EXPECT_FALSE(makeDefaultConnectionsFromSolver<SolidVolumeSolver>(first, air, &liquids)) << "not a solid volume";
}

// Preparation.

TEST_F(LiquidManagerScene, DifferentSpacingsSetTheMultiResolutionFlagOnEverySolver)
{
    auto* a = probeLiquid();
    auto* b = probeLiquid();
    auto* solid = create<ParticleSolver>("Solid Volume Solver");
    a->setSpacing(0.01);
    b->setSpacing(0.02);
    solid->setSpacing(0.02);
    liquids.prepareSolversForSimulation();
    for (ParticleSolver* solver : liquids.particleSolvers())
        EXPECT_TRUE(solver->mixedSpacing()) << solver->objectName().toStdString();

    a->setSpacing(0.02);
    liquids.prepareSolversForSimulation();
    for (ParticleSolver* solver : liquids.particleSolvers())
        EXPECT_FALSE(solver->mixedSpacing()) << solver->objectName().toStdString();
}

TEST_F(LiquidManagerScene, KeyedEvaporationBesideASolidVolumeStopsThePreparation)
{
    auto* liquid = probeLiquid();
    create("Solid Volume Solver");
    liquid->setPerformEvaporation(true);
    liquids.prepareSolversForSimulation(); // set but not keyed: allowed

    keyManagerEvaporation(*liquid, 2.0);
    expectCriticalThrow<std::runtime_error>([&] { liquids.prepareSolversForSimulation(); },
        "Evaporation processes may not be employed in CHT simulations.");
}

TEST_F(LiquidManagerScene, PreparationRegistersTheSynchronizedSolversUnderFluids)
{
    auto* liquid = probeLiquid();
    liquids.prepareSolversForSimulation();
    ParticleWorldState& world = managed.scene.particleWorldState();
    EXPECT_EQ(world.isGroupEmpty("Fluids"), !liquid->needsParticleSynchronization());
}

// Time step.

TEST_F(LiquidManagerScene, TheStepIsTheSmallestLimitOfTheConsideredSolversAndAdaptiveSources)
{
    state.m_timeStep = 0.007;
    EXPECT_EQ(liquids.computeTimestep(state, 0.0), 0.007) << "no solver: the state's step";

    auto* liquid = probeLiquid();
    auto* source = create<ManagedProbeSource>("Probe source");
    liquid->limit = 0.004;
    source->limit = 0.002;
    EXPECT_EQ(liquids.computeTimestep(state, 0.0), 0.002);
    liquid->setAdaptiveTimestep(false);
    EXPECT_EQ(liquids.computeTimestep(state, 0.0), 0.004) << "without adaptive steps the sources do not count";

    liquid->setBehavior(Node::NodeState::inactive);
    EXPECT_EQ(liquids.computeTimestep(state, 0.0), 0.007);
}

TEST_F(LiquidManagerScene, AVanishingSourceStepAbortsTheSimulation)
{
    probeLiquid();
    auto* source = create<ManagedProbeSource>("Probe source", "Inflow");
    source->limit = 5e-11;
    expectCriticalThrow<std::runtime_error>([&] { liquids.computeTimestep(state, 0.0); },
        "Computed source emmision timestep for Inflow is zero. Aborting the simulation.");
}

// Explicit forces, emission, post-processing.

TEST_F(LiquidManagerScene, ExplicitForcesRunOneGraphWithTheGivenStep)
{
    liquids.updateExplicitForces(0.5);
    EXPECT_TRUE(ManagedProbeLiquid::forcesSaw.empty()) << "no solver: no graph";

    auto* a = probeLiquid();
    auto* b = probeLiquid();
    liquids.updateExplicitForces(0.25);
    EXPECT_EQ(managed.scene.particleWorldState().m_timestep, 0.25);
    EXPECT_EQ(ManagedProbeLiquid::forcesSaw, std::vector<double> { 0.25 }) << "one shared step for both liquids";
    EXPECT_EQ(a->graphsJoined + b->graphsJoined, 2);
}

TEST_F(LiquidManagerScene, OnlyTheFirstLiquidWithParticlesPostProcessesThemAll)
{
    auto* empty = probeLiquid();
    auto* a = probeLiquid();
    auto* b = probeLiquid();
    a->resizeParticlesVector(3, false);
    b->resizeParticlesVector(2, false);
    state.m_timeStep = 0.003;
    liquids.postprocess(state);
    EXPECT_TRUE(empty->postProcessCalls.empty());
    ASSERT_EQ(a->postProcessCalls.size(), 1u);
    EXPECT_EQ(a->postProcessCalls[0].liquids, 2u);
    EXPECT_EQ(a->postProcessCalls[0].dt, 0.003);
    EXPECT_TRUE(b->postProcessCalls.empty());
}

TEST_F(LiquidManagerScene, SourcesEmitInOrder)
{
    auto* first = create<ManagedProbeSource>("Probe source");
    auto* second = create<ManagedProbeSource>("Probe source");
    create("Boundary solver");
    liquids.emitParticlesBySources(state, 0.01);
    EXPECT_EQ(first->updates, std::vector<double> { 0.01 });
    EXPECT_EQ(second->updates, std::vector<double> { 0.01 });
}

// Frame data.

TEST_F(LiquidManagerScene, WithoutMpiOnlyTheNeighbourExchangesAreRequested)
{
    auto* liquid = probeLiquid();
    ParticleWorldState& world = managed.scene.particleWorldState();
    world.addParticleSynchronizerToGroup("Fluids", liquid->getParticleSynchronizer());
    liquid->resizeParticlesVector(4, false);

    liquids.synchronizeSimulationResults(true, true, true);
    EXPECT_EQ(world.groupState(BufferGroup("Fluids", "Velocity")), nullptr);
    EXPECT_EQ(liquid->getNumParticles(), 4u);

    liquids.synchronizeSimulationResults(false, false, false);
    for (const char* column : { "Velocity", "Pressure" }) {
        const ParticleWorldState::GroupState* requested = world.groupState(BufferGroup("Fluids", column));
        ASSERT_NE(requested, nullptr) << column;
        EXPECT_TRUE(requested->requestPending) << column;
        EXPECT_EQ(requested->range, 1u) << column;
    }
}

TEST_F(LiquidManagerScene, SavingSkipsUncachedSolversAndDoesNotRecordFailures)
{
    QTemporaryDir folder;
    saveSceneInto(folder);
    auto* cached = create<ManagedProbeSolver>("Probe solver", "Cached");
    auto* uncached = create<ManagedProbeSolver>("Probe solver", "Uncached");
    auto* failing = create<ManagedProbeSolver>("Probe solver", "Failing");
    auto* source = create<ManagedProbeSource>("Probe source", "Source");
    uncached->setCacheData(false);
    failing->result = Constants::ReturnType::ReturnFail;
    // A source's frame (a one-time source's emission record) is on disk before the frames of the solvers: a run
    // that fails between them leaves no receiver's frame without the record of the emission it holds.
    bool sourceSavedFirst = false;
    cached->onSave = [&](ManagedProbeSolver&) { sourceSavedFirst = source->frameInfo().last == 0; };

    MessageCapture capture;
    liquids.saveFrameData(true);
    EXPECT_TRUE(sourceSavedFirst);
    EXPECT_EQ(cached->saves, 1);
    EXPECT_EQ(uncached->saves, 0);
    EXPECT_EQ(failing->saves, 1);
    EXPECT_TRUE(QDir(liquids.fullCachePath(false)).exists(QStringLiteral("Cached")));
    EXPECT_FALSE(QDir(liquids.fullCachePath(false)).exists(QStringLiteral("Uncached")));
    EXPECT_EQ(cached->frameInfo().last, 0);
    EXPECT_LT(uncached->frameInfo().first, 0) << "nothing cached";
    EXPECT_LT(failing->frameInfo().first, 0) << "a failed save is not cached";
    EXPECT_TRUE(capture.contains(QtCriticalMsg, QStringLiteral("Saving frame 0 of Failing failed.")));
    EXPECT_EQ(source->frameInfo().last, 0) << "sources are saved whatever their cacheData";
}

TEST_F(LiquidManagerScene, AnUnsavedSceneSavesNothing)
{
    auto* solver = create<ManagedProbeSolver>("Probe solver", "Water");
    const QString working = QDir::currentPath();
    liquids.saveFrameData(true);
    EXPECT_EQ(solver->saves, 0);
    EXPECT_LT(solver->frameInfo().first, 0);
    EXPECT_FALSE(QDir(working).exists(QStringLiteral("Water")));
    EXPECT_FALSE(QDir(working).exists(QStringLiteral("FluidData")));
}

TEST_F(LiquidManagerScene, LoadingCountsTheParticlesOfTheLoadedSolvers)
{
    auto* a = create<ManagedProbeSolver>("Probe solver");
    auto* b = create<ManagedProbeSolver>("Probe solver");
    auto* inactive = create<ManagedProbeSolver>("Probe solver");
    a->resizeParticlesVector(3, false);
    b->resizeParticlesVector(4, false);
    inactive->setBehavior(Node::NodeState::inactive);

    state.m_isSimulating = true;
    liquids.loadFrameData(true);
    EXPECT_EQ(a->loads, 0) << "an active solver keeps its simulated frame";
    EXPECT_EQ(liquids.numberOfTotalParticles(), 7u);

    state.m_isSimulating = false;
    liquids.loadFrameData(true);
    EXPECT_EQ(a->loads, 1);
    EXPECT_EQ(inactive->loads, 0);
    b->setBehavior(Node::NodeState::cache);
    state.m_isSimulating = true;
    liquids.loadFrameData(true);
    EXPECT_EQ(b->loads, 2) << "a cached solver plays back while simulating";
}

namespace {

/// A backend that reports a distributed run with one worker, so that gathering works in one process.
class ManagerOneWorkerBackend : public MPI::WorldInterface
{
public:
    bool supportsDistributedComputation() const override { return true; }
};

struct ManagerDistributedRun
{
    ManagerDistributedRun()
    {
        MPI::World::Instance()->setMPIImplementation(std::make_unique<ManagerOneWorkerBackend>());
    }
    ~ManagerDistributedRun() { MPI::World::Instance()->setMPIImplementation(nullptr); }
};

} // namespace

TEST_F(LiquidManagerScene, GatheringFillsThePrimarySolverAndRestoresItsColumnHook)
{
    QTemporaryDir folder;
    saveSceneInto(folder);
    auto* primary = create<ManagedProbeSolver>("Probe solver", "Water");
    ManagedProbeSolver worker(nullptr);
    ManagedProbeSolver remote(nullptr);
    primary->linkMpiCompanions(&worker, &remote);
    worker.resizeParticlesVector(5, false);
    for (std::size_t i = 0; i < 5; ++i)
        worker.position(i) = Merix::Math::vec3f(float(i), 0.0f, 0.0f);
    bool previousHookCalled = false;
    primary->m_columnAvailability = [&](BufferSet::AbstractBuffer*, std::size_t items) {
        previousHookCalled = true;
        return items;
    };
    primary->m_oneTimeEmission = true;

    std::size_t availableDuringSave = 0;
    primary->onSave = [&](ManagedProbeSolver& solver) {
        availableDuringSave = solver.m_columnAvailability(solver.particleSet().findBuffer("Position"), 5);
    };
    ManagerDistributedRun backend;
    liquids.synchronizeSimulationResults(true, true, false);
    EXPECT_EQ(primary->saves, 1);
    EXPECT_EQ(availableDuringSave, 5u) << "the writer asked the column stream";
    ASSERT_EQ(primary->getNumParticles(), 5u);
    EXPECT_EQ(primary->position(4), Merix::Math::vec3f(4.0f, 0.0f, 0.0f));
    EXPECT_FALSE(primary->m_oneTimeEmission);
    primary->m_columnAvailability(nullptr, 1);
    EXPECT_TRUE(previousHookCalled) << "the previous hook is back";

    // A save that throws leaves the previous hook in place too.
    previousHookCalled = false;
    primary->onSave = [](ManagedProbeSolver&) { throw std::runtime_error("disk full"); };
    EXPECT_THROW(liquids.synchronizeSimulationResults(true, true, false), std::runtime_error);
    primary->m_columnAvailability(nullptr, 1);
    EXPECT_TRUE(previousHookCalled);

    liquids.deleteSynchronizedSimulationResults();
    EXPECT_EQ(primary->getNumParticles(), 0u);
}
