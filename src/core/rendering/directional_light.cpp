#include "core/rendering/directional_light.h"

#include "core/geometry/indexed_tri_mesh.h"
#include "core/scene/shared_mesh_factories.h"

namespace Merix::Core {

DirectionalLight::DirectionalLight(PluginFactory* factory)
{
    setFactory(factory);
}

DirectionalLight::~DirectionalLight() = default;

void DirectionalLight::getDrawables(std::vector<GeometryProvider*>& drawables)
{
    if (auto* meshFactory = dynamic_cast<DirectionalLightFactory*>(factory()))
        drawables.push_back(meshFactory->mesh());
}

} // namespace Merix::Core
