#include "core/rendering/camera.h"

#include "core/scene/shared_mesh_factories.h"

namespace Merix::Core {

Camera::Camera(PluginFactory* factory)
{
    setFactory(factory);
}

Camera::~Camera() = default;

void Camera::getDrawables(std::vector<GeometryProvider*>&) { }

} // namespace Merix::Core
