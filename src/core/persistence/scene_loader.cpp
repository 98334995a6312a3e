#include "core/persistence/scene_loader.h"

#include "core/domains/clipping_object.h"
#include "core/objects/atomic_variant_serializer.h"
#include "core/objects/composite_property_helper.h"
#include "core/objects/connection_slot_interface.h"
#include "core/objects/keyframe_manager.h"
#include "core/objects/keyframes.h"
#include "core/objects/manager.h"
#include "core/objects/node.h"
#include "core/objects/save_load_data.h"
#include "core/objects/slot_factory.h"
#include "core/objects/units_manager.h"
#include "core/objects/variant_ids.h"
#include "core/persistence/legacy_property_converter.h"
#include "core/persistence/scene_serializer.h"
#include "core/rendering/render_manager.h"
#include "core/scene/manager_root.h"
#include "core/scene/merix_core.h"
#include "core/scene/scene.h"
#include "core/solids/sph_rigid.h"
#include "core/solvers/particle_solver.h"
#include "core/spatial/collider.h"
#include "core/statistics/statistic_type.h"
#include "core/units/time_duration.h"
#include "core/utility/error_reporting.h"
#include "core/utility/file_kind.h"
#include "core/utility/file_path.h"
#include "core/utility/progress_interface.h"
#include "core/utility/string_utils.h"

#include <QtCore/QDebug>
#include <QtCore/QFileInfo>
#include <QtCore/QMetaEnum>
#include <QtCore/QMetaProperty>
#include <QtCore/QSet>

#include <array>
#include <exception>

namespace Merix::Core {

namespace {

void sendProgress(ProgressInterface* progress, const char* text)
{
    if (progress)
        progress->setProgressText(QString::fromLatin1(text));
}

} // namespace

SceneLoader::SceneLoader()
{
    reset();
}

SceneLoader::~SceneLoader() = default;

QString SceneLoader::pluginName() const
{
    return QStringLiteral("SceneLoader");
}

Version SceneLoader::pluginVersion() const
{
    return Version(3, 1, 0);
}

QString SceneLoader::pluginVendor() const
{
    return QStringLiteral("TALMOR Technology GmbH");
}

QString SceneLoader::pluginHelp() const
{
    return QStringLiteral("Loading plugin for Calvento scene files.");
}

bool SceneLoader::fileEndingSupported(const QString& suffix) const
{
    return suffix == QLatin1String("mxscene");
}

int SceneLoader::loadSceneFile(const QString& path, Scene* scene, Version* version, ProgressInterface* progress)
{
    m_reader.setWarningLevel(true);
    // Records of an earlier load of this loader belong to objects of another scene.
    dropLegacyRecords();
    int result = 0;
    try {
        result = loadXmlSceneFile(path, scene, progress);
    } catch (...) {
        discardCreatedObjects();
        m_file.close();
        throw;
    }
    if (result != 1)
        discardCreatedObjects();
    if (version)
        *version = m_parsedVersion;
    reset();
    return result;
}

std::optional<std::uint32_t> SceneLoader::getObjectUid(const QXmlStreamAttributes& attributes, const QString& name)
{
    bool ok = false;
    const std::uint32_t uid = attributes.value(name).toString().toUtf8().toUInt(&ok, 10);
    if (!ok)
        return std::nullopt;
    return uid;
}

Version SceneLoader::getSceneVersion(const QXmlStreamAttributes& attributes) const
{
    if (!attributes.hasAttribute(QStringLiteral("version")))
        return Version(0, 0, 0);
    return Version(attributes.value(QStringLiteral("version")).toString());
}

int SceneLoader::loadXmlSceneFile(const QString& path, Scene* scene, ProgressInterface* progress)
{
    m_scene = scene;
    FileReadRefusal refusal;
    if (!openDataFile(m_file, path, QIODevice::ReadOnly | QIODevice::Text, &refusal)) {
        logCritical(QStringLiteral("Cannot open the scene file %1: %2")
                        .arg(path, refusal.notRegular ? refusal.cause : m_file.errorString())
                        .toStdString());
        return 3;
    }
    sendProgress(progress, "Parsing scene file");
    // The object list first, then every other section in the file's order: a section before "objects" (a merged
    // or hand-edited file) names objects that are listed later, and read in one pass it lost every setting.
    bool criticalError = false;
    for (const ReadingPass pass : { ReadingPass::Objects, ReadingPass::Others }) {
        m_pass = pass;
        if (pass == ReadingPass::Others && !m_file.seek(0)) {
            m_reader.writeCriticalError(
                QStringLiteral("Cannot read the scene file %1 again: %2").arg(path, m_file.errorString()));
            return 0;
        }
        m_reader.startReading(&m_file, QFileInfo(path).fileName());
        if (m_reader.reader().readNext() != QXmlStreamReader::StartDocument) {
            m_reader.writeCriticalError(QStringLiteral("Unknown or incorrect XML header."));
            return 0;
        }
        const QString root = m_reader.readNextStart();
        if ((root != QLatin1String("mxscene") && root != QLatin1String("jxscene"))
            || m_reader.reader().tokenType() != QXmlStreamReader::StartElement) {
            m_reader.writeCriticalError(QStringLiteral("Not a scene file: the root element is \"%1\".").arg(root));
            return 0;
        }
        if (!m_reader.reader().attributes().isEmpty()) {
            m_reader.writeCriticalError(
                QStringLiteral("The root element \"%1\" has attributes; scene files of this version have none.")
                    .arg(root));
            return 0;
        }
        bool ok = true;
        m_reader.parseCurrentLevel([&] { readSceneXml(&ok, progress); });
        // Every section is read and its messages written before a critical error refuses the file; a file that
        // does not parse as XML, or a version that is not read, ends here.
        criticalError = criticalError || m_reader.m_criticalErrorOccurred;
        if (!ok || m_reader.reader().hasError())
            return 0;
    }
    if (criticalError)
        return 0;
    applyAdditionalData();
    if (!m_sceneOnly) {
        runSceneUpgrades();
        if (progress && progress->getAbortRequested())
            return 0;
    }
    sendProgress(progress, "Adding objects to scene");
    addObjectsToScene();
    setUserDataForRegisteredStatistics();
    return 1;
}

void SceneLoader::readSceneXml(bool* ok, ProgressInterface* progress)
{
    const QString name = currentName();
    if (name == QLatin1String("core")) {
        const Version version = getSceneVersion(m_reader.reader().attributes());
        setParsedVersion(version);
        if (*ok) {
            *ok = version >= Version(0, 4, 0);
            const Version core = MerixCore::getVersion();
            if (*ok)
                *ok = !(Version(version.major, version.minor, 0) > Version(core.major, core.minor, 0));
        }
        if (*ok) {
            m_reader.parseCurrentLevel([&] { readCore(progress); });
        } else {
            qCritical() << "Scene file version " << version.toReleaseString()
                        << " is not supported by MERIX Core Version " << MerixCore::getVersion().toReleaseString()
                        << ".";
            m_reader.m_stopParsing = true;
        }
    } else if (m_pass == ReadingPass::Objects) {
        m_reader.skipCurrentLevel();
    } else if (name == QLatin1String("additional_data")) {
        m_reader.parseCurrentLevel([&] { readAdditionalData(false); });
    } else {
        m_reader.writeCriticalError(QStringLiteral("Element \"%1\" not known.").arg(name));
    }
}

void SceneLoader::readCore(ProgressInterface* progress)
{
    const QString name = currentName();
    // Each section is read in one of the two passes and skipped in the other.
    if ((name == QLatin1String("objects")) != (m_pass == ReadingPass::Objects)) {
        m_reader.skipCurrentLevel();
        return;
    }
    const auto section = [&](const char* text, void (SceneLoader::*reader)(), bool skippedWhenSceneOnly) {
        if (text)
            sendProgress(progress, text);
        if (skippedWhenSceneOnly && m_sceneOnly) {
            m_reader.skipCurrentLevel();
            return;
        }
        m_reader.parseCurrentLevel([this, reader] { (this->*reader)(); });
    };
    if (name == QLatin1String("objects"))
        section("Parsing objects", &SceneLoader::readObjects, false);
    else if (name == QLatin1String("slots"))
        section("Parsing slots", &SceneLoader::readDynamicSlots, true);
    else if (name == QLatin1String("connections"))
        section("Parsing connections", &SceneLoader::readConnections, true);
    else if (name == QLatin1String("property_connections"))
        section(nullptr, &SceneLoader::readPropertyConnections, true);
    else if (name == QLatin1String("properties"))
        section("Parsing all object properties", &SceneLoader::readProperties, false);
    else if (name == QLatin1String("keyframes"))
        section("Parsing keyframes", &SceneLoader::readKeyframes, false);
    else if (name == QLatin1String("statistics"))
        section("Parsing user data for statistics", &SceneLoader::readStatisticsUserData, false);
    else if (name == QLatin1String("additional_data")) {
        sendProgress(progress, "Parsing additional data");
        m_reader.parseCurrentLevel([this] { readAdditionalData(true); });
    } else
        m_reader.writeCriticalError(QStringLiteral("Element \"%1\" not known.").arg(name));
}

// Objects and property values.

void SceneLoader::readObjects()
{
    const QString element = currentName();
    if (element != QLatin1String("object")) {
        m_reader.writeCriticalError(QStringLiteral("Element \"%1\" not known.").arg(element));
        return;
    }
    const QString oldTypeName = attribute("type");
    const QString newTypeName = mapOldPluginTypeToNew(oldTypeName);
    const std::optional<std::uint32_t> uid = getObjectUid(m_reader.reader().attributes(), QStringLiteral("uid"));
    if (!uid) {
        criticalUid("uid");
        return;
    }
    const QString name = attribute("name");
    // A second object under a uid would be an orphan that later sections cannot reach.
    if (m_objectsByUid.contains(*uid)) {
        m_reader.writeWarning(
            QStringLiteral("Object with uid %1 is listed twice; the second one is skipped.").arg(*uid), 1);
        return;
    }
    if (Node* existing = m_scene->findNode(*uid)) {
        m_objectsByUid.emplace(*uid, existing);
        return;
    }
    // Object names become folder names: a name that cannot be one is replaced by a generated one.
    const bool validName = name.isEmpty() || Object::isValidObjectName(name);
    Node* object = m_scene->createObjectOnLoad(newTypeName, validName ? name : QString());
    if (!object) {
        m_reader.writeWarning(QStringLiteral("Could not create object with plugin name \"%1\".").arg(newTypeName), 1);
        return;
    }
    m_createdObjects.insert(object);
    if (!validName)
        m_reader.writeWarning(QStringLiteral("Object name \"%1\" is not valid; the object is loaded as \"%2\".")
                                  .arg(name, object->objectName()),
            1);
    // Names are folder names of the frames: two objects of one name would write into one folder.
    if (m_loadedNames.contains(object->objectName())) {
        const QString taken = object->objectName();
        QString candidate;
        for (int number = 2;
             candidate.isEmpty() || m_loadedNames.contains(candidate) || m_scene->retrieveObject(candidate); ++number)
            candidate = taken + QLatin1Char('_') + QString::number(number);
        object->setObjectName(candidate);
        m_reader.writeWarning(
            QStringLiteral("Object name \"%1\" is used twice; the object with uid %2 is loaded as \"%3\".")
                .arg(taken)
                .arg(*uid)
                .arg(candidate),
            1);
    }
    m_loadedNames.insert(object->objectName());
    object->setUniqueID(*uid);
    // The file's uids are kept: objects made before these are entered must not take them.
    m_scene->reserveUniqueId(*uid);
    m_objectsByUid.emplace(*uid, object);
    if (oldTypeName != newTypeName)
        correctDefaultValueForRenamedType(object, oldTypeName, newTypeName);
}

void SceneLoader::readProperties()
{
    const QString element = currentName();
    if (m_sceneOnly && element != QLatin1String("scene")) {
        m_reader.skipCurrentLevel();
        return;
    }
    Object* target = nullptr;
    if (element == QLatin1String("scene")) {
        target = m_scene;
    } else if (element == QLatin1String("collider")) {
        target = m_scene->collider();
        if (!target) {
            m_reader.writeCriticalError(QStringLiteral("Object not found."));
            return;
        }
    } else if (element == QLatin1String("object")) {
        const std::optional<std::uint32_t> uid = getObjectUid(m_reader.reader().attributes(), QStringLiteral("uid"));
        if (!uid) {
            criticalUid("uid");
            return;
        }
        target = objectByUid(*uid);
        if (!target) {
            m_reader.writeWarning(
                QStringLiteral("Cannot find object with uid %1 while loading properties.").arg(*uid), 1);
            m_reader.skipCurrentLevel();
            return;
        }
    } else {
        m_reader.writeCriticalError(
            QStringLiteral("\"properties\" element does not allow a sub-element with name %1").arg(element));
        return;
    }
    // A second block for one object would first reset every setting the first block gave it.
    if (!m_propertyTargets.insert(target).second) {
        m_reader.writeWarning(QStringLiteral("The settings of \"%1\" are stored twice; this later block is skipped.")
                                  .arg(target->objectName()),
            1);
        m_reader.skipCurrentLevel();
        return;
    }
    // The scene's own settings are not reset first.
    if (target != m_scene)
        target->initializeProperties();
    correctDefaultValueForNewProperties_BeforeParsing(target);
    const std::array<TimeDuration, 4> rangesBefore { m_scene->simulationStart(), m_scene->simulationEnd(),
        m_scene->playbackPostprocessStart(), m_scene->playbackPostprocessEnd() };
    QSet<QString> storedNames;
    m_reader.parseCurrentLevel([this, target, &storedNames] { readPropertyValues(target, storedNames); });
    correctDefaultValueForNewProperties_AfterParsing(target);
    if (target == m_scene)
        checkStoredTimeRanges(rangesBefore);
}

void SceneLoader::checkStoredTimeRanges(const std::array<TimeDuration, 4>& before)
{
    // Each end is read on its own; only the pair tells whether the range holds a frame.
    const auto refused = [&](const char* what, const TimeDuration& start, const TimeDuration& end,
                             const TimeDuration& startBefore, const TimeDuration& endBefore) {
        if (start < end)
            return false;
        m_reader.writeWarning(QStringLiteral("The stored %1 from %2 to %3 of \"%4\" is refused: the start must lie "
                                             "before the end. It keeps %5 to %6.")
                                  .arg(QLatin1String(what), start.toString(), end.toString(), m_scene->objectName(),
                                      startBefore.toString(), endBefore.toString()),
            1);
        return true;
    };
    if (refused("simulation range", m_scene->simulationStart(), m_scene->simulationEnd(), before[0], before[1])) {
        m_scene->setSimulationStart(before[0]);
        m_scene->setSimulationEnd(before[1]);
    }
    if (refused("playback range", m_scene->playbackPostprocessStart(), m_scene->playbackPostprocessEnd(), before[2],
            before[3])) {
        m_scene->setPlaybackPostprocessStart(before[2]);
        m_scene->setPlaybackPostprocessEnd(before[3]);
    }
}

void SceneLoader::readPropertyValues(Object* target, QSet<QString>& storedNames)
{
    const QString element = currentName();
    if (element != QLatin1String("property")) {
        m_reader.writeCriticalError(
            QStringLiteral("\"properties\" element does not allow a sub-element with name %1").arg(element));
        return;
    }
    const QString oldName = attribute("name");
    const QString newName = mapPropertyName(oldName, target);
    const QMetaObject* meta = target->metaObject();
    const int index = meta->indexOfProperty(newName.toUtf8().constData());
    if (index < 0) {
        if (!loadRemovedProperty(target, newName, &m_reader))
            m_reader.writeWarning(QStringLiteral("Property \"%1\" for object \"%2\" does not exist. Ignoring it.")
                                      .arg(newName, target->objectName()),
                0);
        return;
    }
    const QMetaProperty property = meta->property(index);
    // The first value stored for a setting is the one read; a second line is named, not silently taken over it.
    if (storedNames.contains(newName)) {
        m_reader.writeWarning(QStringLiteral("Property \"%1\" of \"%2\" is stored twice; this later value is skipped.")
                                  .arg(newName, target->objectName()),
            1);
        return;
    }
    storedNames.insert(newName);
    QStringList unreadable;
    QVariant value = m_reader.getQVariantFromXML(
        property, [&](const QString& text) { return mapOldPropertyEnumValueToNew(target, property, text); },
        &unreadable);
    const QString stored = storedText(property);
    const auto refuse = [&](const QString& cause) {
        m_reader.writeWarning(QStringLiteral("The stored value %1 of \"%2\" of \"%3\" is refused: %4 It keeps %5.")
                                  .arg(stored, newName, target->objectName(), cause,
                                      valueText(property, target->property(property.name()))),
            1);
    };
    // A component that is missing or no number would read 0: the tank's height "" made a flat tank.
    if (!unreadable.isEmpty()) {
        refuse(QStringLiteral("The component%1 %2 %3 missing or no number.")
                   .arg(unreadable.size() > 1 ? QStringLiteral("s") : QString(),
                       QLatin1Char('"') + unreadable.join(QStringLiteral("\", \"")) + QLatin1Char('"'),
                       unreadable.size() > 1 ? QStringLiteral("are") : QStringLiteral("is")));
        return;
    }
    // A value stored for a property that changed its type (a switch that became an enumeration) does not read
    // as the current type; the converter of older values still sees the stored text.
    const bool undecoded = !value.isValid() && m_reader.reader().attributes().hasAttribute(QStringLiteral("val"));
    if (undecoded)
        value = QVariant(attribute("val"));
    if (m_legacyPropertyConverter)
        m_legacyPropertyConverter->mapOldPropertyValueToNew(target, oldName, newName, value);
    if (undecoded && value.userType() == QMetaType::QString)
        value = QVariant();
    if (!value.isValid() && undecoded) {
        if (const QString cause = unreadableTextCause(property); !cause.isEmpty()) {
            refuse(cause);
            return;
        }
    }
    if (!value.isValid()) {
        m_reader.writeWarning(
            QStringLiteral("QVariant for \"%1\" not valid: %2. Skipping it (this will leave it as the current value).")
                .arg(QString::fromLatin1(property.name()), value.toString()),
            1);
        return;
    }
    if (property.type() == QVariant::UserType && property.userType() != 0
        && property.userType() == VariantIds::Instance()->m_FilePath)
        checkFilePath(target, newName, value);
    // A stored value the setter would refuse is named, and the property keeps its value: the setter's own warning
    // would not say which file value it was.
    if (const QString refusal = target->refusalOfStoredValue(newName, attribute("val"), value); !refusal.isEmpty()) {
        refuse(refusal);
        return;
    }
    target->setProperty(property.name(), value);
}

QString SceneLoader::unreadableTextCause(const QMetaProperty& property)
{
    if (property.isEnumType())
        return {};
    switch (property.userType()) {
    case QMetaType::Bool:
        return QStringLiteral("It is neither \"true\" nor \"false\".");
    case QMetaType::Double:
    case QMetaType::Float:
        return QStringLiteral("It is not a number.");
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::ULongLong:
        return QStringLiteral("It is not a whole number.");
    default:
        break;
    }
    const VariantIds& ids = *VariantIds::Instance();
    if (property.userType() == ids.m_TimeDuration)
        return QStringLiteral("It is not a duration of 0 or more (such as \"2s\" or \"1m:30s\").");
    if (property.userType() == ids.m_Unit)
        return QStringLiteral("No unit has this name.");
    return {};
}

QString SceneLoader::storedText(const QMetaProperty& property) const
{
    const QXmlStreamAttributes attributes = m_reader.reader().attributes();
    if (attributes.hasAttribute(QStringLiteral("val")) || !CompositePropertyHelper::isCompositeDatastructure(property))
        return QLatin1Char('"') + attribute("val") + QLatin1Char('"');
    // The components as the file holds them, in its order.
    QStringList parts;
    for (const QXmlStreamAttribute& component : attributes)
        if (component.name() != QLatin1String("name"))
            parts.append(component.name().toString() + QLatin1Char('=') + component.value().toString());
    return QLatin1Char('(') + parts.join(QStringLiteral(", ")) + QLatin1Char(')');
}

QString SceneLoader::valueText(const QMetaProperty& property, const QVariant& value)
{
    if (CompositePropertyHelper::isCompositeDatastructure(property)) {
        QStringList parts;
        for (const QVariant& component : CompositePropertyHelper::getAtomicValues(property, value))
            parts.append(component.toString());
        return QLatin1Char('(') + parts.join(QStringLiteral(", ")) + QLatin1Char(')');
    }
    return AtomicVariantSerializer::serialize(value, property).value_or(value.toString());
}

void SceneLoader::checkFilePath(const Object* target, const QString& propertyName, const QVariant& value)
{
    QVariant copy = value;
    const int id = VariantIds::Instance()->m_FilePath;
    QString path;
    if (copy.userType() == id || copy.convert(id))
        path = copy.value<FilePath>().m_path;
    if (QFileInfo(path).isRelative()) {
        const SceneSerializer& serializer = m_scene->serializer();
        path = serializer.saveDirectory() + QLatin1Char('/') + serializer.sceneName() + QLatin1Char('/') + path;
    }
    while (path.endsWith(QLatin1Char('/')) || path.endsWith(QLatin1Char('\\')) || path.endsWith(QLatin1String("/.")))
        path.chop(1);
    if (!QFileInfo::exists(path))
        m_reader.writeWarning(QStringLiteral("Object \"%1\", path for property \"%2\" not found: \"%3\"")
                                  .arg(target->objectName(), propertyName, path),
            1);
}

// Slots and connections.

void SceneLoader::readDynamicSlots()
{
    const QString element = currentName();
    if (element != QLatin1String("object")) {
        m_reader.writeCriticalError(
            QStringLiteral("\"slots\" element does not allow a sub-element with name %1").arg(element));
        m_reader.writeCriticalError(QStringLiteral("Object not found or is not a Node."));
        return;
    }
    const std::optional<std::uint32_t> uid = getObjectUid(m_reader.reader().attributes(), QStringLiteral("uid"));
    if (!uid) {
        criticalUid("uid");
        return;
    }
    Node* node = objectByUid(*uid);
    if (!node) {
        m_reader.writeWarning(QStringLiteral("Cannot find object with uid %1 while loading properties.").arg(*uid), 1);
        m_reader.skipCurrentLevel();
        return;
    }
    m_reader.parseCurrentLevel([this, node] { readDynamicSlotsForNode(node); });
}

void SceneLoader::readDynamicSlotsForNode(Node* node)
{
    const QString element = currentName();
    if (element != QLatin1String("slot")) {
        m_reader.writeCriticalError(
            QStringLiteral("\"slots\" element does not allow a sub-element with name %1").arg(element));
        return;
    }
    const bool isOutput = attribute("isOutput") == QLatin1String("true");
    const QString type = attribute("type");
    std::unique_ptr<ConnectionSlotInterface> slot = SlotFactory::createSlot(type, isOutput, node);
    if (!slot) {
        // Its connections are dropped as well; the next save would lose the slot for good.
        m_reader.writeWarning(
            QStringLiteral("Slot of type \"%1\" (%2) cannot be created for object \"%3\"; it is "
                           "skipped.")
                .arg(type, isOutput ? QStringLiteral("output") : QStringLiteral("input"), node->objectName()),
            1);
        return;
    }
    slot->setId(attribute("id"));
    slot->setLabel(attribute("label"));
    node->addDynamicSlot(std::move(slot));
}

std::optional<std::pair<Node*, Node*>> SceneLoader::connectEnds(const char* section)
{
    const QString element = currentName();
    if (element != QLatin1String("connect")) {
        m_reader.writeCriticalError(QStringLiteral("\"%1\" element does not allow a sub-element with name %2")
                                        .arg(QLatin1String(section), element));
        return std::nullopt;
    }
    const QXmlStreamAttributes attributes = m_reader.reader().attributes();
    const std::optional<std::uint32_t> from = getObjectUid(attributes, QStringLiteral("from"));
    const std::optional<std::uint32_t> to = getObjectUid(attributes, QStringLiteral("to"));
    if (!from || !to) {
        criticalUid(from ? "to" : "from");
        return std::nullopt;
    }
    Node* fromNode = objectByUid(*from);
    Node* toNode = objectByUid(*to);
    if (!fromNode || !toNode)
        m_reader.writeWarning(QStringLiteral("Connection from uid %1 to uid %2 is not made: no object has the uid %3.")
                                  .arg(*from)
                                  .arg(*to)
                                  .arg(fromNode ? *to : *from),
            1);
    return std::make_pair(fromNode, toNode);
}

void SceneLoader::readConnections()
{
    const auto ends = connectEnds("connections");
    if (!ends)
        return;
    QString fromSlot;
    QString toSlot;
    if (m_parsedVersion < Version(1, 3, 0)) {
        QString type = attribute("type");
        if (m_parsedVersion < Version(1, 2, 0) && type.startsWith(QLatin1String("kIO")))
            type.remove(0, 3);
        fromSlot = toSlot = type;
    } else {
        fromSlot = attribute("fromId");
        toSlot = attribute("toId");
    }
    auto [fromNode, toNode] = *ends;
    if (!fromNode || !toNode)
        return;
    correctConnections(fromNode, toNode, fromSlot, toSlot);
    connectLoadedSlots(fromNode->getSlotMap()->findSlot(fromSlot, true), toNode->getSlotMap()->findSlot(toSlot, false),
        fromNode, fromSlot, toNode, toSlot);
}

void SceneLoader::connectLoadedSlots(ConnectionSlotInterface* a, ConnectionSlotInterface* b, const Node* from,
    const QString& fromSlot, const Node* to, const QString& toSlot)
{
    const auto hasRoom = [](const ConnectionSlotInterface* slot) {
        const std::int32_t limit = slot->numAllowedConnections();
        return limit == -1 || (limit >= 0 && slot->size() < static_cast<std::size_t>(limit));
    };
    const char* refusal = nullptr;
    if (!a)
        refusal = "the output slot does not exist";
    else if (!b)
        refusal = "the input slot does not exist";
    else if (a->direction() == b->direction() || !b->testTypeCompatible(*a) || !a->testTypeCompatible(*b))
        refusal = "the slot types do not match";
    // A link listed twice is kept once; nothing is lost, so nothing is said.
    else if (b->isConnectedTo(*a) || a->isConnectedTo(*b))
        return;
    else if (!hasRoom(b))
        refusal = "the input slot is full";
    else if (!hasRoom(a))
        refusal = "the output slot is full";
    if (refusal) {
        m_reader.writeWarning(
            QStringLiteral("Connection from \"%1\" (slot \"%2\") to \"%3\" (slot \"%4\") is not "
                           "made: %5.")
                .arg(from->objectName(), fromSlot, to->objectName(), toSlot, QString::fromLatin1(refusal)),
            1);
        return;
    }
    b->addConnection(a);
    a->addConnection(b);
    b->invokeAddCallback(a);
    a->invokeAddCallback(b);
}

void SceneLoader::readPropertyConnections()
{
    const auto ends = connectEnds("property_connections");
    if (!ends)
        return;
    auto [fromNode, toNode] = *ends;
    if (!fromNode || !toNode)
        return;
    const QString srcProp = mapPropertyName(attribute("srcProp"), fromNode);
    const QString trgProp = mapPropertyName(attribute("trgProp"), toNode);
    auto* solver = dynamic_cast<ParticleSolver*>(fromNode);
    auto* rigid = dynamic_cast<SphRigid*>(toNode);
    if ((srcProp == QLatin1String("spacing") || srcProp == QLatin1String("rigidSpacing")) && solver && rigid) {
        const QString slotName = QString::fromLatin1(ParticleSpacingSlot::kTypeName);
        connectLoadedSlots(&solver->particleSpacingOutputSlot(), &rigid->particleSpacingInputSlot(), fromNode, slotName,
            toNode, slotName);
        return;
    }
    qWarning() << "Ignored connection between " << fromNode->objectName() << "(" << srcProp << ") and "
               << toNode->objectName() << "(" << trgProp << ") - property connections are not supported anymore!";
}

// Keyframes, statistics settings and additional data.

void SceneLoader::readKeyframes()
{
    const QString element = currentName();
    if (m_sceneOnly && element != QLatin1String("scene")) {
        m_reader.skipCurrentLevel();
        return;
    }
    // A scene-only load stops once the scene's own keyframes are read, however this callback ends.
    struct StopAfterScene
    {
        SceneLoader* loader;
        ~StopAfterScene()
        {
            if (loader->m_sceneOnly && loader->m_reader.reader().name() == QLatin1String("scene"))
                loader->m_reader.m_stopParsing = true;
        }
    } stopAfterScene { this };

    Node* node = nullptr;
    if (element == QLatin1String("scene")) {
        node = m_scene;
    } else if (element == QLatin1String("object")) {
        const std::optional<std::uint32_t> uid = getObjectUid(m_reader.reader().attributes(), QStringLiteral("uid"));
        if (!uid) {
            criticalUid("uid");
            return;
        }
        node = objectByUid(*uid);
        if (!node) {
            m_reader.writeWarning(
                QStringLiteral("Cannot find object with uid %1 while loading keyframes.").arg(*uid), 1);
            m_reader.skipCurrentLevel();
            return;
        }
    } else {
        m_reader.writeCriticalError(
            QStringLiteral("\"properties\" element does not allow a sub-element with name %1").arg(element));
        m_reader.writeCriticalError(QStringLiteral("Object not found."));
        return;
    }
    if (!node) {
        m_reader.writeCriticalError(QStringLiteral("Object not found."));
        return;
    }
    KeyframeManager::getOrCreateKeyframes(node)->readFromStream(&m_reader, node, m_legacyPropertyConverter.get());
    correctKeyframes(node);
}

void SceneLoader::readStatisticsUserData()
{
    if (m_sceneOnly) {
        m_reader.skipCurrentLevel();
        return;
    }
    if (currentName() != QLatin1String("object")) {
        m_reader.writeWarning(
            QStringLiteral("Expected to find an object-tag while loading first level of user data for statistics."), 1);
        m_reader.skipCurrentLevel();
        return;
    }
    const std::optional<std::uint32_t> uid = getObjectUid(m_reader.reader().attributes(), QStringLiteral("uid"));
    if (!uid) {
        criticalUid("uid");
        return;
    }
    Object* object = *uid == m_scene->uniqueID() ? m_scene : objectByUid(*uid);
    if (!object) {
        m_reader.writeWarning(
            QStringLiteral("Cannot find object with uid %1 while loading user data for statistics.").arg(*uid), 1);
        m_reader.skipCurrentLevel();
        return;
    }
    m_reader.parseCurrentLevel([this, object] { readStatisticsUserDataValues(object); });
}

void SceneLoader::readStatisticsUserDataValues(Object* object)
{
    if (currentName() != QLatin1String("statistic")) {
        m_reader.writeWarning(
            QStringLiteral("Expected to find a statistic-tag while loading second level of user data for statistics."),
            1);
        m_reader.skipCurrentLevel();
        return;
    }
    const QString name = attribute("name");
    const QString type = attribute("type");
    const QMetaObject& meta = ReductionTypeNamespace::staticMetaObject;
    const QMetaEnum enumerator = meta.enumerator(meta.indexOfEnumerator("ReductionType"));
    const QVariant reduction = AtomicVariantSerializer::deserializeEnum(type, enumerator);
    if (!reduction.isValid()) {
        m_reader.writeWarning(
            QStringLiteral("Reduction type '%1' for statistic with name '%2' is not valid.").arg(type, name), 1);
        return;
    }
    const QString unitText = attribute("display_unit");
    QVariant unit;
    try {
        unit = AtomicVariantSerializer::deserializeEnumless(unitText, QMetaType::User, VariantIds::Instance()->m_Unit);
    } catch (const std::exception&) {
        unit = QVariant();
    }
    if (!unit.isValid()) {
        m_reader.writeWarning(QStringLiteral("Extracted unit '%1' for statistic with name '%2' and type '%3' is not "
                                             "valid.")
                                  .arg(unitText, name, type),
            1);
        return;
    }
    const auto typeInfo = StatisticMetaInfo::Identifier::createSynchData(static_cast<ReductionType>(reduction.toInt()));
    m_statisticUserUnits.push_back(
        { object, StatisticMetaInfo::Identifier(name.toStdString(), *typeInfo), unit.value<Units::Unit>() });
}

void SceneLoader::setUserDataForRegisteredStatistics()
{
    for (const StatisticUserUnit& entry : m_statisticUserUnits)
        entry.object->initializeStatisticUserUnit(entry.identifier, m_scene->unitsManager(), entry.unit);
}

void SceneLoader::readAdditionalData(bool core)
{
    // The blocks reach the scene only once the whole document was accepted.
    m_pendingBlocks.push_back({ core, currentName(), {} });
    const std::size_t index = m_pendingBlocks.size() - 1;
    m_reader.parseCurrentLevel([this, index] { readAdditionalDataValues(m_pendingBlocks[index]); });
}

void SceneLoader::readAdditionalDataValues(PendingBlock& block)
{
    const QString element = currentName();
    if (element != QLatin1String("data")) {
        m_reader.writeCriticalError(
            QStringLiteral("\"additional_data\" element does not allow a sub-element with name %1").arg(element));
        return;
    }
    block.values.emplace_back(attribute("key"), attribute("data"));
}

void SceneLoader::applyAdditionalData()
{
    for (const PendingBlock& pending : m_pendingBlocks) {
        SaveLoadData* block = pending.core ? m_scene->createAndGetCoreAdditionalData(pending.name)
                                           : m_scene->createAndGetUiAdditionalData(pending.name);
        block->setVersion(m_parsedVersion);
        for (const auto& [key, text] : pending.values)
            block->setKeyValue(key, QVariant(text));
    }
    m_pendingBlocks.clear();
}

// After reading.

void SceneLoader::runSceneUpgrades()
{
    loadSceneFramerate();
    QVariantSaveLoadData* gui = m_scene->getUiAdditionalData(QStringLiteral("gui"));
    if (m_parsedVersion < Version(3, 0, 0) && gui) {
        const auto duration = [&](const char* key, const FrameMapper& mapper) -> std::optional<TimeDuration> {
            const QVariant frame = gui->getValue(QString::fromLatin1(key));
            if (frame.isNull())
                return std::nullopt;
            const double time = mapper.computeFrameTime(frame.toInt());
            return TimeDuration(StringUtils::timeToString(time, StringUtils::Auto, 0, StringUtils::Seconds, 4));
        };
        SceneState& state = m_scene->sceneState();
        // The scene's setters keep a range that is valid once the scene is initialised.
        if (const auto end = duration("lastSimulationFrame", state.m_simulationFrameMapper))
            m_scene->setSimulationEnd(*end);
        if (const auto start = duration("firstPlaybackFrame", state.m_viewFrameMapper))
            m_scene->setPlaybackPostprocessStart(*start);
        if (const auto end = duration("lastPlaybackFrame", state.m_viewFrameMapper))
            m_scene->setPlaybackPostprocessEnd(*end);
    }
    if (m_parsedVersion < Version(1, 6, 0))
        m_scene->setIndividualNrOfThreads(true);
    if (m_parsedVersion < Version(1, 3, 0) && gui)
        passOldUpAxisToScene(gui->getValue(QStringLiteral("cameraUpAxis")), m_scene);
}

void SceneLoader::addObjectsToScene()
{
    // Only what this load made joins the scene: bound objects (the scene's built-in ones) are already there.
    std::vector<Node*> added;
    for (const auto& [uid, node] : m_objectsByUid)
        if (m_createdObjects.contains(node) && !node->isStatic()) {
            m_scene->addNodeToScene(node);
            added.push_back(node);
        }
    m_createdObjects.clear();
    if (m_sceneOnly)
        return;
    for (Node* node : added)
        node->initializeWithoutProperties(Constants::InitMode::FromData);
    if (m_parsedVersion < Version(1, 2, 0)) {
        RenderManager* render = m_scene->managerRoot()->renderManager();
        for (const auto& [clippingUid, clipping] : m_objectsByUid) {
            if (!dynamic_cast<ClippingObject*>(clipping))
                continue;
            for (const auto& [uid, node] : m_objectsByUid) {
                render->makePairDefaultConnections(clipping, node);
                render->makePairDefaultConnections(node, clipping);
            }
        }
    }
    const Math::vec3d up = m_scene->cameraUpAxis() == Constants::CameraUpAxis::AXIS_Z ? Math::vec3d(0.0, 0.0, 1.0)
                                                                                      : Math::vec3d(0.0, 1.0, 0.0);
    applyLegacyLookats(up);
    applyLegacyRemovalsToObjects();
    applyLegacyWettingSensors();
    applyLegacyViscosityConversion();
    applyCohesionConversion();
    correctThermodynamicsDefaults();
    forceNewSnowDefaults();
}

void SceneLoader::discardCreatedObjects()
{
    // The upgrade's records point at the objects destroyed here; the passes that read them do not run.
    dropLegacyRecords();
    std::vector<Node*> created;
    for (auto it = m_objectsByUid.begin(); it != m_objectsByUid.end();) {
        if (m_createdObjects.contains(it->second)) {
            created.push_back(it->second);
            it = m_objectsByUid.erase(it);
        } else {
            ++it;
        }
    }
    for (Node* node : created) {
        Manager* manager = node->manager();
        if (manager && manager->deleteObject(node, false))
            delete node;
    }
    m_createdObjects.clear();
    m_statisticUserUnits.clear();
    m_pendingBlocks.clear();
}

void SceneLoader::reset()
{
    LoadingPlugin::reset();
    m_reader.reset();
    m_file.close();
    m_objectsByUid.clear();
    m_propertyTargets.clear();
    m_loadedNames.clear();
}

Node* SceneLoader::objectByUid(std::uint32_t uid) const
{
    const auto found = m_objectsByUid.find(uid);
    return found == m_objectsByUid.end() ? nullptr : found->second;
}

QString SceneLoader::attribute(const char* name) const
{
    return m_reader.reader().attributes().value(QLatin1String(name)).toString();
}

void SceneLoader::criticalUid(const char* attributeName)
{
    // The object cannot be placed, nor can any block that names it: the file is refused, and the message says
    // which text it was.
    const QString name = attribute("name");
    m_reader.writeCriticalError(QStringLiteral("Given uid is not an unsigned int: \"%1\" (attribute \"%2\" of the "
                                               "element \"%3\"%4); the scene file is refused.")
                                    .arg(attribute(attributeName), QLatin1String(attributeName), currentName(),
                                        name.isEmpty() ? QString() : QStringLiteral(" named \"%1\"").arg(name)));
}

QString SceneLoader::currentName() const
{
    return m_reader.reader().name().toString();
}

QString SceneLoader::mapPropertyName(const QString& name, const Object* object) const
{
    return m_legacyPropertyConverter ? m_legacyPropertyConverter->mapOldPropertyNameToNew(name, object) : name;
}

} // namespace Merix::Core
