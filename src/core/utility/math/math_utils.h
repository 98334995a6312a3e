#pragma once

#include "core/utility/math/simd_float4.h"

#include <tuple>

namespace Merix::Math::MathUtils {

/// (p, e) with p = 2^e the smallest power of two not below n; 0 and 1 give (1, 0).
/// Negative n and n above 2^30 (the largest power of two an int holds) fail with a critical
/// message and std::invalid_argument.
std::tuple<int, int> nextPowerOfTwoWithExpo(int n);

/// Clamps to [0, 1]; anything not at least 0 (negative or NaN) becomes 0.
template <PlainScalar T>
constexpr T clampToZeroOne(T x)
{
    if (!(x >= T(0)))
        return T(0);
    return x > T(1) ? T(1) : x;
}

/// Lane-wise clamp: lanes not at least 0 (negative or NaN) become 0, lanes above 1 become 1.
template <typename T>
    requires is_simd_scalar_v<T>
inline T clampToZeroOne(T x)
{
    const T zero(0.0f);
    const T one(1.0f);
    const T clampedHigh = select(x > one, one, x);
    return select(x >= zero, clampedHigh, zero);
}

} // namespace Merix::Math::MathUtils
