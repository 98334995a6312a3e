#pragma once

// The point list through which the k-d tree library of the baselines reads particle positions.

#include "core/utility/math/vec.h"

#include <cstddef>

namespace Merix::Bench {

/// `count` positions from `points`, read by the library's dataset interface; no precomputed bounding box.
struct KDTreePoints
{
    std::size_t kdtree_get_point_count() const { return count; }
    float kdtree_get_pt(std::size_t i, std::size_t axis) const { return points[i][axis]; }
    template <class Box>
    bool kdtree_get_bbox(Box&) const
    {
        return false;
    }

    const Math::vec3f* points;
    std::size_t count;
};

} // namespace Merix::Bench
