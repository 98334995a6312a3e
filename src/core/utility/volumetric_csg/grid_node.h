#pragma once

#include "core/utility/math/vec.h"

#include <array>

namespace Merix::Core {

/// Leaf grid node of the Hermite octree: the inside/outside sign of its eight corners and, for each
/// of its twelve edges that the surface crosses, where it crosses and the surface normal there.
class GridNode
{
public:
    static constexpr int kCornerCount = 8;
    static constexpr int kEdgeCount = 12;

    struct Edge
    {
        /// The surface crosses this edge; only then do the other members mean anything.
        bool m_IsSurfaceEdge = false;
        /// Where along the edge the surface crosses, 0 at its first corner and 1 at its second.
        float m_Offset = 0.0f;
        Math::vec3f m_Normal;
    };

    /// Turns the node inside out: every corner sign flips and the normal of every surface edge is
    /// negated; where the surface crosses stays.
    void invert();

    std::array<bool, kCornerCount> m_CornerInside {};
    std::array<Edge, kEdgeCount> m_Edges {};
};

} // namespace Merix::Core
