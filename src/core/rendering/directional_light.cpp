#include "core/rendering/directional_light.h"

#include "core/scene/shared_mesh_factories.h"

namespace Merix::Core {

DirectionalLight::DirectionalLight(PluginFactory* factory)
{
    setFactory(factory);
}

DirectionalLight::~DirectionalLight() = default;

void DirectionalLight::getDrawables(std::vector<GeometryProvider*>&) { }

} // namespace Merix::Core
