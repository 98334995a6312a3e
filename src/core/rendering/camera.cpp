#include "core/rendering/camera.h"

#include "core/geometry/indexed_tri_mesh.h"
#include "core/scene/shared_mesh_factories.h"
#include "core/utility/math/rotation_utils.h"

#include <cmath>

namespace Merix::Core {

namespace {

constexpr double kLengthTolerance = 2.220446049250313e-15;
constexpr double kDegreesPerRadian = 57.29577951308232;

} // namespace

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

Math::matrix33d Camera::computeLookAtMatrix(const Math::vec3d& backward, const Math::vec3d& up)
{
    Math::vec3d right = Math::vec3d::crossProduct(up, backward);
    if (right.squaredLength() < kLengthTolerance) {
        // Looking along the up direction: any axis away from it gives a right vector.
        const double x = std::abs(up[0]);
        const double y = std::abs(up[1]);
        const double z = std::abs(up[2]);
        Math::vec3d auxiliary(0.0, 1.0, 0.0);
        if (z > x && z > y)
            auxiliary = Math::vec3d(1.0, 0.0, 0.0);
        else if (y > x)
            auxiliary = Math::vec3d(0.0, 0.0, 1.0);
        right = Math::vec3d::crossProduct(up, auxiliary);
    }
    right.normalize();
    Math::vec3d trueUp = Math::vec3d::crossProduct(backward, right);
    trueUp.normalize();
    Math::matrix33d rotation;
    for (int row = 0; row < 3; ++row) {
        rotation(row, 0) = right[row];
        rotation(row, 1) = trueUp[row];
        rotation(row, 2) = backward[row];
    }
    return rotation;
}

void Camera::setGlobalLookAt(const Math::vec3d& target, const Math::vec3d& up)
{
    updateWorldTransform();
    const Math::vec3d offset = globalPosition() - target;
    const double distance = offset.length();
    if (distance < kLengthTolerance)
        return;
    m_focusDistance = distance;
    const Math::matrix33d r = computeLookAtMatrix(offset / distance, up);
    const Math::eulerd angles(std::atan2(r(2, 1), r(2, 2)) * kDegreesPerRadian, std::asin(-r(2, 0)) * kDegreesPerRadian,
        std::atan2(r(1, 0), r(0, 0)) * kDegreesPerRadian);
    setGlobalOrientation(Math::RotationUtils::quaternionsFromEulerAngles(angles));
}

} // namespace Merix::Core
