#include "core/utility/volumetric_csg/solid_volume.h"

#include "core/utility/error_reporting.h"
#include "core/utility/volumetric_csg/area.h"

namespace Merix::Core {

SolidVolume::~SolidVolume() = default;

void SolidVolume::getSample(const Math::vec3f&, Sample&) const
{
    MERIX_SOFT_ASSERT(false);
}

bool SolidVolume::cubeNeedsSubdivision(const Area& area) const
{
    return intersectsSurface(AABB(area.m_worldMin, area.worldMax()));
}

void SolidVolume::fillGridNode(const Area&, OctreeHermite*, GridNode*) const
{
    MERIX_SOFT_ASSERT(false);
}

void SolidVolume::prepareSampling(const Area&, float) { }

int SolidVolume::setSmoothGroupID(std::uint16_t id)
{
    m_SmoothGroupID = id;
    return 1;
}

void SolidVolume::postProcessVolume(OctreeHermite*) { }

} // namespace Merix::Core
