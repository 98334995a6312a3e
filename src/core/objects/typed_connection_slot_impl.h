#pragma once

// Member bodies of the typed slot templates. The library compiles the slot kinds' pairs once
// (connections.cpp); include this header only to build slots over other pairs.

#include "core/objects/typed_connection_slot.h"
#include "core/utility/error_reporting.h"

#include <algorithm>
#include <exception>
#include <stdexcept>

namespace Merix::Core {

template <class From, class To>
TypedConnectionSlot<From, To>::TypedConnectionSlot(
    Direction direction, std::int32_t numAllowedConnections, const QString& typeName)
    : ConnectionSlotInterface(direction, numAllowedConnections)
    , m_typeName(typeName)
    , m_label(typeName)
{ }

template <class From, class To>
TypedConnectionSlot<From, To>::~TypedConnectionSlot() = default;

template <class From, class To>
QString TypedConnectionSlot<From, To>::getTypeName() const
{
    return m_typeName;
}

template <class From, class To>
QString TypedConnectionSlot<From, To>::getLabel() const
{
    return m_label;
}

template <class From, class To>
void TypedConnectionSlot<From, To>::setLabel(const QString& label)
{
    m_label = label;
}

template <class From, class To>
std::size_t TypedConnectionSlot<From, To>::size() const
{
    return m_connections.size();
}

template <class From, class To>
ConnectionSlotInterface* TypedConnectionSlot<From, To>::getConnection(std::size_t index) const
{
    return m_connections[index];
}

template <class From, class To>
typename TypedConnectionSlot<From, To>::Mirror* TypedConnectionSlot<From, To>::mirrorOf(ConnectionSlotInterface* other)
{
    auto* peer = dynamic_cast<Mirror*>(other);
    if (!peer)
        throwCritical<std::runtime_error>("Invalid connection slot type!");
    return peer;
}

template <class From, class To>
bool TypedConnectionSlot<From, To>::isConnectedTo(const ConnectionSlotInterface& other) const
{
    const ConnectionSlotInterface* peer = dynamic_cast<const Mirror*>(&other);
    return peer && std::find(m_connections.begin(), m_connections.end(), peer) != m_connections.end();
}

template <class From, class To>
void TypedConnectionSlot<From, To>::addConnection(ConnectionSlotInterface* other)
{
    Mirror* peer = mirrorOf(other);
    if (isConnectedTo(*peer))
        throwCritical<std::runtime_error>("Slots are already connected!");
    m_connections.push_back(peer);
    m_dirtyFlag.setDirty();
}

template <class From, class To>
void TypedConnectionSlot<From, To>::removeConnection(ConnectionSlotInterface* other)
{
    ConnectionSlotInterface* peer = mirrorOf(other);
    std::erase(m_connections, peer);
    m_dirtyFlag.setDirty();
}

// The callback lists are walked by index, so a callback that registers another does not invalidate the walk.
template <class From, class To>
void TypedConnectionSlot<From, To>::invokeAddCallback(ConnectionSlotInterface* other)
{
    Mirror* peer = mirrorOf(other);
    for (std::size_t i = 0; i < m_addCallbacks.size(); ++i)
        m_addCallbacks[i](peer->getSlotObject());
}

template <class From, class To>
void TypedConnectionSlot<From, To>::invokeRemoveCallback(ConnectionSlotInterface* other)
{
    Mirror* peer = mirrorOf(other);
    for (std::size_t i = 0; i < m_removeCallbacks.size(); ++i)
        m_removeCallbacks[i](peer->getSlotObject());
}

template <class From, class To>
void TypedConnectionSlot<From, To>::invokeCleanupCallback(
    ConnectionSlotInterface* other, bool ownSideDestroyed, bool otherSideDestroyed)
{
    Mirror* peer = mirrorOf(other);
    for (std::size_t i = 0; i < m_cleanupCallbacks.size(); ++i)
        m_cleanupCallbacks[i](peer->getSlotObject(), ownSideDestroyed, otherSideDestroyed);
}

template <class From, class To>
bool TypedConnectionSlot<From, To>::testTypeCompatible(const ConnectionSlotInterface& other) const
{
    for (std::size_t i = 0; i < m_compatibilityTests.size(); ++i)
        if (!m_compatibilityTests[i](other))
            return false;
    return other.getTypeName() == m_typeName;
}

template <class From, class To>
void TypedConnectionSlot<From, To>::registerAddCallback(const AddCallback& callback)
{
    m_addCallbacks.push_back(callback);
}

template <class From, class To>
void TypedConnectionSlot<From, To>::registerRemoveCallback(const RemoveCallback& callback)
{
    m_removeCallbacks.push_back(callback);
}

template <class From, class To>
void TypedConnectionSlot<From, To>::registerCleanupCallback(const CleanupCallback& callback)
{
    m_cleanupCallbacks.push_back(callback);
}

template <class From, class To>
void TypedConnectionSlot<From, To>::registerCompatibilityTest(const CompatibilityTest& test)
{
    m_compatibilityTests.push_back(test);
}

template <class From, class To>
void TypedConnectionSlot<From, To>::deleteAllConnections(bool slotDestroyed)
{
    tearDown(slotDestroyed, false);
}

template <class From, class To>
void TypedConnectionSlot<From, To>::tearDown(bool slotDestroyed, bool inDestructor)
{
    ConnectionSlotDetail::tearDown(*this, m_connections, m_label, slotDestroyed, inDestructor);
}

template <class From, class To>
TypedConnectionSlotImpl<From, To>::TypedConnectionSlotImpl(ConnectionSlotInterface::Direction direction,
    std::int32_t numAllowedConnections, const QString& typeName, Node* node, From* slotObject)
    : TypedConnectionSlot<From, To>(direction, numAllowedConnections, typeName)
    , m_slotObject(slotObject)
    , m_node(node)
{ }

template <class From, class To>
TypedConnectionSlotImpl<From, To>::~TypedConnectionSlotImpl()
{
    try {
        this->tearDown(true, true);
    } catch (...) {
        // Every step is guarded inside; only the walk's own snapshot allocation can fail here.
    }
}

} // namespace Merix::Core
