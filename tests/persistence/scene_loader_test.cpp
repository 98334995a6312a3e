#include "scene_file_support.h"

#include "common/message_capture.h"
#include "core/fields/gravity.h"
#include "core/keyframes/curve.h"
#include "core/keyframes/key_sequence.h"
#include "core/keyframes/keyframe.h"
#include "core/objects/connection_slot_interface.h"
#include "core/objects/keyframe_manager.h"
#include "core/objects/keyframes.h"
#include "core/objects/save_load_data.h"
#include "core/objects/spatial.h"
#include "core/objects/units_manager.h"
#include "core/persistence/scene_loader.h"
#include "core/scene/simulation_manager.h"
#include "core/solvers/particle_solver.h"
#include "core/statistics/statistic_meta_info.h"
#include "core/statistics/statistic_type.h"
#include "core/units/time_duration.h"

#include <QtCore/QDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace Merix::Core {
namespace {

using Test::hasFileWarning;
using Test::MessageCapture;
using Test::SceneFileScene;

/// The 1-based line of the first line of `xml` that holds `marker`.
int lineOf(const QByteArray& xml, const char* marker)
{
    const QList<QByteArray> lines = xml.split('\n');
    for (int i = 0; i < lines.size(); ++i)
        if (lines[i].contains(marker))
            return i + 1;
    ADD_FAILURE() << "no line holds " << marker;
    return 0;
}

std::string joined(const std::vector<QString>& texts)
{
    std::string all;
    for (const QString& text : texts)
        all += text.toStdString() + "\n";
    return all;
}

Node* peer(const Node* node, const char* slot, bool output, std::size_t index = 0)
{
    const ConnectionSlotInterface* found = node->getSlotMap()->findSlot(QString::fromLatin1(slot), output);
    if (!found || found->size() <= index)
        return nullptr;
    return found->getConnection(index)->getNode();
}

std::size_t connectionCount(const Node* node, const char* slot, bool output)
{
    const ConnectionSlotInterface* found = node->getSlotMap()->findSlot(QString::fromLatin1(slot), output);
    return found ? found->size() : 0;
}

/// The scene's first registered statistic, written into the file's statistics section.
std::pair<QString, QString> firstSceneStatistic(const Scene& scene)
{
    std::pair<QString, QString> result;
    scene.forEachStatisticMetaInfo([&](const std::shared_ptr<StatisticMetaInfo>& info) {
        if (!result.first.isEmpty())
            return;
        const QMetaEnum reduction = QMetaEnum::fromType<ReductionType>();
        result = { QString::fromStdString(info->identifier().name()),
            QString::fromLatin1(reduction.valueToKey(info->identifier().reductionType())) };
    });
    return result;
}

QByteArray handWrittenFile(const std::pair<QString, QString>& statistic)
{
    QByteArray xml = R"(<?xml version="1.0" encoding="UTF-8"?>
<mxscene>
<core version="5.1.0">
<objects>
<object type="Transform group" uid="2000" name="Parent"/>
<object type="Transform group" uid="2001" name="Child"/>
<object type="Transform group" uid="2002" name="Other"/>
<object type="Gravity" uid="800" name="Ignored"/>
<object type="Transform group" uid="2001" name="Twin"/>
<object type="Transform group" uid="2003" name="bad/name"/>
<object type="No such type" uid="2004" name="Ghost"/>
</objects>
<slots>
<object uid="2001">
<slot isOutput="false" type="TriangleMesh" id="mesh" label="Mesh in"/>
<slot isOutput="true" type="TriangleMesh" id="meshOut" label="Mesh out"/>
</object>
<object uid="9999"><slot isOutput="false" type="TriangleMesh" id="x" label="x"/></object>
</slots>
<connections>
<connect from="2000" to="2001" fromId="Transform" toId="Transform"/>
<connect from="2000" to="2001" fromId="Transform" toId="Transform" mark="twice"/>
<connect from="2002" to="2001" fromId="Transform" toId="Transform" mark="full"/>
<connect from="2000" to="2001" fromId="Hierarchy" toId="mesh" mark="types"/>
<connect from="2000" to="2001" fromId="NoSuch" toId="Transform" mark="missing"/>
<connect from="2000" to="9999" fromId="Transform" toId="Transform" mark="unknown"/>
<connect from="2000" to="2001" type="kIOTransform" mark="old"/>
</connections>
<property_connections>
<connect from="2000" to="2001" srcProp="viscosity" trgProp="viscosity"/>
</property_connections>
<properties>
<scene><property name="backgroundColor" r="1" g="2" b="3" a="4"/></scene>
<object uid="2000">
<property name="position" x="1" y="2" z="3"/>
<property name="rotationStart" val="0.5"/>
<property name="noSuchProperty" val="1" mark="noprop"/>
<property name="renderMode" val="Bogus" mark="badvalue"/>
</object>
<object uid="800"><property name="gravity" x="0" y="0" z="-3.5"/></object>
<object uid="9999" mark="noobject"><property name="x" val="1"/></object>
</properties>
<keyframes>
<object uid="2000">
<sequence name="rotationStart" enc="true"><k s="St|0|1"/><k s="L|1|2"/><l s="L|2|2"/><k s="L|3" mark="short"/><k s="L|nan|4" mark="nan"/><k s="L|inf|4"/><k s="L|1e400|7"/></sequence>
</object>
<object uid="9999" mark="nokeys"/>
</keyframes>
<statistics>
<object uid="52">
<statistic name="STAT" type="TYPE" display_unit="ms"/>
<statistic name="STAT" type="Bogus" display_unit="ms" mark="badtype"/>
<statistic name="STAT" type="TYPE" display_unit="xyz" mark="badunit"/>
</object>
</statistics>
<additional_data>
<rigid><data key="a" data="1"/><data key="a" data="2"/><data key="b" data="x"/></rigid>
</additional_data>
</core>
<additional_data><layout><data key="panel" data="wide"/></layout></additional_data>
</mxscene>
)";
    xml.replace("STAT", statistic.first.toUtf8());
    xml.replace("TYPE", statistic.second.toUtf8());
    return xml;
}

struct SceneLoaderTest : testing::Test
{
    SceneFileScene files;
};

TEST_F(SceneLoaderTest, AHandWrittenFileLoadsWithItsBindingsValuesLinksKeysUnitsAndBlocks)
{
    Scene& scene = *files.scene;
    const auto statistic = firstSceneStatistic(scene);
    ASSERT_FALSE(statistic.first.isEmpty());
    const QByteArray xml = handWrittenFile(statistic);
    Node* gravity = scene.findNode(800);
    ASSERT_NE(gravity, nullptr);
    const std::size_t managedBefore = files.managedObjects().size();

    MessageCapture capture;
    Version version;
    ASSERT_EQ(files.loadText(xml, &version), 1);
    EXPECT_EQ(version, Version(5, 1, 0));

    // Objects: created under their uids, the static one bound, the twin and the unknown type skipped.
    Node* parent = scene.findNode(2000);
    Node* child = scene.findNode(2001);
    Node* other = scene.findNode(2002);
    Node* renamed = scene.findNode(2003);
    ASSERT_TRUE(parent && child && other && renamed);
    EXPECT_EQ(parent->objectName(), QStringLiteral("Parent"));
    EXPECT_EQ(child->objectName(), QStringLiteral("Child"));
    EXPECT_EQ(scene.findNode(2004), nullptr);
    EXPECT_EQ(files.managedObjects().size(), managedBefore + 4);
    EXPECT_EQ(files.byName(QStringLiteral("Twin")), nullptr);
    EXPECT_EQ(gravity->objectName(), QStringLiteral("DefaultGravity"));
    EXPECT_TRUE(Object::isValidObjectName(renamed->objectName()));
    EXPECT_TRUE(parent->isInitialized());
    EXPECT_TRUE(hasFileWarning(capture,
        QStringLiteral("Object with uid 2001 is listed twice; the second one is skipped."), lineOf(xml, "Twin")));
    EXPECT_TRUE(hasFileWarning(capture,
        QStringLiteral("Object name \"bad/name\" is not valid; the object is loaded as \"%1\".")
            .arg(renamed->objectName()),
        lineOf(xml, "bad/name")));
    EXPECT_TRUE(hasFileWarning(
        capture, QStringLiteral("Could not create object with plugin name \"No such type\"."), lineOf(xml, "Ghost")));

    // Slots: the input is made, the output the factory does not make is reported.
    ASSERT_EQ(child->dynamicSlots().size(), 1u);
    EXPECT_EQ(child->dynamicSlots().front()->id(), QStringLiteral("mesh"));
    EXPECT_EQ(child->dynamicSlots().front()->getLabel(), QStringLiteral("Mesh in"));
    EXPECT_TRUE(hasFileWarning(capture,
        QStringLiteral("Slot of type \"TriangleMesh\" (output) cannot be created for object \"Child\"; it is skipped."),
        lineOf(xml, "meshOut")));
    EXPECT_TRUE(hasFileWarning(capture, QStringLiteral("Cannot find object with uid 9999 while loading properties."),
        lineOf(xml, "\"9999\"><slot")));

    // Connections: one transform link; the full slot, the mismatch and the missing slot are reported.
    EXPECT_EQ(peer(child, "Transform", false), parent);
    EXPECT_EQ(connectionCount(child, "Transform", false), 1u);
    EXPECT_EQ(connectionCount(parent, "Transform", true), 1u);
    EXPECT_EQ(connectionCount(other, "Transform", true), 0u);
    EXPECT_EQ(connectionCount(child, "mesh", false), 0u);
    EXPECT_TRUE(hasFileWarning(capture,
        QStringLiteral("Connection from \"Other\" (slot \"Transform\") to \"Child\" (slot \"Transform\") is not made: "
                       "the input slot is full."),
        lineOf(xml, "mark=\"full\"")));
    EXPECT_TRUE(hasFileWarning(capture,
        QStringLiteral("Connection from \"Parent\" (slot \"Hierarchy\") to \"Child\" (slot \"mesh\") is not made: the "
                       "slot types do not match."),
        lineOf(xml, "mark=\"types\"")));
    EXPECT_TRUE(hasFileWarning(capture,
        QStringLiteral(
            "Connection from \"Parent\" (slot \"NoSuch\") to \"Child\" (slot \"Transform\") is not made: the "
            "output slot does not exist."),
        lineOf(xml, "mark=\"missing\"")));
    for (const QString& warning : capture.texts(QtWarningMsg))
        EXPECT_FALSE(warning.startsWith(QStringLiteral("s.mxscene:%1:").arg(lineOf(xml, "twice"))));
    EXPECT_TRUE(hasFileWarning(capture,
        QStringLiteral("Connection from uid 2000 to uid 9999 is not made: no object has the uid 9999."),
        lineOf(xml, "mark=\"unknown\"")));
    // The "kIO" form belongs to files before 1.2.0: here "fromId" and "toId" are missing.
    EXPECT_TRUE(hasFileWarning(capture,
        QStringLiteral("Connection from \"Parent\" (slot \"\") to \"Child\" (slot \"\") is not made: the output slot "
                       "does not exist."),
        lineOf(xml, "mark=\"old\"")));
    EXPECT_TRUE(capture.contains(QtWarningMsg,
        QStringLiteral("Ignored connection between  \"Parent\" ( \"viscosity\" ) and  \"Child\" ( \"viscosity\" ) - "
                       "property connections are not supported anymore!")));

    // Properties.
    EXPECT_EQ(static_cast<Spatial*>(parent)->position(), Math::vec3d(1.0, 2.0, 3.0));
    EXPECT_EQ(parent->property("rotationStart").toDouble(), 0.5);
    EXPECT_EQ(static_cast<Gravity*>(gravity)->gravity(), Math::vec3d(0.0, 0.0, -3.5));
    EXPECT_EQ(scene.backgroundColor(), Color32(1, 2, 3, 4));
    EXPECT_TRUE(hasFileWarning(capture,
        QStringLiteral("Property \"noSuchProperty\" for object \"Parent\" does not exist. Ignoring it."),
        lineOf(xml, "mark=\"noprop\"")));
    EXPECT_TRUE(hasFileWarning(capture,
        QStringLiteral(
            "QVariant for \"renderMode\" not valid: . Skipping it (this will leave it as the current value)."),
        lineOf(xml, "mark=\"badvalue\"")));
    EXPECT_TRUE(hasFileWarning(capture, QStringLiteral("Cannot find object with uid 9999 while loading properties."),
        lineOf(xml, "mark=\"noobject\"")));

    // Keyframes: two keys and a loop key; the short key, "nan" and "inf" are reported, "1e400" reads time 0.
    const Keyframes* keyframes = KeyframeManager::keyframes(parent);
    ASSERT_NE(keyframes, nullptr);
    const auto sequence = keyframes->getKeySequence("rotationStart");
    ASSERT_NE(sequence, nullptr);
    ASSERT_EQ(sequence->keys().size(), 4u);
    EXPECT_EQ(sequence->keys()[0]->time(), 0.0);
    EXPECT_EQ(sequence->keys()[2]->time(), 1.0);
    EXPECT_TRUE(sequence->keys()[3]->isLoop());
    const int keyLine = lineOf(xml, "mark=\"short\"");
    EXPECT_TRUE(hasFileWarning(capture,
        QStringLiteral("Keyframe \"L|3\" of property rotationStart has fewer than three fields; it is skipped."),
        keyLine));
    for (const char* time : { "nan", "inf" })
        EXPECT_TRUE(hasFileWarning(capture,
            QStringLiteral("Keyframe of property rotationStart has the time \"%1\", which is not a finite number; the "
                           "key is skipped.")
                .arg(QLatin1String(time)),
            keyLine));
    EXPECT_TRUE(hasFileWarning(capture, QStringLiteral("Cannot find object with uid 9999 while loading keyframes."),
        lineOf(xml, "mark=\"nokeys\"")));

    // Statistics: the valid entry reaches the scene's statistic; the two broken ones are reported.
    bool unitApplied = false;
    scene.forEachStatisticMetaInfo([&](const std::shared_ptr<StatisticMetaInfo>& info) {
        if (QString::fromStdString(info->identifier().name()) == statistic.first && info->hasUserUnit())
            unitApplied = info->displayUnit(*scene.unitsManager()).abbreviation() == "ms";
    });
    EXPECT_TRUE(unitApplied);
    EXPECT_TRUE(hasFileWarning(capture,
        QStringLiteral("Reduction type 'Bogus' for statistic with name '%1' is not valid.").arg(statistic.first),
        lineOf(xml, "mark=\"badtype\"")));
    EXPECT_TRUE(hasFileWarning(capture,
        QStringLiteral("Extracted unit 'xyz' for statistic with name '%1' and type '%2' is not valid.")
            .arg(statistic.first, statistic.second),
        lineOf(xml, "mark=\"badunit\"")));

    // Additional data, with the file's version.
    const SaveLoadData* rigid = scene.getCoreAdditionalData(QStringLiteral("rigid"));
    ASSERT_NE(rigid, nullptr);
    EXPECT_EQ(rigid->version(), Version(5, 1, 0));
    EXPECT_EQ(rigid->getValue(QStringLiteral("a")).toString(), QStringLiteral("2"));
    EXPECT_EQ(rigid->getValue(QStringLiteral("b")).toString(), QStringLiteral("x"));
    const SaveLoadData* layout = scene.getUiAdditionalData(QStringLiteral("layout"));
    ASSERT_NE(layout, nullptr);
    EXPECT_EQ(layout->version(), Version(5, 1, 0));
    EXPECT_EQ(layout->getValue(QStringLiteral("panel")).toString(), QStringLiteral("wide"));

    EXPECT_TRUE(capture.texts(QtCriticalMsg).size() >= 2u) << "the factory's own messages";
    for (const QString& critical : capture.texts(QtCriticalMsg))
        EXPECT_FALSE(critical.startsWith(QStringLiteral("s.mxscene:"))) << critical.toStdString();
}

TEST_F(SceneLoaderTest, OldConnectionTypesByVersion)
{
    const struct
    {
        const char* version;
        const char* type;
        bool linked;
    } cases[] = { { "1.1.0", "kIOTransform", true }, { "1.2.5", "kIOTransform", false }, { "1.2.5", "Transform", true },
        { "1.3.0", "Transform", false } };
    for (const auto& c : cases) {
        SceneFileScene fresh;
        const QByteArray xml = QByteArray("<?xml version=\"1.0\"?><mxscene><core version=\"") + c.version
            + "\"><objects><object type=\"Transform group\" uid=\"2000\" name=\"A\"/>"
              "<object type=\"Transform group\" uid=\"2001\" name=\"B\"/></objects>"
              "<connections><connect from=\"2000\" to=\"2001\" type=\""
            + c.type + "\"/></connections></core></mxscene>";
        MessageCapture quiet;
        ASSERT_EQ(fresh.loadText(xml), 1) << c.version;
        EXPECT_EQ(peer(fresh.scene->findNode(2001), "Transform", false) != nullptr, c.linked)
            << c.version << " " << c.type;
    }
}

TEST_F(SceneLoaderTest, CriticalErrorsOfTheSectionsRefuseTheFileAfterReadingIt)
{
    const struct
    {
        const char* section;
        const char* message;
    } cases[] = {
        { "<objects><thing/></objects>", "Element \"thing\" not known." },
        { "<objects><object type=\"Group\" uid=\"-1\" name=\"G\"/></objects>",
            "Given uid is not an unsigned int: \"-1\" (attribute \"uid\" of the element \"object\" named \"G\"); the "
            "scene file is refused." },
        { "<properties><object uid=\"x\"/></properties>",
            "Given uid is not an unsigned int: \"x\" (attribute \"uid\" of the element \"object\"); the scene file is "
            "refused." },
        { "<properties><other/></properties>", "\"properties\" element does not allow a sub-element with name other" },
        { "<properties><scene><prop/></scene></properties>",
            "\"properties\" element does not allow a sub-element with name prop" },
        { "<slots><thing/></slots>", "\"slots\" element does not allow a sub-element with name thing" },
        { "<connections><link/></connections>", "\"connections\" element does not allow a sub-element with name link" },
        { "<connections><connect from=\"1\"/></connections>",
            "Given uid is not an unsigned int: \"\" (attribute \"to\" of the element \"connect\"); the scene file is "
            "refused." },
        { "<property_connections><x/></property_connections>",
            "\"property_connections\" element does not allow a sub-element with name x" },
        { "<keyframes><thing/></keyframes>", "\"properties\" element does not allow a sub-element with name thing" },
        { "<statistics><object/></statistics>",
            "Given uid is not an unsigned int: \"\" (attribute \"uid\" of the element \"object\"); the scene file is "
            "refused." },
        { "<additional_data><block><entry/></block></additional_data>",
            "\"additional_data\" element does not allow a sub-element with name entry" },
        { "<objects><object type=\"Transform group\" uid=\"2000\" name=\"A\"></objects>",
            "Opening and ending tag mismatch." },
    };
    // A refused file changes nothing the next case could see, so one scene serves them all.
    SceneFileScene& fresh = files;
    const std::size_t managed = fresh.managedObjects().size();
    for (const auto& c : cases) {
        const QByteArray xml
            = QByteArray("<?xml version=\"1.0\"?>\n<mxscene><core version=\"5.1.0\">\n"
                         "<objects><object type=\"Transform group\" uid=\"2100\" name=\"Kept\"/></objects>\n")
            + c.section
            + "\n<additional_data><late><data key=\"k\" data=\"v\"/></late></additional_data>\n</core></mxscene>\n";
        MessageCapture capture;
        EXPECT_EQ(fresh.loadText(xml), 0) << c.section;
        EXPECT_TRUE(capture.contains(QtCriticalMsg, QStringLiteral("s.mxscene:4: ") + QString::fromLatin1(c.message)))
            << c.section;
        EXPECT_EQ(fresh.scene->findNode(2100), nullptr) << c.section;
        EXPECT_EQ(fresh.managedObjects().size(), managed) << c.section;
        EXPECT_EQ(fresh.scene->getCoreAdditionalData(QStringLiteral("late")), nullptr) << c.section;
    }
}

TEST_F(SceneLoaderTest, AnUnknownElementBetweenTwoBlocksIsSkippedAndTheBlockAfterItIsRead)
{
    // The element is reported and the file refused, but only once everything after it has been read: the warnings
    // and errors of the later blocks all reach the log.
    const struct
    {
        const char* where;
        const char* reported;
        const char* before;
        const char* after;
    } cases[] = {
        { "core", "Element \"foo\" not known.",
            "<objects><object type=\"Transform group\" uid=\"2100\" name=\"Kept\"/></objects>\n<foo/>\n",
            "<properties><object uid=\"2100\"><property name=\"noSuchAfter\" val=\"1\"/></object></properties>\n" },
        { "objects", "Element \"foo\" not known.",
            "<objects><object type=\"Transform group\" uid=\"2100\" name=\"Kept\"/><foo/>",
            "<object type=\"Transform group\" uid=\"2101\" name=\"After\"/></objects>\n<properties><object "
            "uid=\"2101\"><property name=\"noSuchAfter\" val=\"1\"/></object></properties>\n" },
        { "properties", "\"properties\" element does not allow a sub-element with name foo",
            "<objects><object type=\"Transform group\" uid=\"2100\" name=\"Kept\"/></objects>\n<properties><foo/>",
            "<object uid=\"2100\"><property name=\"noSuchAfter\" val=\"1\"/></object></properties>\n" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.where);
        const QByteArray xml = QByteArray("<?xml version=\"1.0\"?>\n<mxscene><core version=\"5.1.0\">\n") + c.before
            + c.after
            + "<additional_data><late><bad/></late></additional_data>\n</core>\n<foo><core/></foo>\n"
              "<additional_data><ui><worse/></ui></additional_data>\n</mxscene>\n";
        MessageCapture capture;
        EXPECT_EQ(files.loadText(xml), 0);
        const auto logged = [&capture](QtMsgType type, const QString& text) {
            const std::vector<QString> texts = capture.texts(type);
            return std::any_of(texts.begin(), texts.end(), [&](const QString& t) { return t.endsWith(text); });
        };
        EXPECT_TRUE(capture.contains(
            QtCriticalMsg, QStringLiteral("s.mxscene:%1: ").arg(lineOf(xml, "foo")) + QString::fromLatin1(c.reported)));
        EXPECT_TRUE(logged(QtWarningMsg,
            QStringLiteral("\"noSuchAfter\" for object \"%1\" does not exist. Ignoring it.")
                .arg(c.where == std::string("objects") ? "After" : "Kept")));
        for (const char* later : { "\"additional_data\" element does not allow a sub-element with name bad",
                 "\"additional_data\" element does not allow a sub-element with name worse" })
            EXPECT_TRUE(logged(QtCriticalMsg, QString::fromLatin1(later))) << later;
        EXPECT_TRUE(capture.contains(
            QtCriticalMsg, QStringLiteral("s.mxscene:%1: Element \"foo\" not known.").arg(lineOf(xml, "<foo><core"))));
        EXPECT_EQ(files.scene->findNode(2100), nullptr);
    }
}

TEST_F(SceneLoaderTest, ASceneOnlyLoadReadsNothingAfterTheScenesKeyframes)
{
    const QByteArray xml = R"(<?xml version="1.0"?>
<mxscene><core version="5.1.0">
<objects><object type="Transform group" uid="2000" name="A"/><object type="Transform group" uid="2001" name="B"/></objects>
<connections><connect from="2000" to="2001" fromId="Transform" toId="Transform"/></connections>
<properties>
<scene><property name="backgroundColor" r="9" g="9" b="9" a="9"/></scene>
<object uid="2000"><property name="rotationStart" val="4"/></object>
</properties>
<keyframes>
<scene><sequence name="viewFrameRate" enc="true"><k s="L|0|30"/></sequence></scene>
<object uid="2000"><sequence name="rotationStart" enc="true"><k s="L|0|1"/></sequence></object>
</keyframes>
<additional_data><rigid><data key="a" data="1"/></rigid></additional_data>
</core></mxscene>
)";
    MessageCapture quiet;
    ASSERT_EQ(files.loadText(xml, nullptr, true), 1);
    Scene& scene = *files.scene;
    Node* a = scene.findNode(2000);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(scene.findNode(2001), nullptr);
    EXPECT_FALSE(a->isInitialized()) << "a scene-only load adds the objects only";
    EXPECT_EQ(peer(scene.findNode(2001), "Transform", false), nullptr);
    EXPECT_EQ(scene.backgroundColor(), Color32(9, 9, 9, 9));
    EXPECT_NE(a->property("rotationStart").toDouble(), 4.0);
    ASSERT_NE(KeyframeManager::keyframes(&scene), nullptr);
    EXPECT_NE(KeyframeManager::keyframes(&scene)->getKeySequence("viewFrameRate"), nullptr);
    EXPECT_EQ(KeyframeManager::keyframes(a), nullptr);
    EXPECT_EQ(scene.getCoreAdditionalData(QStringLiteral("rigid")), nullptr);
}

TEST_F(SceneLoaderTest, RelativeFilePathsAreCheckedBesideTheSceneFile)
{
    QDir(files.dir.path()).mkpath(QStringLiteral("s/meshes"));
    // One file per path: a setting stored twice is named as such.
    const QByteArray xml = R"(<?xml version="1.0"?>
<mxscene><core version="5.1.0"><properties><scene>
<property name="cacheDir" val="PATH"/>
</scene></properties></core></mxscene>
)";
    const QString base = files.dir.path() + QStringLiteral("/s/");
    for (const char* path : { "meshes/", "missing/a.obj", "" }) {
        SCOPED_TRACE(path);
        MessageCapture capture;
        ASSERT_EQ(files.loadText(QByteArray(xml).replace("PATH", path)), 1);
        if (QByteArray(path) == "missing/a.obj") {
            EXPECT_TRUE(hasFileWarning(capture,
                QStringLiteral("Object \"Scene\", path for property \"cacheDir\" not found: \"%1missing/a.obj\"")
                    .arg(base),
                3));
            EXPECT_EQ(capture.texts(QtWarningMsg).size(), 1u);
        } else {
            // "meshes/" names the folder without its slash; the empty path names the existing data folder.
            EXPECT_TRUE(capture.texts(QtWarningMsg).empty()) << joined(capture.texts(QtWarningMsg));
        }
    }
}

TEST_F(SceneLoaderTest, OlderFilesHandTheirFrameRangesAndThreadSwitchToTheScene)
{
    const QByteArray xml = R"(<?xml version="1.0"?>
<mxscene><core version="%1"/>
<additional_data><gui><data key="lastSimulationFrame" data="100"/><data key="firstPlaybackFrame" data="25"/>
<data key="lastPlaybackFrame" data="150"/></gui></additional_data></mxscene>
)";
    {
        SceneFileScene old;
        ASSERT_FALSE(old.scene->individualNrOfThreads());
        ASSERT_EQ(old.loadText(QByteArray(xml).replace("%1", "1.5.0")), 1);
        // One piece of 50 frames per second in both mappers.
        EXPECT_EQ(old.scene->simulationEnd(), TimeDuration(2.0));
        EXPECT_EQ(old.scene->playbackPostprocessStart(), TimeDuration(0.5));
        EXPECT_EQ(old.scene->playbackPostprocessEnd(), TimeDuration(3.0));
        EXPECT_TRUE(old.scene->individualNrOfThreads());
        EXPECT_EQ(old.scene->getUiAdditionalData(QStringLiteral("gui"))->version(), Version(1, 5, 0));
    }
    SceneFileScene current;
    const TimeDuration end = current.scene->simulationEnd();
    ASSERT_EQ(current.loadText(QByteArray(xml).replace("%1", "3.0.0")), 1);
    EXPECT_EQ(current.scene->simulationEnd(), end);
    EXPECT_FALSE(current.scene->individualNrOfThreads());
}

TEST_F(SceneLoaderTest, StoredValuesTheSettersWouldRefuseAreNamedAndTheSettingsKeepTheirValues)
{
    const QByteArray xml = R"(<?xml version="1.0"?>
<mxscene><core version="5.1.0"><objects><object type="Merix Solver" uid="2000" name="Liquid"/></objects>
<properties><scene>
<property name="simulationFrameRate" val="RATE"/><property name="viewFrameRate" val="RATE"/>
<property name="threads" val="THREADS"/>
</scene><object uid="2000"><property name="spacing" val="SPACING"/></object></properties></core></mxscene>
)";
    struct Case
    {
        const char* text;
        const char* spacingCause; ///< null: taken
        const char* rateCause;
        const char* threadCause;
    };
    const char* noNumber = "It is not a number.";
    const char* spacing = "is refused: particle spacings lie between 1e-09 m and 1e+06 m.";
    const char* rate = "is refused: frame rates lie between ";
    const char* whole = "It is not a whole number.";
    const char* notPositive = "is refused: Spacing must be a positive number. It keeps ";
    const char* rateNotPositive = "is refused: Framerate must be greater than 0! It keeps ";
    const Case cases[] = {
        { "nan", notPositive, rateNotPositive, whole },
        { "inf", spacing, rate, whole },
        { "-1e308", notPositive, rateNotPositive, whole },
        { "1e308", spacing, rate, whole },
        { "99999999999", spacing, rate, whole },
        { "1e-320", spacing, rate, whole },
        { "0", notPositive, rateNotPositive, nullptr },
        { "-1", notPositive, rateNotPositive, "The number of threads must not be negative." },
        { "1,5", noNumber, noNumber, whole },
        { "", noNumber, noNumber, whole },
        { "abc", noNumber, noNumber, whole },
        { "0.01", nullptr, nullptr, whole },
        { "2", nullptr, nullptr, nullptr },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        SceneFileScene file;
        Scene& scene = *file.scene;
        const double rateBefore = scene.simulationFrameRate();
        const int threadsBefore = scene.threads();
        MessageCapture capture;
        QByteArray text = xml;
        text.replace("RATE", c.text).replace("THREADS", c.text).replace("SPACING", c.text);
        ASSERT_EQ(file.loadText(text), 1);
        ParticleSolver* liquid = nullptr;
        for (Node* node : file.managedObjects())
            if (node->objectName() == QStringLiteral("Liquid"))
                liquid = dynamic_cast<ParticleSolver*>(node);
        ASSERT_NE(liquid, nullptr);
        const auto refused = [&](const char* property, const char* object, const char* cause) {
            const QString start = QStringLiteral("The stored value \"%1\" of \"%2\" of \"%3\" is refused: ")
                                      .arg(QString::fromLatin1(c.text), QLatin1String(property), QLatin1String(object));
            for (const QString& warning : capture.texts(QtWarningMsg))
                if (warning.contains(start) && warning.contains(QLatin1String(cause))
                    && warning.contains(QStringLiteral(" It keeps ")))
                    return true;
            return false;
        };
        if (c.spacingCause) {
            EXPECT_TRUE(refused("spacing", "Liquid", c.spacingCause));
            // The solver's default spacing, named in the warning.
            EXPECT_TRUE(refused(
                "spacing", "Liquid", QStringLiteral(" It keeps %1.").arg(liquid->spacing()).toUtf8().constData()));
            EXPECT_TRUE(liquid->spacing() > 0.0 && liquid->spacing() < 1.0);
        } else {
            EXPECT_EQ(liquid->spacing(), QByteArray(c.text).toDouble());
        }
        if (c.rateCause) {
            EXPECT_TRUE(refused("simulationFrameRate", "Scene", c.rateCause));
            EXPECT_TRUE(refused("viewFrameRate", "Scene", c.rateCause));
            EXPECT_EQ(scene.simulationFrameRate(), rateBefore);
            EXPECT_EQ(scene.viewFrameRate(), rateBefore);
        }
        if (c.threadCause) {
            EXPECT_TRUE(refused("threads", "Scene", c.threadCause));
            EXPECT_EQ(scene.threads(), threadsBefore);
        }
        // No setter warned on its own: every refusal names the stored text.
        for (const QString& warning : capture.texts(QtWarningMsg))
            EXPECT_TRUE(
                warning.contains(QStringLiteral("The stored value \"")) || !warning.contains(QStringLiteral("refused")))
                << warning.toStdString();
        EXPECT_FALSE(capture.contains(QtWarningMsg, QStringLiteral("Framerate must be greater than 0!")));
    }
}

TEST_F(SceneLoaderTest, StoredValuesPassTheChecksAScriptsSetterPasses)
{
    // Any setting, not only those with checks of their own: a stored number outside the setting's range, or one
    // that is not finite, is refused as a script's setter refuses it.
    const QByteArray xml = R"(<?xml version="1.0"?>
<mxscene><core version="5.1.0"><objects><object type="Merix Solver" uid="2000" name="Liquid"/></objects>
<properties><object uid="2000"><property name="opacity" val="OPACITY"/></object></properties></core></mxscene>
)";
    for (const char* text : { "nan", "inf", "1.5", "-0.25", "0.5" }) {
        SCOPED_TRACE(text);
        SceneFileScene file;
        MessageCapture capture;
        ASSERT_EQ(file.loadText(QByteArray(xml).replace("OPACITY", text)), 1);
        ParticleSolver* liquid = nullptr;
        for (Node* node : file.managedObjects())
            if (node->objectName() == QStringLiteral("Liquid"))
                liquid = dynamic_cast<ParticleSolver*>(node);
        ASSERT_NE(liquid, nullptr);
        const double opacity = liquid->property("opacity").toDouble();
        const QString start = QStringLiteral("The stored value \"%1\" of \"opacity\" of \"Liquid\" is refused: The ")
                                  .arg(QLatin1String(text));
        bool named = false;
        for (const QString& warning : capture.texts(QtWarningMsg))
            named = named
                || (warning.contains(start) && warning.contains(QStringLiteral("\"opacity\""))
                    && warning.contains(QStringLiteral(" It keeps %1.").arg(opacity)));
        if (QByteArray(text) == "0.5") {
            EXPECT_EQ(opacity, 0.5);
            EXPECT_FALSE(named);
        } else {
            EXPECT_TRUE(named);
            EXPECT_TRUE(opacity >= 0.0 && opacity <= 1.0) << opacity;
        }
    }
}

/// A liquid, a transform group, a one-time source and the scene's settings, with one stored value put in at
/// line 5.
QByteArray hostileValueFile(const char* target, const QByteArray& property)
{
    QByteArray open = QByteArray("<object uid=\"") + target + "\">";
    if (QByteArray(target) == "scene")
        open = "<scene>";
    const QByteArray close = QByteArray(target) == "scene" ? "</scene>" : "</object>";
    return QByteArray(R"(<?xml version="1.0"?>
<mxscene><core version="5.1.0"><objects><object type="Merix Solver" uid="2000" name="Liquid"/>
<object type="Transform group" uid="2001" name="Tank"/><object type="Volume Source" uid="2002" name="Block"/>
</objects><properties>)")
        + open + "\n" + property + "\n" + close + "</properties></core></mxscene>\n";
}

TEST_F(SceneLoaderTest, StoredValuesThatDoNotReadAreNamedWithFileLineObjectAndSettingAndTheSettingKeepsItsValue)
{
    struct Case
    {
        const char* target; ///< a uid of hostileValueFile, or "scene"
        const char* object;
        const char* name;
        const char* attributes;
        const char* stored; ///< as the warning shows it
        const char* cause;
    };
    const char* component = "The component \"y\" is missing or no number.";
    const char* notNumber = "It is not a number.";
    const char* notWhole = "It is not a whole number.";
    const char* notDuration = "It is not a duration of 0 or more (such as \"2s\" or \"1m:30s\").";
    const char* noUnit = "No unit has this name.";
    const char* noTruth = "It is neither \"true\" nor \"false\".";
    const Case cases[] = {
        // The liquid compresses its frames by default: "yes" read as false turned that off without a word.
        { "2000", "Liquid", "useCompression", R"(val="yes")", "\"yes\"", noTruth },
        { "2000", "Liquid", "useCompression", R"(val="1")", "\"1\"", noTruth },
        { "2000", "Liquid", "useCompression", R"(val="on")", "\"on\"", noTruth },
        { "2000", "Liquid", "useCompression", R"(val="")", "\"\"", noTruth },
        { "2001", "Tank", "position", R"(x="1" y="" z="3")", "(x=1, y=, z=3)", component },
        { "2001", "Tank", "position", R"(x="1" y="high" z="3")", "(x=1, y=high, z=3)", component },
        { "2001", "Tank", "position", R"(x="1" z="3")", "(x=1, z=3)", component },
        { "2001", "Tank", "position", R"(x="1e400")", "(x=1e400)",
            "The components \"x\", \"y\", \"z\" are missing or no number." },
        { "2000", "Liquid", "opacity", R"(val="1e400")", "\"1e400\"", notNumber },
        { "2000", "Liquid", "opacity", R"(val="")", "\"\"", notNumber },
        { "2000", "Liquid", "maximumParticleVBOSize", R"(val="1e308")", "\"1e308\"", notWhole },
        { "2000", "Liquid", "maximumParticleVBOSize", R"(val="nan")", "\"nan\"", notWhole },
        { "2000", "Liquid", "maximumParticleVBOSize", R"(val="99999999999")", "\"99999999999\"", notWhole },
        { "2002", "Block", "emitFrame", R"(val="1e308")", "\"1e308\"", notWhole },
        { "2002", "Block", "emitFrame", R"(val="nan")", "\"nan\"", notWhole },
        { "2002", "Block", "emitFrame", R"(val="99999999999")", "\"99999999999\"", notWhole },
        { "scene", "Scene", "simulationEnd", R"(val="10 parsecs")", "\"10 parsecs\"", notDuration },
        { "scene", "Scene", "simulationEnd", R"(val="")", "\"\"", notDuration },
        { "scene", "Scene", "simulationEnd", R"(val="nan s")", "\"nan s\"", notDuration },
        { "scene", "Scene", "simulationEnd", R"(val="-5s")", "\"-5s\"", notDuration },
        { "scene", "Scene", "lengthUnit", R"(val="parsec")", "\"parsec\"", noUnit },
        { "scene", "Scene", "lengthUnit", R"(val="")", "\"\"", "The unit \"\" is no unit of length." },
        { "scene", "Scene", "lengthUnit", R"(val="s")", "\"s\"", "The unit \"s\" is no unit of length." },
        { "scene", "Scene", "timeUnit", R"(val="furlong")", "\"furlong\"", noUnit },
    };
    // The values the settings have when the file does not store them.
    SceneFileScene plain;
    {
        MessageCapture quiet;
        ASSERT_EQ(plain.loadText(hostileValueFile("scene", "")), 1);
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + c.attributes);
        SceneFileScene file;
        MessageCapture capture;
        const QByteArray property = QByteArray("<property name=\"") + c.name + "\" " + c.attributes + "/>";
        ASSERT_EQ(file.loadText(hostileValueFile(c.target, property)), 1)
            << "one value never refuses the file: " << joined(capture.texts(QtCriticalMsg));
        const auto objectOf = [&](SceneFileScene& in) -> QObject* {
            return QByteArray(c.target) == "scene" ? static_cast<QObject*>(in.scene.get())
                                                   : in.byName(QString::fromLatin1(c.object));
        };
        QObject* before = objectOf(plain);
        QObject* after = objectOf(file);
        ASSERT_TRUE(before && after);
        const QMetaProperty meta = after->metaObject()->property(after->metaObject()->indexOfProperty(c.name));
        const QString kept = SceneLoader::valueText(meta, before->property(c.name));
        EXPECT_EQ(SceneLoader::valueText(meta, after->property(c.name)), kept);
        EXPECT_FALSE(kept.isEmpty());
        EXPECT_TRUE(hasFileWarning(capture,
            QStringLiteral("The stored value %1 of \"%2\" of \"%3\" is refused: %4 It keeps %5.")
                .arg(QString::fromUtf8(c.stored), QLatin1String(c.name), QLatin1String(c.object),
                    QString::fromUtf8(c.cause), kept),
            5))
            << joined(capture.texts(QtWarningMsg));
    }
}

TEST_F(SceneLoaderTest, StoredValuesThatReadAreTakenInEveryForm)
{
    // What the saver writes and older files hold still reads.
    SceneFileScene file;
    MessageCapture capture;
    ASSERT_EQ(file.loadText(hostileValueFile("scene",
                  R"(<property name="simulationEnd" val="1m:30s"/><property name="simulationStart" val="250ms"/>
<property name="lengthUnit" val="cm"/><property name="threads" val="3"/>)")),
        1);
    EXPECT_EQ(file.scene->simulationEnd().toSeconds(), 90.0);
    EXPECT_EQ(file.scene->simulationStart().toSeconds(), 0.25);
    EXPECT_EQ(file.scene->lengthUnit().abbreviation(), "cm");
    for (const QString& warning : capture.texts(QtWarningMsg))
        EXPECT_FALSE(warning.contains(QStringLiteral("is refused"))) << warning.toStdString();
}

TEST_F(SceneLoaderTest, AStoredRangeWhoseStartIsNotBeforeItsEndKeepsTheRangeBeforeIt)
{
    SceneFileScene file;
    const TimeDuration start = file.scene->simulationStart();
    const TimeDuration end = file.scene->simulationEnd();
    MessageCapture capture;
    ASSERT_EQ(file.loadText(hostileValueFile(
                  "scene", R"(<property name="simulationStart" val="20s"/><property name="simulationEnd" val="5s"/>)")),
        1);
    EXPECT_EQ(file.scene->simulationStart(), start);
    EXPECT_EQ(file.scene->simulationEnd(), end);
    EXPECT_TRUE(hasFileWarning(capture,
        QStringLiteral("The stored simulation range from 20s to 5s of \"Scene\" is refused: the start must lie before "
                       "the end. It keeps %1 to %2.")
            .arg(start.toString(), end.toString())));
}

TEST_F(SceneLoaderTest, SectionsInAnyOrderReadTheSame)
{
    const QByteArray objects = R"(<objects><object type="Merix Solver" uid="2000" name="Liquid"/>
<object type="Transform group" uid="2001" name="Tank"/></objects>)";
    const QByteArray rest = R"(<properties><object uid="2000"><property name="opacity" val="0.25"/></object>
<object uid="2001"><property name="position" x="1" y="2" z="3"/></object></properties>
<keyframes><object uid="2001"><sequence name="rotationStart" enc="true"><k s="L|0|1"/><k s="L|1|2"/></sequence>
</object></keyframes>)";
    for (const bool objectsFirst : { true, false }) {
        SCOPED_TRACE(objectsFirst);
        SceneFileScene file;
        MessageCapture capture;
        const QByteArray sections = objectsFirst ? objects + "\n" + rest : rest + "\n" + objects;
        ASSERT_EQ(file.loadText("<?xml version=\"1.0\"?>\n<mxscene><core version=\"5.1.0\">\n" + sections
                      + "\n</core></mxscene>\n"),
            1);
        EXPECT_EQ(file.byName(QStringLiteral("Liquid"))->property("opacity").toDouble(), 0.25);
        EXPECT_EQ(static_cast<Spatial*>(file.byName(QStringLiteral("Tank")))->position(), Math::vec3d(1.0, 2.0, 3.0));
        const Keyframes* keyframes = KeyframeManager::keyframes(file.byName(QStringLiteral("Tank")));
        ASSERT_NE(keyframes, nullptr);
        EXPECT_EQ(keyframes->getKeySequence("rotationStart")->keys().size(), 2u);
        EXPECT_TRUE(capture.texts(QtWarningMsg).empty()) << joined(capture.texts(QtWarningMsg));
    }
}

TEST_F(SceneLoaderTest, TwiceStoredBlocksLinesAndNamesAreNamedAndTheFirstIsKept)
{
    const QByteArray xml = R"(<?xml version="1.0"?>
<mxscene><core version="5.1.0"><objects><object type="Merix Solver" uid="2000" name="Liquid"/>
<object type="Merix Solver" uid="2002" name="Liquid" mark="name"/></objects><properties>
<object uid="2000"><property name="opacity" val="0.25"/>
<property name="opacity" val="0.75" mark="line"/></object>
<object uid="2000" mark="block"><property name="opacity" val="0.5"/></object>
</properties></core></mxscene>
)";
    SceneFileScene file;
    MessageCapture capture;
    ASSERT_EQ(file.loadText(xml), 1);
    Node* first = file.scene->findNode(2000);
    Node* second = file.scene->findNode(2002);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->objectName(), QStringLiteral("Liquid"));
    EXPECT_EQ(second->objectName(), QStringLiteral("Liquid_2"));
    EXPECT_EQ(first->property("opacity").toDouble(), 0.25);
    EXPECT_TRUE(hasFileWarning(capture,
        QStringLiteral("Object name \"Liquid\" is used twice; the object with uid 2002 is loaded as \"Liquid_2\"."),
        lineOf(xml, "mark=\"name\"")));
    EXPECT_TRUE(hasFileWarning(capture,
        QStringLiteral("Property \"opacity\" of \"Liquid\" is stored twice; this later value is skipped."),
        lineOf(xml, "mark=\"line\"")));
    EXPECT_TRUE(hasFileWarning(capture,
        QStringLiteral("The settings of \"Liquid\" are stored twice; this later block is skipped."),
        lineOf(xml, "mark=\"block\"")));
}

TEST_F(SceneLoaderTest, ACutFileNamesItsCauseOnce)
{
    const QByteArray whole = R"(<?xml version="1.0"?>
<mxscene><core version="5.1.0"><objects><object type="Merix Solver" uid="2000" name="Liquid"/></objects>
<properties><object uid="2000"><property name="opacity" val="0.25"/></object></properties></core></mxscene>
)";
    for (const int length : { 60, 150, 200, int(whole.size()) - 12 }) {
        SCOPED_TRACE(length);
        SceneFileScene file;
        MessageCapture capture;
        EXPECT_EQ(file.loadText(whole.left(length)), 0);
        EXPECT_EQ(capture.texts(QtCriticalMsg).size(), 1u) << joined(capture.texts(QtCriticalMsg));
    }
}

} // namespace
} // namespace Merix::Core
