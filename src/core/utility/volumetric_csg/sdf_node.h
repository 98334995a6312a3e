#pragma once

#include "core/utility/math/vec.h"
#include "core/utility/volumetric_csg/grid_node.h"

#include <cmath>

namespace Merix::Core {

/// A block of signed distances (positive inside) and their gradients on the lattice of a grid leaf of
/// level `Level`, in the leaf's corner order. Volumes that compute distances fill one and convert it.
template <int Level>
class SDFNode
{
public:
    static_assert(Level == 4, "grid leaves hold 17 corners per axis");
    static constexpr int kCornersPerAxis = (1 << Level) + 1;
    static constexpr int kCornerCount = kCornersPerAxis * kCornersPerAxis * kCornersPerAxis;

    /// Replaces the node's signs and edges by the zero crossings of the values: a corner is inside when
    /// its value is > 0; a crossing sits at -d0 / (d1 - d0) with the normalised, interpolated gradient.
    /// The state flags are reset; the node's cell stays.
    void convertToGridNode(GridNode* node) const
    {
        for (int i = 0; i < kCornerCount; ++i)
            node->m_signs[i] = m_values[i] > 0.0f;
        node->m_surfaceEdges.clear();
        node->m_edgeNormals.clear();
        int corner = 0;
        for (int x = 0; x < kCornersPerAxis; ++x) {
            for (int y = 0; y < kCornersPerAxis; ++y) {
                for (int z = 0; z < kCornersPerAxis; ++z, ++corner) {
                    const int c[3] = { x, y, z };
                    for (int axis = 0; axis < 3; ++axis) {
                        const int other = corner + GridNode::kStride[axis];
                        if (c[axis] >= kCornersPerAxis - 1 || node->m_signs[corner] == node->m_signs[other])
                            continue;
                        GridNode::SurfaceEdge& edge = node->addSurfaceEdge();
                        edge.corner0 = static_cast<std::uint16_t>(corner);
                        edge.corner1 = static_cast<std::uint16_t>(other);
                        edge.dir = static_cast<std::uint8_t>(axis);
                        const float d0 = m_values[corner];
                        const float d1 = m_values[other];
                        edge.t = -d0 / (d1 - d0);
                        Math::vec3f normal = (1.0f - edge.t) * m_normals[corner] + edge.t * m_normals[other];
                        const float length = normal.length();
                        if (length > 0.0f)
                            normal = normal / length;
                        edge.setNormal(*node, normal);
                    }
                }
            }
        }
        node->m_stateFlags = 0;
    }

    float m_values[kCornerCount];
    Math::vec3f m_normals[kCornerCount];
};

} // namespace Merix::Core
