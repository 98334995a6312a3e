#pragma once

#include "core/utility/math/simd_float4.h"
#include "core/utility/math/vec.h"

namespace Merix::Core {

class SphLiquidSolver;

/// What the liquid's force computations ask of a cohesion model. Every model is owned by its liquid. The force
/// densities are zero until the cohesion forces arrive; the prefactors and radii are the models' own.
class CohesionModelInterface
{
public:
    virtual ~CohesionModelInterface();
    /// Prepares the model for a spacing (pairwise models rebuild their kernels).
    virtual void preprocess(double spacing) = 0;
    /// The cohesion force density of a neighbour at offset xIJ = x_i − x_j and distance r.
    virtual Math::vec3f forceDensityFluid(float r, const Math::vec3f& xIJ) const = 0;
    virtual Math::vec3s forceDensityFluid(Math::simd_float4 r, const Math::vec3s& xIJ) const = 0;
    /// The adhesion force density of a solid sample.
    virtual Math::vec3f forceDensityBoundary(float r, const Math::vec3f& xIJ) const = 0;
    virtual Math::vec3s forceDensityBoundary(Math::simd_float4 r, const Math::vec3s& xIJ) const = 0;
    virtual double boundaryPrefactor(double adhesion, double liquidPrefactor) const = 0;
    virtual double fluidPrefactor(double cohesion) const = 0;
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

/// The common part of the models: a solid sample attracts as a fluid neighbour at the same offset would.
class CohesionModelImpl : public CohesionModelInterface
{
public:
    using CohesionModelInterface::forceDensityFluid;
    Math::vec3f forceDensityFluid(float r, const Math::vec3f& xIJ) const override;
    Math::vec3s forceDensityFluid(Math::simd_float4 r, const Math::vec3s& xIJ) const override;
    Math::vec3f forceDensityBoundary(float r, const Math::vec3f& xIJ) const override;
    Math::vec3s forceDensityBoundary(Math::simd_float4 r, const Math::vec3s& xIJ) const override;

protected:
    using CohesionModelInterface::CohesionModelInterface;
};

/// No cohesion: every force, prefactor and radius is 0.
class CohesionModelNone final : public CohesionModelImpl
{
public:
    explicit CohesionModelNone(SphLiquidSolver* liquid)
        : CohesionModelImpl(liquid)
    { }
    void preprocess(double) override { }
    double boundaryPrefactor(double, double) const override { return 0.0; }
    double fluidPrefactor(double) const override { return 0.0; }
    double supportRadius() const override { return 0.0; }
};

/// Cohesion as a pairwise force between particles within two spacings; the coefficients are taken as they are.
class PairwiseForceCohesion : public CohesionModelImpl
{
public:
    PairwiseForceCohesion(SphLiquidSolver* liquid, double spacing, unsigned long dimensionExponent);
    void preprocess(double spacing) override;
    /// adhesion, without the liquid's prefactor.
    double boundaryPrefactor(double adhesion, double liquidPrefactor) const override;
    double fluidPrefactor(double cohesion) const override;
    /// Two spacings.
    double supportRadius() const override { return 2.0 * m_spacing; }
    double spacing() const { return m_spacing; }
    unsigned long dimensionExponent() const { return m_dimensionExponent; }

private:
    double m_spacing;
    unsigned long m_dimensionExponent;
};

/// The pairwise-force cohesion of older scenes, whose coefficients are converted on load.
class MerixCohesion final : public PairwiseForceCohesion
{
public:
    using PairwiseForceCohesion::PairwiseForceCohesion;
};

} // namespace Merix::Core
