#include "core/rendering/point_light.h"

#include "core/scene/shared_mesh_factories.h"

namespace Merix::Core {

PointLight::PointLight(PluginFactory* factory)
{
    setFactory(factory);
}

PointLight::~PointLight() = default;

void PointLight::getDrawables(std::vector<GeometryProvider*>&) { }

} // namespace Merix::Core
