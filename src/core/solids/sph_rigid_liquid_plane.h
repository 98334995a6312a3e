#pragma once

// Where the boundary particles of a solid that samples a two-dimensional liquid's plane go. Internal to the
// solids' sampling sources.

#include "core/solids/sph_rigid.h"

namespace Merix::Core {

/// A kept particle of a solid that samples a two-dimensional liquid's plane, moved along the solid's own axis onto
/// that plane (world z = 0), so that its lattice row stands for the solid's section there; the point itself when the
/// solid samples no plane.
inline Math::vec3f ontoLiquidPlane(const SphRigid& solid, const Math::vec3f& objectSpacePoint)
{
    if (!solid.samplesLiquidPlane())
        return objectSpacePoint;
    const double z = solid.localToWorldSpaceParticlePos(objectSpacePoint)[2];
    // The world's z axis in the solid's frame: moving by −z along it leaves the world point's x and y alone.
    const Math::vec3d axis = solid.storedGlobalOrientation().conjugated().rotatedVector(Math::vec3d(0.0, 0.0, 1.0));
    return Math::vec3f(static_cast<float>(objectSpacePoint[0] - z * axis[0]),
        static_cast<float>(objectSpacePoint[1] - z * axis[1]), static_cast<float>(objectSpacePoint[2] - z * axis[2]));
}

} // namespace Merix::Core
