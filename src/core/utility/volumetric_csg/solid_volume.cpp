#include "core/utility/volumetric_csg/solid_volume.h"

#include "core/utility/error_reporting.h"

namespace Merix::Core {

SolidVolume::~SolidVolume() = default;

void SolidVolume::getSample(const Math::vec3f&, Sample&) const
{
    MERIX_SOFT_ASSERT(!"getSample is not implemented by this volume");
}

bool SolidVolume::cubeNeedsSubdivision(const Area&) const
{
    return false;
}

void SolidVolume::prepareSampling(const Area&, float) { }

bool SolidVolume::setSmoothGroupID(std::uint16_t id)
{
    m_SmoothGroupID = id;
    return true;
}

void SolidVolume::postProcessVolume(OctreeHermite*) { }

} // namespace Merix::Core
