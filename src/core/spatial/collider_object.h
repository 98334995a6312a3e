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
    /// m_lastBuildTime of a tree that was never built: the next update rebuilds.
    static constexpr double kNeverBuilt = -9999999.0;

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

    /// Makes the next tree update a rebuild.
    void resetReuseData()
    {
        m_reuseCount = 0;
        m_lastBuildTime = kNeverBuilt;
    }

    // The reuse state of a fluid's tree (refits since the last rebuild, and its simulated time).
    double m_lastBuildTime = kNeverBuilt;
    std::int32_t m_reuseCount = 0;
    /// The fluid's index in the collider's fluid list (fluids only).
    std::uint32_t m_fluidIndex = 0;
    /// The owning fluid or solid is in the inactive node state.
    bool m_isInactive = false;
    /// The object needs neighbour lists in this step.
    bool m_needsNeighbors = false;
};

} // namespace Merix::Core
