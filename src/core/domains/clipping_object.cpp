#include "core/domains/clipping_object.h"

#include "core/geometry/indexed_tri_mesh.h"
#include "core/scene/shared_mesh_factories.h"

namespace Merix::Core {

ClippingObject::ClippingObject(PluginFactory* factory)
    : m_clippingOutput(this, this)
{
    setFactory(factory);
    addBuiltInSlot(&m_clippingOutput);
}

ClippingObject::~ClippingObject() = default;

void ClippingObject::getDrawables(std::vector<GeometryProvider*>& drawables)
{
    auto* clippingFactory = dynamic_cast<ClippingObjectFactory*>(factory());
    if (!clippingFactory)
        return;
    drawables.push_back(m_shapeType == ShapeTypes::Box ? clippingFactory->boxMesh() : clippingFactory->planeMesh());
}

} // namespace Merix::Core
