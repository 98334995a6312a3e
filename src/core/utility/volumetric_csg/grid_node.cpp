#include "core/utility/volumetric_csg/grid_node.h"

namespace Merix::Core {

void GridNode::invert()
{
    for (bool& inside : m_CornerInside)
        inside = !inside;
    for (Edge& edge : m_Edges)
        if (edge.m_IsSurfaceEdge)
            edge.m_Normal = -edge.m_Normal;
}

} // namespace Merix::Core
