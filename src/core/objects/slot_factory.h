#pragma once

#include "core/objects/objects_fwd.h"

#include <QtCore/QString>

#include <memory>

namespace Merix::Core {

/// Creates dynamic slots by type name: the scene loader, pasting and node copying rebuild slots that were
/// stored by name, and a mesh resource exposes one output per sub-mesh.
class SlotFactory
{
public:
    /// A new slot of `typeName` (exact, case-sensitive) on the chosen side, with `node` as its node and owner
    /// object: a "TriangleMesh" input on any node, a "TriangleMesh" output on a rigid, a "MeshResource"
    /// output on a mesh resource. A "TriangleMesh" or "MeshResource" output for another node logs the node's
    /// quoted name followed by "is not a rigid." or "is not a mesh resource." and answers null; any other
    /// name or a "MeshResource" input answers null without a message; a null node is a soft assertion and
    /// answers null. The slot is not registered; the caller owns it.
    static std::unique_ptr<ConnectionSlotInterface> createSlot(const QString& typeName, bool output, Node* node);
};

} // namespace Merix::Core
