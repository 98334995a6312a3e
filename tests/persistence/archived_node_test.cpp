#include "scene_file_support.h"

#include "common/message_capture.h"
#include "core/keyframes/curve.h"
#include "core/keyframes/key_sequence.h"
#include "core/keyframes/keyframe.h"
#include "core/objects/connection_slot_interface.h"
#include "core/objects/frame_info.h"
#include "core/objects/keyframe_manager.h"
#include "core/objects/keyframes.h"
#include "core/objects/slot_factory.h"
#include "core/objects/variant_ids.h"
#include "core/persistence/archived_node.h"
#include "core/persistence/archived_node_serializer.h"
#include "core/scene/merix_core.h"
#include "core/utility/color32.h"
#include "core/utility/math/euler.h"
#include "core/utility/math/matrix.h"
#include "core/utility/math/quat.h"
#include "core/utility/math/vec.h"

#include <QtCore/QBuffer>
#include <QtCore/QSize>
#include <QtCore/QXmlStreamReader>

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>

namespace Merix::Core {
namespace {

using Test::MessageCapture;
using Test::SceneFileScene;

class ArchivedNodes : public ::testing::Test
{
protected:
    void SetUp() override { MerixCore::registerCustomQVariantTypes(); }

    static QByteArray write(const std::vector<ArchivedNode>& nodes)
    {
        QByteArray bytes;
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::WriteOnly);
        ArchivedNodeSerializer::writeArchivedNodesToBuffer(nodes, &buffer);
        return bytes;
    }

    static std::vector<ArchivedNode> read(
        QByteArray bytes, bool checkVersion = false, bool keep = false, bool* complete = nullptr)
    {
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::ReadOnly);
        return ArchivedNodeSerializer::readArchivedNodesFromBuffer(&buffer, true, checkVersion, keep, complete);
    }

    static QByteArray document(const char* objects, const char* version = "5.1.0")
    {
        return QByteArray("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<objects merixcore_version=\"") + version + "\">"
            + objects + "</objects>\n";
    }

    /// The value of one "p" element under its own descriptor.
    static QVariant value(const char* element)
    {
        QXmlStreamReader reader { QByteArray(element) };
        reader.readNextStartElement();
        return ArchivedNodeSerializer::readQVariant(
            reader, ArchivedNodeSerializer::readMetaPropertyWrapper(reader.attributes()));
    }

    static MetaPropertyWrapper user(int id) { return MetaPropertyWrapper(false, QMetaType::User, id); }
};

TEST_F(ArchivedNodes, WriterProducesTheReferenceDocument)
{
    const VariantIds& ids = *VariantIds::Instance();
    ArchivedNode node;
    node.typeName = QStringLiteral("Transform group");
    node.name = QStringLiteral("Box");
    node.uniqueId = 7;
    node.properties = {
        { QStringLiteral("mode"), MetaPropertyWrapper(true, QMetaType::Int, QMetaType::Int), 3 },
        { QStringLiteral("position"), user(ids.m_Vec3d), QVariant::fromValue(Math::vec3d(0.1234567, 2.0, -1e7)) },
        { QStringLiteral("turn"), user(ids.m_Quatd), QVariant::fromValue(Math::quatd()) },
        { QStringLiteral("color"), user(ids.m_Color32), QVariant::fromValue(Color32(255, 128, 0, 255)) },
        { QStringLiteral("frames"), user(ids.m_FrameInfo), QVariant::fromValue(FrameInfo { 10, 20, true }) },
        { QStringLiteral("matrix"), user(ids.m_Matrix44d), QVariant::fromValue(Math::matrix44d()) },
        { QStringLiteral("size"), MetaPropertyWrapper(false, QMetaType::QSize, QMetaType::QSize), QSize(640, 480) },
        { QStringLiteral("radius"), MetaPropertyWrapper(false, QMetaType::Double, QMetaType::Double), 0.25 },
    };
    node.slotList
        = { { QStringLiteral("TriangleMesh"), QStringLiteral("mesh"), QStringLiteral("Mesh in"), -1, false } };
    node.connections = { { QStringLiteral("Transform"), QStringLiteral("Transform"), true, 9, QStringLiteral("Child"),
        QStringLiteral("Transform group") } };
    ArchivedKeyframeSequence sequence;
    sequence.name = QStringLiteral("mode");
    sequence.locked = true;
    sequence.descriptor = MetaPropertyWrapper(true, QMetaType::Int, QMetaType::Int);
    sequence.keys
        = { { 12.3456789, 2, Constants::CurveType::Step, false }, { 1e6, 1, Constants::CurveType::Linear, true } };
    ArchivedKeyframeSequence empty;
    empty.name = QStringLiteral("radius");
    node.keyframeSequences = { sequence, empty };
    ArchivedNode unnamed = node;
    unnamed.name.clear();
    ArchivedNode bare;
    bare.typeName = QStringLiteral("Gravity");
    bare.name = QStringLiteral("G");

    EXPECT_EQ(
        QString::fromUtf8(write({ unnamed, node, bare })), QStringLiteral(R"(<?xml version="1.0" encoding="UTF-8"?>
<objects merixcore_version="5.1.0">
    <object>
        <type>Transform group</type>
        <name>Box</name>
        <uniqueID>7</uniqueID>
        <properties>
            <p name="mode" isEnum="1" typeId="2" userTypeId="2" val="3"/>
            <p name="position" isEnum="0" typeId="1024" userTypeId="10" x="0.1234567" y="2" z="-1e+07"/>
            <p name="turn" isEnum="0" typeId="1024" userTypeId="20" x="0" y="0" z="0" w="1"/>
            <p name="color" isEnum="0" typeId="1024" userTypeId="11" r="255" g="128" b="0" a="255"/>
            <p name="frames" isEnum="0" typeId="1024" userTypeId="15" first="10" last="20" complete="1"/>
            <p name="matrix" isEnum="0" typeId="1024" userTypeId="22"/>
            <p name="size" isEnum="0" typeId="21" userTypeId="21" width="640" height="480"/>
            <p name="radius" isEnum="0" typeId="6" userTypeId="6" val="0.25"/>
        </properties>
        <slots>
            <s isOutput="0" type="TriangleMesh" id="mesh" label="Mesh in" numAllowedConnections="-1"/>
        </slots>
        <connections>
            <c isOutput="1" to="9" toName="Child" toType="Transform group" fromId="Transform" toId="Transform"/>
        </connections>
        <keyframes>
            <sequence name="mode" locked="1" smoothed="0" isEnum="1" typeId="2" userTypeId="2">
                <k time="12.3456789" curveType="8" val="2"/>
                <l time="1e+06" curveType="0" val="1"/>
            </sequence>
        </keyframes>
    </object>
    <object>
        <type>Gravity</type>
        <name>G</name>
        <uniqueID>0</uniqueID>
        <properties/>
    </object>
</objects>
)"));

    EXPECT_EQ(QString::fromUtf8(write({})), QStringLiteral(R"(<?xml version="1.0" encoding="UTF-8"?>
<objects merixcore_version="5.1.0"/>
)"));
}

TEST_F(ArchivedNodes, WriterRefusesTypesWithoutIdAndFailingDevices)
{
    ArchivedNode node;
    node.typeName = QStringLiteral("T");
    node.name = QStringLiteral("N");
    node.properties = { { QStringLiteral("t"), user(VariantIds::Instance()->m_TimeDuration), QVariant() } };
    {
        MessageCapture capture;
        EXPECT_THROW(
            try { write({ node }); } catch (const std::runtime_error& error) {
                EXPECT_STREQ(error.what(), "Could not find QMetaType!");
                throw;
            },
            std::runtime_error);
        EXPECT_TRUE(capture.contains(QtCriticalMsg, QStringLiteral("Could not find QMetaType!")));
    }
    node.properties.clear();
    QByteArray bytes;
    QBuffer readOnly(&bytes);
    readOnly.open(QIODevice::ReadOnly);
    MessageCapture capture;
    EXPECT_THROW(
        try { ArchivedNodeSerializer::writeArchivedNodesToBuffer({ node }, &readOnly); } catch (
            const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), "Could not write archived nodes!");
            throw;
        },
        std::runtime_error);
    EXPECT_TRUE(capture.contains(QtCriticalMsg, QStringLiteral("Could not write archived nodes!")));
}

TEST_F(ArchivedNodes, ReaderAcceptsWhatItKnowsAndRefusesWholeBuffersAsDocumented)
{
    {
        MessageCapture capture;
        EXPECT_TRUE(read(QByteArray()).empty());
        EXPECT_TRUE(capture.contains(QtCriticalMsg, QStringLiteral("Buffer:1: Unknown or incorrect XML header.")));
    }
    {
        MessageCapture capture;
        EXPECT_TRUE(read("just a line of text\n").empty());
        EXPECT_FALSE(capture.texts(QtCriticalMsg).empty());
    }
    {
        MessageCapture capture;
        EXPECT_TRUE(read("<?xml version=\"1.0\"?>\n<mxscene><object/></mxscene>\n").empty());
        EXPECT_TRUE(capture.messages().empty());
    }
    EXPECT_THROW(read("<?xml version=\"1.0\"?>\n<objects><object/></objects>\n"), std::invalid_argument);
    EXPECT_THROW(read("<?xml version=\"1.0\"?>\n<objects/>\n", false), std::invalid_argument);
    EXPECT_TRUE(read(document("")).empty());
    {
        MessageCapture capture;
        EXPECT_TRUE(read(document("<object><type>T</type><name>N</name></object>", "5.1.0-beta1"), true).empty());
        EXPECT_TRUE(capture.contains(
            QtWarningMsg, QStringLiteral("Objects are from other Calvento versions and cannot be inserted.")));
    }
    EXPECT_EQ(read(document("<object><type>T</type><name>N</name></object>", "5.1.0+other"), true).size(), 1u);

    // Incomplete objects, odd texts, unknown elements anywhere, repeated fields.
    const QByteArray objects = document(R"(
<object><type>T</type></object>
<object><foo><type>X</type></foo><name>First</name><type>T</type><uniqueID>abc</uniqueID>
  <properties><q name="skip"/><p name="r" isEnum="0" typeId="6" userTypeId="6" val="0.25"/></properties>
  <slots><s isOutput="2" type="TriangleMesh" id="m" label="L" numAllowedConnections="x"/></slots>
  <connections><c isOutput="true" to="12" toName="P" toType="T" fromId="a" toId="b"/></connections>
  <keyframes><sequence name="v" locked="2" smoothed="true" isEnum="0" typeId="1024" userTypeId="9">
    <k time="1" curveType="3" x="1.5"/><l time="2" curveType="5" val="1"/><bogus/><k time="x" x="2" y="3"/>
  </sequence></keyframes>
  <name>Renamed</name>
</object>
<other><object><type>Hidden</type><name>H</name></object></other>
)");
    EXPECT_EQ(read(objects).size(), 1u);
    const std::vector<ArchivedNode> kept = read(objects, false, true);
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[0].typeName, QStringLiteral("T"));
    EXPECT_TRUE(kept[0].name.isEmpty());
    const ArchivedNode& node = kept[1];
    EXPECT_EQ(node.name, QStringLiteral("Renamed"));
    EXPECT_EQ(node.uniqueId, 0u);
    ASSERT_EQ(node.properties.size(), 1u);
    EXPECT_EQ(node.properties[0].value, QVariant(0.25));
    ASSERT_EQ(node.slotList.size(), 1u);
    EXPECT_TRUE(node.slotList[0].isOutput);
    EXPECT_EQ(node.slotList[0].connectionLimit, 0);
    ASSERT_EQ(node.connections.size(), 1u);
    EXPECT_FALSE(node.connections[0].isOutput);
    EXPECT_EQ(node.connections[0].to, 12u);
    ASSERT_EQ(node.keyframeSequences.size(), 1u);
    const ArchivedKeyframeSequence& sequence = node.keyframeSequences[0];
    EXPECT_TRUE(sequence.locked);
    EXPECT_FALSE(sequence.smoothed);
    EXPECT_EQ(sequence.descriptor.userTypeId, VariantIds::Instance()->m_Vec3f);
    ASSERT_EQ(sequence.keys.size(), 3u);
    EXPECT_EQ(sequence.keys[0].value.value<Math::vec3f>(), Math::vec3f(1.5f, 0.0f, 0.0f));
    EXPECT_EQ(sequence.keys[0].curveType, Constants::CurveType::CubicIncrease);
    EXPECT_TRUE(sequence.keys[1].isLoop);
    EXPECT_EQ(sequence.keys[1].value, QVariant(1));
    EXPECT_EQ(sequence.keys[1].curveType, Constants::CurveType::Linear);
    EXPECT_EQ(sequence.keys[2].time, 0.0);
    EXPECT_EQ(sequence.keys[2].value.value<Math::vec3f>(), Math::vec3f(2.0f, 3.0f, 0.0f));

    // An unknown persistent id ends the whole read.
    MessageCapture capture;
    EXPECT_THROW(read(document(R"(<object><type>T</type><name>A</name></object>
<object><type>T</type><name>B</name><properties><p name="x" typeId="1024" userTypeId="50"/></properties></object>)")),
        std::runtime_error);
    EXPECT_TRUE(capture.contains(QtCriticalMsg, QStringLiteral("Unknown type ID!")));
}

TEST_F(ArchivedNodes, ValuesAreReadFromTheirAtomicOrComponentForm)
{
    const VariantIds& ids = *VariantIds::Instance();
    EXPECT_EQ(value(R"(<p isEnum="1" typeId="2" val="3"/>)"), QVariant(3));
    EXPECT_FALSE(value(R"(<p isEnum="1" typeId="2" val="Fast"/>)").isValid());
    EXPECT_EQ(value(R"(<p typeId="6" val="0.25"/>)"), QVariant(0.25));
    EXPECT_EQ(
        value(R"(<p typeId="1024" userTypeId="9" x="1.5"/>)").value<Math::vec3f>(), Math::vec3f(1.5f, 0.0f, 0.0f));
    EXPECT_EQ(value(R"(<p typeId="1024" userTypeId="9" val="7" x="1" y="2" z="3"/>)").value<Math::vec3f>(),
        Math::vec3f(1.0f, 2.0f, 3.0f));
    EXPECT_EQ(value(R"(<p typeId="1024" userTypeId="11" r="300" g="1" b="2" a="-1"/>)").value<Color32>(),
        Color32(44, 1, 2, 255));
    EXPECT_TRUE(
        value(R"(<p typeId="1024" userTypeId="15" first="1" last="2" complete="2"/>)").value<FrameInfo>().complete);
    EXPECT_EQ(value(R"(<p typeId="21" width="640" height="480"/>)"), QVariant(QSize(640, 480)));
    EXPECT_EQ(value(R"(<p typeId="21" val="" width="640" height="480"/>)"), QVariant(QSize(640, 480)));
    EXPECT_EQ(value(R"(<p typeId="1024" userTypeId="20" x="0.5" w="0.25"/>)").value<Math::quatd>(),
        Math::quatd(0.25, 0.5, 0.0, 0.0));
    EXPECT_EQ(ArchivedNodeSerializer::readMetaPropertyWrapper(QXmlStreamAttributes()).typeId, 0);

    struct Unreadable
    {
        const char* element;
        QString warning;
    } unreadable[] = {
        { R"(<p typeId="6"/>)", QStringLiteral("\"QVariant with type \\\"6\\\" unknown.\"") },
        { R"(<p typeId="12" val="abc"/>)", QStringLiteral("\"QVariant with type \\\"12\\\" unknown.\"") },
        { R"(<p typeId="1024" userTypeId="22" x="1"/>)",
            QStringLiteral("\"QVariant with user type \\\"%1\\\" unknown.\"").arg(ids.m_Matrix44d) },
    };
    for (const Unreadable& c : unreadable) {
        MessageCapture capture;
        EXPECT_FALSE(value(c.element).isValid()) << c.element;
        EXPECT_TRUE(capture.contains(QtWarningMsg, c.warning)) << c.element;
    }
    for (const char* element : { R"(<p typeId="1024" userTypeId="50"/>)", R"(<p typeId="1024" userTypeId="-1"/>)" })
        EXPECT_THROW(value(element), std::runtime_error) << element;
}

TEST_F(ArchivedNodes, AValueWithoutItsTextIsLeftOutOfTheRestoredNode)
{
    // A double written without "val" warns and stays out of the node; its neighbour is read and written.
    const std::vector<ArchivedNode> nodes = [&] {
        MessageCapture capture;
        auto read = this->read(document(R"(<object><type>Transform group</type><name>A</name><properties>
            <p name="rotationsPerSecond" typeId="6"/><p name="rotationStart" typeId="6" val="0.25"/>
            </properties></object>)"));
        EXPECT_TRUE(capture.contains(QtWarningMsg, QStringLiteral("\"QVariant with type \\\"6\\\" unknown.\"")));
        return read;
    }();
    ASSERT_EQ(nodes.size(), 1u);
    ASSERT_EQ(nodes[0].properties.size(), 2u);
    EXPECT_FALSE(nodes[0].properties[0].value.isValid());

    SceneFileScene fixture;
    Node* node = fixture.scene->createObject(
        QStringLiteral("Transform group"), QStringLiteral("B"), Constants::InitMode::New, 0);
    ASSERT_NE(node, nullptr);
    node->setProperty("rotationsPerSecond", 2.5);
    nodes[0].restoreProperties(node);
    EXPECT_EQ(node->property("rotationsPerSecond").toDouble(), 2.5);
    EXPECT_EQ(node->property("rotationStart").toDouble(), 0.25);
}

TEST_F(ArchivedNodes, WrittenRecordsReadBackEqual)
{
    SceneFileScene fixture;
    Scene& scene = *fixture.scene;
    Node* parent
        = scene.createObject(QStringLiteral("Transform group"), QStringLiteral("Parent"), Constants::InitMode::New, 0);
    Node* child
        = scene.createObject(QStringLiteral("Transform group"), QStringLiteral("Child"), Constants::InitMode::New, 0);
    ASSERT_TRUE(parent && child);
    // Values without a short decimal text: a copy must not drift from its original.
    const Math::vec3d position(0.1, 1.0 / 3.0, -1e-7);
    const Math::eulerd orientation(67.99828632555018, -3.180554681463516e-15, 135.00002952028262);
    child->setProperty("position", QVariant::fromValue(position));
    child->setProperty("orientation", QVariant::fromValue(orientation));
    ConnectionSlotInterface::connect(parent->getSlotMap()->findSlot(QStringLiteral("Transform"), true),
        child->getSlotMap()->findSlot(QStringLiteral("Transform"), false));
    child->addDynamicSlot(SlotFactory::createSlot(QStringLiteral("TriangleMesh"), false, child));
    Keyframes* keyframes = KeyframeManager::getOrCreateKeyframes(child);
    std::shared_ptr<KeySequence> keyed = keyframes->getOrCreateKeySequence(child, QStringLiteral("positionY"));
    keyed->createKeyframe(1.0 / 3.0, 4.0 / 7.0);
    keyed->createLoopKeyframe(2.0, 1);
    keyed->setLocked(true);
    keyframes->getOrCreateKeySequence(child, QStringLiteral("positionZ"));

    ArchivedNode archived;
    archived.archiveNode(child);
    EXPECT_EQ(archived.typeName, QStringLiteral("Transform group"));
    EXPECT_EQ(archived.uniqueId, child->uniqueID());
    for (const ArchivedProperty& property : archived.properties)
        for (const char* excluded : { "objectName", "uniqueID", "frameInfo", "positionX" })
            EXPECT_NE(property.name, QLatin1String(excluded));
    ASSERT_EQ(archived.slotList.size(), 1u);
    EXPECT_EQ(archived.slotList[0].identifier, QStringLiteral("TriangleMesh"));
    ASSERT_EQ(archived.keyframeSequences.size(), 1u) << "a sequence without keys is not archived";
    EXPECT_TRUE(archived.keyframeSequences[0].locked);
    bool linked = false;
    for (const ArchivedSlotConnection& connection : archived.connections)
        linked |= connection.to == parent->uniqueID() && connection.toName == QStringLiteral("Parent")
            && connection.fromId == QStringLiteral("Transform") && !connection.isOutput;
    EXPECT_TRUE(linked);

    const std::vector<ArchivedNode> back = read(write({ archived }), true);
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(write(back), write({ archived }));
    ASSERT_EQ(back[0].properties.size(), archived.properties.size());
    for (std::size_t i = 0; i < archived.properties.size(); ++i) {
        const ArchivedProperty& original = archived.properties[i];
        if (original.name == QLatin1String("position")) {
            EXPECT_EQ(back[0].properties[i].value.value<Math::vec3d>(), position);
        } else if (original.name == QLatin1String("orientation")) {
            const Math::eulerd read = back[0].properties[i].value.value<Math::eulerd>();
            const Math::eulerd kept = original.value.value<Math::eulerd>();
            for (int k = 0; k < 3; ++k)
                EXPECT_EQ(std::bit_cast<std::uint64_t>(read[k]), std::bit_cast<std::uint64_t>(kept[k])) << k;
        }
    }

    // Restoring into a fresh node of the type: values, keys, the dynamic slot and the link to the parent.
    Node* copy
        = scene.createObject(QStringLiteral("Transform group"), QStringLiteral("Copy"), Constants::InitMode::New, 0);
    ASSERT_NE(copy, nullptr);
    back[0].restoreProperties(copy);
    back[0].restoreKeyframes(copy);
    back[0].restoreConnections(copy, &scene);
    EXPECT_EQ(copy->objectName(), QStringLiteral("Copy"));
    EXPECT_EQ(copy->property("position").value<Math::vec3d>(), position);
    // The node sets its angles again from the rotation axis and angle restored after them: equal up to rounding.
    const Math::eulerd copiedOrientation = copy->property("orientation").value<Math::eulerd>();
    for (int i = 0; i < 3; ++i)
        EXPECT_NEAR(copiedOrientation[i], orientation[i], 1e-12) << i;
    ASSERT_EQ(copy->dynamicSlots().size(), 1u);
    const ConnectionSlotInterface* transform = copy->getSlotMap()->findSlot(QStringLiteral("Transform"), false);
    ASSERT_EQ(transform->size(), 1u);
    EXPECT_EQ(transform->getConnection(0)->getNode(), parent);
    const std::shared_ptr<KeySequence> restored
        = KeyframeManager::keyframes(copy)->getKeySequence(QStringLiteral("positionY"));
    ASSERT_NE(restored, nullptr);
    ASSERT_EQ(restored->keys().size(), 2u);
    EXPECT_TRUE(restored->isLocked());
    EXPECT_TRUE(restored->keys()[1]->isLoop());
    EXPECT_EQ(restored->keys()[0]->time(), 1.0 / 3.0);
    EXPECT_EQ(restored->keys()[0]->value().toDouble(), 4.0 / 7.0);
}

TEST_F(ArchivedNodes, ConnectionsFindPeersByIdThenByNameAndCheckTheType)
{
    SceneFileScene fixture;
    Scene& scene = *fixture.scene;
    Node* parent
        = scene.createObject(QStringLiteral("Transform group"), QStringLiteral("Parent"), Constants::InitMode::New, 0);
    ASSERT_NE(parent, nullptr);
    const auto restoreInto = [&](ArchivedSlotConnection connection) {
        ArchivedNode archived;
        archived.connections = { connection };
        Node* node = scene.createObject(QStringLiteral("Transform group"), QString(), Constants::InitMode::New, 0);
        archived.restoreConnections(node, &scene);
        const ConnectionSlotInterface* slot = node->getSlotMap()->findSlot(QStringLiteral("Transform"), false);
        return slot->size() == 1 ? slot->getConnection(0)->getNode() : nullptr;
    };
    const QString group = QStringLiteral("Transform group");
    const QString transform = QStringLiteral("Transform");
    EXPECT_EQ(restoreInto({ transform, transform, false, parent->uniqueID(), QStringLiteral("x"), group }), parent);
    EXPECT_EQ(restoreInto({ transform, transform, false, 99999, QStringLiteral("Parent"), group }), parent);
    EXPECT_EQ(restoreInto({ transform, transform, false, 99999, QStringLiteral("Nobody"), group }), nullptr);
    EXPECT_EQ(restoreInto({ transform, transform, false, parent->uniqueID(), QStringLiteral("Parent"),
                  QStringLiteral("Gravity") }),
        nullptr);
    EXPECT_EQ(
        restoreInto({ transform, transform, true, parent->uniqueID(), QStringLiteral("Parent"), group }), nullptr);

    ArchivedNode mapped;
    mapped.uniqueId = 5;
    mapped.name = QStringLiteral("Old");
    mapped.connections = { { transform, transform, true, 5, QStringLiteral("Old"), group },
        { transform, transform, true, 7, QStringLiteral("Other"), group } };
    mapped.mapUniqueIds({ { 5u, 105u } });
    mapped.mapNames({ { QStringLiteral("Old"), QStringLiteral("New") } });
    EXPECT_EQ(mapped.uniqueId, 105u);
    EXPECT_EQ(mapped.connections[0].to, 105u);
    EXPECT_EQ(mapped.connections[1].to, 7u);
    EXPECT_EQ(mapped.connections[0].toName, QStringLiteral("New"));
    EXPECT_EQ(mapped.name, QStringLiteral("Old"));
}

TEST_F(ArchivedNodes, RelativePathsBecomeAbsoluteAndNonFiniteKeysAreSkipped)
{
    SceneFileScene fixture;
    QDir(fixture.dir.path()).mkpath(QStringLiteral("data"));
    SceneSerializer& serializer = fixture.scene->serializer();
    const QString data = fixture.dir.path() + QStringLiteral("/data");
    serializer.setSaveDir(FilePath(data));
    serializer.setSceneFilePath(FilePath(data + QStringLiteral("/Tank.mxscene")));
    const int pathType = VariantIds::Instance()->m_FilePath;
    ArchivedNode node;
    const std::pair<QString, QString> cases[] = {
        { QStringLiteral("meshes/a.obj"), data + QStringLiteral("/Tank/meshes/a.obj") },
        { QStringLiteral("/data/x/"), QStringLiteral("/data/x") },
        { QStringLiteral("rel/."), data + QStringLiteral("/Tank/rel") },
        { QStringLiteral("/"), QString() },
        { QString(), QString() },
    };
    for (const auto& [path, expected] : cases)
        node.properties.push_back({ path, user(pathType), QVariant::fromValue(FilePath(path)) });
    node.properties.push_back({ QStringLiteral("other"), MetaPropertyWrapper(false, QMetaType::QString, 10),
        QStringLiteral("meshes/a.obj") });
    node.convertRelativePathsToAbsolutePaths(serializer);
    for (std::size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(node.properties[i].value.value<FilePath>().m_path, cases[i].second) << cases[i].first.toStdString();
    EXPECT_EQ(node.properties.back().value, QVariant(QStringLiteral("meshes/a.obj")));

    ArchivedKeyframeSequence sequence;
    sequence.name = QStringLiteral("radius");
    sequence.keys = { { 1.0, 1.0, Constants::CurveType::Linear, false },
        { std::numeric_limits<double>::quiet_NaN(), 2.0, Constants::CurveType::Linear, false },
        { std::numeric_limits<double>::infinity(), 3.0, Constants::CurveType::Linear, false },
        { 0.5, 4.0, Constants::CurveType::Step, false } };
    KeySequence target;
    target.createKeyframe(9.0, 9.0);
    MessageCapture capture;
    sequence.restoreSequence(&target);
    ASSERT_EQ(target.keys().size(), 2u);
    EXPECT_EQ(target.keys()[0]->time(), 0.5);
    EXPECT_EQ(target.keys()[0]->curve()->type(), Constants::CurveType::Step);
    EXPECT_EQ(target.keys()[1]->time(), 1.0);
    EXPECT_EQ(capture.texts(QtWarningMsg).size(), 2u);
}

TEST_F(ArchivedNodes, DamagedBuffersEndInRecordsOrDocumentedErrors)
{
    const VariantIds& ids = *VariantIds::Instance();
    std::vector<ArchivedNode> nodes(3);
    for (int i = 0; i < 3; ++i) {
        ArchivedNode& node = nodes[static_cast<std::size_t>(i)];
        node.typeName = QStringLiteral("Transform group");
        node.name = QStringLiteral("N%1").arg(i);
        node.uniqueId = static_cast<std::uint32_t>(100 + i);
        node.properties
            = { { QStringLiteral("position"), user(ids.m_Vec3d), QVariant::fromValue(Math::vec3d(i, 2.0, 3.0)) },
                  { QStringLiteral("radius"), MetaPropertyWrapper(false, QMetaType::Double, QMetaType::Double), 0.5 } };
        node.connections = { { QStringLiteral("Transform"), QStringLiteral("Transform"), true, 7, QStringLiteral("P"),
            QStringLiteral("Transform group") } };
        ArchivedKeyframeSequence sequence;
        sequence.name = QStringLiteral("radius");
        sequence.descriptor = MetaPropertyWrapper(false, QMetaType::Double, QMetaType::Double);
        sequence.keys = { { 1.0, 2.0, Constants::CurveType::Linear, false } };
        node.keyframeSequences = { sequence };
    }
    const QByteArray whole = write(nodes);
    bool complete = false;
    ASSERT_EQ(read(whole, true, false, &complete).size(), 3u);
    EXPECT_TRUE(complete);

    // Cut inside the third object: the first two whole, the third as far as it was read, marked incomplete.
    {
        MessageCapture capture;
        const QByteArray cut = whole.left(whole.indexOf("<name>N2") + 12);
        const std::vector<ArchivedNode> partial = read(cut, false, false, &complete);
        ASSERT_EQ(partial.size(), 3u);
        EXPECT_EQ(partial[1].properties.size(), 2u);
        EXPECT_TRUE(partial[2].properties.empty());
        EXPECT_FALSE(complete);
        EXPECT_FALSE(capture.texts(QtCriticalMsg).empty());
    }

    MessageCapture quiet;
    const auto survive = [&](const QByteArray& bytes) {
        try {
            bool flag = true;
            const std::vector<ArchivedNode> result = read(bytes, false, true, &flag);
            EXPECT_LE(result.size(), 4u);
        } catch (const std::runtime_error&) {
        } catch (const std::invalid_argument&) { }
    };
    for (int length = 0; length < whole.size(); ++length)
        survive(whole.left(length));
    for (int i = 0; i < whole.size(); ++i)
        for (const char replacement : { '\0', '<', '"', '9', '\xff' }) {
            QByteArray flipped = whole;
            flipped[i] = replacement;
            survive(flipped);
        }
}

} // namespace
} // namespace Merix::Core
