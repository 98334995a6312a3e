#pragma once

#include "core/objects/objects_fwd.h"
#include "core/objects/visibility.h"

#include <QtCore/QString>

#include <cstddef>
#include <cstdint>
#include <unordered_set>
#include <utility>
#include <vector>

namespace Merix::Core {

/// One end of a typed, directed link between two nodes. Every connection joins an input and an output
/// side of one slot kind (one type name), and the two ends list each other as peers. The typed slot
/// template implements the peer operations; this class holds the settings common to every slot and the
/// static connect protocol, in which the second argument's side is always tested, changed and called
/// back before the first's.
class ConnectionSlotInterface
{
public:
    enum class Direction : std::int32_t {
        Input = 0,
        Output = 1,
    };

    /// Pairs of slots planned to be connected together (testConnectionsAllowed).
    using PlannedConnections = std::vector<std::pair<const ConnectionSlotInterface*, const ConnectionSlotInterface*>>;

    ConnectionSlotInterface(const ConnectionSlotInterface&) = delete;
    ConnectionSlotInterface& operator=(const ConnectionSlotInterface&) = delete;
    virtual ~ConnectionSlotInterface();

    /// The kind's type name, the same on both sides of a kind ("TriangleMesh").
    virtual QString getTypeName() const = 0;
    /// The label shown to users and used by scripts to address the slot; starts as the type name.
    virtual QString getLabel() const = 0;
    virtual void setLabel(const QString& label) = 0;
    /// The number of peers.
    virtual std::size_t size() const = 0;
    /// The peer at `index` in the order of connecting; `index` must be below size().
    virtual ConnectionSlotInterface* getConnection(std::size_t index) const = 0;
    /// The node in whose slot map the slot is registered.
    virtual Node* getNode() const = 0;
    /// Disconnects the slot from every peer; `slotDestroyed` tells that the slot is being destroyed.
    virtual void deleteAllConnections(bool slotDestroyed) = 0;
    virtual bool isConnectedTo(const ConnectionSlotInterface& other) const = 0;
    virtual void addConnection(ConnectionSlotInterface* other) = 0;
    virtual void removeConnection(ConnectionSlotInterface* other) = 0;
    virtual void invokeAddCallback(ConnectionSlotInterface* other) = 0;
    virtual void invokeRemoveCallback(ConnectionSlotInterface* other) = 0;
    virtual void invokeCleanupCallback(ConnectionSlotInterface* other, bool ownSideDestroyed, bool otherSideDestroyed)
        = 0;
    /// Whether `other` may become a peer: the compatibility tests, then equal type names.
    virtual bool testTypeCompatible(const ConnectionSlotInterface& other) const = 0;

    /// Connects `a` and `b`; a refused test throws std::logic_error without logging and changes nothing.
    static void connect_throw(ConnectionSlotInterface* a, ConnectionSlotInterface* b);
    /// connect_throw; any std::exception is also logged as a critical message before it is raised again.
    static void connect(ConnectionSlotInterface* a, ConnectionSlotInterface* b);
    /// connect_throw's tests, answered silently: false when refused, true once connected.
    static bool tryConnect(ConnectionSlotInterface* a, ConnectionSlotInterface* b)
    {
        if (!connectionAllowed(a, b))
            return false;
        link(a, b);
        return true;
    }
    /// Removes the connection between `a` and `b`; refusals and errors are logged and raised.
    static void disconnect(ConnectionSlotInterface* a, ConnectionSlotInterface* b);
    /// Whether all planned connections could be made together (limits over the whole batch); changes nothing.
    static bool testConnectionsAllowed(const PlannedConnections& connections);
    /// Whether connecting `a` and `b` would close a cycle of connections of `a`'s type name.
    static bool checkIfConnectionClosesLoop(const ConnectionSlotInterface* a, const ConnectionSlotInterface* b);

    /// Maximum number of peers; -1 means unlimited.
    std::int32_t numAllowedConnections() const { return m_numAllowedConnections; }
    void setNumAllowedConnections(std::int32_t limit) { m_numAllowedConnections = limit; }
    Direction direction() const { return m_direction; }
    bool isOutput() const { return m_direction == Direction::Output; }
    /// The id as stored; empty stands for the type name.
    const QString& id() const { return m_id; }
    void setId(const QString& id) { m_id = id; }
    /// The id under which the node registers the slot: the stored id, or the type name when that is empty.
    QString getId() const;
    /// False keeps the slot away from scripts.
    bool isUserAccessible() const { return m_userAccessible; }
    void setUserAccessible(bool accessible) { m_userAccessible = accessible; }
    /// A position the owning object assigns (a mesh resource's sub-mesh); -1 means none.
    std::int32_t index() const { return m_index; }
    void setIndex(std::int32_t index) { m_index = index; }
    Visibility visibility() const { return m_visibility; }
    /// Refuses Advanced and Level3 (critical message and std::runtime_error); stores any other value.
    void setVisibility(Visibility visibility);

protected:
    ConnectionSlotInterface(Direction direction, std::int32_t numAllowedConnections);

private:
    /// Tests 1 to 7 of the connect protocol.
    static bool connectionAllowed(const ConnectionSlotInterface* a, const ConnectionSlotInterface* b);
    /// Step 8: both list changes, then both add callbacks, b's side first.
    static void link(ConnectionSlotInterface* a, ConnectionSlotInterface* b);

    std::int32_t m_numAllowedConnections = -1;
    Direction m_direction = Direction::Input;
    QString m_id;
    bool m_userAccessible = true;
    std::int32_t m_index = -1;
    Visibility m_visibility = Visibility::Standard;
};

/// Fills `visited` with the nodes reached from `node` through slots of `typeName` whose side is output
/// exactly when `followOutputs` is set, following peers to their nodes and on from there.
void searchConnectedNodes(std::unordered_set<Node*>* visited, Node* node, const QString& typeName, bool followOutputs);

} // namespace Merix::Core
