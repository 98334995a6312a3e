#pragma once

// The cohesion kernels: the spline f(x) = 2x³(2 − x)³ − 1 below x = 1, x³(2 − x)³ below 2, else 0, and the no-gap
// spline g(x) = 2(2 − 2x)³(2x)³ − 1 below x = 0.5, c2 (2 − x)³(1 + x)³ below 2, else 0, with x = 2 r / H. Every
// constant is kept as a float and pre-broadcast to four lanes; the four-lane forms select branches per lane and
// compute per lane exactly the scalar arithmetic.

#include "core/utility/math/simd_float4.h"

#include <cstdint>
#include <numbers>
#include <type_traits>

namespace Merix::Core::Kernel {

namespace PairwiseForce {

/// c1 = 9 / (64π), support 2h.
struct Akinci
{
    static constexpr double kSupportFactor = 2.0;
};
/// c2 = 64 / 729 (the join at x = 0.5), c3 = 99 / (640π), support 2h.
struct AkinciNoGap
{
    static constexpr double kSupportFactor = 2.0;
};
struct PotentialSpeed
{
    static constexpr double kSupportFactor = 2.0;
};
struct PotentialSpeedNoGap
{
    static constexpr double kSupportFactor = 2.0;
};
/// Twice the Speed kernels' support: 4h.
struct PotentialQuality
{
    static constexpr double kSupportFactor = 4.0;
};
struct PotentialQualityNoGap
{
    static constexpr double kSupportFactor = 4.0;
};

} // namespace PairwiseForce

/// A float constant with its four-lane copy.
struct PairwiseConstant
{
    float value = 0.0f;
    Math::simd_float4 lanes;
    void set(double v)
    {
        value = static_cast<float>(v);
        lanes = Math::simd_float4(value);
    }
};

template <class T, class Tag>
class PairwiseForceKernel
{
public:
    static constexpr bool kNoGapSpline = std::is_same_v<Tag, PairwiseForce::AkinciNoGap>;

    PairwiseForceKernel() = default;
    PairwiseForceKernel(double h, std::uint64_t dimension) { init(h, dimension); }

    /// Re-initialises with the length h: H = factor · h, 1/H rounded to float once.
    void init(double h, std::uint64_t dimension)
    {
        m_h = h;
        m_dimension = dimension;
        m_inverseSupportRadius.set(1.0 / (m_supportFactor * h));
        if constexpr (kNoGapSpline) {
            m_joinFactor.set(64.0 / 729.0);
            m_normalisation.set(99.0 / (640.0 * std::numbers::pi));
        } else {
            m_normalisation.set(9.0 / (64.0 * std::numbers::pi));
        }
    }

    double h() const { return m_h; }
    double supportFactor() const { return m_supportFactor; }
    std::uint64_t dimension() const { return m_dimension; }
    double supportRadius() const { return m_supportFactor * m_h; }
    float inverseSupportRadius() const { return m_inverseSupportRadius.value; }
    /// c1, or c3 for the no-gap spline.
    float normalisation() const { return m_normalisation.value; }
    float joinFactor() const { return m_joinFactor.value; }

    /// The spline at x (f, or g for the no-gap tag).
    float spline(float x) const
    {
        if constexpr (kNoGapSpline) {
            if (x < 0.5f) {
                const float a = 2.0f - 2.0f * x;
                const float b = 2.0f * x;
                return 2.0f * (a * a * a) * (b * b * b) - 1.0f;
            }
            if (x < 2.0f) {
                const float a = 2.0f - x;
                const float b = 1.0f + x;
                return m_joinFactor.value * (a * a * a) * (b * b * b);
            }
            return 0.0f;
        } else {
            const float a = 2.0f - x;
            const float cube = (x * x * x) * (a * a * a);
            if (x < 1.0f)
                return 2.0f * cube - 1.0f;
            return x < 2.0f ? cube : 0.0f;
        }
    }
    Math::simd_float4 spline(Math::simd_float4 x) const
    {
        using Math::simd_float4;
        const simd_float4 two(2.0f);
        if constexpr (kNoGapSpline) {
            const simd_float4 a = two - two * x;
            const simd_float4 b = two * x;
            const simd_float4 inner = two * (a * a * a) * (b * b * b) - simd_float4(1.0f);
            const simd_float4 c = two - x;
            const simd_float4 d = simd_float4(1.0f) + x;
            const simd_float4 outer = m_joinFactor.lanes * (c * c * c) * (d * d * d);
            return Math::select(x < simd_float4(0.5f), inner, Math::select(x < two, outer, simd_float4()));
        } else {
            const simd_float4 a = two - x;
            const simd_float4 cube = (x * x * x) * (a * a * a);
            const simd_float4 inner = two * cube - simd_float4(1.0f);
            return Math::select(x < simd_float4(1.0f), inner, Math::select(x < two, cube, simd_float4()));
        }
    }
    /// normalisation · spline(2 r / H).
    float value(float r) const { return m_normalisation.value * spline(2.0f * r * m_inverseSupportRadius.value); }
    Math::simd_float4 value(Math::simd_float4 r) const
    {
        return m_normalisation.lanes * spline(Math::simd_float4(2.0f) * r * m_inverseSupportRadius.lanes);
    }
    /// normalisation · spline(2 (r / H + shift)).
    float valueShifted(float r, float shift) const
    {
        return m_normalisation.value * spline(2.0f * (r * m_inverseSupportRadius.value + shift));
    }
    Math::simd_float4 valueShifted(Math::simd_float4 r, Math::simd_float4 shift) const
    {
        return m_normalisation.lanes * spline(Math::simd_float4(2.0f) * (r * m_inverseSupportRadius.lanes + shift));
    }

private:
    double m_h = 0.0;
    double m_supportFactor = Tag::kSupportFactor;
    std::uint64_t m_dimension = 0;
    PairwiseConstant m_inverseSupportRadius;
    PairwiseConstant m_normalisation;
    PairwiseConstant m_joinFactor;
};

} // namespace Merix::Core::Kernel
