#pragma once

#include "core/utility/math/vec.h"
#include "core/utility/volumetric_csg/grid_node.h"

#include <emmintrin.h>

#include <cstdint>

namespace Merix::Core::CubeCoordinates {

/// The lattice coordinates of a finest corner index (289x + 17y + z).
inline Math::vec3i finestCorner(std::uint16_t corner)
{
    return Math::vec3i(corner / GridNode::kStride[0], (corner / GridNode::kStride[1]) % GridNode::kCornersPerAxis,
        corner % GridNode::kCornersPerAxis);
}

/// The coordinates of a coarse corner index of level L.
template <int L>
Math::vec3i coarseCornerAt(unsigned corner)
{
    constexpr unsigned axis = (1u << L) + 1, slice = axis * axis;
    return Math::vec3i(
        static_cast<int>(corner / slice), static_cast<int>((corner / axis) % axis), static_cast<int>(corner % axis));
}

/// The coordinates of a coarse corner index of a level; one case per level, so that the divisors are
/// constants (the triangulation decodes every coarse edge several times).
inline Math::vec3i coarseCorner(const GridNode::ResolutionInfo& info, int corner)
{
    const auto index = static_cast<unsigned>(corner);
    switch (info.level) {
    case 0:
        return coarseCornerAt<0>(index);
    case 1:
        return coarseCornerAt<1>(index);
    case 2:
        return coarseCornerAt<2>(index);
    case 3:
        return coarseCornerAt<3>(index);
    default:
        return coarseCornerAt<4>(index);
    }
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

/// The corner masks of the sixteen finest cubes (x, y, 0 … 15) of a leaf's signs, sixteen at once; returns a
/// bit per cube (bit z) set where the cube is a surface cube (mask neither 0 nor 255). Signs are 0 or 1.
inline unsigned finestRowMasks(const bool* signs, int x, int y, std::uint8_t (&masks)[16])
{
    const bool* row = signs + x * GridNode::kStride[0] + y * GridNode::kStride[1];
    // Corner (dx, dy, dz) of cube z is row[dx·289 + dy·17 + z + dz] and takes bit 4dx + 2dy + dz; shifting
    // the 16-bit lanes moves a 0/1 byte without touching its neighbour.
    __m128i mask = _mm_setzero_si128();
    for (int bit = 0; bit < 8; ++bit) {
        const int offset
            = ((bit >> 2) & 1) * GridNode::kStride[0] + ((bit >> 1) & 1) * GridNode::kStride[1] + (bit & 1);
        const __m128i corners = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + offset));
        mask = _mm_or_si128(mask, _mm_slli_epi16(corners, bit));
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(masks), mask);
    const __m128i uniform
        = _mm_or_si128(_mm_cmpeq_epi8(mask, _mm_setzero_si128()), _mm_cmpeq_epi8(mask, _mm_set1_epi8(-1)));
    return ~static_cast<unsigned>(_mm_movemask_epi8(uniform)) & 0xFFFFu;
}

} // namespace Merix::Core::CubeCoordinates
