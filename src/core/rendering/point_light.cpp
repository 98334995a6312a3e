#include "core/rendering/point_light.h"

#include "core/geometry/indexed_tri_mesh.h"
#include "core/scene/shared_mesh_factories.h"

namespace Merix::Core {

PointLight::PointLight(PluginFactory* factory)
    : Light(factory)
{
    setScale(Math::vec3d(0.8, 0.8, 0.8));
    setGlobalPosition(Math::vec3d(-5.0, 5.0, -5.0));
}

PointLight::~PointLight() = default;

void PointLight::addProperties()
{
    Light::addProperties();
    setShowInPropertyAndKeyframeEditor("scale", false);
    setShowInPropertyAndKeyframeEditor("orientation", false);
}

void PointLight::addPropertyGroups()
{
    Light::addPropertyGroups();
    addChildGroup(QStringLiteral("Attenuation"), QStringLiteral("Light Settings"), false);
}

void PointLight::getDrawables(std::vector<GeometryProvider*>& drawables)
{
    if (auto* meshFactory = dynamic_cast<PointLightFactory*>(factory()))
        drawables.push_back(meshFactory->mesh());
}

} // namespace Merix::Core
