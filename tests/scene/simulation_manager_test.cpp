#include "scene_managers_support.h"

#include "core/domains/simulation_domain_boundary.h"
#include "core/fields/gravity.h"
#include "core/objects/connection_slot_interface.h"
#include "core/objects/plugin_factory.h"
#include "core/persistence/scene_serializer.h"
#include "core/scene/collision_manager.h"
#include "core/scene/geometry_manager.h"
#include "core/scene/simulation_manager.h"
#include "core/solids/rigid_manager.h"
#include "core/solids/sph_rigid.h"
#include "core/solvers/particle_solver.h"
#include "core/solvers/sph_liquid_manager.h"
#include "core/solvers/sph_liquid_solver.h"
#include "core/solvers/thermodynamics/air.h"
#include "core/sources/area_source.h"
#include "core/sources/solid_volume_source.h"
#include "core/sources/volume_source.h"
#include "core/spatial/collider.h"
#include "core/steps/solver_graph.h"
#include "core/utility/file_path.h"

#include "common/message_capture.h"

#include <QtCore/QDir>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

using namespace Merix::Core;
using Merix::Test::ManagedScene;
using Merix::Test::MessageCapture;
using Kind = Constants::ObjectType;
namespace Math = Merix::Math;

namespace {

template <class T>
bool contains(const std::vector<T*>& list, const Node* node)
{
    return std::any_of(
        list.begin(), list.end(), [node](const T* entry) { return static_cast<const Node*>(entry) == node; });
}

struct Simulation : testing::Test
{
    ManagedScene managed;
    SimulationManager& simulation = *managed.root.simulationManager();
    CollisionManager& collision = *simulation.collisionManager();
};

} // namespace

TEST_F(Simulation, TheColliderIsMadeOnceByItsPluginName)
{
    // Handing the scene to the collision manager made the collider.
    Collider* collider = collision.existingCollider();
    ASSERT_NE(collider, nullptr);
    EXPECT_EQ(collider->objectName(), "BVHCollider");
    EXPECT_EQ(collider->inputObjectTypes(), 22);
    EXPECT_EQ(collision.currentCollider(), collider);
    EXPECT_EQ(collision.colliderPluginName(), "BVHCollider");
    EXPECT_EQ(collider->scene(), &managed.scene);
}

TEST_F(Simulation, AReplacedColliderHandsItsSubscriptionsOn)
{
    Node* liquid = managed.create(QStringLiteral("Merix Solver"));
    Node* domain = managed.create(QStringLiteral("Box domain"));
    Node* solid = managed.create(QStringLiteral("Box"));
    Collider* previous = collision.currentCollider();
    EXPECT_TRUE(contains(previous->fluids(), liquid));
    EXPECT_TRUE(contains(previous->simulationBoundaries(), domain));
    EXPECT_TRUE(contains(previous->rigids(), solid));

    std::vector<std::string> events;
    QObject listener;
    QObject::connect(&collision, &CollisionManager::createdColliderEvent, &listener,
        [&](Collider* c) { events.push_back(c == previous ? "created old" : "created new"); });
    QObject::connect(&collision, &CollisionManager::removeColliderEvent, &listener,
        [&](Collider* c) { events.push_back(c == previous ? "removed old" : "removed new"); });
    Collider* replacement = collision.createCollider(QStringLiteral("no such collider"));
    ASSERT_NE(replacement, nullptr);
    EXPECT_NE(replacement, previous);
    EXPECT_EQ(events, (std::vector<std::string> { "created new", "removed old" }));
    EXPECT_TRUE(contains(replacement->fluids(), liquid));
    EXPECT_TRUE(contains(replacement->simulationBoundaries(), domain));

    // Deleting the domain unsubscribes it.
    ASSERT_TRUE(managed.remove(domain));
    EXPECT_TRUE(replacement->simulationBoundaries().empty());
}

TEST_F(Simulation, KindsTheColliderDoesNotTakeAreRefused)
{
    Node* source = managed.create(QStringLiteral("Area source"));
    MessageCapture capture;
    collision.physicalObjectCreated(Kind::ObjectParticleSource, static_cast<Spatial*>(source));
    const auto combined = static_cast<Kind>(static_cast<int>(Kind::ObjectParticleFluid) | 8);
    collision.physicalObjectCreated(combined, static_cast<Spatial*>(source));
    const std::vector<QString> critical = capture.texts(QtCriticalMsg);
    ASSERT_EQ(critical.size(), 2u);
    for (const QString& text : critical)
        EXPECT_TRUE(text.startsWith(QStringLiteral("Collider cannot handle type: "))) << text.toStdString();
    EXPECT_TRUE(critical[0].contains(QStringLiteral("ObjectParticleSource")));
    EXPECT_TRUE(collision.currentCollider()->fluids().empty());
}

TEST_F(Simulation, DeInitWithoutColliderAnnouncesNull)
{
    collision.deleteCurrentCollider();
    std::vector<Collider*> removed;
    QObject listener;
    QObject::connect(
        &collision, &CollisionManager::removeColliderEvent, &listener, [&](Collider* c) { removed.push_back(c); });
    EXPECT_TRUE(collision.deInit());
    EXPECT_EQ(removed, (std::vector<Collider*> { nullptr }));
    EXPECT_EQ(collision.existingCollider(), nullptr);
    EXPECT_TRUE(collision.updateNeighbors()) << "makes a new collider and updates it";
}

TEST_F(Simulation, OneMpiDomainAtATime)
{
    Node* first = managed.create(QStringLiteral("Mpi domain"));
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(simulation.mpiDomain(), first);
    MessageCapture capture;
    EXPECT_EQ(simulation.createObject(QStringLiteral("Mpi domain"), QString()), nullptr);
    EXPECT_TRUE(capture.contains(QtCriticalMsg, QStringLiteral("A Mpi domain already exists in the scene!")));
    EXPECT_EQ(simulation.findFactory(QStringLiteral("Mpi domain"))->namingCounter(), 2) << "no name was consumed";

    ASSERT_TRUE(managed.remove(first));
    EXPECT_EQ(simulation.mpiDomain(), nullptr);
    Node* second = managed.create(QStringLiteral("Mpi domain"));
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(simulation.mpiDomain(), second);
}

TEST_F(Simulation, DefaultGravityFollowsTheUpAxis)
{
    Gravity* gravity = simulation.defaultGravity();
    ASSERT_NE(gravity, nullptr);
    EXPECT_TRUE(simulation.objects().empty()) << "the prototype is not an object";
    EXPECT_EQ(simulation.findFactory(QStringLiteral("Gravity"))->namingCounter(), 1);
    std::vector<Math::vec3d> announced;
    QObject listener;
    QObject::connect(
        gravity, &Gravity::gravityChanged, &listener, [&](const Math::vec3d& a) { announced.push_back(a); });
    simulation.setDefaultGravityAxis(Math::vec3d(0.0, 0.0, 1.0));
    simulation.setDefaultGravityAxis(Math::vec3d(0.0, 0.0, 1.0));
    EXPECT_EQ(gravity->acceleration(), Math::vec3d(0.0, 0.0, -9.81));
    EXPECT_EQ(announced.size(), 2u) << "announced also when unchanged";
}

TEST_F(Simulation, SolidsTakeTheirParticleSpacingFromAnSphSolverInEitherOrder)
{
    for (bool solverFirst : { true, false }) {
        Node* solver = nullptr;
        Node* solid = nullptr;
        if (solverFirst) {
            solver = managed.create(QStringLiteral("Merix Solver"));
            solid = managed.create(QStringLiteral("Sphere"));
        } else {
            solid = managed.create(QStringLiteral("Sphere"));
            solver = managed.create(QStringLiteral("Merix Solver"));
        }
        // The scene asks for both orders of every new pair.
        const bool made = simulation.makePhysicalMandatoryConnections(solver, solid)
            | simulation.makePhysicalMandatoryConnections(solid, solver);
        EXPECT_TRUE(made) << solverFirst;
        auto* rigid = static_cast<SphRigid*>(solid);
        ASSERT_EQ(rigid->particleSpacingInputSlot().size(), 1u);
        EXPECT_EQ(rigid->particleSpacingInputSlot().getConnection(0)->getNode(), solver);
        EXPECT_FALSE(simulation.makePhysicalMandatoryConnections(solver, solid)) << "already connected";
        EXPECT_EQ(rigid->particleSpacingInputSlot().size(), 1u);
    }
}

TEST_F(Simulation, DefaultConnectionsOfForceFieldsSourcesAndAir)
{
    Node* solid = managed.create(QStringLiteral("Box"));
    // Point gravity: drag and air pressure take liquids only.
    Node* field = managed.create(QStringLiteral("PointGravity"));
    Node* volume = managed.create(QStringLiteral("Volume Source"));
    Node* solidVolume = managed.create(QStringLiteral("Solid Volume Source"));
    Node* area = managed.create(QStringLiteral("Area source"));
    Node* air = managed.create(QStringLiteral("Air Object"));
    Node* domain = managed.create(QStringLiteral("Box domain"));

    EXPECT_TRUE(simulation.makePhysicalDefaultConnection(solid, field));
    EXPECT_FALSE(simulation.makePhysicalDefaultConnection(field, solid));
    EXPECT_FALSE(simulation.makePhysicalDefaultConnection(domain, field)) << "a domain is no physical object";
    EXPECT_TRUE(simulation.makePhysicalDefaultConnection(solid, volume));
    EXPECT_FALSE(simulation.makePhysicalDefaultConnection(solid, solidVolume));
    EXPECT_TRUE(simulation.makePhysicalDefaultConnection(solid, area));
    EXPECT_TRUE(simulation.makePhysicalDefaultConnection(solid, air));
    EXPECT_FALSE(simulation.makePhysicalDefaultConnection(solid, air)) << "already connected";
    EXPECT_FALSE(simulation.makePhysicalDefaultConnection(solid, solid));

    auto* rigid = static_cast<SphRigid*>(solid);
    EXPECT_EQ(rigid->forceFieldInputSlot().size(), 1u);
    EXPECT_EQ(rigid->triangleMeshOutputSlot().size(), 2u);
    EXPECT_EQ(rigid->airInputSlot().size(), 1u);
    EXPECT_EQ(static_cast<SolidVolumeSource*>(solidVolume)->volumeComponent().triangleMeshInputSlot().size(), 0u);
}

TEST_F(Simulation, RequireSimulationCountsActivePhysicalObjects)
{
    EXPECT_EQ(simulation.requireSimulationCount(), 0);
    Node* liquid = managed.create(QStringLiteral("Merix Solver"));
    Node* solid = managed.create(QStringLiteral("Box"));
    EXPECT_EQ(simulation.requireSimulationCount(), 2) << "both are active at creation";
    EXPECT_EQ(liquid->setBehavior(Node::NodeState::inactive), Constants::ReturnType::ReturnSuccess);
    EXPECT_EQ(simulation.requireSimulationCount(), 1);
    EXPECT_TRUE(simulation.rigidManager()->requireSimulation());
    EXPECT_FALSE(simulation.sphLiquidManager()->requireSimulation());
    ASSERT_TRUE(managed.remove(solid));
    EXPECT_EQ(simulation.requireSimulationCount(), 0);

    SphLiquidManager fresh;
    fresh.setRequireSimulation(false);
    EXPECT_EQ(fresh.activeObjectCount(), -1);
    EXPECT_FALSE(fresh.requireSimulation());
    fresh.setRequireSimulation(true);
    EXPECT_EQ(fresh.activeObjectCount(), 0);
    EXPECT_FALSE(fresh.requireSimulation());
}

TEST_F(Simulation, RigidManagerStepsAndWorld)
{
    RigidManager& rigids = *simulation.rigidManager();
    EXPECT_EQ(simulation.rigidBodyWorld(), nullptr);
    rigids.notifySceneInitialized(&managed.scene);
    Node* world = simulation.rigidBodyWorld();
    ASSERT_NE(world, nullptr);
    EXPECT_EQ(world->uniqueID(), 53u);
    rigids.notifySceneInitialized(&managed.scene);
    ASSERT_NE(simulation.rigidBodyWorld(), nullptr) << "rebuilt from the settings the scene holds";
    EXPECT_EQ(simulation.rigidBodyWorld()->uniqueID(), 53u);

    SolverGraph graph;
    rigids.setupSolverGraphAfterTimestepComputation(graph);
    EXPECT_NE(graph.findSolverStep("Rigids: Compute Implicit Forces"), nullptr);
    EXPECT_NE(graph.findSolverStep("Rigids: Integrate"), nullptr);
}

TEST_F(Simulation, GeometryManagerMakesFoldersOnlyForItsMeshers)
{
    QTemporaryDir temp;
    SceneSerializer& serializer = managed.scene.serializer();
    serializer.setSaveDir(FilePath(temp.path()));
    serializer.setSceneFilePath(FilePath(temp.path() + QStringLiteral("/flow.mxscene")));
    serializer.setCacheDir(FilePath(QStringLiteral(".")));
    GeometryManager& geometry = *managed.root.geometryManager();
    geometry.saveFrameData(false);
    EXPECT_FALSE(QDir(temp.path() + QStringLiteral("/flow")).exists()) << "nothing to save, nothing made";

    Node* mesher = managed.create(QStringLiteral("Merix Mesher"));
    managed.scene.sceneState().m_isSimulating = true;
    geometry.saveFrameData(false);
    EXPECT_TRUE(QDir(temp.path() + QStringLiteral("/flow/Visualization/Meshes/") + mesher->objectName()).exists());
    EXPECT_TRUE(geometry.cleanSavedData());

    // A name written past the renaming rules never becomes a folder outside the cache.
    mesher->QObject::setObjectName(QStringLiteral(".."));
    EXPECT_THROW(geometry.saveFrameData(false), std::runtime_error);
}
