#include "core/utility/volumetric_csg/inverted_volume.h"

#include "core/utility/volumetric_csg/grid_node.h"

#include <utility>

namespace Merix::Core {

InvertedVolume::InvertedVolume(std::shared_ptr<SolidVolume> volume)
    : m_Volume(std::move(volume))
{ }

void InvertedVolume::getSample(const Math::vec3f& position, Sample& sample) const
{
    m_Volume->getSample(position, sample);
    sample.m_Distance = -sample.m_Distance;
    sample.m_Normal = -sample.m_Normal;
}

bool InvertedVolume::intersectsSurface(const AABB& box) const
{
    return m_Volume->intersectsSurface(box);
}

AABB InvertedVolume::getAABB() const
{
    return m_Volume->getAABB();
}

bool InvertedVolume::getSign(const Math::vec3f& position) const
{
    return !m_Volume->getSign(position);
}

void InvertedVolume::prepareSampling(const Area& area, float cellSize)
{
    m_Volume->prepareSampling(area, cellSize);
}

void InvertedVolume::fillGridNode(const Area& area, OctreeHermite* octree, GridNode* node) const
{
    m_Volume->fillGridNode(area, octree, node);
    node->invert();
}

int InvertedVolume::setSmoothGroupID(std::uint16_t id)
{
    m_SmoothGroupID = id;
    m_Volume->setSmoothGroupID(id);
    return 1;
}

} // namespace Merix::Core
