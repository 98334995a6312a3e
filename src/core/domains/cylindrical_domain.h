#pragma once

#include "core/domains/boundary_domain_volume.h"
#include "core/geometry/indexed_tri_mesh.h"
#include "core/objects/opacity_interface.h"
#include "core/utility/math/vec.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace Merix::Core {

/// The volume domain whose volume is a closed cylinder: the unit cylinder along the local y axis (from
/// y = −0.5 to y = +0.5, diameter 1) under the world transform, with the radius following the domain's own x
/// scale only. The x and z scale are kept equal.
class CylindricalDomain : public BoundaryDomainVolume, public OpacityInterface
{
    Q_OBJECT
    Q_PROPERTY(double opacity READ opacity WRITE setOpacity)

public:
    explicit CylindricalDomain(PluginFactory* factory = nullptr);
    ~CylindricalDomain() override;

    /// Keeps x and z equal: a changed x is copied to z, else a changed z to x.
    Constants::ReturnType setScale(const Math::vec3d& scale) override;
    /// The cylinder needs no turn for either up axis.
    bool setMembersAccordingToUpAxis() override { return true; }
    void getDrawables(std::vector<GeometryProvider*>& drawables) override;
    /// Hidden when invisible or fully transparent.
    bool isVisible() const override;

    bool toBeHandled(const Math::vec3f& position, Math::vec3f& velocity) const override;
    void toBeHandledBlock(const Math::vec3f* positions, const Math::vec3f* velocities, std::size_t count,
        std::uint8_t* handled) const override;
    void handledByBoundaryDomainBlock(const Math::vec3f* positions, const Math::vec3f* velocities, std::size_t count,
        std::uint8_t* results, Math::vec3f* scriptedVelocities) const override;
    ActionTypeReturnValue handledByBoundaryDomainWithPriority(
        const Math::vec3f& position, Math::vec3f& velocity, int& priority) const override;
    RayMask getRayMask(const Ray& ray, float margin) const override;

    /// Whether a world position lies in the cylinder, its surface included, whatever the region.
    bool isInsideVolume(const Math::vec3f& position) const;

    double opacity() const override { return m_opacity; }
    /// No range check, no notification.
    void setOpacity(double opacity) { m_opacity = opacity; }

    const Math::vec3f& cylinderStart() const { return m_cylinderStart; }
    const Math::vec3f& cylinderEnd() const { return m_cylinderEnd; }
    float cylinderRadius() const { return m_cylinderRadius; }

private:
    /// Caches the axis end points and the radius; run on every world transform change.
    void onGlobalTransformChanged();

    double m_opacity = static_cast<double>(0.2f);
    Math::vec3f m_cylinderStart { 0.0f, 0.0f, 0.0f };
    Math::vec3f m_cylinderEnd { 0.0f, 0.0f, 0.0f };
    float m_cylinderRadius = 0.0f;
    float m_cylinderRadiusSquared = 0.0f;
    // Derived from the axis by the same handler, so that the per-particle and per-ray work divides nothing.
    Math::vec3f m_cylinderDirection { 0.0f, 0.0f, 0.0f };
    float m_inverseAxisSquared = 1e6f;
    float m_axisLength = 0.0f;
    Math::vec3f m_axisDirection { 0.0f, 0.0f, 0.0f };
    IndexedTriMesh m_cylinderMesh;
};

} // namespace Merix::Core
