#pragma once

#include "core/utility/math/vec.h"

namespace Merix::Math::MathMisc {

/// Squared distance from p to the closed box [min, max]; 0 inside or on the boundary.
template <typename T>
inline T aabbPointSquaredDistance(const vec<3, T>& min, const vec<3, T>& max, const vec<3, T>& p)
{
    T sum = T(0);
    for (int i = 0; i < 3; ++i) {
        if (p[i] < min[i]) {
            const T d = p[i] - min[i];
            sum += d * d;
        } else if (p[i] > max[i]) {
            const T d = p[i] - max[i];
            sum += d * d;
        }
    }
    return sum;
}

/// Interval [lo, hi] of axis·x over the box whose corners are corners[0] (minimum) and corners[1]
/// (maximum). A component −0 counts as non-negative.
template <typename T>
inline void projectAABBOnAxis(const vec<3, T>& axis, const vec<3, T>* corners, T& lo, T& hi)
{
    lo = T(0);
    hi = T(0);
    for (int i = 0; i < 3; ++i) {
        if (axis[i] < T(0)) {
            lo += corners[1][i] * axis[i];
            hi += corners[0][i] * axis[i];
        } else {
            lo += corners[0][i] * axis[i];
            hi += corners[1][i] * axis[i];
        }
    }
}

} // namespace Merix::Math::MathMisc
