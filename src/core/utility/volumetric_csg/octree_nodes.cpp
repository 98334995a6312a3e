#include "core/utility/volumetric_csg/octree_nodes.h"

#include "core/utility/volumetric_csg/solid_volume.h"

namespace Merix::Core {

void OctreeNode::countMemory(unsigned long& bytes) const
{
    bytes += 64;
}

void InnerNode::invert()
{
    for (const std::unique_ptr<OctreeNode>& child : m_children)
        if (child)
            child->invert();
}

OctreeNode* InnerNode::clone() const
{
    auto copy = std::make_unique<InnerNode>(m_area);
    for (int i = 0; i < 8; ++i)
        copy->m_children[i].reset(m_children[i] ? m_children[i]->clone() : nullptr);
    return copy.release();
}

EmptyNode::EmptyNode(const Area& area, const SolidVolume& volume)
    : EmptyNode(area, volume.getSign(area.center()))
{ }

OctreeNode* EmptyNode::clone() const
{
    auto copy = std::make_unique<EmptyNode>(m_area, (m_type & kInside) != 0);
    copy->m_type = m_type;
    copy->m_neighbors = m_neighbors;
    return copy.release();
}

} // namespace Merix::Core
