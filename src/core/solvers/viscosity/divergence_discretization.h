#pragma once

// The divergence discretisations that turn a particle pair into a viscous force density: XSPH velocity smoothing,
// the shear/bulk decomposition and none. Their constants are read from the liquid once per step and stored both
// as floats and pre-broadcast to four lanes; every four-lane form computes per lane exactly the scalar arithmetic.

#include "core/solvers/viscosity/apparent_dynamic_viscosity.h"
#include "core/solvers/viscosity/viscosity_kernel.h"
#include "core/utility/math/simd_float4.h"
#include "core/utility/math/sph_kernel.h"
#include "core/utility/math/vec.h"

#include <cmath>
#include <limits>

namespace Merix::Core {

class SphLiquidSolver;

/// A float constant with its four-lane copy.
struct BroadcastFloat
{
    float value = 0.0f;
    Math::simd_float4 lanes;
    void set(float v)
    {
        value = v;
        lanes = Math::simd_float4(v);
    }
};

template <class Discretization>
class DivergenceDiscretizationBase
{
public:
    explicit DivergenceDiscretizationBase(SphLiquidSolver* liquid)
        : m_liquid(liquid)
    { }
    virtual ~DivergenceDiscretizationBase() = default;

    /// Reads K, f_b and d_f from the liquid; see the derived classes for K.
    virtual void preprocess();

    float viscosityScale() const { return m_scale.value; }
    float boundaryDistanceFactor() const { return m_boundaryFactor.value; }
    float frictionDistanceOffset() const { return m_frictionOffset.value; }
    /// A distance from which on the boundary terms (XSPH and shear-bulk alike: w and w' of f_b (r − d_f) / H, both
    /// zero from 1 on) are zero vectors: H / f_b past d_f, a thousandth farther so that no rounding of the terms'
    /// own arithmetic reaches it; infinite where f_b or 1/H is not positive.
    float boundaryReach() const
    {
        const double factor = static_cast<double>(m_boundaryFactor.value);
        const double inverseRadius = static_cast<double>(m_ownKernel.inverseRadius);
        if (!(factor > 0.0) || !(inverseRadius > 0.0))
            return std::numeric_limits<float>::infinity();
        const double reach
            = static_cast<double>(m_frictionOffset.value) + 1.001 / (factor * inverseRadius) + 1e-6 / inverseRadius;
        return std::nextafter(static_cast<float>(reach), std::numeric_limits<float>::infinity());
    }

protected:
    /// f_b = 1.9 without a boundary gap, else 1; d_f = 0 without distance correction, else s/4 (no gap) or s/2.
    void readBoundaryConstants();

    SphLiquidSolver* m_liquid;
    BroadcastFloat m_scale;
    BroadcastFloat m_boundaryFactor;
    BroadcastFloat m_frictionOffset;
    /// The factors of the liquid's own kernel, which every boundary pair uses; refreshed with the constants.
    ViscosityKernel::Factors m_ownKernel;
};

class DummyDivergenceDiscretization final : public DivergenceDiscretizationBase<DummyDivergenceDiscretization>
{
public:
    using DivergenceDiscretizationBase::DivergenceDiscretizationBase;
    /// K = 0.
    void preprocess() override;
};

class XsphDivergenceDiscretization final : public DivergenceDiscretizationBase<XsphDivergenceDiscretization>
{
public:
    using DivergenceDiscretizationBase::DivergenceDiscretizationBase;
    /// K = 1 / Δt of the scene, 1 without a scene.
    void preprocess() override;

    /// shear = −W(r) K μ̄_s v_ij, bulk = 0.
    template <class T>
    ViscousForceDensity<Math::vec<3, T>> fluid(const Kernel::CubicSplineKernel& kernel,
        const ApparentDynamicViscosity<T>& muI, const ApparentDynamicViscosity<T>& muJ, const Math::vec<3, T>& vIJ,
        T r) const
    {
        const T meanShear = (muI.shear + muJ.shear) * T(0.5f);
        const T a = -ViscosityKernel::value(kernel, r) * scale<T>() * meanShear;
        return { vIJ * a, Math::vec<3, T>(T(0.0f), T(0.0f), T(0.0f)) };
    }
    /// shear = −σ w(f_b r' / H) K μ_s v_ib with r' = max(r − d_f, 0), bulk = 0.
    template <class T>
    ViscousForceDensity<Math::vec<3, T>> boundary(
        const ApparentDynamicFriction<T>& friction, const Math::vec<3, T>& vIB, T r) const;

private:
    template <class T>
    T scale() const;
};

class ShearBulkDivergenceDiscretization final : public DivergenceDiscretizationBase<ShearBulkDivergenceDiscretization>
{
public:
    using DivergenceDiscretizationBase::DivergenceDiscretizationBase;
    /// K = 2, or ρ₀ c(s) for legacy values; ε = 0.01 s².
    void preprocess() override;
    float regularisation() const { return m_epsilon.value; }

    /// shear = K μ̄_s F v_ij, bulk = K μ̄_b 2.5 F (x_ij·v_ij) / (|x_ij|² + ε) x_ij.
    template <class T>
    ViscousForceDensity<Math::vec<3, T>> fluid(const Kernel::CubicSplineKernel& kernel,
        const ApparentDynamicViscosity<T>& muI, const ApparentDynamicViscosity<T>& muJ, const Math::vec<3, T>& vIJ,
        const Math::vec<3, T>& xIJ, T r) const;
    /// As fluid, at the shortened offset x' = (r'/r) x_ib and G = σ' w'(ρ/H) / ρ, ρ = f_b r'.
    template <class T>
    ViscousForceDensity<Math::vec<3, T>> boundary(
        const ApparentDynamicFriction<T>& friction, const Math::vec<3, T>& vIB, const Math::vec<3, T>& xIB, T r) const;

private:
    BroadcastFloat m_epsilon;
};

namespace ViscosityDetail {

template <class T>
T dot(const Math::vec<3, T>& a, const Math::vec<3, T>& b)
{
    return (a[0] * b[0] + a[1] * b[1]) + a[2] * b[2];
}
inline float maxZero(float x)
{
    return x > 0.0f ? x : 0.0f;
}
inline Math::simd_float4 maxZero(Math::simd_float4 x)
{
    return Math::select(x > Math::simd_float4(), x, Math::simd_float4());
}
inline float where(bool mask, float a, float b)
{
    return mask ? a : b;
}
inline Math::simd_float4 where(Math::simd_float4 mask, Math::simd_float4 a, Math::simd_float4 b)
{
    return Math::select(mask, a, b);
}
template <class T>
struct Lanes;
template <>
struct Lanes<float>
{
    static float inverseRadius(const ViscosityKernel::Factors& k) { return k.inverseRadius; }
    static float sigma(const ViscosityKernel::Factors& k) { return k.sigma; }
    static float sigmaGradient(const ViscosityKernel::Factors& k) { return k.sigmaGradient; }
    static float get(const BroadcastFloat& c) { return c.value; }
};
template <>
struct Lanes<Math::simd_float4>
{
    static Math::simd_float4 inverseRadius(const ViscosityKernel::Factors& k) { return k.inverseRadius4; }
    static Math::simd_float4 sigma(const ViscosityKernel::Factors& k) { return k.sigma4; }
    static Math::simd_float4 sigmaGradient(const ViscosityKernel::Factors& k) { return k.sigmaGradient4; }
    static Math::simd_float4 get(const BroadcastFloat& c) { return c.lanes; }
};
} // namespace ViscosityDetail

template <class T>
T XsphDivergenceDiscretization::scale() const
{
    return ViscosityDetail::Lanes<T>::get(m_scale);
}

template <class T>
ViscousForceDensity<Math::vec<3, T>> XsphDivergenceDiscretization::boundary(
    const ApparentDynamicFriction<T>& friction, const Math::vec<3, T>& vIB, T r) const
{
    const ViscosityKernel::Factors& kernel = m_ownKernel;
    using L = ViscosityDetail::Lanes<T>;
    const T effective = ViscosityDetail::maxZero(r - L::get(m_frictionOffset));
    const T rho = L::get(m_boundaryFactor) * effective;
    const T a
        = -(L::sigma(kernel) * ViscosityKernel::w(rho * L::inverseRadius(kernel))) * L::get(m_scale) * friction.shear;
    return { vIB * a, Math::vec<3, T>(T(0.0f), T(0.0f), T(0.0f)) };
}

template <class T>
ViscousForceDensity<Math::vec<3, T>> ShearBulkDivergenceDiscretization::fluid(const Kernel::CubicSplineKernel& kernel,
    const ApparentDynamicViscosity<T>& muI, const ApparentDynamicViscosity<T>& muJ, const Math::vec<3, T>& vIJ,
    const Math::vec<3, T>& xIJ, T r) const
{
    using L = ViscosityDetail::Lanes<T>;
    const T k = L::get(m_scale);
    const T f = ViscosityKernel::gradientFactor(kernel, r);
    const T meanShear = (muI.shear + muJ.shear) * T(0.5f);
    const T meanBulk = (muI.bulk + muJ.bulk) * T(0.5f);
    const T shear = k * meanShear * f;
    const T projection = ViscosityDetail::dot(xIJ, vIJ) / (ViscosityDetail::dot(xIJ, xIJ) + L::get(m_epsilon));
    const T bulk = k * meanBulk * T(2.5f) * f * projection;
    return { vIJ * shear, xIJ * bulk };
}

template <class T>
ViscousForceDensity<Math::vec<3, T>> ShearBulkDivergenceDiscretization::boundary(
    const ApparentDynamicFriction<T>& friction, const Math::vec<3, T>& vIB, const Math::vec<3, T>& xIB, T r) const
{
    const ViscosityKernel::Factors& kernel = m_ownKernel;
    using L = ViscosityDetail::Lanes<T>;
    const T minDistance(ViscosityKernel::kMinDistance);
    const T effective = ViscosityDetail::maxZero(r - L::get(m_frictionOffset));
    // Lanes at r = 0 divide by zero here; the selects below drop them.
    const T shorten = ViscosityDetail::where(r > minDistance, effective / r, T(0.0f));
    const Math::vec<3, T> x = xIB * shorten;
    const T rho = L::get(m_boundaryFactor) * effective;
    const T g = ViscosityDetail::where(rho > minDistance,
        L::sigmaGradient(kernel) * ViscosityKernel::wPrime(rho * L::inverseRadius(kernel)) / rho, T(0.0f));
    const T k = L::get(m_scale);
    const T shear = k * friction.shear * g;
    const T projection = ViscosityDetail::dot(x, vIB) / (ViscosityDetail::dot(x, x) + L::get(m_epsilon));
    const T bulk = k * friction.bulk * T(2.5f) * g * projection;
    return { vIB * shear, x * bulk };
}

} // namespace Merix::Core

namespace Merix::Core {

extern template class DivergenceDiscretizationBase<DummyDivergenceDiscretization>;
extern template class DivergenceDiscretizationBase<XsphDivergenceDiscretization>;
extern template class DivergenceDiscretizationBase<ShearBulkDivergenceDiscretization>;

} // namespace Merix::Core
