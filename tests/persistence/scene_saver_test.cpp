#include "scene_file_support.h"

#include "common/message_capture.h"
#include "core/keyframes/curve_creator.h"
#include "core/keyframes/key_sequence.h"
#include "core/keyframes/keyframe.h"
#include "core/objects/connection_slot_interface.h"
#include "core/objects/keyframe_manager.h"
#include "core/objects/keyframes.h"
#include "core/objects/manager.h"
#include "core/objects/save_load_data.h"
#include "core/objects/slot_factory.h"
#include "core/objects/spatial.h"
#include "core/objects/units_manager.h"
#include "core/persistence/saving_manager.h"
#include "core/persistence/saving_plugin.h"
#include "core/persistence/scene_saver.h"
#include "core/rendering/camera.h"
#include "core/statistics/statistic_meta_info.h"
#include "core/units/unit.h"
#include "core/utility/color32.h"
#include "core/utility/math/euler.h"
#include "core/utility/math/vec.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QSize>
#include <QtCore/QXmlStreamReader>

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>

namespace Merix::Core {
namespace {

using Test::MessageCapture;
using Test::SceneFileScene;

QByteArray readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

/// Saves through a fresh manager with the default plug-in.
int save(Scene* scene, const QString& path)
{
    SavingManager manager;
    return manager.saveScene(path, scene, QString());
}

/// The document without its "property" lines, whose contents belong to the objects' own areas.
QString skeleton(const QByteArray& document)
{
    QStringList kept;
    for (const QString& line : QString::fromUtf8(document).split(QLatin1Char('\n')))
        if (!line.trimmed().startsWith(QStringLiteral("<property ")))
            kept.append(line);
    return kept.join(QLatin1Char('\n'));
}

/// Every value of `attribute` on the elements named `element`.
QStringList attributeValues(const QByteArray& document, const QString& element, const QString& attribute)
{
    QStringList values;
    QXmlStreamReader reader(document);
    while (reader.readNextStartElement() || !reader.atEnd()) {
        if (reader.isStartElement() && reader.name() == element)
            values.append(reader.attributes().value(attribute).toString());
        if (reader.hasError())
            break;
        if (!reader.isStartElement())
            reader.readNext();
    }
    return values;
}

class BlockHolder : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QSize resolution MEMBER m_resolution)
    Q_PROPERTY(Merix::Core::Color32 tint MEMBER m_tint)
    Q_PROPERTY(Mode mode MEMBER m_mode)
    Q_PROPERTY(double scale MEMBER m_scale)
    Q_PROPERTY(double readOnly READ readOnly)
    Q_PROPERTY(double transient MEMBER m_scale STORED false)
    Q_PROPERTY(uint uniqueID MEMBER m_id)

public:
    enum class Mode { Slow = 0, Normal = 1, Fast = 2 };
    Q_ENUM(Mode)

    double readOnly() const { return 7.0; }

    QSize m_resolution { 1920, 1080 };
    Color32 m_tint { 255, 128, 0, 255 };
    Mode m_mode = Mode::Normal;
    double m_scale = 0.5;
    uint m_id = 4;
};

/// A holder whose "scale" is declared again by the derived class.
class ShadowingHolder : public BlockHolder
{
    Q_OBJECT
    Q_PROPERTY(double scale READ ownScale WRITE setOwnScale)

public:
    double ownScale() const { return m_ownScale; }
    void setOwnScale(double value) { m_ownScale = value; }

    double m_ownScale = 3.0;
};

/// The scene's first statistic, given a user display unit.
QString giveSceneStatisticAUnit(Scene& scene, const char* unit)
{
    QString name;
    scene.forEachStatisticMetaInfo([&](const std::shared_ptr<StatisticMetaInfo>& info) {
        if (name.isEmpty()) {
            name = QString::fromStdString(info->identifier().name());
            scene.initializeStatisticUserUnit(
                info->identifier(), scene.unitsManager(), Units::Registry::Instance().query(unit));
        }
    });
    return name;
}

TEST(SceneSaver, DefaultSceneWritesTheDocumentTree)
{
    SceneFileScene fixture;
    Scene& scene = *fixture.scene;
    QVariantSaveLoadData* b = scene.createAndGetUiAdditionalData(QStringLiteral("b"));
    b->setKeyValue(QStringLiteral("width"), QSize(1920, 1080));
    b->setKeyValue(QStringLiteral("alpha"), QVariant::fromValue(Color32(255, 128, 0, 255)));
    QVariantSaveLoadData* a = scene.createAndGetUiAdditionalData(QStringLiteral("a"));
    a->setKeyValue(QStringLiteral("other"), QVariant::fromValue(Math::vec3d(1.0, 2.0, 3.0)));
    a->setKeyValue(QStringLiteral("text"), QStringLiteral("x<y"));
    const QString path = fixture.dir.path() + QStringLiteral("/tree.mxscene");

    ASSERT_EQ(save(&scene, path), SavingManager::Saved);
    const QByteArray document = readAll(path);

    QString objects;
    for (const auto& [uid, node] : scene.nodes())
        if (node->saveToSceneFile())
            objects += QStringLiteral("   <object type=\"%1\" uid=\"%2\" name=\"%3\"/>\n")
                           .arg(node->factory() ? node->factory()->pluginName() : QString())
                           .arg(uid)
                           .arg(node->objectName());
    const QString expected = QStringLiteral(R"(<?xml version="1.0" encoding="UTF-8"?>
<mxscene>
 <core version="5.1.0">
  <objects>
%1  </objects>
  <slots/>
  <connections/>
  <properties>
   <scene>
   </scene>
   <collider>
   </collider>
%2  </properties>
<keyframes/>
  <statistics/>
  <additional_data/>
 </core>
 <additional_data>
  <a>
   <data key="other" data=""/>
   <data key="text" data="x&lt;y"/>
  </a>
  <b>
   <data key="alpha" data="#ff8000ff"/>
   <data key="width" data="1920:1080"/>
  </b>
 </additional_data>
</mxscene>
)");
    QString propertyObjects;
    for (const auto& [uid, node] : scene.nodes())
        if (node->saveToSceneFile())
            propertyObjects += QStringLiteral("   <object uid=\"%1\">\n   </object>\n").arg(uid);
    EXPECT_EQ(skeleton(document), expected.arg(objects, propertyObjects));

    // Never stored: identity properties, the frame range and the scene's measuring tool.
    const QStringList names = attributeValues(document, QStringLiteral("property"), QStringLiteral("name"));
    EXPECT_FALSE(names.isEmpty());
    for (const char* skipped : { "objectName", "uniqueID", "frameInfo" })
        EXPECT_FALSE(names.contains(QLatin1String(skipped))) << skipped;
    EXPECT_FALSE(attributeValues(document, QStringLiteral("object"), QStringLiteral("name"))
                     .contains(QStringLiteral("MeasureTool")));
}

TEST(SceneSaver, ReplacesTheOldFileOnlyByACompleteNewOne)
{
    SceneFileScene fixture;
    const QString path = fixture.dir.path() + QStringLiteral("/a.b.mxscene");

    // A new path gets the file; saving over it leaves only the new file in the folder.
    ASSERT_EQ(save(fixture.scene.get(), path), SavingManager::Saved);
    const QByteArray first = readAll(path);
    EXPECT_TRUE(first.startsWith("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<mxscene>"));
    fixture.scene->createAndGetUiAdditionalData(QStringLiteral("layout"))->setKeyValue(QStringLiteral("k"), 1);
    ASSERT_EQ(save(fixture.scene.get(), path), SavingManager::Saved);
    EXPECT_NE(readAll(path), first);
    EXPECT_EQ(QDir(fixture.dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
        QStringList { QStringLiteral("a.b.mxscene") });
    const QByteArray second = readAll(path);

    // Failures keep the old bytes and say so: a block name that no reader accepts, a folder that is gone.
    struct Case
    {
        const char* what;
        QString path;
        const char* blockName;
        const char* message;
    } cases[] = {
        { "block name with a blank", path, "my block",
            "Additional data block \"my block\" cannot be saved: its name is not a valid XML element name." },
        { "block name with a prefix", path, "x:y",
            "Additional data block \"x:y\" cannot be saved: its name is not a valid XML element name." },
        { "block name starting with a digit", path, "1st",
            "Additional data block \"1st\" cannot be saved: its name is not a valid XML element name." },
        { "missing folder", fixture.dir.path() + QStringLiteral("/gone/s.mxscene"), nullptr, nullptr },
    };
    for (const Case& c : cases) {
        SceneFileScene other;
        if (c.blockName)
            other.scene->createAndGetCoreAdditionalData(QString::fromLatin1(c.blockName));
        MessageCapture capture;
        EXPECT_EQ(save(other.scene.get(), c.path), SavingManager::NotSaved) << c.what;
        // A file that cannot be made names the system's reason.
        const QString failure = c.blockName
            ? QStringLiteral("Failed to save scene \"%1\" (an additional data block's name is no XML element name)")
                  .arg(c.path)
            : QStringLiteral("Failed to save scene \"%1\" (No such file or directory)").arg(c.path);
        EXPECT_TRUE(capture.contains(QtCriticalMsg, failure)) << c.what;
        if (c.message) {
            EXPECT_TRUE(capture.contains(QtCriticalMsg, QString::fromLatin1(c.message))) << c.what;
        }
        EXPECT_EQ(readAll(path), second) << c.what;
    }
    EXPECT_EQ(QDir(fixture.dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
        QStringList { QStringLiteral("a.b.mxscene") });

    // The saver is usable again after a failure.
    EXPECT_EQ(save(fixture.scene.get(), path), SavingManager::Saved);
    EXPECT_EQ(readAll(path), second);
}

TEST(SceneSaver, ReadOnlyFolderKeepsTheOldFile)
{
    SceneFileScene fixture;
    const QString path = fixture.dir.path() + QStringLiteral("/s.mxscene");
    ASSERT_EQ(save(fixture.scene.get(), path), SavingManager::Saved);
    const QByteArray old = readAll(path);
    QFile::setPermissions(fixture.dir.path(), QFile::ReadOwner | QFile::ExeOwner);
    QFile probe(fixture.dir.path() + QStringLiteral("/probe"));
    const bool folderRefusesFiles = !probe.open(QIODevice::WriteOnly);
    if (!folderRefusesFiles)
        probe.remove();
    fixture.scene->createAndGetUiAdditionalData(QStringLiteral("layout"))->setKeyValue(QStringLiteral("k"), 1);
    if (folderRefusesFiles) {
        MessageCapture capture;
        EXPECT_EQ(save(fixture.scene.get(), path), SavingManager::NotSaved);
        EXPECT_TRUE(capture.contains(QtCriticalMsg, QStringLiteral("Failed to save scene \"%1\"").arg(path)));
        EXPECT_EQ(readAll(path), old);
    }
    QFile::setPermissions(fixture.dir.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    if (!folderRefusesFiles)
        GTEST_SKIP() << "the folder's permissions do not bind this user";
}

class SameKeyPlugin : public SavingPlugin
{
public:
    explicit SameKeyPlugin(bool* deleted)
        : m_deleted(deleted)
    { }
    ~SameKeyPlugin() override { *m_deleted = true; }
    QString pluginName() const override { return QStringLiteral("Other"); }
    Version pluginVersion() const override { return Version(1, 0, 0); }
    QString pluginVendor() const override { return QString(); }
    QString pluginHelp() const override { return QString(); }
    bool saveScene(const QString&, Scene*) override { return true; }
    QString fileEnding() const override { return QStringLiteral("mxscene"); }
    QString fileTypeName() const override { return QStringLiteral("Merix Scene File"); }

private:
    bool* m_deleted;
};

TEST(SavingManager, KeysFormatsAndResultCodes)
{
    SavingManager manager;
    EXPECT_EQ(manager.supportedFormats(), std::vector<QString> { QStringLiteral(".mxscene") });
    EXPECT_EQ(manager.supportedFormatDescriptions(), std::vector<QString> { QStringLiteral("Merix Scene File") });
    EXPECT_EQ(manager.defaultSavingPlugin(), QStringLiteral("Merix Scene File (*.mxscene)"));

    bool deleted = false;
    {
        MessageCapture capture;
        manager.registerPlugin(std::make_unique<SameKeyPlugin>(&deleted));
        EXPECT_TRUE(capture.contains(QtCriticalMsg,
            QStringLiteral("JXSavingManager::registerPlugin: A plugin with key \"Merix Scene File (*.mxscene)\" is "
                           "already registered. The key must be unique.")));
    }
    EXPECT_TRUE(deleted);
    EXPECT_EQ(manager.supportedFormats().size(), 1u);

    SceneFileScene fixture;
    Scene* scene = fixture.scene.get();
    Node* node
        = scene->createObject(QStringLiteral("Transform group"), QStringLiteral("Group"), Constants::InitMode::New, 0);
    ASSERT_NE(node, nullptr);
    const auto renamed = [&] {
        node->setObjectName(node->objectName() + QStringLiteral("X"));
        return !node->nameAtLastSave().isEmpty();
    };
    const QString path = fixture.dir.path() + QStringLiteral("/s.mxscene");

    EXPECT_EQ(manager.saveScene(path, nullptr, QString()), SavingManager::NotSaved);
    ASSERT_TRUE(renamed());
    EXPECT_EQ(manager.saveScene(fixture.dir.path(), scene, QString()), SavingManager::PathIsDirectory);
    EXPECT_FALSE(node->nameAtLastSave().isEmpty()) << "a refused directory keeps the names";
    {
        MessageCapture capture;
        EXPECT_EQ(manager.saveScene(path, scene, QStringLiteral("Nothing (*.no)")), SavingManager::NotSaved);
        EXPECT_TRUE(capture.contains(QtCriticalMsg,
            QStringLiteral("JXSavingManager::saveScene: Could not find plugin with key \"Nothing (*.no)\"")));
    }
    EXPECT_TRUE(node->nameAtLastSave().isEmpty()) << "cleared before the plug-in is looked up";
    EXPECT_FALSE(QFileInfo::exists(path));
    ASSERT_TRUE(renamed());
    EXPECT_EQ(manager.saveScene(path, scene, QStringLiteral("Merix Scene File (*.mxscene)")), SavingManager::Saved);
    EXPECT_TRUE(node->nameAtLastSave().isEmpty());
    EXPECT_TRUE(QFileInfo::exists(path));
}

TEST(SceneSaver, RoundTripOpensEqualAndSavesTheSameBytes)
{
    SceneFileScene original;
    Scene& scene = *original.scene;
    Node* parent
        = scene.createObject(QStringLiteral("Transform group"), QStringLiteral("Parent"), Constants::InitMode::New, 0);
    Node* child
        = scene.createObject(QStringLiteral("Transform group"), QStringLiteral("Child"), Constants::InitMode::New, 0);
    ASSERT_TRUE(parent && child);
    child->setProperty("position", QVariant::fromValue(Math::vec3d(0.1234567, 2.0, -1e7)));
    ConnectionSlotInterface* mesh
        = child->addDynamicSlot(SlotFactory::createSlot(QStringLiteral("TriangleMesh"), false, child));
    ASSERT_NE(mesh, nullptr);
    mesh->setId(QStringLiteral("meshIn"));
    mesh->setLabel(QStringLiteral("Mesh in"));
    ConnectionSlotInterface::connect(parent->getSlotMap()->findSlot(QStringLiteral("Transform"), true),
        child->getSlotMap()->findSlot(QStringLiteral("Transform"), false));
    ASSERT_EQ(child->getSlotMap()->findSlot(QStringLiteral("Transform"), false)->size(), 1u);

    Keyframes* keyframes = KeyframeManager::getOrCreateKeyframes(child);
    std::shared_ptr<KeySequence> sequence = keyframes->getOrCreateKeySequence(child, QStringLiteral("positionY"));
    sequence->createKeyframe(0.0, 1.0, CurveCreator::createCurve(Constants::CurveType::Linear));
    sequence->createKeyframe(1.5, 3.25, CurveCreator::createCurve(Constants::CurveType::Step));
    sequence->createLoopKeyframe(4.0, 2);
    sequence->setLocked(true);
    // Smoothing would turn the curves into splines once the opened scene updates its keys.
    sequence->setSmoothed(false);
    std::shared_ptr<KeySequence> scale = keyframes->getOrCreateKeySequence(child, QStringLiteral("scaleX"));
    scale->createKeyframe(2.0, 1.0);
    scale->setSmoothed(false);
    const QString statistic = giveSceneStatisticAUnit(scene, "ms");
    ASSERT_FALSE(statistic.isEmpty());

    BlockHolder holder;
    scene.registerCoreAdditionalData(std::make_unique<QObjectSaveLoadData>(QStringLiteral("world"), &holder));
    QVariantSaveLoadData* ui = scene.createAndGetUiAdditionalData(QStringLiteral("layout"));
    ui->setKeyValue(QStringLiteral("panel"), QStringLiteral("wide"));
    ui->setKeyValue(QStringLiteral("size"), QSize(640, 480));

    const QString first = original.dir.path() + QStringLiteral("/first.mxscene");
    ASSERT_EQ(save(&scene, first), SavingManager::Saved);
    const QByteArray firstBytes = readAll(first);
    // The object block as written: sorted by property index, colours without alpha, enumerations as numbers.
    EXPECT_TRUE(firstBytes.contains(R"(   <world>
    <data key="resolution" data="1920:1080"/>
    <data key="tint" data="#ff8000"/>
    <data key="mode" data="1"/>
    <data key="scale" data="0.5"/>
   </world>)"))
        << firstBytes.constData();
    EXPECT_TRUE(firstBytes.contains("\n<keyframes>\n<scene>") || firstBytes.contains("\n<keyframes>\n<object"));

    BlockHolder reopenedHolder;
    reopenedHolder.m_tint = Color32();
    reopenedHolder.m_resolution = QSize();
    SceneFileScene reopened;
    Version version;
    ASSERT_EQ(reopened.load(first, &version), 1);
    EXPECT_EQ(version, Version(5, 1, 0));
    Node* parentCopy = reopened.scene->findNode(parent->uniqueID());
    Node* childCopy = reopened.scene->findNode(child->uniqueID());
    ASSERT_TRUE(parentCopy && childCopy);
    EXPECT_EQ(parentCopy->objectName(), QStringLiteral("Parent"));
    EXPECT_EQ(childCopy->objectName(), QStringLiteral("Child"));
    EXPECT_EQ(childCopy->property("position").value<Math::vec3d>()[0], 0.1234567);
    EXPECT_EQ(
        childCopy->getSlotMap()->findSlot(QStringLiteral("Transform"), false)->getConnection(0)->getNode(), parentCopy);
    ASSERT_EQ(childCopy->dynamicSlots().size(), 1u);
    EXPECT_EQ(childCopy->dynamicSlots()[0]->getId(), QStringLiteral("meshIn"));
    EXPECT_EQ(childCopy->dynamicSlots()[0]->getLabel(), QStringLiteral("Mesh in"));
    const Keyframes* keysCopy = KeyframeManager::keyframes(childCopy);
    ASSERT_NE(keysCopy, nullptr);
    const std::shared_ptr<KeySequence> sequenceCopy = keysCopy->getKeySequence(QStringLiteral("positionY"));
    ASSERT_NE(sequenceCopy, nullptr);
    ASSERT_EQ(sequenceCopy->keys().size(), 3u);
    EXPECT_TRUE(sequenceCopy->isLocked());
    EXPECT_EQ(sequenceCopy->keys()[1]->time(), 1.5);
    EXPECT_EQ(sequenceCopy->keys()[1]->value().toDouble(), 3.25);
    EXPECT_EQ(sequenceCopy->keys()[1]->curve()->type(), Constants::CurveType::Step);
    EXPECT_TRUE(sequenceCopy->keys()[2]->isLoop());
    EXPECT_EQ(sequenceCopy->keys()[2]->value().toInt(), 2);
    bool unitKept = false;
    reopened.scene->forEachStatisticMetaInfo([&](const std::shared_ptr<StatisticMetaInfo>& info) {
        if (QString::fromStdString(info->identifier().name()) == statistic && info->hasUserUnit())
            unitKept = info->displayUnit(*reopened.scene->unitsManager()).abbreviation() == "ms";
    });
    EXPECT_TRUE(unitKept);
    const SaveLoadData* world = reopened.scene->getCoreAdditionalData(QStringLiteral("world"));
    ASSERT_NE(world, nullptr);
    EXPECT_EQ(world->getValue(QStringLiteral("tint")).toString(), QStringLiteral("#ff8000"));
    const SaveLoadData* layout = reopened.scene->getUiAdditionalData(QStringLiteral("layout"));
    ASSERT_NE(layout, nullptr);
    EXPECT_EQ(layout->getValue(QStringLiteral("size")).toString(), QStringLiteral("640:480"));

    // As its owner does after opening: the values go into the live object, whose block is saved from then on.
    world->copyValuesToProperties(&reopenedHolder);
    EXPECT_EQ(reopenedHolder.m_tint, Color32(255, 128, 0, 255));
    EXPECT_EQ(reopenedHolder.m_resolution, QSize(1920, 1080));
    reopened.scene->registerCoreAdditionalData(
        std::make_unique<QObjectSaveLoadData>(QStringLiteral("world"), &reopenedHolder));

    const QString second = reopened.dir.path() + QStringLiteral("/second.mxscene");
    ASSERT_EQ(save(reopened.scene.get(), second), SavingManager::Saved);
    EXPECT_EQ(QString::fromUtf8(readAll(second)).split(QLatin1Char('\n')),
        QString::fromUtf8(firstBytes).split(QLatin1Char('\n')));
}

TEST(SceneSaver, AnObjectMadeWhileTheFileIsLinkedTakesNoUidOfTheFile)
{
    // An open boundary plane makes its companion solver when its liquid is connected, also while a file's
    // connections are linked, before the file's objects are in the scene: it must not take one of their uids.
    SceneFileScene original;
    Scene& scene = *original.scene;
    Node* liquid
        = scene.createObject(QStringLiteral("Merix Solver"), QStringLiteral("Water"), Constants::InitMode::New, 0);
    Node* plane = scene.createObject(
        QStringLiteral("Open boundary plane"), QStringLiteral("Inlet"), Constants::InitMode::New, 0);
    Node* group
        = scene.createObject(QStringLiteral("Transform group"), QStringLiteral("Group"), Constants::InitMode::New, 0);
    ASSERT_TRUE(liquid && plane && group);
    ConnectionSlotInterface* output = plane->getSlotMap()->findSlot(QStringLiteral("BoundaryDomain"), true);
    ConnectionSlotInterface* input = liquid->getSlotMap()->findSlot(QStringLiteral("BoundaryDomain"), false);
    ASSERT_TRUE(output && input);
    if (!output->isConnectedTo(*input))
        ConnectionSlotInterface::connect(output, input);
    ASSERT_TRUE(output->isConnectedTo(*input));

    const QString first = original.dir.path() + QStringLiteral("/first.mxscene");
    ASSERT_EQ(save(&scene, first), SavingManager::Saved);
    SceneFileScene reopened;
    Version version;
    {
        MessageCapture capture;
        ASSERT_EQ(reopened.load(first, &version), 1);
        for (const QString& warning : capture.texts(QtWarningMsg))
            EXPECT_FALSE(warning.startsWith(QStringLiteral("Could not insert spatial"))) << warning.toStdString();
    }
    for (const Node* node : { liquid, plane, group }) {
        const Node* copy = reopened.scene->findNode(node->uniqueID());
        ASSERT_NE(copy, nullptr) << node->objectName().toStdString();
        EXPECT_EQ(copy->objectName(), node->objectName());
    }
    const QString second = reopened.dir.path() + QStringLiteral("/second.mxscene");
    ASSERT_EQ(save(reopened.scene.get(), second), SavingManager::Saved);
    EXPECT_EQ(QString::fromUtf8(readAll(second)).split(QLatin1Char('\n')),
        QString::fromUtf8(readAll(first)).split(QLatin1Char('\n')));
}

TEST(SceneSaver, AnAimedCameraReadsBackItsPoseBitForBit)
{
    SceneFileScene original;
    auto* camera = dynamic_cast<Camera*>(
        original.scene->createObject(QStringLiteral("Camera"), QStringLiteral("Aimed"), Constants::InitMode::New, 0));
    ASSERT_NE(camera, nullptr);
    camera->setGlobalPosition(Math::vec3d(7.0, -3.0, 2.5));
    // With the z axis up the aim has no pitch about y: theta is 0 up to the rounding of the rotation.
    camera->setGlobalLookAt(Math::vec3d(0.3, 0.1, -0.2), Math::vec3d(0.0, 0.0, 1.0));
    const Math::eulerd angles = camera->orientation();
    ASSERT_LT(std::abs(angles.theta()), 1e-12);

    const QString first = original.dir.path() + QStringLiteral("/first.mxscene");
    ASSERT_EQ(save(original.scene.get(), first), SavingManager::Saved);
    SceneFileScene reopened;
    Version version;
    ASSERT_EQ(reopened.load(first, &version), 1);
    auto* copy = dynamic_cast<Camera*>(reopened.scene->findNode(camera->uniqueID()));
    ASSERT_NE(copy, nullptr);
    const auto bits = [](double value) { return std::bit_cast<std::uint64_t>(value); };
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(bits(copy->orientation()[i]), bits(angles[i])) << "angle " << i;
        EXPECT_EQ(bits(copy->localRotationAxis()[i]), bits(camera->localRotationAxis()[i])) << "axis " << i;
    }
    EXPECT_EQ(bits(copy->currentRotation()), bits(camera->currentRotation()));
    EXPECT_EQ(bits(copy->focusDistance()), bits(camera->focusDistance()));
    EXPECT_LT(std::abs(copy->orientation().theta()), 1e-12);

    const QString second = reopened.dir.path() + QStringLiteral("/second.mxscene");
    ASSERT_EQ(save(reopened.scene.get(), second), SavingManager::Saved);
    EXPECT_EQ(readAll(second), readAll(first));
}

TEST(SceneSaver, ValuesWithoutAStoredFormAreReported)
{
    SceneFileScene fixture;
    MessageCapture capture;
    ASSERT_EQ(save(fixture.scene.get(), fixture.dir.path() + QStringLiteral("/s.mxscene")), SavingManager::Saved);
    for (const QString& warning : capture.texts(QtWarningMsg))
        EXPECT_FALSE(warning.contains(QStringLiteral("cannot store"))) << warning.toStdString();
}

TEST(SceneSaver, AWrittenFileClearsTheUnsavedSamplingFlagAFailedOneKeepsIt)
{
    SceneFileScene fixture;
    fixture.scene->setUnsavedSampling(true);
    // A folder in the file's place cannot be replaced.
    const QString blocked = fixture.dir.path() + QStringLiteral("/blocked.mxscene");
    ASSERT_TRUE(QDir().mkpath(blocked));
    {
        MessageCapture capture;
        EXPECT_NE(save(fixture.scene.get(), blocked), SavingManager::Saved);
    }
    EXPECT_TRUE(fixture.scene->unsavedSampling());
    ASSERT_EQ(save(fixture.scene.get(), fixture.dir.path() + QStringLiteral("/s.mxscene")), SavingManager::Saved);
    EXPECT_FALSE(fixture.scene->unsavedSampling());
}

TEST(SceneSaver, APropertyDeclaredAgainIsWrittenOnce)
{
    SceneFileScene fixture;
    Node* field = fixture.scene->createObject(
        QStringLiteral("Acceleration Field"), QStringLiteral("Gravity"), Constants::InitMode::New, 0);
    ASSERT_NE(field, nullptr);
    const QString path = fixture.dir.path() + QStringLiteral("/s.mxscene");
    ASSERT_EQ(save(fixture.scene.get(), path), SavingManager::Saved);
    // The property names of each saved object; the field's block is the one with its uid.
    QXmlStreamReader reader(readAll(path));
    QStringList fieldProperties;
    bool inField = false;
    while (!reader.atEnd()) {
        reader.readNext();
        if (reader.isStartElement() && reader.name() == QLatin1String("object"))
            inField = reader.attributes().value(QStringLiteral("uid")) == QString::number(field->uniqueID());
        else if (reader.isStartElement() && inField && reader.name() == QLatin1String("property"))
            fieldProperties.append(reader.attributes().value(QStringLiteral("name")).toString());
    }
    ASSERT_FALSE(fieldProperties.isEmpty());
    EXPECT_EQ(fieldProperties.count(QStringLiteral("acceleration")), 1);

    ShadowingHolder holder;
    QObjectSaveLoadData block(QStringLiteral("world"), &holder);
    EXPECT_EQ(block.getKeys().count(QStringLiteral("scale")), 1);
    EXPECT_EQ(block.getValue(QStringLiteral("scale")), QVariant(3.0));
}

TEST(SaveLoadData, ObjectBlocksListStoredPropertiesAndConvertTexts)
{
    BlockHolder holder;
    QObjectSaveLoadData block(QStringLiteral("world"), &holder);
    EXPECT_EQ(block.getKeys(),
        (QStringList {
            QStringLiteral("resolution"), QStringLiteral("tint"), QStringLiteral("mode"), QStringLiteral("scale") }));
    EXPECT_EQ(block.getValue(QStringLiteral("tint")), QVariant(QStringLiteral("#ff8000")));
    EXPECT_EQ(block.getValue(QStringLiteral("mode")), QVariant(1));

    block.setKeyValue(QStringLiteral("tint"), QStringLiteral("#0a0b0c"));
    EXPECT_EQ(holder.m_tint, Color32(10, 11, 12, 255));
    block.setKeyValue(QStringLiteral("resolution"), QStringLiteral("800:600"));
    EXPECT_EQ(holder.m_resolution, QSize(800, 600));
    {
        MessageCapture capture;
        block.setKeyValue(QStringLiteral("nothing"), 1);
        EXPECT_FALSE(block.getValue(QStringLiteral("nothing")).isValid());
        EXPECT_TRUE(capture.contains(
            QtCriticalMsg, QStringLiteral("JXQObjectSaveLoadData::setKeyValue: No slot for given key \"nothing\"")));
        EXPECT_TRUE(capture.contains(
            QtCriticalMsg, QStringLiteral("JXQObjectSaveLoadData::getValue: No value for given key \"nothing\"")));
    }

    // Values read from a file: texts for sizes and colours, integers for enumerations; keys that name
    // identity, read-only or unstored properties are never written.
    QVariantSaveLoadData file(QStringLiteral("world"), Version(5, 1, 0));
    file.setKeyValue(QStringLiteral("resolution"), QStringLiteral("640:480"));
    file.setKeyValue(QStringLiteral("tint"), QStringLiteral("#102030"));
    file.setKeyValue(QStringLiteral("mode"), QStringLiteral("2"));
    file.setKeyValue(QStringLiteral("scale"), QStringLiteral("0.25"));
    file.setKeyValue(QStringLiteral("uniqueID"), QStringLiteral("99"));
    file.setKeyValue(QStringLiteral("objectName"), QStringLiteral("renamed"));
    file.setKeyValue(QStringLiteral("transient"), QStringLiteral("9"));
    file.setKeyValue(QStringLiteral("unknown"), QStringLiteral("1"));
    holder.setObjectName(QStringLiteral("holder"));
    file.copyValuesToProperties(&holder);
    EXPECT_EQ(holder.m_resolution, QSize(640, 480));
    EXPECT_EQ(holder.m_tint, Color32(16, 32, 48, 255));
    EXPECT_EQ(holder.m_mode, BlockHolder::Mode::Fast);
    EXPECT_EQ(holder.m_scale, 0.25);
    EXPECT_EQ(holder.m_id, 4u);
    EXPECT_EQ(holder.objectName(), QStringLiteral("holder"));

    file.setKeyValue(QStringLiteral("resolution"), QStringLiteral("640"));
    file.copyValuesToProperties(&holder);
    EXPECT_EQ(holder.m_resolution, QSize(640, 480)) << "a text without two parts leaves the size alone";
}

} // namespace
} // namespace Merix::Core

#include "scene_saver_test.moc"
