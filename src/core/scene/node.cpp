#include "core/scene/node.h"

#include "core/scene/scene.h"
#include "core/scene/slot_factory.h"
#include "core/utility/error_reporting.h"

#include <iterator>

namespace Merix::Core {

ConnectionSlotInterface* Node::SlotMap::findSlot(const QString& id, bool output) const
{
    const QMap<QString, ConnectionSlotInterface*>& map = output ? m_outputs : m_inputs;
    return map.value(id, nullptr);
}

ConnectionSlotInterface* Node::SlotMap::findSlotByLabel(const QString& label, bool output) const
{
    const QMap<QString, ConnectionSlotInterface*>& map = output ? m_outputs : m_inputs;
    for (ConnectionSlotInterface* slot : map)
        if (slot->getLabel() == label)
            return slot;
    return nullptr;
}

void Node::SlotMap::removeSlot(const ConnectionSlotInterface* slot)
{
    const QString key = slot->getId();
    m_inputs.remove(key);
    m_outputs.remove(key);
}

Node::Node()
    : m_hierarchyOutput(this, this)
    , m_hierarchyInput(this, this)
{
    m_hierarchyOutput.setUserAccessible(false);
    m_hierarchyInput.setUserAccessible(false);
    addBuiltInSlot(&m_hierarchyOutput);
    addBuiltInSlot(&m_hierarchyInput);
    // A member joining or leaving this node as a group changes what the host lists.
    const auto groupChanged = [this](Node*) {
        if (!m_scene)
            return;
        m_scene->setObjectsChanged(true);
        Q_EMIT m_scene->sceneChanged();
    };
    m_hierarchyOutput.registerAddCallback(groupChanged);
    m_hierarchyOutput.registerRemoveCallback(groupChanged);
}

Node::~Node()
{
    destroyDynamicSlots();
}

QString Node::absoluteCacheDir() const
{
    return {};
}

void Node::setScene(Scene* scene)
{
    m_scene = scene;
}

void Node::addBuiltInSlot(ConnectionSlotInterface* slot)
{
    m_connectionSlots.push_back(slot);
    addSlotToMap(slot);
}

void Node::addSlotToMap(ConnectionSlotInterface* slot)
{
    QMap<QString, ConnectionSlotInterface*>& map = slot->isOutput() ? m_slotMap.m_outputs : m_slotMap.m_inputs;
    QString key = slot->getId();
    if (map.contains(key)) {
        const QString base = key;
        key = base + QStringLiteral("_1");
        for (int suffix = 2; map.contains(key); ++suffix)
            key = base + QLatin1Char('_') + QString::number(suffix);
        slot->setId(key);
    }
    map.insert(key, slot);
}

ConnectionSlotInterface* Node::addDynamicSlot(std::unique_ptr<ConnectionSlotInterface> slot)
{
    MERIX_SOFT_ASSERT(slot);
    if (!slot)
        return nullptr;
    ConnectionSlotInterface* added = slot.get();
    m_dynamicSlots.push_back(std::move(slot));
    addSlotToMap(added);
    if (m_scene) {
        m_scene->changeFlag().setDirty();
        Q_EMIT m_scene->sceneChanged();
    }
    return added;
}

// The slot lists are walked by index: callbacks run inside and may add slots.
void Node::removeAllDynamicSlots()
{
    for (std::size_t i = 0; i < m_dynamicSlots.size(); ++i) {
        m_dynamicSlots[i]->deleteAllConnections(false);
        unregisterSlot(m_dynamicSlots[i].get());
    }
    destroyDynamicSlots();
}

void Node::removeAllConnections()
{
    for (std::size_t i = 0; i < m_connectionSlots.size(); ++i)
        m_connectionSlots[i]->deleteAllConnections(false);
    for (std::size_t i = 0; i < m_dynamicSlots.size(); ++i)
        m_dynamicSlots[i]->deleteAllConnections(false);
}

void Node::copyConnections(const Node* source)
{
    // Copying from itself would destroy the very slots it reads.
    if (!source || source == this)
        return;

    destroyDynamicSlots();
    for (const std::unique_ptr<ConnectionSlotInterface>& original : source->m_dynamicSlots) {
        std::unique_ptr<ConnectionSlotInterface> copy
            = SlotFactory::createSlot(original->getTypeName(), original->isOutput(), this);
        if (!copy)
            continue;
        copy->setId(original->getId());
        copy->setLabel(original->getLabel());
        copy->setNumAllowedConnections(original->numAllowedConnections());
        m_dynamicSlots.push_back(std::move(copy));
        addSlotToMap(m_dynamicSlots.back().get());
    }

    const auto shareConnections = [this](const ConnectionSlotInterface* original) {
        ConnectionSlotInterface* counterpart = m_slotMap.findSlot(original->getId(), original->isOutput());
        if (!counterpart)
            return;
        for (std::size_t i = 0; i < original->size(); ++i)
            ConnectionSlotInterface::tryConnect(counterpart, original->getConnection(i));
    };
    for (std::size_t i = 0; i < source->m_connectionSlots.size(); ++i)
        shareConnections(source->m_connectionSlots[i]);
    for (std::size_t i = 0; i < source->m_dynamicSlots.size(); ++i)
        shareConnections(source->m_dynamicSlots[i].get());
}

// The slots leave the node's lists and map before any is destroyed, so the callbacks of their teardowns
// cannot reach a slot that is already gone through this node.
void Node::destroyDynamicSlots()
{
    std::vector<std::unique_ptr<ConnectionSlotInterface>> dying = std::move(m_dynamicSlots);
    m_dynamicSlots.clear();
    for (const std::unique_ptr<ConnectionSlotInterface>& slot : dying)
        unregisterSlot(slot.get());
    for (std::unique_ptr<ConnectionSlotInterface>& slot : dying)
        slot.reset();
}

void Node::unregisterSlot(const ConnectionSlotInterface* slot)
{
    m_slotMap.removeSlot(slot);
    for (QMap<QString, ConnectionSlotInterface*>* map : { &m_slotMap.m_inputs, &m_slotMap.m_outputs })
        for (auto entry = map->begin(); entry != map->end();)
            entry = entry.value() == slot ? map->erase(entry) : std::next(entry);
}

} // namespace Merix::Core
