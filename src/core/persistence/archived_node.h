#pragma once

#include "core/utility/constants.h"

#include <QtCore/QString>
#include <QtCore/QVariant>

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

class QMetaProperty;

namespace Merix::Core {

class KeySequence;
class Node;
class Scene;
class SceneSerializer;

/// The type of a stored value: enumeration flag, Qt type number and Qt user type number (a run-time id: the
/// archived-node XML stores the persistent type id in its place).
struct MetaPropertyWrapper
{
    MetaPropertyWrapper() = default;
    MetaPropertyWrapper(bool isEnumeration, int type, int userType)
        : isEnum(isEnumeration)
        , typeId(type)
        , userTypeId(userType)
    { }
    /// The property's isEnumType(), type() and userType(); false, 0, 0 for an invalid property. An enumeration is
    /// recorded as an int, the form in which its value is stored.
    explicit MetaPropertyWrapper(const QMetaProperty& property);

    bool isEnum = false;
    int typeId = 0;
    int userTypeId = 0;
};

struct ArchivedProperty
{
    QString name;
    MetaPropertyWrapper descriptor;
    QVariant value;
};

/// A dynamic slot of the archived node.
struct ArchivedSlot
{
    QString typeName;
    /// The slot's id; its type name when it has none of its own.
    QString identifier;
    QString label;
    /// -1: no limit.
    std::int32_t connectionLimit = -1;
    bool isOutput = false;
};

/// One connection of one of the node's slots; the peer is named by id, name and type, never by pointer.
struct ArchivedSlotConnection
{
    QString fromId;
    QString toId;
    bool isOutput = false;
    std::uint32_t to = 0;
    QString toName;
    QString toType;
};

struct ArchivedKey
{
    double time = 0.0;
    QVariant value;
    Constants::CurveType curveType = Constants::CurveType::Linear;
    bool isLoop = false;
};

class ArchivedKeyframeSequence
{
public:
    ArchivedKeyframeSequence() = default;
    /// The sequence of property `name` of `node`; an integration output is archived as locked.
    ArchivedKeyframeSequence(Node* node, const KeySequence& sequence, const std::string& name);

    /// Replaces the sequence's keys by the archived ones, inserted in time order by the sequence itself. A key
    /// whose time is not finite is skipped with a warning: it would break the key order.
    void restoreSequence(KeySequence* sequence) const;

    bool locked = false;
    bool smoothed = false;
    MetaPropertyWrapper descriptor;
    QString name;
    std::vector<ArchivedKey> keys;
};

/// A detached value copy of one scene node for copy, paste, duplicate and presets: its type name, name, unique
/// id, stored property values, dynamic slots, the connections of all its slots and its keyframe sequences.
/// Other nodes are referred to by unique id, name and type name only, so the record outlives its scene.
class ArchivedNode
{
public:
    /// Fills the record from a live node; a null node or one without factory leaves it as it was.
    void archiveNode(Node* node);
    /// The writable, stored properties of the node's class but "objectName", "uniqueID" and "frameInfo".
    void archiveProperties(Node* node);

    /// Writes the archived values into the node's properties of the same names; other names are skipped.
    void restoreProperties(Node* node) const;
    /// Gives the node the archived sequences, replacing the keys of sequences of the same names.
    void restoreKeyframes(Node* node) const;
    /// Creates the dynamic slots on the node and links the archived connections to peers found in the scene by
    /// unique id, else by name through the manager of the peer's type; a connection that does not fit is
    /// skipped silently. Marks the scene changed once.
    void restoreConnections(Node* node, Scene* scene) const;

    /// Replaces the node's own id and the peers' ids that are keys of the map.
    void mapUniqueIds(const std::unordered_map<unsigned, unsigned>& map);
    /// Replaces the peers' names that are keys of the map; the node's own name stays.
    void mapNames(const std::unordered_map<QString, QString>& map);
    /// Makes the relative file paths among the property values absolute against "<save directory>/<scene
    /// name>", without a trailing "/", backslash or "/.".
    void convertRelativePathsToAbsolutePaths(const SceneSerializer& serializer);

    QString typeName;
    QString name;
    std::uint32_t uniqueId = 0;
    std::vector<ArchivedProperty> properties;
    std::vector<ArchivedSlot> slotList;
    std::vector<ArchivedSlotConnection> connections;
    std::vector<ArchivedKeyframeSequence> keyframeSequences;
};

} // namespace Merix::Core
