#include "core/rendering/point_light.h"

#include "core/geometry/indexed_tri_mesh.h"
#include "core/scene/shared_mesh_factories.h"

namespace Merix::Core {

PointLight::PointLight(PluginFactory* factory)
{
    setFactory(factory);
}

PointLight::~PointLight() = default;

void PointLight::getDrawables(std::vector<GeometryProvider*>& drawables)
{
    if (auto* meshFactory = dynamic_cast<PointLightFactory*>(factory()))
        drawables.push_back(meshFactory->mesh());
}

} // namespace Merix::Core
