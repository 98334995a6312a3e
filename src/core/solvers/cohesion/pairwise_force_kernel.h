#pragma once

// The cohesion kernels: the spline f(x) = 2x³(2 − x)³ − 1 below x = 1, x³(2 − x)³ below 2, else 0, and the no-gap
// spline g(x) = 2(2 − 2x)³(2x)³ − 1 below x = 0.5, c2 (2 − x)³(1 + x)³ below 2, else 0, with x = 2 r / H. Every
// constant is kept as a float and pre-broadcast to four lanes; the lane forms (four or eight lanes) select branches
// per lane and compute per lane exactly the scalar arithmetic.

#include "core/utility/math/simd_float4.h"
#include "core/utility/math/simd_float8.h"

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
    Math::simd_float4 spline(Math::simd_float4 x) const { return splineLanes(x); }
    /// The spline in the lanes of L (four or eight).
    template <class L>
    [[gnu::always_inline]] L splineLanes(L x) const
    {
        const L two(2.0f);
        if constexpr (kNoGapSpline) {
            const L a = two - two * x;
            const L b = two * x;
            const L inner = two * (a * a * a) * (b * b * b) - L(1.0f);
            const L c = two - x;
            const L d = L(1.0f) + x;
            const L outer = lanes<L>(m_joinFactor) * (c * c * c) * (d * d * d);
            return Math::select(x < L(0.5f), inner, Math::select(x < two, outer, L()));
        } else {
            const L a = two - x;
            const L cube = (x * x * x) * (a * a * a);
            const L inner = two * cube - L(1.0f);
            return Math::select(x < L(1.0f), inner, Math::select(x < two, cube, L()));
        }
    }
    /// normalisation · spline(2 r / H).
    float value(float r) const { return m_normalisation.value * spline(2.0f * r * m_inverseSupportRadius.value); }
    Math::simd_float4 value(Math::simd_float4 r) const { return valueLanes(r); }
    template <class L>
    [[gnu::always_inline]] L valueLanes(L r) const
    {
        return lanes<L>(m_normalisation) * splineLanes(L(2.0f) * r * lanes<L>(m_inverseSupportRadius));
    }
    /// normalisation · spline(2 (r / H + shift)).
    float valueShifted(float r, float shift) const
    {
        return m_normalisation.value * spline(2.0f * (r * m_inverseSupportRadius.value + shift));
    }
    Math::simd_float4 valueShifted(Math::simd_float4 r, Math::simd_float4 shift) const
    {
        return valueShiftedLanes(r, shift);
    }
    template <class L>
    [[gnu::always_inline]] L valueShiftedLanes(L r, L shift) const
    {
        return lanes<L>(m_normalisation) * splineLanes(L(2.0f) * (r * lanes<L>(m_inverseSupportRadius) + shift));
    }

private:
    /// A constant in the lanes of L: the stored four-lane copy, or the float broadcast to eight lanes.
    template <class L>
    [[gnu::always_inline]] static L lanes(const PairwiseConstant& constant)
    {
        if constexpr (std::is_same_v<L, Math::simd_float4>)
            return constant.lanes;
        else
            return L(constant.value);
    }

    double m_h = 0.0;
    double m_supportFactor = Tag::kSupportFactor;
    std::uint64_t m_dimension = 0;
    PairwiseConstant m_inverseSupportRadius;
    PairwiseConstant m_normalisation;
    PairwiseConstant m_joinFactor;
};

} // namespace Merix::Core::Kernel
