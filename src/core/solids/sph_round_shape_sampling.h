#pragma once

// Shared pieces of the analytic samplings of the round solids (capsule, cylinder, sphere) and of their scale rule.
// The point counts of those samplings depend on single-precision roundings: the constants below are the float
// values the counts were worked out with, and the loops accumulate in float where the shapes say so.

#include "core/utility/math/vec.h"

#include <cmath>
#include <cstdint>
#include <limits>

namespace Merix::Core::RoundShapeSampling {

/// π/180 in single precision.
inline constexpr float kDegreesToRadians = 0.017453292f;
inline constexpr float kPi = 3.14159265358979f;
inline constexpr float kTwoPi = 6.28318530717958647692f;
/// 1e-6 in single precision, taken off before rounding up so that an exact multiple of the spacing does not get
/// one more step.
inline constexpr double kCountEpsilon = static_cast<double>(1e-6f);
/// Ten times the double machine epsilon: a scale component that moved by less is taken as unchanged.
inline constexpr double kScaleTolerance = 2.220446049250313e-15;

/// ⌈x − 1e-6⌉ as a step count of at least 1. A non-finite quotient (a spacing of 0) also gives 1; counts beyond
/// the int range are clamped there, so the conversion is always defined.
inline int stepCount(double x)
{
    const double c = std::ceil(x - kCountEpsilon);
    if (!(c >= 1.0) || !std::isfinite(c))
        return 1;
    constexpr double kMax = static_cast<double>(std::numeric_limits<int>::max());
    return c >= kMax ? std::numeric_limits<int>::max() : static_cast<int>(c);
}

/// ⌊x⌋ as a count; 0 for a negative or non-finite x, clamped to the int range.
inline int floorCount(double x)
{
    const double f = std::floor(x);
    if (!(f >= 0.0) || !std::isfinite(f))
        return 0;
    constexpr double kMax = static_cast<double>(std::numeric_limits<int>::max());
    return f >= kMax ? std::numeric_limits<int>::max() : static_cast<int>(f);
}

/// Angles φ = 0, 360/n, … while φ < 360, accumulated in float; `point(sin φ, cos φ)` for each. Rounding may give
/// n + 1 points. At least one point (φ = 0) is made.
template <class PointFn>
inline void forEachRingAngle(int n, PointFn&& point)
{
    const float step = 360.0f / static_cast<float>(n > 0 ? n : 1);
    for (float phi = 0.0f; phi < 360.0f; phi += step) {
        const float a = phi * kDegreesToRadians;
        point(std::sin(a), std::cos(a));
    }
}

/// The latitude rings of a sphere of unit-frame `radius` with unit step `step` between rings and along them:
/// latitudes λ = dA − 90, λ + dA, … below 90 degrees, dA close to 180/⌊π·radius/step⌋. `ring(λ, n)` for every ring
/// of more than one point, n its nominal point count.
template <class RingFn>
inline void forEachLatitudeRing(float radius, double step, RingFn&& ring)
{
    const float h = kPi * radius;
    const int latitudes = floorCount(static_cast<double>(h) / step);
    if (latitudes == 0)
        return;
    const float dA = 180.0f * (h / static_cast<float>(latitudes)) / h;
    for (float lambda = dA - 90.0f; lambda < 90.0f; lambda += dA) {
        const float c = std::cos((90.0f + lambda) * kDegreesToRadians);
        const auto ringRadius = static_cast<float>(radius * std::sqrt(1.0 - static_cast<double>(c * c)));
        const int n = floorCount(static_cast<double>(kTwoPi * ringRadius) / step);
        if (n > 1)
            ring(lambda, n);
    }
}

/// The requested scale with x and z made equal: a changed x is copied to z, else a changed z to x.
inline Math::vec3d equalDiameterScale(const Math::vec3d& requested, const Math::vec3d& current)
{
    Math::vec3d scale = requested;
    if (std::abs(requested[0] - current[0]) >= kScaleTolerance)
        scale[2] = requested[0];
    else if (std::abs(requested[2] - current[2]) >= kScaleTolerance)
        scale[0] = requested[2];
    return scale;
}

} // namespace Merix::Core::RoundShapeSampling
