#pragma once

#include "core/persistence/archived_node.h"

#include <QtCore/QString>
#include <QtCore/QVariant>

#include <vector>

class QIODevice;
class QXmlStreamAttributes;
class QXmlStreamReader;
class QXmlStreamWriter;

namespace Merix::Core {

/// The compact XML text of archived nodes used by copy, paste, duplicate and presets: root "objects" with the
/// writer's version, one "object" per node, values as attributes, the program's own value types named by their
/// persistent type ids.
class ArchivedNodeSerializer
{
public:
    ArchivedNodeSerializer() = delete;

    /// Writes the document from the device's current position; the device is neither flushed nor closed. Nodes
    /// with an empty type name or name are left out. A user type without persistent id ends the write with the
    /// critical message and std::runtime_error "Could not find QMetaType!"; a device that fails with the critical
    /// message and std::runtime_error "Could not write archived nodes!". In both cases the device's content is
    /// unusable.
    static void writeArchivedNodesToBuffer(const std::vector<ArchivedNode>& nodes, QIODevice* device);
    /// The value attributes of one value on the element open in the writer: "val" with the integer of an
    /// enumeration or the atomic text, "width" and "height" for a size, one attribute per component of the
    /// program's composite types, nothing for other types.
    static void writeQVariant(QXmlStreamWriter* writer, const QVariant& value, bool isEnum);

    /// The records of the "object" elements, in document order. Empty for a device that does not hold an XML
    /// document with the root "objects", and, when `checkVersion`, for another core version (warning). A version
    /// text that does not parse and an unknown persistent type id throw. After a stream error (a cut or damaged
    /// buffer) the objects read so far are returned, the one being read included, and `complete` (when given)
    /// is set false; it is set true otherwise.
    static std::vector<ArchivedNode> readArchivedNodesFromBuffer(
        QIODevice* device, bool verboseWarnings, bool checkVersion, bool keepIncompleteNodes, bool* complete = nullptr);
    /// "isEnum", "typeId" and "userTypeId"; for the user type 1024, the persistent id is turned into the run's
    /// meta-type id ("Unknown type ID!", std::runtime_error, for an unknown one).
    static MetaPropertyWrapper readMetaPropertyWrapper(const QXmlStreamAttributes& attributes);
    /// The value of the reader's current element under the descriptor; invalid when it cannot be read.
    static QVariant readQVariant(const QXmlStreamReader& reader, const MetaPropertyWrapper& descriptor);
};

} // namespace Merix::Core
