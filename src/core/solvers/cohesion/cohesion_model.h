#pragma once

// The cohesion models of a liquid: a pair at distance r and offset d = x_i − x_j becomes a cohesion (liquid
// neighbour) or adhesion (boundary neighbour) force density on i, attractive where the kernel is positive. The
// models also give the prefactors and the support radius their callers weight and search the pairs with. Models
// are immutable between two preprocess calls and are read by every compute thread at once.

#include "core/solvers/cohesion/pairwise_force_kernel.h"
#include "core/solvers/sph_liquid_solver.h"
#include "core/utility/math/simd_float4.h"
#include "core/utility/math/vec.h"

#include <cstdint>

namespace Merix::Core {

class SphLiquidSolver;

class CohesionModelInterface
{
public:
    virtual ~CohesionModelInterface();
    /// Sets the factors from the length h and re-initialises the kernels; called before the model's first use.
    virtual void preprocess(double h) = 0;
    virtual Math::vec3f forceDensityFluid(float r, const Math::vec3f& d) const = 0;
    virtual Math::vec3s forceDensityFluid(Math::simd_float4 r, const Math::vec3s& d) const = 0;
    virtual Math::vec3f forceDensityBoundary(float r, const Math::vec3f& d) const = 0;
    virtual Math::vec3s forceDensityBoundary(Math::simd_float4 r, const Math::vec3s& d) const = 0;
    virtual double boundaryPrefactor(double a, double b) const = 0;
    virtual double fluidPrefactor(double cohesion) const = 0;
    /// The neighbour query radius of the model's pairs.
    virtual double supportRadius() const = 0;
    /// 1: callers apply a density factor only when a model overrides this.
    virtual double densityPrefactor(double restDensity) const;

    SphLiquidSolver* liquid() const { return m_liquid; }

protected:
    explicit CohesionModelInterface(SphLiquidSolver* liquid)
        : m_liquid(liquid)
    { }

    SphLiquidSolver* m_liquid;
};

/// A boundary neighbour attracts like a liquid neighbour at the same offset unless a model says otherwise.
class CohesionModelImpl : public CohesionModelInterface
{
public:
    Math::vec3f forceDensityBoundary(float r, const Math::vec3f& d) const override { return forceDensityFluid(r, d); }
    Math::vec3s forceDensityBoundary(Math::simd_float4 r, const Math::vec3s& d) const override
    {
        return forceDensityFluid(r, d);
    }

protected:
    using CohesionModelInterface::CohesionModelInterface;
};

/// No cohesion: every force, prefactor and radius is 0, the density prefactor 1.
class CohesionModelNone final : public CohesionModelImpl
{
public:
    explicit CohesionModelNone(SphLiquidSolver* liquid)
        : CohesionModelImpl(liquid)
    { }
    void preprocess(double) override { }
    Math::vec3f forceDensityFluid(float, const Math::vec3f&) const override { return Math::vec3f(0.0f, 0.0f, 0.0f); }
    Math::vec3s forceDensityFluid(Math::simd_float4, const Math::vec3s&) const override
    {
        const Math::simd_float4 zero;
        return Math::vec3s(zero, zero, zero);
    }
    double boundaryPrefactor(double, double) const override { return 0.0; }
    double fluidPrefactor(double) const override { return 0.0; }
    double supportRadius() const override { return 0.0; }
};

/// The state and common answers of the kernel-based models over a fluid kernel and a no-gap kernel.
template <class FluidTag, class NoGapTag>
class PairwiseForceModelBase : public CohesionModelImpl
{
public:
    using FluidKernel = Kernel::PairwiseForceKernel<float, FluidTag>;
    using NoGapKernel = Kernel::PairwiseForceKernel<float, NoGapTag>;

    PairwiseForceModelBase(SphLiquidSolver* liquid, double h, std::uint64_t dimension)
        : CohesionModelImpl(liquid)
        , m_fluidKernel(h, dimension)
        , m_noGapKernel(h, dimension)
    { }

    /// −c1 f(2r/H) d.
    Math::vec3f forceDensityFluid(float r, const Math::vec3f& d) const override { return d * -m_fluidKernel.value(r); }
    Math::vec3s forceDensityFluid(Math::simd_float4 r, const Math::vec3s& d) const override
    {
        return fluidTermLanes(r, d);
    }
    /// As liquid neighbours; with the liquid's no-boundary-gap flag −c3 g(2r/H) d.
    Math::vec3f forceDensityBoundary(float r, const Math::vec3f& d) const override
    {
        if (!noBoundaryGap())
            return forceDensityFluid(r, d);
        return d * -m_noGapKernel.value(r);
    }
    Math::vec3s forceDensityBoundary(Math::simd_float4 r, const Math::vec3s& d) const override
    {
        return boundaryTermLanes(r, d);
    }
    /// The lane forms of the two terms (four or eight lanes), called without dispatch by the passes that know the
    /// model's class; a derived model with other terms hides them with its own.
    template <class L>
    [[gnu::always_inline]] Math::vec<3, L> fluidTermLanes(L r, const Math::vec<3, L>& d) const
    {
        return d * -m_fluidKernel.valueLanes(r);
    }
    template <class L>
    [[gnu::always_inline]] Math::vec<3, L> boundaryTermLanes(L r, const Math::vec<3, L>& d) const
    {
        if (!noBoundaryGap())
            return fluidTermLanes(r, d);
        return d * -m_noGapKernel.valueLanes(r);
    }
    /// a · boundary factor.
    double boundaryPrefactor(double a, double) const override { return a * m_boundaryFactor; }
    double fluidPrefactor(double cohesion) const override { return cohesion * m_fluidFactor; }
    double supportRadius() const override { return m_fluidKernel.supportRadius(); }

    double fluidFactor() const { return m_fluidFactor; }
    double boundaryFactor() const { return m_boundaryFactor; }
    double boundaryDistanceOffset() const { return m_boundaryDistanceOffset; }
    const FluidKernel& fluidKernel() const { return m_fluidKernel; }
    const NoGapKernel& noGapKernel() const { return m_noGapKernel; }
    /// The length h of the kernels.
    double spacing() const { return m_fluidKernel.h(); }

protected:
    bool noBoundaryGap() const { return m_liquid->noBoundaryGap(); }
    std::uint64_t liquidDimension() const { return m_liquid->dimensionExponent(); }
    void initKernels(double h)
    {
        const std::uint64_t dimension = liquidDimension();
        m_fluidKernel.init(h, dimension);
        m_noGapKernel.init(h, dimension);
    }

    double m_fluidFactor = 0.0;
    double m_boundaryFactor = 0.0;
    double m_noGapBoundaryScale = 0.25;
    double m_boundaryDistanceOffset = 0.0;
    FluidKernel m_fluidKernel;
    NoGapKernel m_noGapKernel;
};

using AkinciModelBase = PairwiseForceModelBase<Kernel::PairwiseForce::Akinci, Kernel::PairwiseForce::AkinciNoGap>;

/// Cohesion coefficients per spacing: fluid factor 1/h.
class MerixCohesion final : public AkinciModelBase
{
public:
    using AkinciModelBase::AkinciModelBase;
    void preprocess(double h) override;
};

/// Cohesion coefficients per area: fluid factor 1/h².
class PairwiseForceCohesion final : public AkinciModelBase
{
public:
    using AkinciModelBase::AkinciModelBase;
    void preprocess(double h) override;
};

extern template class PairwiseForceModelBase<Kernel::PairwiseForce::Akinci, Kernel::PairwiseForce::AkinciNoGap>;
extern template class PairwiseForceModelBase<Kernel::PairwiseForce::PotentialSpeed,
    Kernel::PairwiseForce::PotentialSpeedNoGap>;
extern template class PairwiseForceModelBase<Kernel::PairwiseForce::PotentialQuality,
    Kernel::PairwiseForce::PotentialQualityNoGap>;

} // namespace Merix::Core
