#include "core/domains/clipping_object.h"

#include "core/scene/shared_mesh_factories.h"

namespace Merix::Core {

ClippingObject::ClippingObject(PluginFactory* factory)
{
    setFactory(factory);
}

ClippingObject::~ClippingObject() = default;

void ClippingObject::getDrawables(std::vector<GeometryProvider*>&) { }

} // namespace Merix::Core
