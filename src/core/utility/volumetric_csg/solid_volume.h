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
    /// Whether a cell needs refining beyond what the surface test asks; the base never asks for it.
    virtual bool cubeNeedsSubdivision(const Area& area) const;
    virtual void prepareSampling(const Area& area, float);
    /// Fills the corner signs and surface edges of `node`, a cell of `octree`.
    virtual void fillGridNode(const Area& area, OctreeHermite* octree, GridNode* node) const = 0;
    /// Stores the smoothing-group number; returns whether the caller should advance its counter.
    virtual bool setSmoothGroupID(std::uint16_t id);
    virtual void postProcessVolume(OctreeHermite* octree);

    std::uint16_t smoothGroupID() const { return m_SmoothGroupID; }

protected:
    std::uint16_t m_SmoothGroupID = 0;
};

} // namespace Merix::Core
