#include "core/persistence/scene_saver.h"

#include "core/objects/atomic_variant_serializer.h"
#include "core/objects/connection_slot_interface.h"
#include "core/objects/frame_info.h"
#include "core/objects/keyframe_manager.h"
#include "core/objects/keyframes.h"
#include "core/objects/node.h"
#include "core/objects/save_load_data.h"
#include "core/objects/units_manager.h"
#include "core/objects/variant_ids.h"
#include "core/persistence/scene_serializer.h"
#include "core/scene/merix_core.h"
#include "core/scene/scene.h"
#include "core/solids/rigid.h"
#include "core/spatial/collider.h"
#include "core/statistics/statistic_meta_info.h"
#include "core/statistics/statistic_type.h"
#include "core/utility/color32.h"
#include "core/utility/error_reporting.h"
#include "core/utility/file_kind.h"
#include "core/utility/file_path.h"
#include "core/utility/file_replacement.h"
#include "core/utility/math/euler.h"
#include "core/utility/math/quat.h"
#include "core/utility/math/symmetric_matrix33.h"
#include "core/utility/math/vec.h"
#include "core/utility/version.h"

#include <QtCore/QDebug>
#include <QtCore/QMetaEnum>
#include <QtCore/QMetaProperty>
#include <QtCore/QSize>
#include <QtCore/QVariant>
#include <QtCore/QXmlStreamReader>
#include <QtCore/QXmlStreamWriter>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <type_traits>

namespace Merix::Core {

namespace {

/// The value as T: directly, else through Qt's conversion to the id; `fallback` when Qt has none.
template <class T>
T valueAs(const QVariant& value, int id, const T& fallback)
{
    if (value.userType() == id)
        return value.value<T>();
    QVariant copy = value;
    return copy.convert(id) ? copy.value<T>() : fallback;
}

/// A float component as float, a double one as double: each reads back bit for bit.
template <class T>
void writeNumber(QXmlStreamWriter& writer, const char* name, T number)
{
    static_assert(std::is_same_v<T, float> || std::is_same_v<T, double>);
    writer.writeAttribute(QLatin1String(name), AtomicVariantSerializer::numberText(number));
}

template <class V>
void writeComponents(QXmlStreamWriter& writer, const V& value, std::initializer_list<const char*> names)
{
    int i = 0;
    for (const char* name : names)
        writeNumber(writer, name, value[i++]);
}

template <class Q>
void writeQuaternion(QXmlStreamWriter& writer, const Q& q)
{
    writeNumber(writer, "x", q.x());
    writeNumber(writer, "y", q.y());
    writeNumber(writer, "z", q.z());
    writeNumber(writer, "w", q.w());
}

void writeInteger(QXmlStreamWriter& writer, const char* name, std::int64_t number)
{
    writer.writeAttribute(QLatin1String(name), QString::number(number));
}

} // namespace

bool SceneSaver::writeQVariantToXML(QXmlStreamWriter& writer, const QVariant& value, const QMetaProperty& property)
{
    // Qt's text of a size is empty; the readers take its two components.
    if (property.type() == QVariant::Size) {
        const QSize size = value.toSize();
        writeInteger(writer, "width", size.width());
        writeInteger(writer, "height", size.height());
        return true;
    }
    if (const std::optional<QString> text = AtomicVariantSerializer::serialize(value, property)) {
        writer.writeAttribute(QStringLiteral("val"), *text);
        return true;
    }
    if (value.type() != QVariant::UserType)
        return false;
    return writeComponentsOfType(writer, value, property.userType());
}

bool SceneSaver::writeComponentsOfType(QXmlStreamWriter& writer, const QVariant& value, int type)
{
    const VariantIds& ids = *VariantIds::Instance();
    const auto is = [type](std::int32_t id) { return id != 0 && type == id; };
    if (is(ids.m_Vec3f))
        writeComponents(writer, valueAs(value, type, Math::vec3f(0.0f, 0.0f, 0.0f)), { "x", "y", "z" });
    else if (is(ids.m_Vec3d))
        writeComponents(writer, valueAs(value, type, Math::vec3d(0.0, 0.0, 0.0)), { "x", "y", "z" });
    else if (is(ids.m_Vec4f))
        writeComponents(writer, valueAs(value, type, Math::vec4f(0.0f, 0.0f, 0.0f, 0.0f)), { "x", "y", "z", "w" });
    else if (is(ids.m_Vec4d))
        writeComponents(writer, valueAs(value, type, Math::vec4d(0.0, 0.0, 0.0, 0.0)), { "x", "y", "z", "w" });
    else if (is(ids.m_Quatf))
        writeQuaternion(writer, valueAs(value, type, Math::quatf()));
    else if (is(ids.m_Quatd))
        writeQuaternion(writer, valueAs(value, type, Math::quatd()));
    else if (is(ids.m_Eulerf))
        writeComponents(writer, valueAs(value, type, Math::eulerf()), { "phi", "theta", "psi" });
    else if (is(ids.m_Eulerd))
        writeComponents(writer, valueAs(value, type, Math::eulerd()), { "phi", "theta", "psi" });
    else if (is(ids.m_SymmetricMatrix33d))
        writeComponents(
            writer, valueAs(value, type, Math::SymmetricMatrix33d()), { "xx", "xy", "xz", "yy", "yz", "zz" });
    else if (is(ids.m_FrameInfo)) {
        const FrameInfo info = valueAs(value, type, FrameInfo());
        writeInteger(writer, "first", info.first);
        writeInteger(writer, "last", info.last);
        writeInteger(writer, "complete", info.complete ? 1 : 0);
    } else if (is(ids.m_Color32)) {
        const Color32 color = valueAs(value, type, Color32());
        writeInteger(writer, "r", color.red());
        writeInteger(writer, "g", color.green());
        writeInteger(writer, "b", color.blue());
        writeInteger(writer, "a", color.alpha());
    } else
        return false;
    return true;
}

SceneSaver::SceneSaver()
    : m_writer(std::make_unique<QXmlStreamWriter>())
{
    reset();
}

SceneSaver::~SceneSaver() = default;

QString SceneSaver::pluginName() const
{
    return QStringLiteral("SceneSaver");
}

Version SceneSaver::pluginVersion() const
{
    return Version(3, 1, 0);
}

QString SceneSaver::pluginVendor() const
{
    return QStringLiteral("TALMOR Technology GmbH");
}

QString SceneSaver::pluginHelp() const
{
    return QStringLiteral("Saving plugin for Calvento scene file.");
}

QString SceneSaver::fileEnding() const
{
    return QStringLiteral("mxscene");
}

QString SceneSaver::fileTypeName() const
{
    return QStringLiteral("Merix Scene File");
}

bool SceneSaver::saveScene(const QString& path, Scene* scene)
{
    const bool written = writeXmlSceneFile(path, scene);
    reset();
    return written;
}

void SceneSaver::reset()
{
    m_scene = nullptr;
    m_skippedPropertyNames = { QStringLiteral("objectName"), QStringLiteral("uniqueID"), QStringLiteral("frameInfo") };
}

bool SceneSaver::writeXmlSceneFile(const QString& path, Scene* scene)
{
    m_scene = scene;
    m_failure.clear();
    invokeObjectSaveCallback();
    const auto fail = [this, &path](const QString& reason) {
        m_failure = reason;
        qCritical().nospace().noquote() << "Failed to save scene \"" << path << "\" (" << reason << ")";
        return false;
    };
    // A block named so that no reader accepts the element would make the whole file unreadable.
    if (!checkBlockNames())
        return fail(QStringLiteral("an additional data block's name is no XML element name"));

    // The old file is replaced only by a complete new one: no backup to restore, nothing cut at the path. A link as
    // the scene's own file is written through only while it leads to the file the scene was read from or last saved
    // to; one put there or pointed elsewhere since is replaced by the scene file.
    ScenePaths* paths = scene ? &static_cast<ScenePaths&>(scene->serializer()) : nullptr;
    const bool ownFile = paths && paths->sceneFilePath() == path;
    SaveFile file(path, ownFile ? LinkInPlace::Replace : LinkInPlace::ByFolder);
    if (ownFile && !paths->sceneFileTarget().isEmpty())
        file.followLinkOnlyTo(paths->sceneFileTarget());
    if (!openReplacing(file, QIODevice::Text))
        return fail(file.errorString());
    m_writer->setDevice(&file);
    m_writer->setAutoFormatting(true);
    m_writer->setAutoFormattingIndent(1);
    m_writer->writeStartDocument();
    m_writer->writeStartElement(QStringLiteral("mxscene"));
    writeCore();
    writeUiAdditionalData();
    m_writer->writeEndElement();
    m_writer->writeEndDocument();
    const bool writeFailed = m_writer->hasError();
    m_writer->setDevice(nullptr);
    if (writeFailed) {
        // A writer that met a device error refuses every later write. The file kept the system's reason of the write
        // that failed ("No space left on device", "File too large").
        m_writer = std::make_unique<QXmlStreamWriter>();
        const QString reason = fileSystemReason(file.targetPath(), file.errorString());
        file.cancelWriting();
        return fail(reason);
    }
    // Buffered bytes reach the disk only here: a full disk shows up at the flush or in the file's size.
    if (!commitWhole(file))
        return fail(fileSystemReason(file.targetPath(), file.errorString()));
    if (ownFile)
        paths->noteSceneFileTarget();
    // The file now carries every sampling's time stamp.
    scene->setUnsavedSampling(false);
    return true;
}

bool SceneSaver::isValidElementName(const QString& name)
{
    if (name.isEmpty())
        return false;
    QXmlStreamReader reader(QLatin1Char('<') + name + QStringLiteral("/>"));
    if (!reader.readNextStartElement() || reader.qualifiedName() != name || !reader.prefix().isEmpty())
        return false;
    while (!reader.atEnd())
        reader.readNext();
    return !reader.hasError();
}

bool SceneSaver::checkBlockNames() const
{
    const auto check = [](const auto& blocks) {
        for (const auto& [name, block] : blocks) {
            if (!isValidElementName(name)) {
                qCritical().nospace() << "Additional data block " << name
                                      << " cannot be saved: its name is not a valid XML element name.";
                return false;
            }
        }
        return true;
    };
    return check(m_scene->coreAdditionalData()) && check(m_scene->uiAdditionalData());
}

void SceneSaver::invokeObjectSaveCallback()
{
    for (const auto& [uid, node] : m_scene->nodes())
        node->onSaveSceneCallback();
}

void SceneSaver::writeCore()
{
    m_writer->writeStartElement(QStringLiteral("core"));
    m_writer->writeAttribute(QStringLiteral("version"), MerixCore::getVersion().toReleaseString());
    writeObjects();
    writeSlots();
    writeConnections();
    writeProperties();
    writeKeyframes();
    writeStatisticsUserData();
    writeCoreAdditionalData();
    m_writer->writeEndElement();
}

void SceneSaver::writeObjects()
{
    m_writer->writeStartElement(QStringLiteral("objects"));
    for (const auto& [uid, node] : m_scene->nodes()) {
        if (!node->saveToSceneFile())
            continue;
        m_writer->writeStartElement(QStringLiteral("object"));
        m_writer->writeAttribute(QStringLiteral("type"), node->factory() ? node->factory()->pluginName() : QString());
        m_writer->writeAttribute(QStringLiteral("uid"), QString::number(node->uniqueID()));
        m_writer->writeAttribute(QStringLiteral("name"), node->objectName());
        m_writer->writeEndElement();
    }
    m_writer->writeEndElement();
}

void SceneSaver::writeSlots()
{
    m_writer->writeStartElement(QStringLiteral("slots"));
    for (const auto& [uid, node] : m_scene->nodes()) {
        if (!node->saveToSceneFile() || node->dynamicSlots().empty())
            continue;
        m_writer->writeStartElement(QStringLiteral("object"));
        m_writer->writeAttribute(QStringLiteral("uid"), QString::number(node->uniqueID()));
        for (const auto& slot : node->dynamicSlots()) {
            m_writer->writeStartElement(QStringLiteral("slot"));
            m_writer->writeAttribute(QStringLiteral("isOutput"), QVariant(slot->isOutput()).toString());
            m_writer->writeAttribute(QStringLiteral("type"), slot->getTypeName());
            m_writer->writeAttribute(QStringLiteral("id"), slot->getId());
            m_writer->writeAttribute(QStringLiteral("label"), slot->getLabel());
            m_writer->writeEndElement();
        }
        m_writer->writeEndElement();
    }
    m_writer->writeEndElement();
}

void SceneSaver::writeConnections()
{
    m_writer->writeStartElement(QStringLiteral("connections"));
    for (const auto& entry : m_scene->nodes()) {
        const Node* node = entry.second;
        if (!node->saveToSceneFile())
            continue;
        const auto writeSlot = [&](const ConnectionSlotInterface* slot) {
            if (!slot->isOutput())
                return;
            for (std::size_t i = 0; i < slot->size(); ++i) {
                const ConnectionSlotInterface* peer = slot->getConnection(i);
                // A peer that is not written (an open boundary plane's companion) cannot be linked again when the
                // file is read, and its uid is not kept: the connection would only change from save to save.
                if (!peer->getNode()->saveToSceneFile())
                    continue;
                m_writer->writeStartElement(QStringLiteral("connect"));
                m_writer->writeAttribute(QStringLiteral("from"), QString::number(node->uniqueID()));
                m_writer->writeAttribute(QStringLiteral("to"), QString::number(peer->getNode()->uniqueID()));
                m_writer->writeAttribute(QStringLiteral("fromId"), slot->getId());
                m_writer->writeAttribute(QStringLiteral("toId"), peer->getId());
                m_writer->writeEndElement();
            }
        };
        for (const ConnectionSlotInterface* slot : node->connectionSlots())
            writeSlot(slot);
        for (const auto& slot : node->dynamicSlots())
            writeSlot(slot.get());
    }
    m_writer->writeEndElement();
}

void SceneSaver::writeProperties()
{
    m_writer->writeStartElement(QStringLiteral("properties"));
    m_writer->writeStartElement(QStringLiteral("scene"));
    writeObjectProperties(m_scene);
    m_writer->writeEndElement();
    m_writer->writeStartElement(QStringLiteral("collider"));
    if (const Collider* collider = m_scene->collider())
        writeObjectProperties(collider);
    m_writer->writeEndElement();
    for (const auto& [uid, node] : m_scene->nodes()) {
        if (!node->saveToSceneFile())
            continue;
        m_writer->writeStartElement(QStringLiteral("object"));
        m_writer->writeAttribute(QStringLiteral("uid"), QString::number(node->uniqueID()));
        writeObjectProperties(node);
        m_writer->writeEndElement();
    }
    m_writer->writeEndElement();
}

void SceneSaver::writeObjectProperties(const QObject* object)
{
    const QMetaObject* meta = object->metaObject();
    for (int i = 0; i < meta->propertyCount(); ++i) {
        const QMetaProperty property = meta->property(i);
        const QString name = QString::fromUtf8(property.name());
        // A property that a derived class declares again is written once, under the declaration its name finds.
        if (m_skippedPropertyNames.contains(name) || !property.isReadable() || !property.isWritable()
            || !property.isStored() || meta->indexOfProperty(property.name()) != i)
            continue;
        // Probe the value's form first: a value without one is left out rather than written without a value.
        QString probe;
        QXmlStreamWriter probeWriter(&probe);
        probeWriter.writeStartElement(QStringLiteral("p"));
        QVariant value = object->property(property.name());
        // A solid moved by its run keeps its start in the file, not the pose and speed of the frame shown.
        if (const auto* rigid = qobject_cast<const Rigid*>(object))
            if (std::optional<QVariant> start = rigid->startStateSetting(name))
                value = *start;
        if (!writeQVariantToXML(probeWriter, value, property)) {
            qWarning().nospace() << "Property " << name << " of object " << object->objectName()
                                 << " has a value type that the scene file cannot store; it is not saved.";
            continue;
        }
        m_writer->writeStartElement(QStringLiteral("property"));
        m_writer->writeAttribute(QStringLiteral("name"), name);
        writeQVariantToXML(*m_writer, value, property);
        m_writer->writeEndElement();
    }
}

void SceneSaver::writeKeyframes()
{
    const auto acceptName = [](const std::string&) { return true; };
    const int indentation = m_writer->autoFormattingIndent();
    m_writer->setAutoFormattingIndent(0);
    m_writer->writeStartElement(QStringLiteral("keyframes"));
    if (const Keyframes* keyframes = KeyframeManager::keyframes(m_scene)) {
        m_writer->writeStartElement(QStringLiteral("scene"));
        keyframes->writeToStream(m_writer.get(), m_scene, acceptName, Keyframes::acceptAllKeys);
        m_writer->writeEndElement();
    }
    for (const auto& [uid, node] : m_scene->nodes())
        if (node->saveToSceneFile())
            writeNodeKeyframes(node);
    m_writer->writeEndElement();
    m_writer->setAutoFormattingIndent(indentation);
}

void SceneSaver::writeNodeKeyframes(const Node* node)
{
    const Keyframes* keyframes = KeyframeManager::keyframes(node);
    if (!keyframes || keyframes->sequences().empty())
        return;
    m_writer->writeStartElement(QStringLiteral("object"));
    m_writer->writeAttribute(QStringLiteral("uid"), QString::number(node->uniqueID()));
    keyframes->writeToStream(
        m_writer.get(), node, [](const std::string&) { return true; }, Keyframes::acceptAllKeys);
    m_writer->writeEndElement();
}

void SceneSaver::writeStatisticsUserData()
{
    m_writer->writeStartElement(QStringLiteral("statistics"));
    writeNodeStatisticsUserData(m_scene);
    for (const auto& [uid, node] : m_scene->nodes())
        writeNodeStatisticsUserData(node);
    m_writer->writeEndElement();
}

void SceneSaver::writeNodeStatisticsUserData(const Node* node)
{
    if (node->registeredStatistics().empty() || !node->hasStatisticUserUnit())
        return;
    m_writer->writeStartElement(QStringLiteral("object"));
    m_writer->writeAttribute(QStringLiteral("uid"), QString::number(node->uniqueID()));
    const QMetaEnum reduction = QMetaEnum::fromType<ReductionType>();
    const UnitsManager& units = *m_scene->unitsManager();
    node->forEachStatisticMetaInfo([&](const std::shared_ptr<StatisticMetaInfo>& info) {
        if (!info->hasUserUnit())
            return;
        m_writer->writeStartElement(QStringLiteral("statistic"));
        m_writer->writeAttribute(QStringLiteral("name"), QString::fromStdString(info->identifier().name()));
        m_writer->writeAttribute(QStringLiteral("type"),
            AtomicVariantSerializer::serializeEnum(
                QVariant(static_cast<int>(info->identifier().reductionType())), reduction)
                .value_or(QString()));
        m_writer->writeAttribute(QStringLiteral("display_unit"),
            AtomicVariantSerializer::serializeEnumless(QVariant::fromValue(info->displayUnit(units)))
                .value_or(QString()));
        m_writer->writeEndElement();
    });
    m_writer->writeEndElement();
}

void SceneSaver::writeCoreAdditionalData()
{
    m_writer->writeStartElement(QStringLiteral("additional_data"));
    for (const auto& [name, block] : m_scene->coreAdditionalData())
        writeSingleSaveLoadData(*block);
    m_writer->writeEndElement();
}

void SceneSaver::writeUiAdditionalData()
{
    m_writer->writeStartElement(QStringLiteral("additional_data"));
    for (const auto& [name, block] : m_scene->uiAdditionalData())
        writeSingleSaveLoadData(*block);
    m_writer->writeEndElement();
}

void SceneSaver::writeSingleSaveLoadData(const SaveLoadData& block)
{
    m_writer->writeStartElement(block.name());
    for (const QString& key : block.getKeys()) {
        m_writer->writeStartElement(QStringLiteral("data"));
        m_writer->writeAttribute(QStringLiteral("key"), key);
        m_writer->writeAttribute(QStringLiteral("data"), saveLoadDataText(block.getValue(key)));
        m_writer->writeEndElement();
    }
    m_writer->writeEndElement();
}

QString SceneSaver::saveLoadDataText(const QVariant& value)
{
    if (value.type() == QVariant::Size) {
        const QSize size = value.toSize();
        return QStringLiteral("%1:%2").arg(size.width()).arg(size.height());
    }
    if (value.userType() >= QMetaType::User) {
        const VariantIds& ids = *VariantIds::Instance();
        if (value.userType() == ids.m_FilePath)
            return valueAs(value, ids.m_FilePath, FilePath()).m_path;
        if (value.userType() == ids.m_Color32)
            return QString::fromStdString(valueAs(value, ids.m_Color32, Color32()).toString(true));
        return QString();
    }
    return value.toString();
}

} // namespace Merix::Core
