#include "core/objects/connection_slot_interface.h"

#include "core/objects/typed_connection_slot.h"

#include "core/objects/node.h"
#include "core/utility/error_reporting.h"

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <unordered_map>
#include <vector>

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

namespace ConnectionSlotDetail {

namespace {

void logTeardownFailure(const QString& label, const char* what)
{
    logCritical((QStringLiteral("Failed to remove all connections of slot ") + label + QStringLiteral(": ")
        + QString::fromUtf8(what))
                    .toStdString());
}

} // namespace

// For each peer P: P forgets this slot, P's cleanup callbacks, P's remove callbacks, this slot's cleanup
// callbacks; the list keeps every peer until the walk ends, so callbacks see the full list.
//
// The walk goes over a snapshot, and a peer that a callback has disconnected (or destroyed) meanwhile is
// skipped. A peer counts as handled once it has forgotten this slot; handled peers leave the list also
// when a later step throws, so the slot never lists a peer that no longer lists it.
void tearDown(ConnectionSlotInterface& slot, std::vector<ConnectionSlotInterface*>& connections, const QString& label,
    bool slotDestroyed, bool inDestructor)
{
    if (connections.empty())
        return;

    struct Entry
    {
        ConnectionSlotInterface* peer;
        bool handled;
    };
    std::vector<Entry> walk;
    walk.reserve(connections.size());
    for (ConnectionSlotInterface* peer : connections)
        walk.push_back({ peer, false });

    const auto step = [&label, inDestructor](auto&& action) {
        if (!inDestructor) {
            action();
            return;
        }
        try {
            action();
        } catch (const std::exception& error) {
            logTeardownFailure(label, error.what());
        } catch (...) {
            logTeardownFailure(label, "unknown exception");
        }
    };
    const auto eraseHandled = [&connections, &walk] {
        for (const Entry& entry : walk)
            if (entry.handled)
                std::erase(connections, entry.peer);
    };

    try {
        for (Entry& entry : walk) {
            if (std::find(connections.begin(), connections.end(), entry.peer) == connections.end())
                continue;
            ConnectionSlotInterface* peer = entry.peer;
            if (!peer) {
                step([] { throwCritical<std::runtime_error>("Invalid connection slot type!"); });
                continue;
            }
            step([&] {
                peer->removeConnection(&slot);
                entry.handled = true;
            });
            step([&] { peer->invokeCleanupCallback(&slot, false, slotDestroyed); });
            step([&] { peer->invokeRemoveCallback(&slot); });
            step([&] { slot.invokeCleanupCallback(peer, slotDestroyed, false); });
        }
    } catch (...) {
        eraseHandled();
        throw;
    }
    eraseHandled();

    if (inDestructor) {
        // Whatever is left (peers a callback connected during the walk, null entries) must not keep a
        // pointer to this slot.
        const std::vector<ConnectionSlotInterface*> left = connections;
        for (ConnectionSlotInterface* peer : left)
            if (peer)
                step([&] { peer->removeConnection(&slot); });
        connections.clear();
    }
}

} // namespace ConnectionSlotDetail

} // namespace Merix::Core
