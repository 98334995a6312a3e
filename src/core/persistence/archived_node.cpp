#include "core/persistence/archived_node.h"

#include "core/keyframes/curve.h"
#include "core/keyframes/curve_creator.h"
#include "core/keyframes/key_sequence.h"
#include "core/keyframes/keyframe.h"
#include "core/objects/connection_slot_interface.h"
#include "core/objects/keyframe_manager.h"
#include "core/objects/keyframes.h"
#include "core/objects/manager.h"
#include "core/objects/node.h"
#include "core/objects/plugin_factory.h"
#include "core/objects/slot_factory.h"
#include "core/objects/variant_ids.h"
#include "core/persistence/scene_serializer.h"
#include "core/scene/manager_root.h"
#include "core/scene/scene.h"
#include "core/utility/file_path.h"

#include <QtCore/QDebug>
#include <QtCore/QFileInfo>
#include <QtCore/QMetaProperty>

#include <algorithm>
#include <cmath>

namespace Merix::Core {

namespace {

QString slotIdentifier(const ConnectionSlotInterface& slot)
{
    return slot.id().isEmpty() ? slot.getTypeName() : slot.id();
}

QString factoryName(const Node* node)
{
    return node->factory() ? node->factory()->pluginName() : QString();
}

bool hasRoom(const ConnectionSlotInterface& slot)
{
    const std::int32_t limit = slot.numAllowedConnections();
    return limit == -1 || slot.size() < static_cast<std::size_t>(std::max(limit, 0));
}

/// The peer by unique id, else the last object of that name that the manager of its type owns.
Node* findPeer(const ArchivedSlotConnection& connection, Scene& scene)
{
    if (Node* byId = scene.findNode(connection.to))
        return byId;
    Manager* manager = scene.managerRoot() ? scene.managerRoot()->findManager(connection.toType) : nullptr;
    if (!manager)
        return nullptr;
    const auto& objects = manager->objects();
    for (auto it = objects.rbegin(); it != objects.rend(); ++it)
        if ((*it)->objectName() == connection.toName)
            return it->get();
    return nullptr;
}

} // namespace

MetaPropertyWrapper::MetaPropertyWrapper(const QMetaProperty& property)
    : isEnum(property.isEnumType())
    , typeId(static_cast<int>(property.type()))
    , userTypeId(property.userType())
{
    // An enumeration is stored and restored as its integer; once Qt has registered the enumeration as a meta
    // type, its property reports a run-time user type that has no persistent id and could not be written.
    if (isEnum) {
        typeId = QMetaType::Int;
        userTypeId = QMetaType::Int;
    }
}

ArchivedKeyframeSequence::ArchivedKeyframeSequence(Node* node, const KeySequence& sequence, const std::string& name)
    : locked(sequence.isLocked() || sequence.isIntegrated())
    , smoothed(sequence.isSmoothed())
    , name(QString::fromStdString(name))
{
    const QMetaObject* meta = node->metaObject();
    const int index = meta->indexOfProperty(name.c_str());
    descriptor = index >= 0 ? MetaPropertyWrapper(meta->property(index)) : MetaPropertyWrapper();
    keys.reserve(sequence.keys().size());
    for (const std::shared_ptr<Keyframe>& key : sequence.keys())
        keys.push_back({ key->time(), key->value(), key->curve() ? key->curve()->type() : Constants::CurveType::Linear,
            key->isLoop() });
}

void ArchivedKeyframeSequence::restoreSequence(KeySequence* sequence) const
{
    sequence->removeAllKeyframes(false);
    sequence->removeAllKeyframes(true);
    sequence->setLocked(locked);
    sequence->setSmoothed(smoothed);
    for (const ArchivedKey& key : keys) {
        if (!std::isfinite(key.time)) {
            qWarning().nospace() << "Keyframe of " << name << " with time " << key.time
                                 << " is not restored: its time is not a finite number.";
            continue;
        }
        if (key.isLoop)
            sequence->createLoopKeyframe(key.time, key.value);
        else
            sequence->createKeyframe(key.time, key.value, CurveCreator::createCurve(key.curveType));
    }
}

void ArchivedNode::archiveNode(Node* node)
{
    if (!node || !node->factory())
        return;
    typeName = node->factory()->pluginName();
    name = node->objectName();
    uniqueId = node->uniqueID();
    archiveProperties(node);

    slotList.clear();
    for (const auto& slot : node->dynamicSlots())
        slotList.push_back({ slot->getTypeName(), slotIdentifier(*slot), slot->getLabel(),
            slot->numAllowedConnections(), slot->isOutput() });

    connections.clear();
    const auto archiveConnections = [this](const ConnectionSlotInterface& slot) {
        for (std::size_t i = 0; i < slot.size(); ++i) {
            const ConnectionSlotInterface* peer = slot.getConnection(i);
            const Node* peerNode = peer->getNode();
            connections.push_back({ slotIdentifier(slot), slotIdentifier(*peer), slot.isOutput(), peerNode->uniqueID(),
                peerNode->objectName(), factoryName(peerNode) });
        }
    };
    for (const ConnectionSlotInterface* slot : node->connectionSlots())
        archiveConnections(*slot);
    for (const auto& slot : node->dynamicSlots())
        archiveConnections(*slot);

    keyframeSequences.clear();
    const Keyframes* keyframes = KeyframeManager::keyframes(node);
    if (!keyframes)
        return;
    for (const auto& [sequenceName, sequence] : keyframes->sequences()) {
        if (!sequence || sequence->keys().empty() || sequence->isIntegrated())
            continue;
        keyframeSequences.emplace_back(node, *sequence, sequenceName);
    }
}

void ArchivedNode::archiveProperties(Node* node)
{
    properties.clear();
    const QMetaObject* meta = node->metaObject();
    for (int i = 1; i < meta->propertyCount(); ++i) {
        const QMetaProperty property = meta->property(i);
        const QLatin1String propertyName(property.name());
        if (!property.isWritable() || !property.isStored() || propertyName == QLatin1String("objectName")
            || propertyName == QLatin1String("uniqueID") || propertyName == QLatin1String("frameInfo"))
            continue;
        properties.push_back(
            { QString::fromUtf8(property.name()), MetaPropertyWrapper(property), property.read(node) });
    }
}

void ArchivedNode::restoreProperties(Node* node) const
{
    const QMetaObject* meta = node->metaObject();
    for (const ArchivedProperty& property : properties) {
        const int index = meta->indexOfProperty(property.name.toUtf8().constData());
        // A value the reader could not read (a double without "val") is left out: Qt would write it as 0.
        if (index >= 0 && property.value.isValid())
            meta->property(index).write(node, property.value);
    }
}

void ArchivedNode::restoreKeyframes(Node* node) const
{
    Keyframes* keyframes = KeyframeManager::getOrCreateKeyframes(node);
    for (const ArchivedKeyframeSequence& sequence : keyframeSequences)
        sequence.restoreSequence(keyframes->getOrCreateKeySequence(node, sequence.name).get());
}

void ArchivedNode::restoreConnections(Node* node, Scene* scene) const
{
    for (const ArchivedSlot& archived : slotList) {
        std::unique_ptr<ConnectionSlotInterface> slot
            = SlotFactory::createSlot(archived.typeName, archived.isOutput, node);
        if (!slot)
            continue;
        slot->setId(archived.identifier);
        slot->setLabel(archived.label);
        slot->setNumAllowedConnections(archived.connectionLimit);
        node->addDynamicSlot(std::move(slot));
    }

    for (const ArchivedSlotConnection& connection : connections) {
        ConnectionSlotInterface* own = node->getSlotMap()->findSlot(connection.fromId, connection.isOutput);
        if (!own)
            continue;
        Node* peerNode = findPeer(connection, *scene);
        if (!peerNode || factoryName(peerNode) != connection.toType)
            continue;
        ConnectionSlotInterface* peer = peerNode->getSlotMap()->findSlot(connection.toId, !connection.isOutput);
        if (!peer || peer->isOutput() == own->isOutput() || !hasRoom(*peer) || !peer->testTypeCompatible(*own)
            || !hasRoom(*own) || !own->testTypeCompatible(*peer) || peer->isConnectedTo(*own)
            || own->isConnectedTo(*peer))
            continue;
        peer->addConnection(own);
        own->addConnection(peer);
        peer->invokeAddCallback(own);
        own->invokeAddCallback(peer);
    }

    scene->changeFlag().setDirty();
    Q_EMIT scene->sceneChanged();
}

void ArchivedNode::mapUniqueIds(const std::unordered_map<unsigned, unsigned>& map)
{
    if (const auto found = map.find(uniqueId); found != map.end())
        uniqueId = found->second;
    for (ArchivedSlotConnection& connection : connections)
        if (const auto found = map.find(connection.to); found != map.end())
            connection.to = found->second;
}

void ArchivedNode::mapNames(const std::unordered_map<QString, QString>& map)
{
    for (ArchivedSlotConnection& connection : connections)
        if (const auto found = map.find(connection.toName); found != map.end())
            connection.toName = found->second;
}

void ArchivedNode::convertRelativePathsToAbsolutePaths(const SceneSerializer& serializer)
{
    const int filePathType = VariantIds::Instance()->m_FilePath;
    if (filePathType == 0)
        return;
    const QString base = serializer.saveDirectory() + QLatin1Char('/') + serializer.sceneName();
    for (ArchivedProperty& property : properties) {
        if (property.descriptor.userTypeId != filePathType)
            continue;
        QVariant value = property.value;
        FilePath file = value.convert(filePathType) ? value.value<FilePath>() : FilePath();
        QString path = file.m_path;
        if (!path.isEmpty()) {
            if (QFileInfo(path).isRelative())
                path = base + QLatin1Char('/') + path;
            while (path.endsWith(QLatin1Char('/')) || path.endsWith(QLatin1Char('\\'))
                || path.endsWith(QLatin1String("/.")))
                path.chop(1);
        }
        file.m_path = path;
        property.value = QVariant::fromValue(file);
    }
}

} // namespace Merix::Core
