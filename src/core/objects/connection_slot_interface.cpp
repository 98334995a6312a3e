#include "core/objects/connection_slot_interface.h"

#include "core/objects/node.h"
#include "core/utility/error_reporting.h"

#include <exception>
#include <stdexcept>
#include <unordered_map>

namespace Merix::Core {

namespace {

// Slots without a node (or null slots) show as empty texts in the refusals.
QString nodeName(const ConnectionSlotInterface* slot)
{
    return slot && slot->getNode() ? slot->getNode()->objectName() : QString();
}

QString typeName(const ConnectionSlotInterface* slot)
{
    return slot ? slot->getTypeName() : QString();
}

bool limitReached(const ConnectionSlotInterface& slot)
{
    const std::int64_t limit = slot.numAllowedConnections();
    return limit != -1 && static_cast<std::int64_t>(slot.size()) >= limit;
}

} // namespace

ConnectionSlotInterface::ConnectionSlotInterface(Direction direction, std::int32_t numAllowedConnections)
    : m_numAllowedConnections(numAllowedConnections)
    , m_direction(direction)
{ }

ConnectionSlotInterface::~ConnectionSlotInterface() = default;

QString ConnectionSlotInterface::getId() const
{
    return m_id.isEmpty() ? getTypeName() : m_id;
}

void ConnectionSlotInterface::setVisibility(Visibility visibility)
{
    if (visibility == Visibility::Advanced || visibility == Visibility::Level3)
        throwCritical<std::runtime_error>("Advanced and Internal slots are not implemented yet.");
    m_visibility = visibility;
}

bool ConnectionSlotInterface::connectionAllowed(const ConnectionSlotInterface* a, const ConnectionSlotInterface* b)
{
    if (!a || !b)
        return false;
    if (a->direction() == b->direction())
        return false;
    if (limitReached(*b))
        return false;
    if (!b->testTypeCompatible(*a))
        return false;
    if (limitReached(*a))
        return false;
    if (!a->testTypeCompatible(*b))
        return false;
    if (b->isConnectedTo(*a))
        return false;
    return !a->isConnectedTo(*b);
}

void ConnectionSlotInterface::link(ConnectionSlotInterface* a, ConnectionSlotInterface* b)
{
    b->addConnection(a);
    a->addConnection(b);
    b->invokeAddCallback(a);
    a->invokeAddCallback(b);
}

void ConnectionSlotInterface::connect_throw(ConnectionSlotInterface* a, ConnectionSlotInterface* b)
{
    if (!connectionAllowed(a, b)) {
        const QString text = QStringLiteral("Failed to create connection between ") + nodeName(a) + QStringLiteral(" (")
            + typeName(a) + QStringLiteral(") ") + QStringLiteral("and ") + nodeName(b) + QStringLiteral(" (")
            + typeName(b) + QStringLiteral(").");
        throw std::logic_error(text.toStdString());
    }
    link(a, b);
}

void ConnectionSlotInterface::connect(ConnectionSlotInterface* a, ConnectionSlotInterface* b)
{
    try {
        connect_throw(a, b);
    } catch (const std::exception& error) {
        logCritical(error.what());
        throw;
    }
}

void ConnectionSlotInterface::disconnect(ConnectionSlotInterface* a, ConnectionSlotInterface* b)
{
    if (!a || !b || !b->isConnectedTo(*a) || !a->isConnectedTo(*b))
        throwCritical<std::logic_error>(QStringLiteral("Failed to remove connection between %1 and %2")
                                            .arg(typeName(a), typeName(b))
                                            .toStdString());
    try {
        b->removeConnection(a);
        a->removeConnection(b);
        b->invokeCleanupCallback(a, false, false);
        a->invokeCleanupCallback(b, false, false);
        b->invokeRemoveCallback(a);
        a->invokeRemoveCallback(b);
    } catch (const std::exception& error) {
        logCritical(error.what());
        throw;
    }
}

bool ConnectionSlotInterface::testConnectionsAllowed(const PlannedConnections& connections)
{
    std::unordered_map<const ConnectionSlotInterface*, std::vector<const ConnectionSlotInterface*>> planned;
    for (const auto& [s, t] : connections) {
        if (!s || !t || s->direction() == t->direction() || s->isConnectedTo(*t) || t->isConnectedTo(*s))
            return false;
        planned[s].push_back(t);
        planned[t].push_back(s);
    }
    for (const auto& [slot, peers] : planned) {
        const std::int64_t limit = slot->numAllowedConnections();
        if (limit != -1 && static_cast<std::int64_t>(slot->size() + peers.size()) > limit)
            return false;
        for (const ConnectionSlotInterface* peer : peers)
            if (!slot->testTypeCompatible(*peer))
                return false;
    }
    return true;
}

bool ConnectionSlotInterface::checkIfConnectionClosesLoop(
    const ConnectionSlotInterface* a, const ConnectionSlotInterface* b)
{
    if (!a || !b)
        return false;
    std::unordered_set<Node*> visited { a->getNode() };
    // The walk follows the direction away from a's side.
    searchConnectedNodes(&visited, a->getNode(), a->getTypeName(), !a->isOutput());
    return visited.contains(b->getNode());
}

// Depth-first with an explicit stack: the visited set is the same as a recursive walk's, and a long chain of
// nodes cannot exhaust the call stack.
void searchConnectedNodes(std::unordered_set<Node*>* visited, Node* node, const QString& typeName, bool followOutputs)
{
    if (!visited || !node)
        return;
    std::vector<Node*> pending { node };
    const auto visitSlot = [&](const ConnectionSlotInterface* slot) {
        if (slot->isOutput() != followOutputs || slot->getTypeName() != typeName)
            return;
        for (std::size_t i = 0; i < slot->size(); ++i) {
            Node* reached = slot->getConnection(i)->getNode();
            if (reached && visited->insert(reached).second)
                pending.push_back(reached);
        }
    };
    while (!pending.empty()) {
        Node* current = pending.back();
        pending.pop_back();
        for (const ConnectionSlotInterface* slot : current->connectionSlots())
            visitSlot(slot);
        for (const auto& slot : current->dynamicSlots())
            visitSlot(slot.get());
    }
}

} // namespace Merix::Core
