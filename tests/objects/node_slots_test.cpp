#include "slot_test_support.h"

#include "core/scene/scene.h"
#include "core/objects/slot_factory.h"

#include "common/message_capture.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

using namespace Merix::Core;
using namespace Merix::Test;

namespace {

/// Counts the scene's change signals.
struct SceneWatch
{
    explicit SceneWatch(Scene& scene)
        : observer(observe(scene.changeFlag()))
    {
        QObject::connect(&scene, &Scene::sceneChanged, [this] { ++signals; });
    }
    Observer observer;
    int signals = 0;
};

std::unique_ptr<ConnectionSlotInterface> meshInput(Node& node)
{
    return SlotFactory::createSlot(QStringLiteral("TriangleMesh"), false, &node);
}

TEST(NodeSlots, ANewNodeHasItsTwoHierarchySlotsHiddenFromScripts)
{
    Node node;
    const Node::SlotMap* map = node.getSlotMap();
    ASSERT_EQ(map->inputs().keys(), QStringList { QStringLiteral("Hierarchy") });
    ASSERT_EQ(map->outputs().keys(), QStringList { QStringLiteral("Hierarchy") });
    EXPECT_EQ(map->findSlot(QStringLiteral("Hierarchy"), true), &node.hierarchyOutput());
    EXPECT_EQ(map->findSlot(QStringLiteral("Hierarchy"), false), &node.hierarchyInput());
    EXPECT_FALSE(node.hierarchyOutput().isUserAccessible());
    EXPECT_FALSE(node.hierarchyInput().isUserAccessible());
    EXPECT_EQ(node.hierarchyInput().numAllowedConnections(), 1);
    EXPECT_EQ(node.hierarchyOutput().numAllowedConnections(), -1);
    EXPECT_EQ(node.hierarchyInput().getSlotObject(), &node);
    EXPECT_EQ(node.connectionSlots(),
        (std::vector<ConnectionSlotInterface*> { &node.hierarchyOutput(), &node.hierarchyInput() }));
    EXPECT_TRUE(node.dynamicSlots().empty());
}

TEST(NodeSlots, ClashingIdsGetTheFirstFreeNumberedSuffix)
{
    NamedNode node(QStringLiteral("Node"));
    std::vector<std::unique_ptr<ParticleSpacingSlot::Input>> spacing;
    for (int i = 0; i < 3; ++i) {
        spacing.push_back(std::make_unique<ParticleSpacingSlot::Input>(&node, nullptr));
        node.addSlotToMap(spacing.back().get());
    }
    EXPECT_TRUE(spacing[0]->id().isEmpty());
    EXPECT_EQ(spacing[1]->id(), QStringLiteral("ParticleSpacing_1"));
    EXPECT_EQ(spacing[2]->id(), QStringLiteral("ParticleSpacing_2"));
    // The other side has keys of its own.
    ParticleSpacingSlot::Output output(&node, nullptr);
    node.addSlotToMap(&output);
    EXPECT_TRUE(output.id().isEmpty());
    EXPECT_EQ(node.getSlotMap()->findSlot(QStringLiteral("ParticleSpacing"), true), &output);

    // A set id is the key, and clashes the same way; a taken "_1" moves on to "_2".
    TransformSlot::Input lookat(&node, nullptr);
    TransformSlot::Input lookatAgain(&node, nullptr);
    TransformSlot::Input numbered(&node, nullptr);
    TransformSlot::Input plain(&node, nullptr);
    lookat.setId(QStringLiteral("Lookat"));
    lookatAgain.setId(QStringLiteral("Lookat"));
    numbered.setId(QStringLiteral("Transform_1"));
    for (TransformSlot::Input* slot : { &lookat, &lookatAgain, &numbered })
        node.addSlotToMap(slot);
    node.addSlotToMap(&plain);
    TransformSlot::Input plainAgain(&node, nullptr);
    node.addSlotToMap(&plainAgain);
    EXPECT_EQ(lookat.id(), QStringLiteral("Lookat"));
    EXPECT_EQ(lookatAgain.id(), QStringLiteral("Lookat_1"));
    EXPECT_TRUE(plain.id().isEmpty());
    EXPECT_EQ(plainAgain.id(), QStringLiteral("Transform_2"));
    EXPECT_EQ(node.getSlotMap()->inputs().keys(),
        (QStringList { QStringLiteral("Hierarchy"), QStringLiteral("Lookat"), QStringLiteral("Lookat_1"),
            QStringLiteral("ParticleSpacing"), QStringLiteral("ParticleSpacing_1"), QStringLiteral("ParticleSpacing_2"),
            QStringLiteral("Transform"), QStringLiteral("Transform_1"), QStringLiteral("Transform_2") }));
}

TEST(NodeSlots, LookupByLabelTakesTheSmallestKeyAndRemovalClearsBothSides)
{
    NamedNode node(QStringLiteral("Node"));
    TriangleMeshSlot::Input rear(&node, nullptr);
    TriangleMeshSlot::Input front(&node, nullptr);
    rear.setId(QStringLiteral("B"));
    front.setId(QStringLiteral("A"));
    rear.setLabel(QStringLiteral("Axle"));
    front.setLabel(QStringLiteral("Axle"));
    node.addBuiltInSlot(&rear);
    node.addBuiltInSlot(&front);
    Node::SlotMap* map = node.getSlotMap();
    EXPECT_EQ(map->findSlotByLabel(QStringLiteral("Axle"), false), &front);
    EXPECT_EQ(map->findSlotByLabel(QStringLiteral("Axle"), true), nullptr);
    EXPECT_EQ(map->findSlotByLabel(QStringLiteral("axle"), false), nullptr);
    EXPECT_EQ(map->findSlot(QStringLiteral("C"), false), nullptr);

    // Removing an input also removes an output registered under the same key.
    TriangleMeshSlot::Output output(&node, nullptr);
    output.setId(QStringLiteral("A"));
    node.addSlotToMap(&output);
    map->removeSlot(&front);
    EXPECT_EQ(map->findSlot(QStringLiteral("A"), false), nullptr);
    EXPECT_EQ(map->findSlot(QStringLiteral("A"), true), nullptr);
    EXPECT_EQ(map->findSlot(QStringLiteral("B"), false), &rear);
    map->removeSlot(&front);
    EXPECT_EQ(map->inputs().size(), 2);
}

TEST(NodeSlots, ADynamicSlotNotifiesTheSceneOnlyInsideOne)
{
    NamedNode loose(QStringLiteral("Loose"));
    ConnectionSlotInterface* added = loose.addDynamicSlot(meshInput(loose));
    ASSERT_NE(added, nullptr);
    EXPECT_EQ(loose.getSlotMap()->findSlot(QStringLiteral("TriangleMesh"), false), added);
    EXPECT_EQ(loose.dynamicSlots().size(), 1u);

    Scene scene;
    SceneWatch watch(scene);
    NamedNode node(QStringLiteral("Node"));
    node.setScene(&scene);
    node.addDynamicSlot(meshInput(node));
    node.addDynamicSlot(meshInput(node));
    EXPECT_TRUE(watch.observer->m_Dirty);
    EXPECT_EQ(watch.signals, 2);
    EXPECT_EQ(node.dynamicSlots()[1]->id(), QStringLiteral("TriangleMesh_1"));
    EXPECT_FALSE(scene.objectsChanged());

    // Removing them sends nothing.
    watch.observer->m_Dirty = false;
    node.removeAllDynamicSlots();
    EXPECT_FALSE(watch.observer->m_Dirty);
    EXPECT_EQ(watch.signals, 2);
}

TEST(NodeSlots, RemovingDynamicSlotsDisconnectsUnregistersAndDestroysThem)
{
    EventLog log;
    NamedNode rigid(QStringLiteral("Rigid"));
    TriangleMeshSlot::Output mesh(&rigid, nullptr);
    mesh.registerRemoveCallback([&](Node* user) { log.add("removed from " + user->objectName().toStdString()); });
    mesh.registerCleanupCallback([&](Node*, bool own, bool other) { log.add("cleanup " + flags(own, other)); });
    NamedNode node(QStringLiteral("Node"));
    ConnectionSlotInterface::connect(&mesh, node.addDynamicSlot(meshInput(node)));
    ConnectionSlotInterface::connect(&mesh, node.addDynamicSlot(meshInput(node)));

    node.removeAllDynamicSlots();
    EXPECT_EQ(log.events,
        (std::vector<std::string> {
            "cleanup (false, false)", "removed from Node", "cleanup (false, false)", "removed from Node" }));
    EXPECT_EQ(mesh.size(), 0u);
    EXPECT_TRUE(node.dynamicSlots().empty());
    EXPECT_EQ(node.getSlotMap()->findSlot(QStringLiteral("TriangleMesh"), false), nullptr);
    EXPECT_EQ(node.getSlotMap()->inputs().size(), 1);

    log.events.clear();
    node.removeAllDynamicSlots();
    EXPECT_TRUE(log.events.empty());
}

TEST(NodeSlots, RemovingAllConnectionsKeepsTheSlotsRegistered)
{
    EventLog log;
    NamedNode group(QStringLiteral("Group"));
    NamedNode rigid(QStringLiteral("Rigid"));
    TriangleMeshSlot::Output mesh(&rigid, nullptr);
    NamedNode node(QStringLiteral("Node"));
    ConnectionSlotInterface* dynamic = node.addDynamicSlot(meshInput(node));
    ConnectionSlotInterface::connect(&group.hierarchyOutput(), &node.hierarchyInput());
    ConnectionSlotInterface::connect(&mesh, dynamic);
    group.hierarchyOutput().registerRemoveCallback([&](Node*) { log.add("group"); });
    mesh.registerRemoveCallback([&](Node*) { log.add("mesh"); });

    node.removeAllConnections();
    // Built-in slots in registration order come before dynamic ones.
    EXPECT_EQ(log.events, (std::vector<std::string> { "group", "mesh" }));
    EXPECT_EQ(node.hierarchyInput().size(), 0u);
    EXPECT_EQ(dynamic->size(), 0u);
    EXPECT_EQ(node.getSlotMap()->findSlot(QStringLiteral("TriangleMesh"), false), dynamic);
    EXPECT_EQ(node.getSlotMap()->findSlot(QStringLiteral("Hierarchy"), false), &node.hierarchyInput());
}

TEST(NodeSlots, GroupingMarksTheScenesObjectsAndEmits)
{
    Scene scene;
    SceneWatch watch(scene);
    NamedNode group(QStringLiteral("Group"));
    NamedNode member(QStringLiteral("Member"));
    group.setScene(&scene);
    member.setScene(&scene);
    ConnectionSlotInterface::connect(&group.hierarchyOutput(), &member.hierarchyInput());
    EXPECT_TRUE(scene.objectsChanged());
    EXPECT_EQ(watch.signals, 1);
    scene.setObjectsChanged(false);
    ConnectionSlotInterface::disconnect(&group.hierarchyOutput(), &member.hierarchyInput());
    EXPECT_TRUE(scene.objectsChanged());
    EXPECT_EQ(watch.signals, 2);
    EXPECT_FALSE(scene.redrawNeeded());
    EXPECT_FALSE(scene.propertyRefreshNeeded());
    EXPECT_FALSE(scene.editorVisibilityChanged());

    // Outside a scene grouping notifies nobody.
    NamedNode looseGroup(QStringLiteral("LooseGroup"));
    ConnectionSlotInterface::connect(&looseGroup.hierarchyOutput(), &member.hierarchyInput());
    EXPECT_EQ(watch.signals, 2);
}

TEST(SlotFactory, CreatesTheKnownKindsByExactName)
{
    NamedNode node(QStringLiteral("Box"));
    MessageCapture capture;
    std::unique_ptr<ConnectionSlotInterface> input = meshInput(node);
    ASSERT_NE(input, nullptr);
    auto* typed = dynamic_cast<TriangleMeshSlot::Input*>(input.get());
    ASSERT_NE(typed, nullptr);
    EXPECT_EQ(typed->getNode(), &node);
    EXPECT_EQ(typed->getSlotObject(), &node);
    EXPECT_EQ(typed->getTypeName(), QStringLiteral("TriangleMesh"));
    EXPECT_EQ(typed->getLabel(), QStringLiteral("TriangleMesh"));
    EXPECT_EQ(typed->numAllowedConnections(), -1);
    EXPECT_TRUE(typed->id().isEmpty());
    EXPECT_TRUE(typed->isUserAccessible());
    EXPECT_EQ(typed->index(), -1);
    // Not registered: the caller decides.
    EXPECT_EQ(node.getSlotMap()->findSlot(QStringLiteral("TriangleMesh"), false), nullptr);
    EXPECT_TRUE(capture.messages().empty());

    struct Refused
    {
        const char* typeName;
        bool output;
        const char* message;
    };
    const Refused refused[] {
        { "TriangleMesh", true, "\"Box\" is not a rigid." },
        { "MeshResource", true, "\"Box\" is not a mesh resource." },
        { "MeshResource", false, nullptr },
        { "trianglemesh", false, nullptr },
        { "trianglemesh", true, nullptr },
        { "Hierarchy", false, nullptr },
        { "", true, nullptr },
    };
    for (const Refused& test : refused) {
        SCOPED_TRACE(std::string(test.typeName) + (test.output ? " output" : " input"));
        capture.clear();
        EXPECT_EQ(SlotFactory::createSlot(QString::fromLatin1(test.typeName), test.output, &node), nullptr);
        const std::vector<QString> expected
            = test.message ? std::vector<QString> { QString::fromLatin1(test.message) } : std::vector<QString> {};
        EXPECT_EQ(capture.texts(QtCriticalMsg), expected);
    }
}

/// A source node S in group G, parent of child C, with two dynamic mesh inputs linked to a rigid's output.
struct CopyRig
{
    Scene scene;
    NamedNode group { QStringLiteral("G") };
    NamedNode child { QStringLiteral("C") };
    NamedNode rigid { QStringLiteral("R") };
    TriangleMeshSlot::Output mesh { &rigid, nullptr };
    TriangleMeshSlot::Output limitedMesh { &rigid, nullptr };
    NamedNode source { QStringLiteral("S") };
    NamedNode duplicate { QStringLiteral("D") };

    CopyRig()
    {
        ConnectionSlotInterface::connect(&group.hierarchyOutput(), &source.hierarchyInput());
        ConnectionSlotInterface::connect(&source.hierarchyOutput(), &child.hierarchyInput());
        ConnectionSlotInterface* front = source.addDynamicSlot(meshInput(source));
        ConnectionSlotInterface* rear = source.addDynamicSlot(meshInput(source));
        front->setLabel(QStringLiteral("FrontAxle"));
        rear->setLabel(QStringLiteral("RearAxle"));
        rear->setNumAllowedConnections(1);
        ConnectionSlotInterface::connect(&mesh, front);
        ConnectionSlotInterface::connect(&mesh, rear);
        limitedMesh.setNumAllowedConnections(1);
        ConnectionSlotInterface::connect(&limitedMesh, front);
    }
};

TEST(CopyConnections, TheDuplicateSharesPeersWithinTheirLimits)
{
    CopyRig rig;
    // A dynamic slot of the duplicate's own is replaced.
    ConnectionSlotInterface* old = rig.duplicate.addDynamicSlot(meshInput(rig.duplicate));
    old->setId(QStringLiteral("Old"));
    ConnectionSlotInterface::connect(&rig.mesh, old);
    rig.duplicate.setScene(&rig.scene);
    SceneWatch watch(rig.scene);

    rig.duplicate.copyConnections(&rig.source);

    const auto& slots = rig.duplicate.dynamicSlots();
    ASSERT_EQ(slots.size(), 2u);
    EXPECT_EQ(slots[0]->getId(), QStringLiteral("TriangleMesh"));
    EXPECT_EQ(slots[1]->id(), QStringLiteral("TriangleMesh_1"));
    EXPECT_EQ(slots[0]->getLabel(), QStringLiteral("FrontAxle"));
    EXPECT_EQ(slots[1]->getLabel(), QStringLiteral("RearAxle"));
    EXPECT_EQ(slots[1]->numAllowedConnections(), 1);
    EXPECT_EQ(rig.duplicate.getSlotMap()->findSlot(QStringLiteral("Old"), false), nullptr);

    // Unlimited outputs take the duplicate too; limited inputs that are taken stay with the source.
    EXPECT_TRUE(slots[0]->isConnectedTo(rig.mesh));
    EXPECT_TRUE(slots[1]->isConnectedTo(rig.mesh));
    EXPECT_FALSE(slots[0]->isConnectedTo(rig.limitedMesh));
    EXPECT_EQ(rig.mesh.size(), 4u);
    EXPECT_TRUE(rig.duplicate.hierarchyInput().isConnectedTo(rig.group.hierarchyOutput()));
    EXPECT_EQ(rig.duplicate.hierarchyOutput().size(), 0u);
    EXPECT_TRUE(rig.child.hierarchyInput().isConnectedTo(rig.source.hierarchyOutput()));

    EXPECT_FALSE(watch.observer->m_Dirty);
    EXPECT_EQ(watch.signals, 0);

    // Copying from itself or from nothing leaves the node as it is.
    rig.duplicate.copyConnections(&rig.duplicate);
    rig.duplicate.copyConnections(nullptr);
    EXPECT_EQ(rig.duplicate.dynamicSlots().size(), 2u);
    EXPECT_EQ(rig.mesh.size(), 4u);
}

/// Nodes a to d, linked a -> b -> c by "Chain" and d apart.
struct LoopRig
{
    ChainNode a { QStringLiteral("a") };
    ChainNode b { QStringLiteral("b") };
    ChainNode c { QStringLiteral("c") };
    ChainNode d { QStringLiteral("d") };

    LoopRig()
    {
        ConnectionSlotInterface::connect(&a.m_output, &b.m_input);
        ConnectionSlotInterface::connect(&b.m_output, &c.m_input);
    }
};

TEST(LoopDetection, ClosesALoopWhenTheWalkAwayFromTheFirstSideReachesTheSecond)
{
    LoopRig rig;
    struct Case
    {
        const char* name;
        const ConnectionSlotInterface* first;
        const ConnectionSlotInterface* second;
        bool closes;
    };
    const Case cases[] {
        { "both on one node", &rig.d.m_output, &rig.d.m_input, true },
        { "the head's input to the tail's output", &rig.a.m_input, &rig.c.m_output, true },
        { "the tail's output to the head's input", &rig.c.m_output, &rig.a.m_input, true },
        { "a shortcut along the chain", &rig.a.m_output, &rig.c.m_input, false },
        { "a node apart", &rig.d.m_output, &rig.a.m_input, false },
        { "other type names are not followed", &rig.a.hierarchyInput(), &rig.c.hierarchyOutput(), false },
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        EXPECT_EQ(ConnectionSlotInterface::checkIfConnectionClosesLoop(test.first, test.second), test.closes);
    }

    // The hierarchy: linking a node's parent input to the children output of its descendant is a loop.
    ConnectionSlotInterface::connect(&rig.a.hierarchyOutput(), &rig.b.hierarchyInput());
    ConnectionSlotInterface::connect(&rig.b.hierarchyOutput(), &rig.c.hierarchyInput());
    EXPECT_TRUE(
        ConnectionSlotInterface::checkIfConnectionClosesLoop(&rig.a.hierarchyInput(), &rig.c.hierarchyOutput()));
}

TEST(LoopDetection, TheWalkCollectsEveryReachableNodeOnceAndFollowsDynamicSlots)
{
    LoopRig rig;
    // A cycle c -> a, which the walk must survive.
    ConnectionSlotInterface::connect(&rig.c.m_output, &rig.a.m_input);
    std::unordered_set<Node*> visited;
    searchConnectedNodes(&visited, &rig.a, QStringLiteral("Chain"), true);
    EXPECT_EQ(visited, (std::unordered_set<Node*> { &rig.a, &rig.b, &rig.c }));

    NamedNode user(QStringLiteral("user"));
    NamedNode rigid(QStringLiteral("rigid"));
    TriangleMeshSlot::Output mesh(&rigid, nullptr);
    ConnectionSlotInterface::connect(&mesh, user.addDynamicSlot(meshInput(user)));
    visited.clear();
    searchConnectedNodes(&visited, &user, QStringLiteral("TriangleMesh"), false);
    EXPECT_EQ(visited, std::unordered_set<Node*> { &rigid });
}

} // namespace
