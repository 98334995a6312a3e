#pragma once

#include "core/utility/aabb.h"
#include "core/utility/math/vec.h"
#include "core/utility/volumetric_csg/volumetric_csg_fwd.h"

#include <cstdint>

namespace Merix::Core {

/// A solid that the Hermite octree samples: signs and signed distances of points, and the surface
/// data of grid nodes. Volumes are held by shared reference.
class SolidVolume
{
public:
    struct Sample
    {
        /// Signed distance to the surface; negative where `getSign` is false.
        float m_Distance = 0.0f;
        /// Filled by the volume grids; an inversion leaves it as it is.
        float m_Auxiliary = 0.0f;
        Math::vec3f m_Normal;
        Math::vec3f m_ClosestPoint;
    };

    SolidVolume() = default;
    SolidVolume(const SolidVolume&) = delete;
    SolidVolume& operator=(const SolidVolume&) = delete;
    virtual ~SolidVolume();

    /// Fills `sample` for `position`. Volumes that cannot be sampled keep this base, which reports a
    /// soft assertion and fills nothing.
    virtual void getSample(const Math::vec3f& position, Sample& sample) const;
    /// Whether the volume's surface passes through `box`.
    virtual bool intersectsSurface(const AABB& box) const = 0;
    virtual AABB getAABB() const = 0;
    /// True inside the volume.
    virtual bool getSign(const Math::vec3f& position) const = 0;
    /// Whether the octree refines `area`; the base asks `intersectsSurface` for the cell's closed world box.
    virtual bool cubeNeedsSubdivision(const Area& area) const;
    /// Called once before sampling into an octree with this root cell and finest cell size.
    virtual void prepareSampling(const Area& area, float cellSize);
    /// Fills the corner signs and surface edges of `node`, a fresh grid leaf of `octree` over `area`.
    /// Runs concurrently for different leaves of one octree: write only into `node`. The base reports a
    /// soft assertion and leaves the node unfilled.
    virtual void fillGridNode(const Area& area, OctreeHermite* octree, GridNode* node) const;
    /// Takes smoothing-group ids from `id` on and returns how many it uses; the base stores `id` and uses one.
    virtual int setSmoothGroupID(std::uint16_t id);
    virtual void postProcessVolume(OctreeHermite* octree);

    std::uint16_t smoothGroupID() const { return m_SmoothGroupID; }

protected:
    std::uint16_t m_SmoothGroupID = 0;
};

} // namespace Merix::Core
