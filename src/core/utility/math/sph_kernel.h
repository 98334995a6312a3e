#pragma once

// The smoothing kernels of the SPH solvers: three families (cubic spline, Wendland C6 with 2h and with 2.4h
// support) and the Poly6 kernel of the air pressure, each a kernel object with precomputed single-precision
// coefficients and four-lane copies, and the per-family sets of own, boundary and pairwise kernels (the four-lane
// loop over the boundary neighbours of one particle is in core/solids/rigid_particle_subsampling_loops.h). Everything
// here is inline: the per-particle loops of the density and pressure passes evaluate it.
//
// Evaluation rules: q = |r| / (a h); the value is C_v f(q) for q < 1, else 0; the gradient is C_g f'(q) r / |r|
// for |r| > 1e-6 and q < 1, else the zero vector. A NaN distance fails both tests and gives 0.

#include "core/utility/error_reporting.h"
#include "core/utility/math/simd_float4.h"
#include "core/utility/math/simd_float8.h"
#include "core/utility/math/vec.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

namespace Merix::Core::Kernel {

namespace Smoothing {

/// The cubic B-spline: f = 6(q³ − q²) + 1 below q = 0.5, 2(1 − q)³ above.
struct CubicSpline
{
    static constexpr double kSupportFactor = 2.0;
    /// σ_1, σ_2 (40/(7π)), σ_3 (8/π).
    static constexpr double kSigma[3] = { 4.0 / 3.0, 1.8189136353359467, 2.5464790894703255 };

    static float shape(float q)
    {
        if (q < 0.5f)
            return 6.0f * (q * q * q - q * q) + 1.0f;
        const float s = 1.0f - q;
        return 2.0f * s * s * s;
    }
    static float shapeDerivative(float q)
    {
        if (q < 0.5f)
            return (18.0f * q - 12.0f) * q;
        const float s = 1.0f - q;
        return -6.0f * s * s;
    }
    /// Lane forms (four or eight lanes): both branches per lane, the one that applies selected.
    template <class L>
    requires Math::is_simd_scalar_v<L>
    [[gnu::always_inline]] static L shape(L q)
    {
        const L s = L(1.0f) - q;
        const L inner = L(6.0f) * (q * q * q - q * q) + L(1.0f);
        const L outer = L(2.0f) * s * s * s;
        return Math::select(q < L(0.5f), inner, outer);
    }
    template <class L>
    requires Math::is_simd_scalar_v<L>
    [[gnu::always_inline]] static L shapeDerivative(L q)
    {
        const L s = L(1.0f) - q;
        const L inner = (L(18.0f) * q - L(12.0f)) * q;
        const L outer = L(-6.0f) * s * s;
        return Math::select(q < L(0.5f), inner, outer);
    }
};

/// The Wendland C6 function (1 − q)⁸ (32q³ + 25q² + 8q + 1), shared by both Wendland families.
struct WendlandC6Shape
{
    template <class T>
    [[gnu::always_inline]] static T shape(T q)
    {
        const T s = T(1.0f) - q;
        const T s2 = s * s;
        const T s4 = s2 * s2;
        return s4 * s4 * (((T(32.0f) * q + T(25.0f)) * q + T(8.0f)) * q + T(1.0f));
    }
    template <class T>
    [[gnu::always_inline]] static T shapeDerivative(T q)
    {
        const T s = T(1.0f) - q;
        const T s2 = s * s;
        const T s7 = s2 * s2 * s2 * s;
        return T(-22.0f) * q * s7 * ((T(16.0f) * q + T(7.0f)) * q + T(1.0f));
    }
};

/// Wendland C6 with a support of 2h. The normalisations are the engine's fixed values.
struct WendlandC6_2h : WendlandC6Shape
{
    static constexpr double kSupportFactor = 2.0;
    static constexpr double kSigma[3] = { 3.75, 3.2170216011369224, 5.9742786763120215 };
};

/// Wendland C6 with a support of 2.4h.
struct WendlandC6_24h : WendlandC6Shape
{
    static constexpr double kSupportFactor = 2.4;
    static constexpr double kSigma[3] = { 3.75, 3.479490838715899, 6.6056513091495415 };
};

/// Poly6, f = (1 − q²)³. Only its gradient is used (the air pressure's surface gradient); it has no
/// one-dimensional normalisation.
struct Poly6
{
    /// σ_1 unused, σ_2 (4/π), σ_3 (315/(64π)).
    static constexpr double kSigma[3] = { 0.0, 1.2732395447351628, 1.5666814710608448 };

    /// Refuses one dimension without a log: callers report it as they see fit.
    static void checkDimension(std::int64_t dimension)
    {
        if (dimension == 1)
            throw std::logic_error("1D Poly6 kernel is not implemented!");
    }
    template <class T>
    static T shape(T q)
    {
        const T s = T(1.0f) - q * q;
        return s * s * s;
    }
    template <class T>
    static T shapeDerivative(T q)
    {
        const T s = T(1.0f) - q * q;
        return T(-6.0f) * q * s * s;
    }
};

} // namespace Smoothing

/// The part of a kernel that works with dimensionless volumes (volume / h^D): its coefficients are the
/// kernel's multiplied by h^D.
template <class T>
struct RadiusAgnosticKernel
{
    std::int64_t m_dimension = 1;
    double m_sigma = 0.0;
    T m_valueCoefficient = 0;
    Math::simd_float4 m_valueCoefficient4;
    T m_agnosticValueCoefficient = 0;
    Math::simd_float4 m_agnosticValueCoefficient4;
    T m_gradientCoefficient = 0;
    Math::simd_float4 m_gradientCoefficient4;
    T m_agnosticGradientCoefficient = 0;
    Math::simd_float4 m_agnosticGradientCoefficient4;
};

/// One smoothing kernel of family S built at spacing h, support factor a and dimension D. Default-constructed
/// (never built) it holds h = 1, a = 1, D = 1 and σ_1 in every coefficient; a family without a one-dimensional
/// form (Poly6) cannot be default-constructed and is built with its dimension only.
template <class T, class S>
class Kernel
{
public:
    using Smoothing = S;

    Kernel() { build(1.0, 1.0, 1); }
    /// Fails for a dimension outside 1 to 3 (critical message and std::domain_error "Dimension is not supported
    /// by RadiusAgnosticKernel!").
    Kernel(double spacing, double supportFactor, std::int64_t dimension) { build(spacing, supportFactor, dimension); }

    double spacing() const { return m_spacing; }
    double supportFactor() const { return m_supportFactor; }
    std::int64_t dimension() const { return m_dimension; }
    T inverseSupportRadius() const { return m_inverseSupportRadius; }
    double sigma() const { return m_agnostic.m_sigma; }
    T valueCoefficient() const { return m_agnostic.m_valueCoefficient; }
    T radiusAgnosticValueCoefficient() const { return m_agnostic.m_agnosticValueCoefficient; }
    T gradientCoefficient() const { return m_agnostic.m_gradientCoefficient; }
    T radiusAgnosticGradientCoefficient() const { return m_agnostic.m_agnosticGradientCoefficient; }
    /// a h, in double.
    double supportRadius() const { return m_spacing * m_supportFactor; }
    const RadiusAgnosticKernel<T>& radiusAgnosticPart() const { return m_agnostic; }

    // Scalar evaluation (tests, set-up code); the loops use the four-lane forms below.
    /// C_v f(q) at distance r.
    T value(T r) const { return evaluateValue(r, m_agnostic.m_valueCoefficient); }
    T radiusAgnosticValue(T r) const { return evaluateValue(r, m_agnostic.m_agnosticValueCoefficient); }
    /// C_g f'(q) at distance r: the gradient's component along r / |r|.
    T gradient(T r) const { return evaluateGradient(r, m_agnostic.m_gradientCoefficient); }
    Math::vec<3, T> gradient(const Math::vec<3, T>& r) const
    {
        const T distance = r.length();
        const T g = evaluateGradient(distance, m_agnostic.m_gradientCoefficient);
        return g == T(0) ? Math::vec<3, T>() : r * (g / distance);
    }
    Math::vec<3, T> radiusAgnosticGradient(const Math::vec<3, T>& r) const
    {
        const T distance = r.length();
        const T g = evaluateGradient(distance, m_agnostic.m_agnosticGradientCoefficient);
        return g == T(0) ? Math::vec<3, T>() : r * (g / distance);
    }

    // Four lanes, forced inline: they run once per neighbour pair, and how large the translation unit of a loop
    // grows must not decide whether they are inlined into it.
    [[gnu::always_inline]] Math::simd_float4 value(Math::simd_float4 r) const
    {
        return evaluateValue(r, m_agnostic.m_valueCoefficient4);
    }
    [[gnu::always_inline]] Math::simd_float4 radiusAgnosticValue(Math::simd_float4 r) const
    {
        return evaluateValue(r, m_agnostic.m_agnosticValueCoefficient4);
    }
    [[gnu::always_inline]] Math::vec3s gradient(const Math::vec3s& r) const
    {
        return evaluateGradient(r, m_agnostic.m_gradientCoefficient4);
    }
    [[gnu::always_inline]] Math::vec3s radiusAgnosticGradient(const Math::vec3s& r) const
    {
        return evaluateGradient(r, m_agnostic.m_agnosticGradientCoefficient4);
    }
    // Eight lanes: the same arithmetic per lane (the loops' wide forms, lane_width.h).
    [[gnu::always_inline]] Math::simd_float8 value(Math::simd_float8 r) const
    {
        return evaluateValue(r, Math::simd_float8(m_agnostic.m_valueCoefficient));
    }
    [[gnu::always_inline]] Math::simd_float8 radiusAgnosticValue(Math::simd_float8 r) const
    {
        return evaluateValue(r, Math::simd_float8(m_agnostic.m_agnosticValueCoefficient));
    }
    [[gnu::always_inline]] Math::vec<3, Math::simd_float8> gradient(const Math::vec<3, Math::simd_float8>& r) const
    {
        return evaluateGradient(r, Math::simd_float8(m_agnostic.m_gradientCoefficient));
    }
    [[gnu::always_inline]] Math::vec<3, Math::simd_float8> radiusAgnosticGradient(
        const Math::vec<3, Math::simd_float8>& r) const
    {
        return evaluateGradient(r, Math::simd_float8(m_agnostic.m_agnosticGradientCoefficient));
    }

private:
    void build(double spacing, double supportFactor, std::int64_t dimension)
    {
        if (dimension < 1 || dimension > 3)
            throwCritical<std::domain_error>("Dimension is not supported by RadiusAgnosticKernel!");
        if constexpr (requires { S::checkDimension(dimension); })
            S::checkDimension(dimension);
        const double sigma = S::kSigma[dimension - 1];
        m_spacing = spacing;
        m_supportFactor = supportFactor;
        m_dimension = dimension;
        m_inverseSupportRadius = static_cast<T>(1.0 / (supportFactor * spacing));
        m_inverseSupportRadius4 = Math::simd_float4(m_inverseSupportRadius);
        m_agnostic.m_dimension = dimension;
        m_agnostic.m_sigma = sigma;
        const double d = static_cast<double>(dimension);
        const double c = sigma / std::pow(supportFactor, d);
        const double hd = std::pow(spacing, d);
        const double cg = c / (spacing * supportFactor);
        setCoefficient(m_agnostic.m_agnosticValueCoefficient, m_agnostic.m_agnosticValueCoefficient4, c);
        setCoefficient(m_agnostic.m_valueCoefficient, m_agnostic.m_valueCoefficient4, c / hd);
        setCoefficient(m_agnostic.m_agnosticGradientCoefficient, m_agnostic.m_agnosticGradientCoefficient4, cg);
        setCoefficient(m_agnostic.m_gradientCoefficient, m_agnostic.m_gradientCoefficient4, cg / hd);
    }
    static void setCoefficient(T& scalar, Math::simd_float4& lanes, double value)
    {
        scalar = static_cast<T>(value);
        lanes = Math::simd_float4(scalar);
    }

    T evaluateValue(T r, T coefficient) const
    {
        const T q = r * m_inverseSupportRadius;
        return q < T(1) ? coefficient * S::shape(q) : T(0);
    }
    T evaluateGradient(T r, T coefficient) const
    {
        const T q = r * m_inverseSupportRadius;
        return r > T(1e-6f) && q < T(1) ? coefficient * S::shapeDerivative(q) : T(0);
    }
    /// 1 / (a h) in the lanes of L.
    template <class L>
    [[gnu::always_inline]] L inverseSupportRadiusLanes() const
    {
        if constexpr (std::is_same_v<L, Math::simd_float4>)
            return m_inverseSupportRadius4;
        else
            return L(m_inverseSupportRadius);
    }
    template <class L>
    requires Math::is_simd_scalar_v<L>
    [[gnu::always_inline]] L evaluateValue(L r, L coefficient) const
    {
        const L q = r * inverseSupportRadiusLanes<L>();
        return Math::select(q < L(1.0f), coefficient * S::shape(q), L());
    }
    template <class L>
    requires Math::is_simd_scalar_v<L>
    [[gnu::always_inline]] Math::vec<3, L> evaluateGradient(const Math::vec<3, L>& r, L coefficient) const
    {
        const L distance = Math::sqrt(r.squaredLength());
        const L q = distance * inverseSupportRadiusLanes<L>();
        const L inside = (distance > L(1e-6f)) & (q < L(1.0f));
        // Lanes outside the support may divide by zero; the mask drops them without touching the bits.
        const L factor = Math::select(inside, coefficient * S::shapeDerivative(q) / distance, L());
        return Math::vec<3, L>(r[0] * factor, r[1] * factor, r[2] * factor);
    }

    double m_spacing = 1.0;
    double m_supportFactor = 1.0;
    std::int64_t m_dimension = 1;
    T m_inverseSupportRadius = 1;
    Math::simd_float4 m_inverseSupportRadius4;
    RadiusAgnosticKernel<T> m_agnostic;
};

/// The kernels one solver keeps for other solvers, keyed by their unique node ID, in insertion order.
template <class K>
class PairwiseKernels
{
public:
    /// The kernel of the first entry for `id`; null when there is none.
    const K* get(std::uint32_t id) const
    {
        for (const auto& entry : m_entries)
            if (entry.first == id)
                return &entry.second;
        return nullptr;
    }
    void add(std::uint32_t id, const K& kernel) { m_entries.emplace_back(id, kernel); }
    void clear() { m_entries.clear(); }
    std::size_t size() const { return m_entries.size(); }
    const std::vector<std::pair<std::uint32_t, K>>& entries() const { return m_entries; }

private:
    std::vector<std::pair<std::uint32_t, K>> m_entries;
};

/// The kernels of one family inside a solver: its support factor, the kernel of the solver's own particles, that of
/// its boundary particles (built at the rigid spacing) and the pairwise kernels.
template <class K>
class KernelSet
{
public:
    explicit KernelSet(double supportFactor)
        : m_supportFactor(supportFactor)
    { }

    double supportFactor() const { return m_supportFactor; }
    const K& own() const { return m_own; }
    const K& boundary() const { return m_boundary; }
    const PairwiseKernels<K>& pairwise() const { return m_pairwise; }

    /// Rebuilds at `spacing` with the set's support factor; a failure leaves the kernel as it was.
    void buildOwn(double spacing, std::int64_t dimension) { m_own = K(spacing, m_supportFactor, dimension); }
    void buildBoundary(double spacing, std::int64_t dimension) { m_boundary = K(spacing, m_supportFactor, dimension); }
    void addPairwise(std::uint32_t id, double spacing, std::int64_t dimension)
    {
        m_pairwise.add(id, K(spacing, m_supportFactor, dimension));
    }
    void clearPairwise() { m_pairwise.clear(); }

private:
    double m_supportFactor;
    K m_own;
    K m_boundary;
    PairwiseKernels<K> m_pairwise;
};

using CubicSplineKernel = Kernel<float, Smoothing::CubicSpline>;
using WendlandC6Kernel = Kernel<float, Smoothing::WendlandC6_2h>;
using WendlandC6_24Kernel = Kernel<float, Smoothing::WendlandC6_24h>;
using Poly6Kernel = Kernel<float, Smoothing::Poly6>;

/// Coordinate of the sentinel neighbour that pads a last group of one to three lanes.
inline constexpr float kSentinelCoordinate = 9999999.0f;

/// The pair spacing of two solvers: max(0.64 H + 0.36 L, 0.82 H) for the coarser spacing H and the finer L.
inline double pairSpacing(double a, double b)
{
    const double coarse = a > b ? a : b;
    const double fine = a > b ? b : a;
    const double blended = 0.64 * coarse + 0.36 * fine;
    const double floor = 0.82 * coarse;
    return blended > floor ? blended : floor;
}

} // namespace Merix::Core::Kernel
