#pragma once

#include "core/utility/host_build_check.h"

namespace Merix::Math {

/// Below this magnitude a length, a determinant or a quaternion norm counts as zero.
template <typename T>
constexpr T zeroTolerance();

template <>
constexpr double zeroTolerance<double>()
{
    return 2.220446049250313e-15; // ten times the double machine epsilon
}

template <>
constexpr float zeroTolerance<float>()
{
    return 1e-6f;
}

inline constexpr double kDegreesToRadians = 0.017453292519943295;
inline constexpr double kRadiansToDegrees = 57.29577951308232;

} // namespace Merix::Math
