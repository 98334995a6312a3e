#include "core/fields/gravity.h"
#include "core/objects/node.h"
#include "core/scene/manager_root.h"
#include "core/scene/scene.h"
#include "core/scene/simulation_manager.h"
#include "core/storage/staged_change.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QEvent>
#include <QtCore/QPointer>

#include <gtest/gtest.h>

#include <utility>
#include <vector>

using namespace Merix::Core;

namespace {

/// Counts the emissions of one signal.
template <class Signal>
int* countEmissions(Scene& scene, Signal signal)
{
    auto* count = new int(0);
    QObject::connect(&scene, signal, &scene, [count] { ++*count; });
    QObject::connect(&scene, &QObject::destroyed, [count] { delete count; });
    return count;
}

/// A new scene with its static objects, initialised as the host leaves it after building it.
struct StaticScene : testing::Test
{
    StaticScene()
    {
        scene.createAndInitStaticObjects();
        scene.setInitialized();
        scene.onInitializationCallback();
    }

    Node* group() { return scene.createObject(QStringLiteral("Group"), {}, Constants::InitMode::New, 0); }

    Scene scene;
};

} // namespace

TEST(SceneConstruction, NewSceneIdentityAndSettings)
{
    Scene scene;
    EXPECT_EQ(scene.uniqueID(), 52u);
    EXPECT_EQ(scene.objectName(), QStringLiteral("Scene"));
    EXPECT_TRUE(scene.nodes().empty());
    EXPECT_EQ(scene.findNode(52), &scene);
    EXPECT_EQ(scene.findNode(53), scene.managerRoot()->simulationManager()->rigidBodyWorld());
    EXPECT_EQ(scene.cameraUpAxis(), Constants::CameraUpAxis::AXIS_Z);
    EXPECT_FALSE(scene.isInitialized());
    for (Manager* manager : scene.managerRoot()->managers())
        EXPECT_EQ(manager->scene(), &scene) << manager->objectName().toStdString();
}

TEST(SceneConstruction, EveryManagerWritesBelowAFolderWhoseTemporariesAnOpeningRemoves)
{
    Scene scene;
    for (Manager* manager : scene.managerRoot()->managers()) {
        const QString path = manager->relativeCachePath();
        EXPECT_TRUE(Storage::StagedChange::engineFolders().contains(path.left(path.indexOf(QLatin1Char('/')))))
            << path.toStdString();
    }
}

TEST(SceneConstruction, UpAxisSetsTheDefaultGravityDirection)
{
    Scene scene;
    const Gravity* gravity = scene.managerRoot()->simulationManager()->defaultGravity();
    ASSERT_NE(gravity, nullptr);
    const int* changed = countEmissions(scene, &Scene::upAxisChanged);
    scene.setCameraUpAxis(Constants::CameraUpAxis::AXIS_Y);
    EXPECT_EQ(gravity->acceleration(), Merix::Math::vec3d(0.0, -9.81, 0.0));
    scene.setCameraUpAxis(Constants::CameraUpAxis::AXIS_Z);
    EXPECT_EQ(gravity->acceleration(), Merix::Math::vec3d(0.0, 0.0, -9.81));
    EXPECT_EQ(*changed, 2);
}

TEST_F(StaticScene, StaticObjectsHaveTheirNamesAndIds)
{
    const std::vector<std::pair<const char*, uint32_t>> expected { { "CamPersp", 500 }, { "CamX", 501 },
        { "CamZ", 502 }, { "CamY", 503 }, { "DefaultLight", 600 }, { "DefaultMaterial", 700 },
        { "DefaultMaterialNoShadows", 701 }, { "DefaultMaterialFlat", 702 }, { "ColoredMeshMaterial", 703 },
        { "DefaultGravity", 800 }, { "MeasureTool", 850 } };
    ASSERT_EQ(scene.nodes().size(), expected.size());
    for (const auto& [name, id] : expected) {
        Node* node = scene.findNode(id);
        ASSERT_NE(node, nullptr) << name;
        EXPECT_EQ(node->objectName(), QString::fromLatin1(name));
        EXPECT_TRUE(node->isStatic()) << name;
    }
    Node* measureTool = scene.findNode(850);
    EXPECT_FALSE(measureTool->isListedInScene());
    EXPECT_FALSE(measureTool->saveToSceneFile());
    EXPECT_TRUE(measureTool->dontSaveFrameData());
    EXPECT_FALSE(scene.findNode(701)->isListedInScene());
    EXPECT_TRUE(scene.isStatic());
    EXPECT_TRUE(scene.staticObjectsCreated());
}

TEST_F(StaticScene, AutomaticIdsStartAt1024AndNamesCount)
{
    const int* created = countEmissions(scene, &Scene::objectCreated);
    Node* first = group();
    Node* second = group();
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(first->uniqueID(), 1024u);
    EXPECT_EQ(second->uniqueID(), 1025u);
    EXPECT_EQ(first->objectName(), QStringLiteral("Group_1"));
    EXPECT_EQ(second->objectName(), QStringLiteral("Group_2"));
    EXPECT_EQ(*created, 2);
    EXPECT_EQ(scene.retrieveObject(QStringLiteral("Group_2")), second);
    EXPECT_EQ(scene.createObject(QStringLiteral("No such type"), {}, Constants::InitMode::New, 0), nullptr);
}

TEST_F(StaticScene, TakenIdIsReplacedAndCounterMoves)
{
    Node* node = scene.createObject(QStringLiteral("Group"), {}, Constants::InitMode::New, 700);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->uniqueID(), 1024u);
    EXPECT_EQ(scene.findNode(700)->objectName(), QStringLiteral("DefaultMaterial"));
    EXPECT_EQ(scene.nextUniqueId(), 1025u);
    Node* stored = scene.createObject(QStringLiteral("Group"), {}, Constants::InitMode::New, 5000);
    EXPECT_EQ(stored->uniqueID(), 5000u);
    EXPECT_EQ(scene.nextUniqueId(), 5001u);
}

TEST_F(StaticScene, FreeIdsForABatch)
{
    for (int i = 0; i < 6; ++i)
        group();
    ASSERT_EQ(scene.nextUniqueId(), 1030u);
    const auto replacements = scene.getFreeUniqueIds({ 10, 2000, 2000 });
    ASSERT_EQ(replacements.size(), 2u);
    EXPECT_EQ(replacements.at(10), 2001u);
    EXPECT_EQ(replacements.at(2000), 2002u);
    EXPECT_TRUE(scene.getFreeUniqueIds({}).empty());
    EXPECT_EQ(scene.getFreeUniqueIds({ 1024 }).at(1024), 1030u) << "an id in use is replaced";
    EXPECT_EQ(scene.nextUniqueId(), 1030u);
}

TEST_F(StaticScene, DeletionKeepsStaticNodesAndSignalsOnce)
{
    Node* a = group();
    Node* b = group();
    Node* light = scene.findNode(600);
    const int* batch = countEmissions(scene, &Scene::aboutToDeleteObjects);
    const int* single = countEmissions(scene, &Scene::aboutToDeleteObject);
    EXPECT_FALSE(scene.deleteObject(light, false));
    EXPECT_EQ(*single, 0);

    QPointer<Node> guardA(a);
    QList<Node*> nodes { a, light, nullptr, b };
    scene.deleteObjects(nodes, false);
    EXPECT_EQ(nodes, (QList<Node*> { a, b }));
    EXPECT_EQ(*batch, 1);
    EXPECT_EQ(*single, 2);
    EXPECT_EQ(scene.findNode(1024), nullptr);
    EXPECT_EQ(scene.findNode(600), light);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(guardA.isNull());
}

TEST(SceneDeletion, WaitsForInitialisationAndNeverOutlivesTheScene)
{
    QPointer<Node> kept;
    {
        Scene scene;
        scene.createAndInitStaticObjects();
        Node* node = scene.createObject(QStringLiteral("Group"), {}, Constants::InitMode::New, 0);
        ASSERT_NE(node, nullptr);
        kept = node;
        EXPECT_TRUE(scene.deleteObject(node, false)) << "queued while loading";
        EXPECT_EQ(scene.findNode(node->uniqueID()), node);
        scene.setInitialized();
        scene.onInitializationCallback();
        EXPECT_EQ(scene.findNode(1024), nullptr);
        EXPECT_FALSE(kept.isNull()) << "destroyed by the event loop, which has not run";
    }
    EXPECT_TRUE(kept.isNull()) << "the scene destroys nodes whose deferred deletion did not run";
}

TEST(StepDriver, StepsEndOnTheNextFrameTime)
{
    Scene scene;
    SimulationManager& simulation = *scene.managerRoot()->simulationManager();
    scene.sceneState().m_time = 0.038; // frames every 0.02 s
    EXPECT_DOUBLE_EQ(simulation.getNextFrameTime(), 0.04);
    EXPECT_EQ(simulation.computeNextElapsedTime(0.004), simulation.getNextFrameTime());
    EXPECT_DOUBLE_EQ(simulation.computeNextElapsedTime(0.001), 0.039);

    scene.sceneState().m_time = 0.0;
    EXPECT_EQ(simulation.computeNextElapsedTime(0.02 - 5e-11), simulation.getNextFrameTime());
    EXPECT_EQ(simulation.computeNextElapsedTime(0.02 - 2e-10), 0.02 - 2e-10);
}

TEST(StepDriver, ResetStatisticsClearsCountersAndTotals)
{
    Scene scene;
    SimulationManager& simulation = *scene.managerRoot()->simulationManager();
    simulation.setStepCount(7);
    simulation.setTotalTime(units::time::second_t(3.0));
    simulation.incrementTotalTime(units::time::millisecond_t(500.0));
    EXPECT_DOUBLE_EQ(simulation.totalTimeInSeconds(), 3.5);
    simulation.setColliderUpdateTime(units::time::millisecond_t(2.0));
    simulation.resetStatistics();
    EXPECT_EQ(simulation.stepCount(), 0);
    EXPECT_EQ(simulation.totalTimeInSeconds(), 0.0);
    EXPECT_EQ(simulation.timingRecord().colliderTime, 0.0);
}
