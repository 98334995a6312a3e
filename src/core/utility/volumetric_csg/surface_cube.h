#pragma once

#include <array>
#include <cstdint>

namespace Merix::Core {

/// One surface-crossing cube of a grid leaf at its vertex-generation level, with the vertices it owns.
struct SurfaceCube
{
    static constexpr std::uint32_t kNoVertex = 999999999u;
    static constexpr std::uint8_t kNoEdgeVertex = 255;

    std::uint8_t cornerMask = 0;
    /// log2 of the cube's edge in finest cells (set for the leaves of a grid leaf's private tree).
    std::uint8_t level = 0;
    /// First vertex in the list the cube's vertices were appended to.
    std::uint32_t firstVertex = kNoVertex;
    /// Per cube edge: which of the cube's vertices serves it, counted from firstVertex.
    std::array<std::uint8_t, 12> edgeVertex { kNoEdgeVertex, kNoEdgeVertex, kNoEdgeVertex, kNoEdgeVertex, kNoEdgeVertex,
        kNoEdgeVertex, kNoEdgeVertex, kNoEdgeVertex, kNoEdgeVertex, kNoEdgeVertex, kNoEdgeVertex, kNoEdgeVertex };
};

} // namespace Merix::Core
