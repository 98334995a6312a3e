#include "core/objects/slot_factory.h"

#include "core/geometry/mesh_resource.h"
#include "core/objects/connections.h"
#include "core/objects/node.h"
#include "core/solids/sph_rigid.h"
#include "core/utility/error_reporting.h"

#include <QtCore/QDebug>

namespace Merix::Core {

std::unique_ptr<ConnectionSlotInterface> SlotFactory::createSlot(const QString& typeName, bool output, Node* node)
{
    MERIX_SOFT_ASSERT(node);
    if (!node)
        return nullptr;

    if (typeName == QLatin1String(TriangleMeshSlot::kTypeName)) {
        if (!output)
            return std::make_unique<TriangleMeshSlot::Input>(node, node);
        if (auto* solid = qobject_cast<SphRigid*>(node))
            return std::make_unique<TriangleMeshSlot::Output>(node, solid);
        qCritical() << node->objectName() << "is not a rigid.";
        return nullptr;
    }
    if (typeName == QLatin1String(MeshResourceSlot::kTypeName) && output) {
        if (auto* resource = qobject_cast<MeshResource*>(node))
            return std::make_unique<MeshResourceSlot::Output>(node, resource);
        qCritical() << node->objectName() << "is not a mesh resource.";
        return nullptr;
    }
    return nullptr;
}

} // namespace Merix::Core
