#include "core/domains/periodic_boundary_plane.h"

#include "core/utility/math/quat.h"

namespace Merix::Core {

namespace {

OBB periodicPlaneBox(const Math::vec3d& center, const Math::quatd& q, const Math::vec3d& size)
{
    return OBB(Math::cast<float>(center),
        Math::quat<float>(
            static_cast<float>(q.w()), static_cast<float>(q.x()), static_cast<float>(q.y()), static_cast<float>(q.z())),
        Math::cast<float>(size));
}

} // namespace

PeriodicBoundaryPlane::PeriodicBoundaryPlane(PluginFactory* factory)
    : m_periodicBoundaryDomainOutput(this, this)
{
    setFactory(factory);
    addBuiltInSlot(&m_periodicBoundaryDomainOutput);
    setColor(Color32(255, 0, 200, 255));
}

PeriodicBoundaryPlane::~PeriodicBoundaryPlane()
{
    m_periodicBoundaryDomainOutput.deleteAllConnections(true);
}

Math::vec3d PeriodicBoundaryPlane::normal() const
{
    const Math::quatd& q = storedGlobalOrientation();
    const double w = q.w(), x = q.x(), y = q.y(), z = q.z();
    return Math::vec3d(2.0 * (w * z - x * y), x * x + z * z - w * w - y * y, -2.0 * (y * z + w * x));
}

OBB PeriodicBoundaryPlane::cloningVolume()
{
    updateWorldTransform();
    return periodicPlaneBox(storedGlobalPosition(), storedGlobalOrientation(), scale());
}

OBB PeriodicBoundaryPlane::computeHalfVolume(const Math::vec3d& direction)
{
    const Math::vec3d& s = scale();
    const Math::vec3d offset = direction * (s[1] * 0.25);
    updateWorldTransform();
    return periodicPlaneBox(
        storedGlobalPosition() + offset, storedGlobalOrientation(), Math::vec3d(s[0], s[1] * 0.5, s[2]));
}

OBB PeriodicBoundaryPlane::teleportationVolume()
{
    // The normal faces the liquid; what has moved through the plane lies behind it, and the maps carry points from
    // behind one plane to the front of the other.
    const Math::vec3d n = normal();
    return computeHalfVolume(-n);
}

} // namespace Merix::Core
