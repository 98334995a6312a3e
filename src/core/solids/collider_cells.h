#pragma once

// The boundary-particle cell behind a collider object, for the passes of the solids that walk the collider's
// object lists (forces, wetting film).

#include "core/solids/rigid_particle_subsampling.h"
#include "core/spatial/collider_object.h"

namespace Merix::Core {

/// The cell of a listed object, or null for an object that is no boundary-particle cell.
inline RigidParticleSubsampling* cellOf(const ColliderObject& object)
{
    if (object.m_type != ColliderObject::RigidSubsamplingObject)
        return nullptr;
    return static_cast<RigidParticleSubsampling*>(object.m_object);
}

} // namespace Merix::Core
