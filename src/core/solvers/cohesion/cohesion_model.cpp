#include "core/solvers/cohesion/cohesion_model.h"

#include "core/solvers/cohesion/potential_force_cohesion.h"

namespace Merix::Core {

CohesionModelInterface::~CohesionModelInterface() = default;

double CohesionModelInterface::densityPrefactor(double) const
{
    return 1.0;
}

// The cohesion force densities are zero until the cohesion forces are built.
Math::vec3f CohesionModelImpl::forceDensityFluid(float, const Math::vec3f&) const
{
    return Math::vec3f(0.0f, 0.0f, 0.0f);
}

Math::vec3s CohesionModelImpl::forceDensityFluid(Math::simd_float4, const Math::vec3s&) const
{
    const Math::simd_float4 zero(0.0f);
    return Math::vec3s(zero, zero, zero);
}

Math::vec3f CohesionModelImpl::forceDensityBoundary(float r, const Math::vec3f& xIJ) const
{
    return forceDensityFluid(r, xIJ);
}

Math::vec3s CohesionModelImpl::forceDensityBoundary(Math::simd_float4 r, const Math::vec3s& xIJ) const
{
    return forceDensityFluid(r, xIJ);
}

PairwiseForceCohesion::PairwiseForceCohesion(SphLiquidSolver* liquid, double spacing, unsigned long dimensionExponent)
    : CohesionModelImpl(liquid)
    , m_spacing(spacing)
    , m_dimensionExponent(dimensionExponent)
{ }

void PairwiseForceCohesion::preprocess(double spacing)
{
    m_spacing = spacing;
}

double PairwiseForceCohesion::boundaryPrefactor(double adhesion, double) const
{
    return adhesion;
}

double PairwiseForceCohesion::fluidPrefactor(double cohesion) const
{
    return cohesion;
}

PotentialForceCohesion::PotentialForceCohesion(
    SphLiquidSolver* liquid, SphLiquidSolver::PerformanceMode mode, double spacing, unsigned long dimensionExponent)
    : CohesionModelImpl(liquid)
    , m_mode(mode)
    , m_spacing(spacing)
    , m_dimensionExponent(dimensionExponent)
{ }

void PotentialForceCohesion::preprocess(double spacing)
{
    m_spacing = spacing;
}

double PotentialForceCohesion::boundaryPrefactor(double adhesion, double liquidPrefactor) const
{
    return adhesion * liquidPrefactor;
}

double PotentialForceCohesion::fluidPrefactor(double cohesion) const
{
    return cohesion;
}

double PotentialForceCohesion::densityPrefactor(double restDensity) const
{
    return 998.2071 / restDensity;
}

std::unique_ptr<CohesionModelInterface> PotentialForceCohesionFactory::create(
    SphLiquidSolver* liquid, SphLiquidSolver::PerformanceMode mode, double spacing, unsigned long dimensionExponent)
{
    return std::make_unique<PotentialForceCohesion>(liquid, mode, spacing, dimensionExponent);
}

} // namespace Merix::Core
