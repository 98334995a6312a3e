#include "scene_managers_support.h"

#include "core/objects/plugin_factory.h"
#include "core/persistence/scene_serializer.h"
#include "core/rendering/render_manager.h"
#include "core/scene/collision_manager.h"
#include "core/scene/geometry_manager.h"
#include "core/scene/misc_manager.h"
#include "core/scene/resource_manager.h"
#include "core/scene/simulation_manager.h"
#include "core/scene/transform_manager.h"
#include "core/sensors/sensor_manager.h"
#include "core/solvers/sph_liquid_manager.h"
#include "core/spatial/collider.h"
#include "core/utility/file_path.h"

#include "common/expect_critical.h"
#include "common/message_capture.h"

#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using namespace Merix::Core;
using Merix::Test::ManagedScene;
using Merix::Test::MessageCapture;

namespace {

/// Records destructions in the order they happen.
using DestructionLog = std::vector<std::string>;

class LoggedNode : public Node
{
public:
    LoggedNode(PluginFactory* factory, DestructionLog* log)
        : m_log(log)
    {
        setFactory(factory);
    }
    ~LoggedNode() override { m_log->push_back("object"); }

private:
    DestructionLog* m_log;
};

/// A factory of logged nodes, or of plain objects that are no nodes.
class TestFactory : public PluginFactory
{
public:
    TestFactory(QString name, DestructionLog* log, bool makesNodes = true)
        : m_name(std::move(name))
        , m_log(log)
        , m_makesNodes(makesNodes)
    { }
    ~TestFactory() override { m_log->push_back("factory " + m_name.toStdString()); }

    QString pluginName() const override { return m_name; }
    Version pluginVersion() const override { return Version(1, 0, 0); }
    QString pluginVendor() const override { return {}; }
    QString pluginHelp() const override { return {}; }
    QString pluginInherits() const override { return {}; }
    QString objectName() const override { return QStringLiteral("Probe"); }
    ObjectType objectType() const override { return CategoryNone; }
    Object* createInstance() override
    {
        if (m_makesNodes)
            return new LoggedNode(this, m_log);
        auto* object = new Object;
        QObject::connect(object, &QObject::destroyed, [this] { m_log->push_back("instance"); });
        return object;
    }

private:
    QString m_name;
    DestructionLog* m_log;
    bool m_makesNodes;
};

class TestManager : public Manager
{
public:
    using Manager::Manager;
    QString cachePathSuffix() const override { return QStringLiteral("Probes"); }
};

} // namespace

TEST(ManagerNaming, UnnamedObjectsCountUpPerFactory)
{
    ManagedScene managed;
    std::vector<QString> names;
    for (int i = 0; i < 3; ++i)
        names.push_back(managed.create(QStringLiteral("Box domain"))->objectName());
    EXPECT_EQ(names, (std::vector<QString> { "BoxDomain_1", "BoxDomain_2", "BoxDomain_3" }));
    ASSERT_TRUE(managed.remove(managed.scene.retrieveObject(QStringLiteral("BoxDomain_2"))));
    EXPECT_EQ(managed.create(QStringLiteral("Box domain"))->objectName(), "BoxDomain_4")
        << "the counter is never reset";
    EXPECT_EQ(managed.create(QStringLiteral("Cylindrical domain"))->objectName(), "CylindricalDomain_1");
}

TEST(ManagerNaming, RequestedNamesAreKeptOrNumberedFromTheCounter)
{
    ManagedScene managed;
    const QString plugin = QStringLiteral("Gravity");
    EXPECT_EQ(managed.create(plugin, QStringLiteral("A"))->objectName(), "A");
    EXPECT_EQ(managed.create(plugin, QStringLiteral("A_1"))->objectName(), "A_1");
    EXPECT_EQ(managed.create(plugin, QStringLiteral("a"))->objectName(), "a") << "names compare case-sensitively";
    // A_1 is tried and taken, then A_2; the counter stands at 3 afterwards.
    EXPECT_EQ(managed.create(plugin, QStringLiteral("A"))->objectName(), "A_2");
    EXPECT_EQ(managed.root.findManager(plugin)->findFactory(plugin)->namingCounter(), 3);
    EXPECT_EQ(managed.create(plugin)->objectName(), "Gravity_3");
}

TEST(ManagerNaming, RefusesInvalidNamesBeforeTheFactoryRuns)
{
    ManagedScene managed;
    Manager* manager = managed.root.simulationManager();
    const QString plugin = QStringLiteral("Box domain");
    MessageCapture capture;
    EXPECT_EQ(manager->createObject(plugin, QStringLiteral("a/b")), nullptr);
    EXPECT_EQ(manager->createObject(plugin, QStringLiteral("..")), nullptr);
    EXPECT_TRUE(capture.contains(QtCriticalMsg, QStringLiteral("Invalid object name \"a/b\".")));
    EXPECT_TRUE(manager->objects().empty());
    EXPECT_EQ(manager->findFactory(plugin)->namingCounter(), 1);
}

TEST(ManagerNaming, MissingFactoryOrSceneIsAnError)
{
    ManagedScene managed;
    Manager* simulation = managed.root.simulationManager();
    // "Camera" belongs to the render manager.
    for (const QString& name : { QString(), QStringLiteral("Cam") })
        Merix::Test::expectCriticalThrow<std::runtime_error>(
            [&] { simulation->createObject(QStringLiteral("Camera"), name); }, "Factory for type should be available");
    EXPECT_TRUE(simulation->objects().empty());

    SphLiquidManager unattached;
    Merix::Test::expectCriticalThrow<std::runtime_error>(
        [&] { unattached.checkObjectName(QStringLiteral("Merix Solver"), QString()); },
        "Trying to access scene pointer which is a nullptr.");
}

TEST(ManagerObjects, DeletingHandsTheNodeBackAndRefusesStaticAndForeignNodes)
{
    ManagedScene managed;
    Node* first = managed.create(QStringLiteral("Gravity"));
    Node* second = managed.create(QStringLiteral("Drag Force"));
    Node* third = managed.create(QStringLiteral("Air Pressure"));
    Manager* manager = managed.root.simulationManager();
    ASSERT_EQ(manager->objects().size(), 3u);

    first->setStatic(true);
    MessageCapture capture;
    EXPECT_FALSE(manager->deleteObject(first, true));
    EXPECT_TRUE(capture.contains(QtCriticalMsg, QStringLiteral("Cannot delete static node Gravity_1")));
    EXPECT_FALSE(managed.root.renderManager()->deleteObject(second, false)) << "not the render manager's node";

    EXPECT_TRUE(managed.remove(second));
    ASSERT_EQ(manager->objects().size(), 2u);
    EXPECT_EQ(manager->objects()[0].get(), first);
    EXPECT_EQ(manager->objects()[1].get(), third) << "the others keep their order";
    EXPECT_EQ(first->manager(), manager);
}

TEST(ManagerObjects, DestroysObjectsThenFactoriesAndKeepsReplacedFactoriesUntilThen)
{
    DestructionLog log;
    Scene scene;
    {
        TestManager manager;
        manager.setScene(&scene);
        Manager::PluginTable table;
        manager.addFactoriesToMaps(table, new TestFactory(QStringLiteral("Probe"), &log));
        Node* made = manager.createObject(QStringLiteral("Probe"), QString());
        ASSERT_NE(made, nullptr);
        EXPECT_EQ(made->objectName(), "Probe_1");
        // A later registration replaces the first factory, which the object still points to.
        manager.addFactoriesToMaps(table, new TestFactory(QStringLiteral("Probe"), &log));
        EXPECT_TRUE(log.empty()) << "the replaced factory is kept";
        EXPECT_NE(manager.findFactory(QStringLiteral("Probe")), made->factory());
        EXPECT_EQ(table.at(QStringLiteral("Probe")), &manager);
    }
    EXPECT_EQ(log, (DestructionLog { "object", "factory Probe", "factory Probe" }));
}

TEST(ManagerObjects, AnInstanceThatIsNoNodeIsDestroyed)
{
    DestructionLog log;
    Scene scene;
    TestManager manager;
    manager.setScene(&scene);
    Manager::PluginTable table;
    manager.addFactoriesToMaps(table, new TestFactory(QStringLiteral("Plain"), &log, false));
    EXPECT_EQ(manager.createObject(QStringLiteral("Plain"), QString()), nullptr);
    EXPECT_EQ(log, (DestructionLog { "instance" }));
    EXPECT_TRUE(manager.objects().empty());
}

TEST(ManagerObjects, DeleteAllObjectsDestroysStaticOnesToo)
{
    ManagedScene managed;
    Node* kept = managed.create(QStringLiteral("Gravity"));
    managed.create(QStringLiteral("Gravity"));
    kept->setStatic(true);
    managed.leaveScene();
    managed.root.simulationManager()->deleteAllObjects();
    EXPECT_TRUE(managed.root.simulationManager()->objects().empty());
}

TEST(ManagerRoot, FindsTheManagerOfAPluginName)
{
    ManagedScene managed;
    EXPECT_EQ(managed.root.findManager(QStringLiteral("Box domain")), managed.root.simulationManager());
    MessageCapture capture;
    EXPECT_EQ(managed.root.findManager(QStringLiteral("box domain")), nullptr);
    EXPECT_TRUE(capture.contains(QtCriticalMsg, QStringLiteral("Could not find manager for plugin \"box domain\" .")));
    EXPECT_TRUE(managed.root.isInitialized());
}

TEST(ManagerRoot, ManagerTreeNamesAndCacheFolders)
{
    ManagedScene managed;
    ManagerRoot& root = managed.root;
    SimulationManager* simulation = root.simulationManager();
    struct Expected
    {
        const char* objectName;
        const char* relativePath;
    };
    // The simulation manager, its children in the order it builds them, then the root's other managers.
    const Expected expected[] = {
        { "SimulationManager", "SimData/" },
        { "SphLiquidManager", "SimData/FluidData/" },
        { "CollisionManager", "SimData/Collider/" },
        { "RigidManager", "SimData/RigidData/" },
        { "RenderManager", "Visualization/" },
        { "SensorManager", "SensorData/" },
        { "GeometryManager", "Visualization/Meshes/" },
        { "TransformManager", "Transform/" },
        { "", "Resources/" },
        { "", "Misc/" },
    };
    std::vector<Manager*> all { simulation };
    all.insert(all.end(), simulation->childManagers().begin(), simulation->childManagers().end());
    for (Manager* manager : { static_cast<Manager*>(root.renderManager()), static_cast<Manager*>(root.sensorManager()),
             static_cast<Manager*>(root.geometryManager()), static_cast<Manager*>(root.transformManager()),
             static_cast<Manager*>(root.resourceManager()), static_cast<Manager*>(root.miscManager()) })
        all.push_back(manager);
    ASSERT_EQ(all.size(), std::size(expected));
    for (std::size_t i = 0; i < all.size(); ++i) {
        EXPECT_EQ(all[i]->objectName(), expected[i].objectName) << i;
        EXPECT_EQ(all[i]->relativeCachePath(), expected[i].relativePath) << i;
    }
    EXPECT_EQ(root.managers().size(), all.size()) << "every manager registers factories";

    // A scene "flow.mxscene" in a projects folder with the default cache setting.
    SceneSerializer& serializer = managed.scene.serializer();
    QTemporaryDir projects;
    serializer.setSaveDir(FilePath(projects.path()));
    serializer.setSceneFilePath(FilePath(projects.path() + QStringLiteral("/flow.mxscene")));
    serializer.setCacheDir(FilePath(QStringLiteral(".")));
    EXPECT_EQ(all[1]->fullCachePath(false), projects.path() + QStringLiteral("/flow/SimData/FluidData/"));
    QTemporaryDir scratch;
    serializer.setCacheDir(FilePath(scratch.path() + QStringLiteral("/")));
    EXPECT_EQ(all[1]->absoluteCacheDir(), scratch.path());
    ASSERT_TRUE(QDir().mkpath(projects.path() + QStringLiteral("/flow/cache")));
    serializer.setCacheDir(FilePath(QStringLiteral("cache/./")));
    EXPECT_EQ(all[1]->absoluteCacheDir(), projects.path() + QStringLiteral("/flow/cache"));
}

TEST(ManagerRoot, ALaterRegistrationElsewhereTakesTheSharedEntry)
{
    DestructionLog log;
    Manager::PluginTable table;
    TestManager first;
    TestManager second;
    first.addFactoriesToMaps(table, new TestFactory(QStringLiteral("Twin"), &log));
    second.addFactoriesToMaps(table, new TestFactory(QStringLiteral("Twin"), &log));
    EXPECT_EQ(table.at(QStringLiteral("Twin")), &second);
    EXPECT_NE(first.findFactory(QStringLiteral("Twin")), nullptr);
    EXPECT_NE(second.findFactory(QStringLiteral("Twin")), nullptr);
}

TEST(CollisionManagerFaults, AnInstanceThatIsNoColliderIsDestroyedAndTheColliderKept)
{
    DestructionLog log;
    ManagedScene managed;
    CollisionManager& collision = *managed.root.simulationManager()->collisionManager();
    Collider* kept = collision.currentCollider();
    ASSERT_NE(kept, nullptr);
    Manager::PluginTable table;
    collision.addFactoriesToMaps(table, new TestFactory(QStringLiteral("Fake collider"), &log, false));
    MessageCapture capture;
    EXPECT_EQ(collision.createCollider(QStringLiteral("Fake collider")), nullptr);
    EXPECT_TRUE(
        capture.contains(QtCriticalMsg, QStringLiteral("Casting to JXCollider failed. Check your collider class.")));
    EXPECT_EQ(log, (DestructionLog { "instance" }));
    EXPECT_EQ(collision.existingCollider(), kept);

    CollisionManager bare;
    EXPECT_EQ(bare.currentCollider(), nullptr);
    EXPECT_TRUE(capture.contains(QtCriticalMsg, QStringLiteral("No Collider-Plugins registered.")));
    EXPECT_TRUE(bare.updateNeighbors());
}
