#include "core/rendering/camera.h"

#include "core/geometry/indexed_tri_mesh.h"
#include "core/scene/shared_mesh_factories.h"

namespace Merix::Core {

Camera::Camera(PluginFactory* factory)
{
    setFactory(factory);
}

Camera::~Camera() = default;

void Camera::getDrawables(std::vector<GeometryProvider*>& drawables)
{
    if (auto* meshFactory = dynamic_cast<CameraFactory*>(factory()))
        drawables.push_back(meshFactory->mesh());
}

} // namespace Merix::Core
