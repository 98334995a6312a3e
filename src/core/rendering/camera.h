#pragma once

#include "core/objects/spatial.h"
#include "core/utility/math/matrix.h"

namespace Merix::Core {

/// A viewpoint and projection for rendering; shows its factory's camera mesh.
class Camera : public Spatial
{
    Q_OBJECT
    Q_PROPERTY(double focusDistance MEMBER m_focusDistance)

public:
    explicit Camera(PluginFactory* factory);
    ~Camera() override;

    void getDrawables(std::vector<GeometryProvider*>& drawables) override;

    /// The distance from the camera to the point it focuses on, in metres.
    double focusDistance() const { return m_focusDistance; }
    /// A rotation whose columns are right, up and `backward` (a unit vector); an `up` parallel to `backward`
    /// takes an auxiliary axis. A zero vector logs and throws std::domain_error.
    static Math::matrix33d computeLookAtMatrix(const Math::vec3d& backward, const Math::vec3d& up);
    /// Turns the camera in world space so that it looks from its world position at `target`, with `up` as the
    /// up direction, and sets the focus distance; a target at the camera's position changes nothing.
    void setGlobalLookAt(const Math::vec3d& target, const Math::vec3d& up);

private:
    double m_focusDistance = 10.0;
};

} // namespace Merix::Core
