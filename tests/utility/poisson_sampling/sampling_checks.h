#pragma once

#include "core/utility/math/vec.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace Merix::Test {

/// The smallest squared distance between two points of the list (brute force; lists of a few thousand).
inline float minimumSquaredDistance(const std::vector<Math::vec3f>& points)
{
    float best = std::numeric_limits<float>::max();
    for (std::size_t i = 0; i < points.size(); ++i)
        for (std::size_t j = i + 1; j < points.size(); ++j)
            best = std::min(best, (points[i] - points[j]).squaredLength());
    return best;
}

/// The smallest squared distance between a point of `a` and a point of `b`.
inline float minimumSquaredDistance(const std::vector<Math::vec3f>& a, const std::vector<Math::vec3f>& b)
{
    float best = std::numeric_limits<float>::max();
    for (const Math::vec3f& p : a)
        for (const Math::vec3f& q : b)
            best = std::min(best, (p - q).squaredLength());
    return best;
}

/// Exact equality of two point lists, element by element.
inline bool samePoints(const std::vector<Math::vec3f>& a, const std::vector<Math::vec3f>& b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        for (int c = 0; c < 3; ++c)
            if (a[i][c] != b[i][c])
                return false;
    return true;
}

} // namespace Merix::Test
