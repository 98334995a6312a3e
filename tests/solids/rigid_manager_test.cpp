// The rigid manager: its world factory and the world's life with the scene's settings, the solid list and its
// signals, the solids' share of a step and the wall-function answers.

#include "common/message_capture.h"
#include "core/objects/save_load_data.h"
#include "core/scene/builtin_factories.h"
#include "core/scene/manager_root.h"
#include "core/scene/simulation_manager.h"
#include "core/solids/particle_rigid_body_world.h"
#include "core/solids/rigid_manager.h"
#include "core/solids/rigid_particle_subsampling.h"
#include "core/solids/uniform_rigid_sampling.h"
#include "core/solvers/sph_liquid_solver.h"
#include "core/steps/particle_world_state.h"
#include "core/steps/solver_graph.h"
#include "solids/solid_test_support.h"

#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

using namespace Merix::Core;
using namespace Merix::Test;

namespace RigidManagerTest {

namespace {

using State = Node::NodeState;

const QString kWorld = QStringLiteral("Particle rigid body");
const QString kSaveName = QStringLiteral("merix_rigid_body");

} // namespace

// --- World factories and the world -----------------------------------------------------------------------------

TEST(RigidWorld, OneParticleWorldFactoryAlsoAfterRegisteringTwice)
{
    RigidScene s;
    ASSERT_EQ(s.rigids.worldFactories().size(), 1);
    RigidBodyWorldFactory* factory = s.rigids.worldFactories().value(kWorld);
    ASSERT_NE(factory, nullptr);
    EXPECT_EQ(factory->pluginVersion().toString(), "3.1.0");
    EXPECT_EQ(factory->saveDataName(), kSaveName);
    EXPECT_EQ(factory->pluginHelp(),
        "Rigid body solver which uses particles for resolving rigid-rigid collisions. This solver is especially well "
        "suited for concave and complex geometries.");
    s.rigids.loadRigidBodyWorldPlugins();
    EXPECT_EQ(s.rigids.worldFactories().size(), 1);
    EXPECT_EQ(s.rigids.worldFactories().value(kWorld), factory) << "the first registration stays";
}

TEST(RigidWorld, TheSceneGetsTheDefaultWorldWithItsSettingsRegistered)
{
    RigidScene s;
    EXPECT_EQ(s.rigids.rigidBodyWorld(), nullptr);
    std::vector<RigidBodyWorld*> created;
    QObject::connect(&s.rigids, &RigidManager::createdRigidBodyWorld, &s.rigids,
        [&](RigidBodyWorld* world) { created.push_back(world); });
    s.rigids.notifySceneInitialized(&s.scene);

    RigidBodyWorld* world = s.rigids.rigidBodyWorld();
    ASSERT_NE(dynamic_cast<ParticleRigidBodyWorld*>(world), nullptr);
    EXPECT_EQ(created, std::vector<RigidBodyWorld*> { world });
    EXPECT_EQ(world->uniqueID(), 53u);
    EXPECT_FALSE(world->exposedToPython());
    EXPECT_FALSE(world->propertyMetaInfo(QStringLiteral("behavior"))->m_ShowInPropertyEditor);
    EXPECT_EQ(world->scene(), &s.scene);
    EXPECT_EQ(world->requiredTimestep(), std::numeric_limits<double>::max());
    const auto* block = dynamic_cast<const QObjectSaveLoadData*>(s.scene.getCoreAdditionalData(kSaveName));
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(block->object(), world);
}

TEST(RigidWorld, StoredSettingsReturnOntoANewWorld)
{
    RigidScene s;
    // A scene file read before the scene is set up holds the settings as plain values.
    auto stored = std::make_unique<QVariantSaveLoadData>(kSaveName, Version());
    stored->setKeyValue(QStringLiteral("consoleDebug"), true);
    s.scene.registerCoreAdditionalData(std::move(stored));
    s.rigids.notifySceneInitialized(&s.scene);
    RigidBodyWorld* first = s.rigids.rigidBodyWorld();
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(first->consoleDebug());

    // Set up again: the registered block is the live view of the world it replaces.
    s.rigids.notifySceneInitialized(&s.scene);
    RigidBodyWorld* second = s.rigids.rigidBodyWorld();
    ASSERT_NE(second, nullptr);
    EXPECT_TRUE(second->consoleDebug());
    const auto* block = dynamic_cast<const QObjectSaveLoadData*>(s.scene.getCoreAdditionalData(kSaveName));
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(block->object(), second);
}

TEST(RigidWorld, AnUnknownPluginKeepsTheWorldAndAKnownOneReplacesIt)
{
    RigidScene s;
    s.rigids.notifySceneInitialized(&s.scene);
    RigidBodyWorld* old = s.rigids.rigidBodyWorld();
    {
        MessageCapture capture;
        s.rigids.createPhysicsWorld(QStringLiteral("Bullet"), true);
        EXPECT_EQ(capture.texts(QtCriticalMsg),
            std::vector<QString> { QStringLiteral("Rigid Manager: Rigid body world plugin \"Bullet\" not found.") });
    }
    EXPECT_EQ(s.rigids.rigidBodyWorld(), old);

    std::vector<std::string> events;
    QObject::connect(&s.scene, &Scene::aboutToDeleteObjects, &s.rigids, [&](QList<Node*> nodes) {
        events.push_back(nodes == QList<Node*> { old } ? "objects: old" : "objects: other");
    });
    QObject::connect(&s.scene, &Scene::aboutToDeleteObject, &s.rigids,
        [&](Node* node) { events.push_back(node == old ? "object: old" : "object: other"); });
    QObject::connect(&s.rigids, &RigidManager::createdRigidBodyWorld, &s.rigids,
        [&](RigidBodyWorld*) { events.push_back("created"); });
    s.rigids.createPhysicsWorld(kWorld, true);
    EXPECT_EQ(events, (std::vector<std::string> { "objects: old", "object: old", "created" }));
    ASSERT_NE(s.rigids.rigidBodyWorld(), nullptr);
    EXPECT_EQ(s.rigids.rigidBodyWorld()->uniqueID(), 53u);
    const auto* block = dynamic_cast<const QObjectSaveLoadData*>(s.scene.getCoreAdditionalData(kSaveName));
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(block->object(), s.rigids.rigidBodyWorld());
}

TEST(RigidWorld, AnotherScenePointerIsRefusedBeforeAnyWorldIsBuilt)
{
    RigidScene s;
    Scene other;
    MessageCapture capture;
    try {
        s.rigids.notifySceneInitialized(&other);
        FAIL() << "no error";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Rigid Manager: Postload scene pointer wrong.");
    }
    EXPECT_TRUE(capture.contains(QtCriticalMsg, QStringLiteral("Rigid Manager: Postload scene pointer wrong.")));
    EXPECT_EQ(s.rigids.rigidBodyWorld(), nullptr);
}

// --- The solid list ------------------------------------------------------------------------------------------------

TEST(RigidSolidList, SolidsAreListedCountedAnnouncedAndForgotten)
{
    RigidScene s;
    std::vector<std::pair<std::string, Spatial*>> events;
    using Kind = Constants::ObjectType;
    QObject::connect(
        &s.rigids, &PhysicalEntityManager::physicalObjectCreated, &s.rigids, [&](Kind kind, Spatial* object) {
            events.emplace_back(kind == Kind::ObjectParticleRigid ? "created rigid" : "created other", object);
        });
    QObject::connect(
        &s.rigids, &PhysicalEntityManager::physicalObjectDeleted, &s.rigids, [&](Kind kind, Spatial* object) {
            events.emplace_back(kind == Kind::ObjectParticleRigid ? "deleted rigid" : "deleted other", object);
        });

    ProbeSolid* a = s.add(QStringLiteral("A"));
    ProbeSolid* b = s.add(QStringLiteral("B"), Rigid::scripted, State::inactive);
    ProbeSolid* c = s.add(QStringLiteral("C"));
    EXPECT_EQ(s.rigids.solids(), (std::vector<ParticleRigid*> { a, b, c }));
    EXPECT_EQ(s.rigids.activeObjectCount(), 2) << "the inactive solid is not counted";
    EXPECT_EQ(events.size(), 3u);

    // A static solid cannot be deleted and stays listed.
    a->setStatic(true);
    {
        MessageCapture capture;
        EXPECT_FALSE(s.rigids.deleteObject(a, false));
    }
    EXPECT_EQ(s.rigids.solids().size(), 3u);
    a->setStatic(false);

    events.clear();
    Spatial* removed = b;
    ASSERT_TRUE(s.managed.remove(b));
    EXPECT_EQ(s.rigids.solids(), (std::vector<ParticleRigid*> { a, c })) << "the order of the others is kept";
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].first, "deleted rigid");
    EXPECT_EQ(events[0].second, removed);

    s.rigids.clearReferenceVectors();
    EXPECT_TRUE(s.rigids.solids().empty());
}

// --- The solids' share of a step -----------------------------------------------------------------------------------

TEST(RigidSteps, OnlyActiveSolidsLimitTheStepAndTooSmallAStepAborts)
{
    struct Case
    {
        double required;
        bool aborts;
    };
    const Case cases[] = { { 5e-11, true }, { 1e-10, false }, { 0.002, false } };
    for (const Case& c : cases) {
        RigidScene s;
        s.rigids.notifySceneInitialized(&s.scene);
        ProbeSolid* cached = s.add(QStringLiteral("Cached"), Rigid::dynamic, State::cache);
        ProbeSolid* probe = s.add(QStringLiteral("Probe"));
        ProbeSolid* after = s.add(QStringLiteral("After"));
        cached->required = 1e-12;
        probe->required = c.required;
        MessageCapture capture;
        if (c.aborts) {
            try {
                s.rigids.computeTimestep(0.01);
                ADD_FAILURE() << "no abort";
            } catch (const std::runtime_error& error) {
                EXPECT_STREQ(error.what(), "Computed CFL timestep for Probe is zero. Aborting the simulation.");
            }
            EXPECT_TRUE(capture.contains(QtCriticalMsg,
                QStringLiteral("\"Computed CFL timestep for Probe is zero. Aborting the simulation.\"")));
            EXPECT_TRUE(after->asked.empty()) << "the solids after the failing one are not asked";
        } else {
            EXPECT_EQ(s.rigids.computeTimestep(0.01), c.required);
            EXPECT_EQ(after->asked, std::vector<double> { c.required }) << "handed the smallest step so far";
        }
        EXPECT_TRUE(cached->asked.empty());
    }
}

TEST(RigidSteps, BothStepsRunInAGraphWithoutLiquidSteps)
{
    RigidScene s;
    s.rigids.notifySceneInitialized(&s.scene);
    ProbeSolid* active = s.add(QStringLiteral("Active"));
    ProbeSolid* cached = s.add(QStringLiteral("Cached"), Rigid::dynamic, State::cache);
    ProbeSolid* inactive = s.add(QStringLiteral("Inactive"), Rigid::dynamic, State::inactive);

    SolverGraph graph;
    s.rigids.setupSolverGraphAfterTimestepComputation(graph);
    SolverStep* forces = graph.findSolverStep("Rigids: Compute Implicit Forces");
    SolverStep* integrate = graph.findSolverStep("Rigids: Integrate");
    ASSERT_NE(forces, nullptr);
    ASSERT_NE(integrate, nullptr);
    using F = DependencyFlags;
    EXPECT_EQ(forces->dependencies(),
        (std::unordered_map<std::string, F> { { "MerixSolver: Compute Pressure Accelerations", F::Optional },
            { "Solvers: Integrate Velocities", F::Optional | F::Reversed } }));
    EXPECT_EQ(integrate->dependencies(),
        (std::unordered_map<std::string, F> {
            { "Set Integration Timestep", F::Optional }, { "Solvers: Integrate Positions", F::Optional } }));

    graph.generateOrderedSolverSteps();
    ParticleWorldState state;
    state.m_timestep = 0.004;
    graph.execute(state, false);
    EXPECT_EQ(active->integrated, std::vector<double> { 0.004 });
    EXPECT_TRUE(cached->integrated.empty());
    EXPECT_TRUE(inactive->integrated.empty());

    s.rigids.prepareRigidsForIntegration();
    EXPECT_EQ(active->prepared, 1);
    EXPECT_EQ(cached->prepared + inactive->prepared, 0);
}

TEST(RigidSteps, WithoutAWorldItsCallsAreSkipped)
{
    RigidScene s;
    ProbeSolid* probe = s.add();
    probe->required = 0.003;
    EXPECT_EQ(s.rigids.computeTimestep(0.01), 0.003);
    s.rigids.updateExplicitForces(0.01);
    s.rigids.prepareRigidsForSimulation(true);
    SolverGraph graph;
    s.rigids.setupSolverGraphAfterTimestepComputation(graph);
    graph.generateOrderedSolverSteps();
    ParticleWorldState state;
    state.m_timestep = 0.002;
    graph.execute(state, false);
    EXPECT_EQ(probe->integrated, std::vector<double> { 0.002 }) << "the solids still integrate";
}

TEST(RigidSteps, LargestVelocityOfTheSolidsThatAreNotInactive)
{
    RigidScene s;
    EXPECT_EQ(s.rigids.maximumRigidVelocity(), 0.0);
    struct Case
    {
        State behavior;
        double speed;
    };
    const Case cases[] = { { State::active, 1.0 }, { State::cache, 2.0 }, { State::inactive, 5.0 } };
    std::vector<ProbeSolid*> solids;
    for (const Case& c : cases) {
        ProbeSolid* solid = s.add(QStringLiteral("Solid"), Rigid::dynamic, c.behavior);
        solid->getUniformSamplingForLevel(0)->getSubsampling(0)->setMaxParticleSpeed(c.speed);
        solids.push_back(solid);
    }
    EXPECT_EQ(s.rigids.maximumRigidVelocity(), 2.0) << "a cached solid counts, an inactive one does not";
    EXPECT_EQ(solids[2]->maxSpeed(), 5.0) << "the inactive solid's speed is still updated";
}

TEST(RigidSteps, OnlyPendingWorldSpaceUpdatesRun)
{
    RigidScene s;
    ProbeSolid* pending = s.add();
    ProbeSolid* settled = s.add();
    pending->setPendingWorldSpaceParticleUpdate(true);
    s.rigids.updateAllWorldSpaceParticles();
    EXPECT_EQ(pending->worldSpaceUpdates, 1);
    EXPECT_EQ(settled->worldSpaceUpdates, 0);
}

TEST(RigidSteps, ResamplingMarksEverySolid)
{
    RigidScene s;
    ProbeSolid* a = s.add();
    ProbeSolid* b = s.add();
    a->setDirtyParticleSampling(false);
    b->setDirtyParticleSampling(false);
    s.rigids.resampleMeshesWithParticles();
    EXPECT_TRUE(a->isParticleSamplingDirty());
    EXPECT_TRUE(b->isParticleSamplingDirty());
}

// --- Wall functions ------------------------------------------------------------------------------------------------

TEST(RigidWallFunctions, TheAnswersFollowTheSolidsSwitches)
{
    RigidScene s;
    auto* liquid = static_cast<SphLiquidSolver*>(s.managed.create(QStringLiteral("Merix Solver")));
    ASSERT_NE(liquid, nullptr);
    ProbeSolid* a = s.add();
    ProbeSolid* b = s.add();
    EXPECT_FALSE(liquid->useWallFunctions());

    int signals = 0;
    QObject::connect(a, &SphRigid::useWallFunctionChanged, &s.rigids, [&](bool) { ++signals; });
    a->setUseMomentumWallFunction(true);
    EXPECT_EQ(signals, 1);
    EXPECT_TRUE(liquid->useMomentumWallFunction());
    EXPECT_TRUE(liquid->useWallFunctions());
    EXPECT_FALSE(liquid->useThermalWallFunction());
    a->setUseMomentumWallFunction(true);
    EXPECT_EQ(signals, 1) << "the same value again emits nothing";

    b->setUseMomentumWallFunction(true);
    b->setUseThermalWallFunction(true);
    a->setUseMomentumWallFunction(false);
    EXPECT_TRUE(s.rigids.useMomentumWallFunction()) << "the other solid still uses it";
    EXPECT_TRUE(s.rigids.useThermalWallFunction());

    // The answers do not keep speaking for a deleted solid.
    ASSERT_TRUE(s.managed.remove(b));
    EXPECT_FALSE(s.rigids.useMomentumWallFunction());
    EXPECT_FALSE(s.rigids.useThermalWallFunction());
    EXPECT_FALSE(liquid->useWallFunctions());
}

} // namespace RigidManagerTest
