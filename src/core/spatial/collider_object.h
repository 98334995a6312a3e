#pragma once

#include "core/spatial/particle_bvh.h"
#include "core/utility/math/vec.h"

#include <cstdint>

namespace Merix::Core {

/// The collider's record of one particle set (a fluid, or one boundary-particle subsampling of a solid): its
/// own particle tree, whose root box is the object's box, with the centre and the unique node ID of the
/// scene object it belongs to.
class ColliderObject
{
public:
    /// Sub-samplings hold few particles: their trees pre-link four levels (31 array nodes).
    static constexpr unsigned kSubsamplingPrelinkDepth = 4;

    explicit ColliderObject(unsigned prelinkDepth = ParticleBVH::kDefaultPrelinkDepth)
        : m_bvh(prelinkDepth)
    { }

    ParticleBVH m_bvh;
    /// Refreshed by the collider before each build of its object tree.
    Math::vec3f m_sceneObjectCenter { 0.0f, 0.0f, 0.0f };
    /// The fluid's ID, or that of the solid owning the subsampling; all subsamplings of a solid share it.
    std::uint32_t m_uniqueId = 0;
};

} // namespace Merix::Core
