#pragma once

// The cubic-spline shapes of the viscous pair terms over a kernel's radius-agnostic factors: the value
// W(r) = σ w(r/H) and the gradient factor F(r) = σ' w'(r/H) / r, so that ∇W = F(r) x_ij. σ and σ' already hold
// the kernel's reference particle volume. F is 0 at distances of 1e-6 and below. The shapes w and w' are the
// kernel family's own; here they are only cut at q = 1. The four-lane forms select per lane and compute in every
// lane what the scalar forms compute.

#include "core/utility/math/simd_float4.h"
#include "core/utility/math/sph_kernel.h"
#include "core/utility/math/vec.h"

namespace Merix::Core::ViscosityKernel {

using Shape = Kernel::Smoothing::CubicSpline;
inline constexpr float kMinDistance = 1e-6f;

/// w(q): 6(q³ − q²) + 1 below 0.5, 2(1 − q)³ below 1, else 0.
inline float w(float q)
{
    return q < 1.0f ? Shape::shape(q) : 0.0f;
}
/// w'(q): (18q − 12)q below 0.5, −6(1 − q)² below 1, else 0.
inline float wPrime(float q)
{
    return q < 1.0f ? Shape::shapeDerivative(q) : 0.0f;
}
inline Math::simd_float4 w(Math::simd_float4 q)
{
    return Math::select(q < Math::simd_float4(1.0f), Shape::shape(q), Math::simd_float4());
}
inline Math::simd_float4 wPrime(Math::simd_float4 q)
{
    return Math::select(q < Math::simd_float4(1.0f), Shape::shapeDerivative(q), Math::simd_float4());
}

/// v in all four lanes.
inline Math::vec3s broadcast(const Math::vec3f& v)
{
    return Math::vec3s(Math::simd_float4(v[0]), Math::simd_float4(v[1]), Math::simd_float4(v[2]));
}

/// The factors of one kernel in the form the pair terms read them, scalar and pre-broadcast.
struct Factors
{
    Factors() = default;
    explicit Factors(const Kernel::CubicSplineKernel& kernel)
        : inverseRadius(kernel.inverseSupportRadius())
        , sigma(kernel.radiusAgnosticValueCoefficient())
        , sigmaGradient(kernel.radiusAgnosticGradientCoefficient())
        , inverseRadius4(inverseRadius)
        , sigma4(sigma)
        , sigmaGradient4(sigmaGradient)
    { }

    float value(float r) const { return sigma * w(r * inverseRadius); }
    float gradientFactor(float r) const
    {
        return r > kMinDistance ? sigmaGradient * wPrime(r * inverseRadius) / r : 0.0f;
    }
    Math::simd_float4 value(Math::simd_float4 r) const { return sigma4 * w(r * inverseRadius4); }
    Math::simd_float4 gradientFactor(Math::simd_float4 r) const
    {
        // Lanes at r = 0 divide by zero; the select drops them without reading the result.
        return Math::select(
            r > Math::simd_float4(kMinDistance), sigmaGradient4 * wPrime(r * inverseRadius4) / r, Math::simd_float4());
    }

    float inverseRadius = 0.0f;
    float sigma = 0.0f;
    float sigmaGradient = 0.0f;
    Math::simd_float4 inverseRadius4;
    Math::simd_float4 sigma4;
    Math::simd_float4 sigmaGradient4;
};

/// W(r) of a kernel.
inline float value(const Kernel::CubicSplineKernel& kernel, float r)
{
    return kernel.radiusAgnosticValueCoefficient() * w(r * kernel.inverseSupportRadius());
}
/// F(r) of a kernel.
inline float gradientFactor(const Kernel::CubicSplineKernel& kernel, float r)
{
    return r > kMinDistance ? kernel.radiusAgnosticGradientCoefficient() * wPrime(r * kernel.inverseSupportRadius()) / r
                            : 0.0f;
}
inline Math::simd_float4 value(const Kernel::CubicSplineKernel& kernel, Math::simd_float4 r)
{
    return kernel.radiusAgnosticPart().m_agnosticValueCoefficient4
        * w(r * Math::simd_float4(kernel.inverseSupportRadius()));
}
inline Math::simd_float4 gradientFactor(const Kernel::CubicSplineKernel& kernel, Math::simd_float4 r)
{
    const Math::simd_float4 q = r * Math::simd_float4(kernel.inverseSupportRadius());
    return Math::select(r > Math::simd_float4(kMinDistance),
        kernel.radiusAgnosticPart().m_agnosticGradientCoefficient4 * wPrime(q) / r, Math::simd_float4());
}

} // namespace Merix::Core::ViscosityKernel
