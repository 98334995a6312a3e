#include "node_test_support.h"

#include "core/objects/chain_walk.h"
#include "core/objects/connection_slot_interface.h"
#include "core/timing/scene_state.h"

#include "common/expect_critical.h"
#include "common/message_capture.h"
#include "common/scene_time.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QMetaEnum>

#include <gtest/gtest.h>

#include <stdexcept>

using namespace Merix::Core;
using Merix::Test::kNoScene;
using Merix::Test::MessageCapture;
using Merix::Test::NodeScene;
using Merix::Test::ProbeNode;
using Merix::Test::setSceneTime;

namespace {


/// Counts the emissions of a signal without arguments.
struct SignalCount
{
    template <class Sender, class Signal>
    SignalCount(Sender* sender, Signal signal)
    {
        QObject::connect(sender, signal, [this] { ++emitted; });
    }
    int count() const { return emitted; }
    int emitted = 0;
};

struct Rename
{
    Node* node;
    QString oldName;
    QString newName;
};

/// Records the node's objectNameChanged emissions.
struct RenameLog
{
    explicit RenameLog(Node* node)
    {
        QObject::connect(
            node, &Node::objectNameChanged, [this](Node* renamed, const QString& oldName, const QString& newName) {
                renames.push_back({ renamed, oldName, newName });
            });
    }
    int count() const { return static_cast<int>(renames.size()); }
    std::vector<Rename> renames;
};

void touch(const QString& path)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
}

TEST(NodeIdentity, NewNodeDefaults)
{
    Node node;
    EXPECT_EQ(node.property("behavior").value<Node::NodeState>(), Node::NodeState::active);
    EXPECT_EQ(node.property("uniqueID").toUInt(), 0u);
    EXPECT_FALSE(node.property("enableIndividualFramerate").toBool());
    EXPECT_DOUBLE_EQ(node.property("individualFramerate").toDouble(), 50.0);
    EXPECT_TRUE(node.saveToSceneFile());
    EXPECT_FALSE(node.isInitialized());
    EXPECT_FALSE(node.isKeyframeUpdateInProgress());
    EXPECT_TRUE(node.nameAtLastSave().isEmpty());
    ASSERT_EQ(node.getSlotMap()->inputs().keys(), QStringList { QStringLiteral("Hierarchy") });
    ASSERT_EQ(node.getSlotMap()->outputs().keys(), QStringList { QStringLiteral("Hierarchy") });
    EXPECT_FALSE(node.getSlotMap()->inputs().first()->isUserAccessible());
    EXPECT_FALSE(node.getSlotMap()->outputs().first()->isUserAccessible());
    EXPECT_EQ(node.storageMetaInfo().size(), 2u);
    EXPECT_EQ(node.storageMetaInfo()[0]->category(), Storage::Category::Statistics);

    const QMetaEnum states = QMetaEnum::fromType<Node::NodeState>();
    EXPECT_EQ(states.keyToValue("inactive"), 1);
    EXPECT_EQ(states.keyToValue("active"), 2);
    EXPECT_EQ(states.keyToValue("cache"), 4);
    EXPECT_STREQ(Node::staticMetaObject.className(), "Merix::Core::Node");
}

struct RecordCase
{
    const char* name;
    const char* displayName;
    const char* group;
    const char* description;
    bool keyable;
    bool shown;
    bool forcedToScripting;
};

TEST_F(NodeScene, RegisteredRecords)
{
    ProbeNode& node = addNode(QStringLiteral("Water"));
    node.initialize(Constants::InitMode::New);
    // "individualFramerate" is keyable by its registration and hidden, keys included, while the individual rate
    // is off.
    const RecordCase cases[] = {
        { "behavior", "behavior", "General",
            "Defines if the object is actively simulated (active), cached from disc or ignored (inactive).", true, true,
            false },
        { "statisticsCsvPath", "CSV file", "Statistics Recording",
            "The location of the statistics CSV file. Only relevant if live CSV export is enabled.", false, false,
            true },
        { "absoluteCacheDataPath", "absolute cache data path", "General",
            "The absolute path to the directory of the cached data.", false, false, true },
        { "enableIndividualFramerate", "individual frame rate", "General",
            "If enabled, allows to set a framerate other than the one defined in the scene object", false, false,
            false },
        { "individualFramerate", "frame rate", "General", "Specifies a frame rate for this particular object.", false,
            false, false },
    };
    for (const RecordCase& expected : cases) {
        SCOPED_TRACE(expected.name);
        const PropertyMetaInfo* info = node.propertyMetaInfo(QString::fromUtf8(expected.name));
        ASSERT_NE(info, nullptr);
        EXPECT_EQ(info->m_DisplayName, QString::fromUtf8(expected.displayName));
        EXPECT_EQ(info->m_Group, QString::fromUtf8(expected.group));
        EXPECT_EQ(info->m_Description, QString::fromUtf8(expected.description));
        EXPECT_EQ(info->keyable(), expected.keyable);
        EXPECT_EQ(info->m_ShowInPropertyEditor, expected.shown);
        EXPECT_EQ(info->m_ForceExposeToPython, expected.forcedToScripting);
        EXPECT_TRUE(info->m_Writable);
    }
    const PropertyMetaInfo* rate = node.propertyMetaInfo(QStringLiteral("individualFramerate"));
    EXPECT_TRUE(rate->onlyStepKeys());
    EXPECT_EQ(rate->m_ValidatorResponse,
        QStringLiteral("You are about to change the individual frame rate of this object. For a variable frame "
                       "rate, please keyframe it.\nDo you still intend to change the individual frame rate?"));
    EXPECT_EQ(node.propertyMetaInfo(QStringLiteral("behavior"))->m_DefaultValue.value<Node::NodeState>(),
        Node::NodeState::active);

    node.setEnableIndividualFramerate(true);
    EXPECT_TRUE(rate->keyable());
    EXPECT_TRUE(rate->m_ShowInPropertyEditor);
}

TEST_F(NodeScene, FrameRateValidatorAsksAwayFromTheFirstFrame)
{
    ProbeNode& node = addNode(QStringLiteral("Water"));
    node.initialize(Constants::InitMode::New);
    const auto validator = node.propertyMetaInfo(QStringLiteral("individualFramerate"))->m_ValidatorFunc;
    setSceneTime(scene.sceneState(), 0.5);
    EXPECT_TRUE(validator()); // disabled
    node.setEnableIndividualFramerate(true);
    EXPECT_FALSE(validator()); // frame 25
    setSceneTime(scene.sceneState(), 0.01);
    EXPECT_TRUE(validator()); // frame 0
    node.setScene(nullptr);
    setSceneTime(scene.sceneState(), 0.5);
    EXPECT_TRUE(validator());
}

TEST_F(NodeScene, Initialization)
{
    ProbeNode& loaded = addNode(QStringLiteral("Loaded"));
    loaded.initializeWithoutProperties(Constants::InitMode::FromData);
    EXPECT_TRUE(loaded.isInitialized());
    EXPECT_EQ(loaded.initCallbacks, 1);
    EXPECT_TRUE(loaded.propertyMetaInfos().isEmpty());

    ProbeNode& refused = addNode(QStringLiteral("Refused"));
    refused.initAnswer = false;
    refused.initialize(Constants::InitMode::New);
    EXPECT_FALSE(refused.isInitialized());
    EXPECT_EQ(refused.initCallbacks, 1);
    EXPECT_NE(refused.propertyMetaInfo(QStringLiteral("behavior")), nullptr);

    EXPECT_FALSE(loaded.hasInitializedScene());
    scene.initializeWithoutProperties(Constants::InitMode::New);
    EXPECT_TRUE(loaded.hasInitializedScene());
    EXPECT_FALSE(Node().hasInitializedScene());
}

TEST_F(NodeScene, SetBehaviorNotifiesOnlyOnChange)
{
    ProbeNode& node = addNode(QStringLiteral("Water"));
    node.setStatisticsChanged();
    SignalCount changed(&scene, &Scene::sceneChanged);
    const auto clearMarks = [&] {
        scene.setRedrawNeeded(false);
        node.clearAllCachedStatistics(false);
    };
    clearMarks();

    EXPECT_EQ(node.setBehavior(Node::NodeState::active), Constants::ReturnType::ReturnNotChanged);
    EXPECT_FALSE(scene.redrawNeeded());
    EXPECT_FALSE(node.isStatisticsChanged());
    EXPECT_EQ(changed.count(), 0);

    EXPECT_TRUE(node.setProperty("behavior", QVariant::fromValue(Node::NodeState::cache)));
    EXPECT_EQ(node.behavior(), Node::NodeState::cache);
    EXPECT_TRUE(scene.redrawNeeded());
    EXPECT_TRUE(node.isStatisticsChanged());
    EXPECT_EQ(changed.count(), 1);

    Node alone;
    EXPECT_EQ(alone.setBehavior(Node::NodeState::inactive), Constants::ReturnType::ReturnSuccess);
}

TEST(NodeIdentity, InactiveNodeShowsNoOsd)
{
    Node node;
    node.setShowStatistics(true);
    node.setShowTimings(true);
    const std::uint32_t flags = node.Object::getOsdVisibilityMask() & ~0x10u;
    ASSERT_NE(flags, 0u);
    EXPECT_EQ(node.getOsdVisibilityMask(), flags);
    node.setBehavior(Node::NodeState::inactive);
    EXPECT_EQ(node.getOsdVisibilityMask(), 0u);
}

TEST(NodeIdentity, StaticNodeKeepsItsIdAndName)
{
    Node node;
    node.setObjectName(QStringLiteral("Gravity"));
    node.setUniqueID(3);
    node.setStatic(true);
    node.setUniqueID(7);
    EXPECT_EQ(node.uniqueID(), 3u);

    MessageCapture capture;
    node.setObjectName(QStringLiteral("Other"));
    EXPECT_EQ(node.objectName(), QStringLiteral("Gravity"));
    EXPECT_TRUE(capture.contains(QtInfoMsg, QStringLiteral("Names of static objects may not be changed.")));
}

TEST_F(NodeScene, RenameRefusals)
{
    addNode(QStringLiteral("Taken"));
    ProbeNode& node = addNode(QStringLiteral("Water"));
    RenameLog renamed(&node);
    struct Case
    {
        QString name;
        QString warning; ///< empty: refused silently
    };
    const Case cases[] = {
        { QString(), QString() },
        { QStringLiteral("Water"), QString() },
        { QStringLiteral("Taken"), QStringLiteral("An object called  \"Taken\"  already exists!") },
        { QStringLiteral("../evil"), QStringLiteral("Invalid object name \"../evil\".") },
        { QStringLiteral("a/b"), QStringLiteral("Invalid object name \"a/b\".") },
        { QStringLiteral("a\\b"), QStringLiteral("Invalid object name \"a\\b\".") },
        { QStringLiteral(".."), QStringLiteral("Invalid object name \"..\".") },
        { QStringLiteral("."), QStringLiteral("Invalid object name \".\".") },
        { QString(221, QLatin1Char('x')), QStringLiteral("Invalid object name \"%1\".").arg(QString(221, 'x')) },
    };
    for (const Case& refused : cases) {
        SCOPED_TRACE(refused.name.toStdString());
        MessageCapture capture;
        scene.setRedrawNeeded(false);
        node.setObjectName(refused.name);
        EXPECT_EQ(node.objectName(), QStringLiteral("Water"));
        if (refused.warning.isEmpty())
            EXPECT_TRUE(capture.messages().empty());
        else
            EXPECT_EQ(capture.texts(QtWarningMsg), std::vector<QString> { refused.warning });
        EXPECT_FALSE(scene.redrawNeeded());
    }
    EXPECT_EQ(renamed.count(), 0);
    EXPECT_TRUE(node.nameAtLastSave().isEmpty());
    // Case matters.
    node.setObjectName(QStringLiteral("taken"));
    EXPECT_EQ(node.objectName(), QStringLiteral("taken"));
}

TEST_F(NodeScene, RenameMovesTheStoredDataOfAnInitialisedNode)
{
    ProbeNode& node = addNode(QStringLiteral("Water"));
    node.initialize(Constants::InitMode::New);
    ASSERT_TRUE(QDir().mkpath(managerDir() + QStringLiteral("Water")));
    touch(managerDir() + QStringLiteral("Water/frame_000001.bin"));
    touch(managerDir() + QStringLiteral("Water.stats"));
    node.setOsdChanged(false);
    RenameLog renamed(&node);
    SignalCount changed(&scene, &Scene::sceneChanged);

    node.setObjectName(QStringLiteral("Ice"));
    EXPECT_EQ(node.objectName(), QStringLiteral("Ice"));
    EXPECT_TRUE(QFile::exists(managerDir() + QStringLiteral("Ice/frame_000001.bin")));
    EXPECT_TRUE(QFile::exists(managerDir() + QStringLiteral("Ice.stats")));
    EXPECT_FALSE(QFile::exists(managerDir() + QStringLiteral("Water")));
    EXPECT_FALSE(QFile::exists(managerDir() + QStringLiteral("Water.stats")));
    EXPECT_TRUE(scene.redrawNeeded());
    EXPECT_EQ(changed.count(), 1);
    EXPECT_TRUE(node.isOsdChanged());
    ASSERT_EQ(renamed.count(), 1);
    EXPECT_EQ(renamed.renames[0].node, &node);
    EXPECT_EQ(renamed.renames[0].oldName, QStringLiteral("Water"));
    EXPECT_EQ(renamed.renames[0].newName, QStringLiteral("Ice"));
    EXPECT_EQ(node.nameAtLastSave(), QStringLiteral("Water"));

    // Nothing stored under "Ice.csv" or elsewhere is needed for a rename.
    node.setObjectName(QStringLiteral("Snow"));
    EXPECT_TRUE(QFile::exists(managerDir() + QStringLiteral("Snow.stats")));
    EXPECT_EQ(node.nameAtLastSave(), QStringLiteral("Water"));
    node.clearNameAtLastSave();
    node.setObjectName(QStringLiteral("Steam"));
    EXPECT_EQ(node.nameAtLastSave(), QStringLiteral("Snow"));
}

TEST_F(NodeScene, RenameOfANodeNotInitialisedLeavesTheFiles)
{
    ProbeNode& node = addNode(QStringLiteral("Water"));
    ASSERT_TRUE(QDir().mkpath(managerDir() + QStringLiteral("Water")));
    touch(managerDir() + QStringLiteral("Water.stats"));
    node.setObjectName(QStringLiteral("Ice"));
    EXPECT_EQ(node.objectName(), QStringLiteral("Ice"));
    EXPECT_TRUE(QFile::exists(managerDir() + QStringLiteral("Water")));
    EXPECT_TRUE(QFile::exists(managerDir() + QStringLiteral("Water.stats")));
}

TEST_F(NodeScene, FailedMovesAreReportedWithBothPaths)
{
    ProbeNode& node = addNode(QStringLiteral("Water"));
    node.initialize(Constants::InitMode::New);
    ASSERT_TRUE(QDir().mkpath(managerDir() + QStringLiteral("Water")));
    touch(managerDir() + QStringLiteral("Water.stats"));
    // The targets are taken by files.
    touch(managerDir() + QStringLiteral("Ice.stats"));
    touch(managerDir() + QStringLiteral("Ice"));

    MessageCapture capture;
    node.setObjectName(QStringLiteral("Ice"));
    EXPECT_EQ(node.objectName(), QStringLiteral("Ice"));
    const QString from = managerDir() + QStringLiteral("Water");
    const QString to = managerDir() + QStringLiteral("Ice");
    EXPECT_EQ(capture.texts(QtWarningMsg),
        (std::vector<QString> { QStringLiteral("Could not move \"%1.stats\" to \"%2.stats\".").arg(from, to),
            QStringLiteral("Could not move \"%1\" to \"%2\".").arg(from, to) }));
    EXPECT_TRUE(QFile::exists(from + QStringLiteral(".stats")));
}

TEST_F(NodeScene, PathsRefuseNamesWrittenPastTheRenameRules)
{
    ProbeNode& node = addNode(QStringLiteral("Water"));
    node.initialize(Constants::InitMode::New);
    ASSERT_TRUE(node.setProperty("objectName", QStringLiteral("../../escape")));
    const std::string text = "Invalid object name \"../../escape\".";
    Merix::Test::expectCriticalThrow<std::runtime_error>([&] { node.absoluteCacheDataPath(); }, text);
    Merix::Test::expectCriticalThrow<std::runtime_error>([&] { node.absoluteStatisticsFilePath(); }, text);
    Merix::Test::expectCriticalThrow<std::runtime_error>([&] { node.absoluteStatisticsCsvPath(); }, text);
    QStringList directories;
    QStringList files;
    Merix::Test::expectCriticalThrow<std::runtime_error>(
        [&] { node.directoriesAndFilesFootprint(directories, files); }, text);

    // Nothing was stored under the invalid name, so a rename back to a valid one moves nothing and succeeds.
    MessageCapture capture;
    node.setObjectName(QStringLiteral("Water"));
    EXPECT_EQ(node.objectName(), QStringLiteral("Water"));
    EXPECT_TRUE(capture.messages().empty());
}

TEST(NodeIdentity, NodeWithoutManagerHasNoCachePaths)
{
    Node node;
    node.setObjectName(QStringLiteral("Water"));
    Merix::Test::expectCriticalThrow<std::runtime_error>([&] { node.absoluteCacheDataPath(); }, "Manager not set!");
    Merix::Test::expectCriticalThrow<std::runtime_error>(
        [&] { node.absoluteCacheDataPath(QStringLiteral("x")); }, "Manager not set!");
    Merix::Test::expectCriticalThrow<std::runtime_error>(
        [&] { node.absoluteStatisticsFilePath(); }, "Manager not set!");
    QStringList directories;
    QStringList files;
    Merix::Test::expectCriticalThrow<std::runtime_error>(
        [&] { node.directoriesAndFilesFootprint(directories, files); }, "Manager not set!");
}

TEST(NodeIdentity, SceneAccessWithoutScene)
{
    Node node;
    Merix::Test::expectCriticalThrow<std::runtime_error>([&] { node.currentSceneState(); }, kNoScene);
    EXPECT_FALSE(node.sceneIsDeletingAllObjects());
    EXPECT_TRUE(node.absoluteCacheDir().isEmpty());
    node.updateProperties();
}

TEST_F(NodeScene, SceneFlagsAndLookup)
{
    ProbeNode& first = addNode(QStringLiteral("Twin"));
    addNode(QStringLiteral("Other"));
    // A second node of the same name can only come from a direct property write.
    ProbeNode& second = addNode(QStringLiteral("Spare"));
    second.setProperty("objectName", QStringLiteral("Twin"));
    EXPECT_EQ(scene.retrieveObject(QStringLiteral("Twin")), &first);
    EXPECT_EQ(scene.retrieveObject(QStringLiteral("twin")), nullptr);
    EXPECT_EQ(scene.retrieveObject(QString()), nullptr);

    EXPECT_FALSE(first.sceneIsDeletingAllObjects());
    scene.setDeletingAllObjects(true);
    EXPECT_TRUE(first.sceneIsDeletingAllObjects());
    EXPECT_FALSE(scene.isBeingDestroyed());
    EXPECT_EQ(&first.currentSceneState(), &scene.sceneState());
}

TEST_F(NodeScene, ParentWalk)
{
    ProbeNode& group = addNode(QStringLiteral("Group"));
    ProbeNode& member = addNode(QStringLiteral("Member"));
    EXPECT_EQ(member.getParentRecursive(), &member);
    ConnectionSlotInterface::connect(&member.hierarchyInput(), &group.hierarchyOutput());
    EXPECT_TRUE(scene.objectsChanged());
    EXPECT_EQ(member.getParentRecursive(), &group);
    EXPECT_EQ(group.getParentRecursive(), &group);
}

TEST(NodeIdentity, GroupChangesWithoutSceneNotifyNobody)
{
    Node group;
    Node member;
    ConnectionSlotInterface::connect(&member.hierarchyInput(), &group.hierarchyOutput());
    ConnectionSlotInterface::disconnect(&member.hierarchyInput(), &group.hierarchyOutput());
    EXPECT_EQ(member.getParentRecursive(), &member);
}

TEST(NodeIdentity, CyclicParentChainsEndAtTheRepetition)
{
    Node a;
    Node b;
    Node c;
    a.setObjectName(QStringLiteral("A"));
    b.setObjectName(QStringLiteral("B"));
    c.setObjectName(QStringLiteral("C"));
    // A -> B -> C -> B: connections test no loops.
    ASSERT_TRUE(ConnectionSlotInterface::tryConnect(&a.hierarchyInput(), &b.hierarchyOutput()));
    ASSERT_TRUE(ConnectionSlotInterface::tryConnect(&b.hierarchyInput(), &c.hierarchyOutput()));
    ASSERT_TRUE(ConnectionSlotInterface::tryConnect(&c.hierarchyInput(), &b.hierarchyOutput()));
    MessageCapture capture;
    EXPECT_EQ(a.getParentRecursive(), &c);
    EXPECT_EQ(capture.texts(QtCriticalMsg),
        std::vector<QString> { QStringLiteral("The hierarchy chain of \"A\" is cyclic; the walk stops at \"C\".") });

    Node self;
    self.setObjectName(QStringLiteral("Self"));
    ASSERT_TRUE(ConnectionSlotInterface::tryConnect(&self.hierarchyInput(), &self.hierarchyOutput()));
    capture.clear();
    EXPECT_EQ(self.getParentRecursive(), &self);
    EXPECT_EQ(capture.texts(QtCriticalMsg).size(), 1u);
}

TEST(ChainWalk, EveryCycleShapeEndsAtTheLastNodeBeforeTheRepetition)
{
    // Chains over indices: links[i] is the next index, -1 the end.
    struct Case
    {
        std::vector<int> links;
        int expectedLast;
        bool cyclic;
    };
    const Case cases[] = {
        { { -1 }, 0, false },
        { { 1, 2, 3, -1 }, 3, false },
        { { 0 }, 0, true },
        { { 1, 0 }, 1, true },
        { { 1, 2, 3, 4, 5, 2 }, 5, true },
        { { 1, 2, 3, 4, 5, 6, 7, 7 }, 7, true },
        { { 1, 2, 3, 4, 5, 6, 7, 0 }, 7, true },
    };
    for (const Case& chain : cases) {
        std::vector<QObject> objects(chain.links.size());
        const auto next = [&](QObject* object) -> QObject* {
            const int link = chain.links[static_cast<std::size_t>(object - objects.data())];
            return link < 0 ? nullptr : &objects[static_cast<std::size_t>(link)];
        };
        MessageCapture capture;
        EXPECT_EQ(followChain(&objects[0], next, "test"), &objects[static_cast<std::size_t>(chain.expectedLast)]);
        EXPECT_EQ(capture.texts(QtCriticalMsg).size(), chain.cyclic ? 1u : 0u);
    }
}

TEST_F(NodeScene, ShowingFrameRateMarksTheEditorVisibility)
{
    ProbeNode& node = addNode(QStringLiteral("Water"));
    node.initialize(Constants::InitMode::New);
    scene.setEditorVisibilityChanged(false);
    SignalCount changed(&scene, &Scene::sceneChanged);
    node.setEnableIndividualFramerate(true);
    EXPECT_TRUE(scene.editorVisibilityChanged());
    EXPECT_EQ(changed.count(), 1);
    scene.setEditorVisibilityChanged(false);
    node.setShowInPropertyAndKeyframeEditor("individualFramerate", true);
    EXPECT_FALSE(scene.editorVisibilityChanged());
    EXPECT_EQ(changed.count(), 1);
    // Names without a record only reach the object's version.
    node.setShowInPropertyAndKeyframeEditor("noSuchProperty", true);
    EXPECT_EQ(changed.count(), 1);
}

} // namespace
