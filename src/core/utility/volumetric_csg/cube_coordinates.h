#pragma once

#include "core/utility/math/vec.h"
#include "core/utility/volumetric_csg/grid_node.h"

#include <cstdint>

namespace Merix::Core::CubeCoordinates {

/// The lattice coordinates of a finest corner index (289x + 17y + z).
inline Math::vec3i finestCorner(std::uint16_t corner)
{
    return Math::vec3i(corner / GridNode::kStride[0], (corner / GridNode::kStride[1]) % GridNode::kCornersPerAxis,
        corner % GridNode::kCornersPerAxis);
}

/// The coordinates of a coarse corner index of a level.
inline Math::vec3i coarseCorner(const GridNode::ResolutionInfo& info, int corner)
{
    return Math::vec3i(corner / info.cornersPerSlice, (corner / info.cornersPerAxis) % info.cornersPerAxis,
        corner % info.cornersPerAxis);
}

/// Arithmetic shift per coordinate, so −1 stays −1.
inline Math::vec3i shiftRight(const Math::vec3i& p, int shift)
{
    return Math::vec3i(p[0] >> shift, p[1] >> shift, p[2] >> shift);
}

inline bool cubeInRange(const Math::vec3i& cube, int cubesPerAxis)
{
    for (int i = 0; i < 3; ++i)
        if (cube[i] < 0 || cube[i] >= cubesPerAxis)
            return false;
    return true;
}

inline int cubeIndex(const GridNode::ResolutionInfo& info, const Math::vec3i& cube)
{
    return cube[0] * info.cubesPerSlice + cube[1] * info.cubesPerAxis + cube[2];
}

} // namespace Merix::Core::CubeCoordinates
