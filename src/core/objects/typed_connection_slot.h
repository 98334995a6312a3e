#pragma once

#include "core/objects/connection_slot_interface.h"
#include "core/utility/dirty_flag.h"

#include <QtCore/QString>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

// The member bodies live in typed_connection_slot_impl.h. The 49 pairs of the slot kinds are compiled
// once in the library (connections.h declares them); code that builds slots over other pairs includes
// the implementation header.

namespace Merix::Core {

namespace ConnectionSlotDetail {

/// The teardown of every typed slot (TypedConnectionSlot::tearDown), compiled once for all pairs of types
/// (connection_slot_interface.cpp): `connections` are the slot's peers, `label` names the slot in failures.
void tearDown(ConnectionSlotInterface& slot, std::vector<ConnectionSlotInterface*>& connections, const QString& label,
    bool slotDestroyed, bool inDestructor);

} // namespace ConnectionSlotDetail

/// The typed end of a connection between an owner of type From and peers owned by objects of type To.
/// Its peers are slots of the mirror type TypedConnectionSlot<To, From>. Callbacks receive the peer's
/// owner object (the peer's getSlotObject()), never the peer slot. Still abstract: getNode() and
/// getSlotObject() come with TypedConnectionSlotImpl.
template <class From, class To>
class TypedConnectionSlot : public ConnectionSlotInterface
{
public:
    using Mirror = TypedConnectionSlot<To, From>;
    using AddCallback = std::function<void(To*)>;
    using RemoveCallback = std::function<void(To*)>;
    /// Called with the peer's owner, `ownSideDestroyed` and `otherSideDestroyed`.
    using CleanupCallback = std::function<void(To*, bool, bool)>;
    using CompatibilityTest = std::function<bool(const ConnectionSlotInterface&)>;

    /// A compatibility test that accepts a peer whose node exists and is a T (or derived from it). The
    /// code that instantiates it needs Node's and T's definitions.
    template <class T>
    struct TestTypeLamda
    {
        bool operator()(const ConnectionSlotInterface& other) const
        {
            return dynamic_cast<const T*>(other.getNode()) != nullptr;
        }
    };

    ~TypedConnectionSlot() override;

    QString getTypeName() const override;
    QString getLabel() const override;
    void setLabel(const QString& label) override;
    std::size_t size() const override;
    ConnectionSlotInterface* getConnection(std::size_t index) const override;
    void deleteAllConnections(bool slotDestroyed) override;
    bool isConnectedTo(const ConnectionSlotInterface& other) const override;
    void addConnection(ConnectionSlotInterface* other) override;
    void removeConnection(ConnectionSlotInterface* other) override;
    void invokeAddCallback(ConnectionSlotInterface* other) override;
    void invokeRemoveCallback(ConnectionSlotInterface* other) override;
    void invokeCleanupCallback(ConnectionSlotInterface* other, bool ownSideDestroyed, bool otherSideDestroyed) override;
    bool testTypeCompatible(const ConnectionSlotInterface& other) const override;
    /// The owner object as the owner type: the node, an interface part of it, or a component it holds.
    virtual From* getSlotObject() const = 0;

    // Registration appends a copy; registered functions are never removed.
    void registerAddCallback(const AddCallback& callback);
    void registerRemoveCallback(const RemoveCallback& callback);
    void registerCleanupCallback(const CleanupCallback& callback);
    void registerCompatibilityTest(const CompatibilityTest& test);

    /// Marked after every added and every removed peer; owners register their observers here.
    DirtyFlag& dirtyFlag() { return m_dirtyFlag; }

    /// Calls `function` with each peer's owner object, in peer order (the count is read anew each time).
    template <class F>
    void forEachConnectedObject(F&& function) const
    {
        for (std::size_t i = 0; i < m_connections.size(); ++i)
            function(static_cast<Mirror*>(m_connections[i])->getSlotObject());
    }

protected:
    TypedConnectionSlot(Direction direction, std::int32_t numAllowedConnections, const QString& typeName);

    /// Empties the slot (deleteAllConnections). `inDestructor` guards every step: a failure is logged and
    /// the teardown goes on, so nothing leaves a destructor.
    void tearDown(bool slotDestroyed, bool inDestructor);

private:
    /// `other` as the mirror type; a null or foreign slot logs and throws "Invalid connection slot type!".
    static Mirror* mirrorOf(ConnectionSlotInterface* other);

    DirtyFlag m_dirtyFlag;
    /// The peers, each a Mirror (addConnection takes no other).
    std::vector<ConnectionSlotInterface*> m_connections;
    QString m_typeName;
    QString m_label;
    std::vector<AddCallback> m_addCallbacks;
    std::vector<RemoveCallback> m_removeCallbacks;
    std::vector<CleanupCallback> m_cleanupCallbacks;
    std::vector<CompatibilityTest> m_compatibilityTests;
};

/// The first concrete level: knows its node and its owner object, and empties itself on destruction while
/// both still answer, so that peers' callbacks still receive the owner object.
template <class From, class To>
class TypedConnectionSlotImpl : public TypedConnectionSlot<From, To>
{
public:
    /// Tears the slot down (flag true); a failure is logged, never raised.
    ~TypedConnectionSlotImpl() override;

    Node* getNode() const override { return m_node; }
    From* getSlotObject() const override { return m_slotObject; }

protected:
    TypedConnectionSlotImpl(ConnectionSlotInterface::Direction direction, std::int32_t numAllowedConnections,
        const QString& typeName, Node* node, From* slotObject);

private:
    From* m_slotObject;
    Node* m_node;
};

/// An input side: its owner is of type Owner, its peers' owners of type Peer.
template <class Owner, class Peer>
class InputConnectionSlot : public TypedConnectionSlotImpl<Owner, Peer>
{
public:
    InputConnectionSlot(const QString& typeName, Node* node, Owner* slotObject, std::int32_t numAllowedConnections = -1)
        : TypedConnectionSlotImpl<Owner, Peer>(
            ConnectionSlotInterface::Direction::Input, numAllowedConnections, typeName, node, slotObject)
    { }
};

/// An output side: its owner is of type Owner, its peers' owners of type Peer.
template <class Owner, class Peer>
class OutputConnectionSlot : public TypedConnectionSlotImpl<Owner, Peer>
{
public:
    OutputConnectionSlot(
        const QString& typeName, Node* node, Owner* slotObject, std::int32_t numAllowedConnections = -1)
        : TypedConnectionSlotImpl<Owner, Peer>(
            ConnectionSlotInterface::Direction::Output, numAllowedConnections, typeName, node, slotObject)
    { }
};

} // namespace Merix::Core
