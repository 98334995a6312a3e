#include "core/persistence/archived_node_serializer.h"

#include "core/buffers/persistent_type_id_manager.h"
#include "core/objects/atomic_variant_serializer.h"
#include "core/objects/xml_reader_helper.h"
#include "core/persistence/scene_saver.h"
#include "core/scene/merix_core.h"
#include "core/utility/error_reporting.h"
#include "core/utility/inline_singleton.h"
#include "core/utility/version.h"

#include <QtCore/QDebug>
#include <QtCore/QIODevice>
#include <QtCore/QSize>
#include <QtCore/QXmlStreamReader>
#include <QtCore/QXmlStreamWriter>

#include <functional>
#include <stdexcept>

namespace Merix::Core {

namespace {

const PersistentTypeIDManager& typeTable()
{
    return InlineSingleton<PersistentTypeIDManager>::Instance();
}

QString flag(bool value)
{
    return value ? QStringLiteral("1") : QStringLiteral("0");
}

/// "isEnum", "typeId" and "userTypeId": a user type by its persistent id.
void writeDescriptor(QXmlStreamWriter& writer, const MetaPropertyWrapper& descriptor)
{
    writer.writeAttribute(QStringLiteral("isEnum"), flag(descriptor.isEnum));
    writer.writeAttribute(QStringLiteral("typeId"), QString::number(static_cast<unsigned>(descriptor.typeId)));
    const int userType = descriptor.typeId == QMetaType::User
        ? static_cast<int>(typeTable().persistentTypeIdOfMetaType(descriptor.userTypeId))
        : descriptor.userTypeId;
    writer.writeAttribute(QStringLiteral("userTypeId"), QString::number(userType));
}

void writeNode(QXmlStreamWriter& writer, const ArchivedNode& node)
{
    writer.writeStartElement(QStringLiteral("object"));
    writer.writeTextElement(QStringLiteral("type"), node.typeName);
    writer.writeTextElement(QStringLiteral("name"), node.name);
    writer.writeTextElement(QStringLiteral("uniqueID"), QString::number(node.uniqueId));

    writer.writeStartElement(QStringLiteral("properties"));
    for (const ArchivedProperty& property : node.properties) {
        writer.writeStartElement(QStringLiteral("p"));
        writer.writeAttribute(QStringLiteral("name"), property.name);
        writeDescriptor(writer, property.descriptor);
        ArchivedNodeSerializer::writeQVariant(&writer, property.value, property.descriptor.isEnum);
        writer.writeEndElement();
    }
    writer.writeEndElement();

    if (!node.slotList.empty()) {
        writer.writeStartElement(QStringLiteral("slots"));
        for (const ArchivedSlot& slot : node.slotList) {
            writer.writeStartElement(QStringLiteral("s"));
            writer.writeAttribute(QStringLiteral("isOutput"), flag(slot.isOutput));
            writer.writeAttribute(QStringLiteral("type"), slot.typeName);
            writer.writeAttribute(QStringLiteral("id"), slot.identifier);
            writer.writeAttribute(QStringLiteral("label"), slot.label);
            writer.writeAttribute(QStringLiteral("numAllowedConnections"), QString::number(slot.connectionLimit));
            writer.writeEndElement();
        }
        writer.writeEndElement();
    }

    if (!node.connections.empty()) {
        writer.writeStartElement(QStringLiteral("connections"));
        for (const ArchivedSlotConnection& connection : node.connections) {
            writer.writeStartElement(QStringLiteral("c"));
            writer.writeAttribute(QStringLiteral("isOutput"), flag(connection.isOutput));
            writer.writeAttribute(QStringLiteral("to"), QString::number(connection.to));
            writer.writeAttribute(QStringLiteral("toName"), connection.toName);
            writer.writeAttribute(QStringLiteral("toType"), connection.toType);
            writer.writeAttribute(QStringLiteral("fromId"), connection.fromId);
            writer.writeAttribute(QStringLiteral("toId"), connection.toId);
            writer.writeEndElement();
        }
        writer.writeEndElement();
    }

    if (!node.keyframeSequences.empty()) {
        writer.writeStartElement(QStringLiteral("keyframes"));
        for (const ArchivedKeyframeSequence& sequence : node.keyframeSequences) {
            if (sequence.keys.empty())
                continue;
            writer.writeStartElement(QStringLiteral("sequence"));
            writer.writeAttribute(QStringLiteral("name"), sequence.name);
            writer.writeAttribute(QStringLiteral("locked"), flag(sequence.locked));
            writer.writeAttribute(QStringLiteral("smoothed"), flag(sequence.smoothed));
            writeDescriptor(writer, sequence.descriptor);
            for (const ArchivedKey& key : sequence.keys) {
                writer.writeStartElement(key.isLoop ? QStringLiteral("l") : QStringLiteral("k"));
                writer.writeAttribute(QStringLiteral("time"), AtomicVariantSerializer::numberText(key.time));
                writer.writeAttribute(QStringLiteral("curveType"), QString::number(static_cast<int>(key.curveType)));
                ArchivedNodeSerializer::writeQVariant(&writer, key.value, !key.isLoop && sequence.descriptor.isEnum);
                writer.writeEndElement();
            }
            writer.writeEndElement();
        }
        writer.writeEndElement();
    }
    writer.writeEndElement();
}

/// A flag attribute: an integer, true when not 0 ("true" is not a number, so false).
bool flagAttribute(const QXmlStreamAttributes& attributes, const char* name)
{
    return attributes.value(QLatin1String(name)).toInt() != 0;
}

QString textAttribute(const QXmlStreamAttributes& attributes, const char* name)
{
    return attributes.value(QLatin1String(name)).toString();
}

class ArchiveReader
{
public:
    ArchiveReader(XMLReaderHelper& helper, bool keepIncompleteNodes)
        : m_helper(helper)
        , m_keepIncompleteNodes(keepIncompleteNodes)
    { }

    void readObjects()
    {
        m_helper.parseCurrentLevel([this] {
            if (name() == QLatin1String("object"))
                readObject();
        });
    }

    std::vector<ArchivedNode> m_nodes;

private:
    QStringRef name() const { return m_helper.reader().name(); }
    QXmlStreamAttributes attributes() const { return m_helper.reader().attributes(); }

    void readObject()
    {
        ArchivedNode node;
        m_helper.parseCurrentLevel([&] {
            const QStringRef element = name();
            if (element == QLatin1String("type"))
                node.typeName = m_helper.readElementText();
            else if (element == QLatin1String("name"))
                node.name = m_helper.readElementText();
            else if (element == QLatin1String("uniqueID"))
                node.uniqueId = m_helper.readElementText().toUInt();
            else if (element == QLatin1String("properties"))
                readChildren("p", [&] { readProperty(node); });
            else if (element == QLatin1String("slots"))
                readChildren("s", [&] { readSlot(node); });
            else if (element == QLatin1String("connections"))
                readChildren("c", [&] { readConnection(node); });
            else if (element == QLatin1String("keyframes"))
                readChildren("sequence", [&] { readSequence(node); });
        });
        if (m_keepIncompleteNodes || (!node.typeName.isEmpty() && !node.name.isEmpty()))
            m_nodes.push_back(std::move(node));
    }

    void readChildren(const char* childName, const std::function<void()>& read)
    {
        m_helper.parseCurrentLevel([&] {
            if (name() == QLatin1String(childName))
                read();
        });
    }

    void readProperty(ArchivedNode& node)
    {
        const QXmlStreamAttributes attributes = this->attributes();
        ArchivedProperty property;
        property.name = textAttribute(attributes, "name");
        property.descriptor = ArchivedNodeSerializer::readMetaPropertyWrapper(attributes);
        property.value = ArchivedNodeSerializer::readQVariant(m_helper.reader(), property.descriptor);
        node.properties.push_back(std::move(property));
    }

    void readSlot(ArchivedNode& node)
    {
        const QXmlStreamAttributes attributes = this->attributes();
        node.slotList.push_back({ textAttribute(attributes, "type"), textAttribute(attributes, "id"),
            textAttribute(attributes, "label"), attributes.value(QLatin1String("numAllowedConnections")).toInt(),
            flagAttribute(attributes, "isOutput") });
    }

    void readConnection(ArchivedNode& node)
    {
        const QXmlStreamAttributes attributes = this->attributes();
        node.connections.push_back({ textAttribute(attributes, "fromId"), textAttribute(attributes, "toId"),
            flagAttribute(attributes, "isOutput"), attributes.value(QLatin1String("to")).toUInt(),
            textAttribute(attributes, "toName"), textAttribute(attributes, "toType") });
    }

    void readSequence(ArchivedNode& node)
    {
        const QXmlStreamAttributes attributes = this->attributes();
        ArchivedKeyframeSequence sequence;
        sequence.name = textAttribute(attributes, "name");
        sequence.locked = flagAttribute(attributes, "locked");
        sequence.smoothed = attributes.value(QLatin1String("smoothed")) == QLatin1String("1");
        sequence.descriptor = ArchivedNodeSerializer::readMetaPropertyWrapper(attributes);
        m_helper.parseCurrentLevel([&] {
            const bool loop = name() == QLatin1String("l");
            if (!loop && name() != QLatin1String("k"))
                return;
            const QXmlStreamAttributes keyAttributes = this->attributes();
            ArchivedKey key;
            bool ok = false;
            key.time = keyAttributes.value(QLatin1String("time")).toDouble(&ok);
            if (!ok)
                key.time = 0.0;
            key.isLoop = loop;
            if (loop) {
                key.value = ArchivedNodeSerializer::readQVariant(
                    m_helper.reader(), MetaPropertyWrapper(false, QMetaType::Int, 0));
            } else {
                key.curveType
                    = static_cast<Constants::CurveType>(keyAttributes.value(QLatin1String("curveType")).toInt());
                key.value = ArchivedNodeSerializer::readQVariant(m_helper.reader(), sequence.descriptor);
            }
            sequence.keys.push_back(std::move(key));
        });
        node.keyframeSequences.push_back(std::move(sequence));
    }

    XMLReaderHelper& m_helper;
    bool m_keepIncompleteNodes;
};

} // namespace

void ArchivedNodeSerializer::writeArchivedNodesToBuffer(const std::vector<ArchivedNode>& nodes, QIODevice* device)
{
    QXmlStreamWriter writer(device);
    writer.setAutoFormatting(true);
    writer.writeStartDocument();
    writer.writeStartElement(QStringLiteral("objects"));
    writer.writeAttribute(QStringLiteral("merixcore_version"), MerixCore::getVersion().toReleaseString());
    for (const ArchivedNode& node : nodes)
        if (!node.typeName.isEmpty() && !node.name.isEmpty())
            writeNode(writer, node);
    writer.writeEndElement();
    writer.writeEndDocument();
    // A device error would otherwise hand a cut clipboard or preset file on as if it were whole.
    if (writer.hasError())
        throwCritical<std::runtime_error>("Could not write archived nodes!");
}

void ArchivedNodeSerializer::writeQVariant(QXmlStreamWriter* writer, const QVariant& value, bool isEnum)
{
    if (isEnum) {
        writer->writeAttribute(QStringLiteral("val"), QString::number(value.toInt()));
        return;
    }
    // Qt's text of a size is empty; the reader takes its two components.
    if (value.type() == QVariant::Size) {
        const QSize size = value.toSize();
        writer->writeAttribute(QStringLiteral("width"), QString::number(size.width()));
        writer->writeAttribute(QStringLiteral("height"), QString::number(size.height()));
        return;
    }
    if (const std::optional<QString> text = AtomicVariantSerializer::serializeEnumless(value)) {
        writer->writeAttribute(QStringLiteral("val"), *text);
        return;
    }
    SceneSaver::writeComponentsOfType(*writer, value, value.userType());
}

std::vector<ArchivedNode> ArchivedNodeSerializer::readArchivedNodesFromBuffer(
    QIODevice* device, bool verboseWarnings, bool checkVersion, bool keepIncompleteNodes, bool* complete)
{
    if (complete)
        *complete = true;
    XMLReaderHelper helper(verboseWarnings);
    helper.startReading(device, QStringLiteral("Buffer"));
    if (helper.reader().readNext() != QXmlStreamReader::StartDocument) {
        helper.writeCriticalError(QStringLiteral("Unknown or incorrect XML header."));
        if (complete)
            *complete = false;
        return {};
    }
    const bool rootFound = helper.readNextStart() == QLatin1String("objects") && helper.reader().isStartElement();
    if (!rootFound) {
        if (complete)
            *complete = !helper.reader().hasError();
        return {};
    }
    const Version version(helper.reader().attributes().value(QLatin1String("merixcore_version")).toString());
    if (checkVersion && version != MerixCore::getVersion()) {
        qWarning() << "Objects are from other Calvento versions and cannot be inserted.";
        return {};
    }
    ArchiveReader reader(helper, keepIncompleteNodes);
    reader.readObjects();
    if (complete && (helper.reader().hasError() || helper.m_criticalErrorOccurred))
        *complete = false;
    return std::move(reader.m_nodes);
}

MetaPropertyWrapper ArchivedNodeSerializer::readMetaPropertyWrapper(const QXmlStreamAttributes& attributes)
{
    MetaPropertyWrapper descriptor(flagAttribute(attributes, "isEnum"),
        attributes.value(QLatin1String("typeId")).toInt(), attributes.value(QLatin1String("userTypeId")).toInt());
    if (descriptor.typeId == QMetaType::User)
        descriptor.userTypeId = typeTable().metaTypeOfPersistentTypeId(descriptor.userTypeId);
    return descriptor;
}

QVariant ArchivedNodeSerializer::readQVariant(const QXmlStreamReader& reader, const MetaPropertyWrapper& descriptor)
{
    const QXmlStreamAttributes attributes = reader.attributes();
    if (descriptor.isEnum) {
        bool ok = false;
        const int value = attributes.value(QLatin1String("val")).toInt(&ok);
        return ok ? QVariant(value) : QVariant();
    }
    if (attributes.hasAttribute(QLatin1String("val"))) {
        const QVariant value
            = AtomicVariantSerializer::deserializeEnumless(attributes.value(QLatin1String("val")).toString(),
                static_cast<QMetaType::Type>(descriptor.typeId), descriptor.userTypeId);
        if (value.isValid())
            return value;
    }
    if (const std::optional<QVariant> value
        = XMLReaderHelper::compositeValue(attributes, descriptor.typeId, descriptor.userTypeId))
        return *value;
    const QString message = descriptor.typeId == QMetaType::User
        ? QStringLiteral("QVariant with user type \"%1\" unknown.").arg(descriptor.userTypeId)
        : QStringLiteral("QVariant with type \"%1\" unknown.").arg(descriptor.typeId);
    qWarning() << message;
    return {};
}

} // namespace Merix::Core
