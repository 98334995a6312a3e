#pragma once

#include "core/solvers/cohesion/cohesion_model.h"
#include "core/solvers/sph_liquid_solver.h"

#include <memory>

namespace Merix::Core {

/// Cohesion as a surface tension (N/m) from a potential between particles. Speed and quality mode are two
/// implementations; the quality mode computes the cohesion in a step of its own with a wider neighbourhood.
class PotentialForceCohesion : public CohesionModelImpl
{
public:
    PotentialForceCohesion(SphLiquidSolver* liquid, SphLiquidSolver::PerformanceMode mode, double spacing,
        unsigned long dimensionExponent);
    void preprocess(double spacing) override;
    /// adhesion × liquidPrefactor.
    double boundaryPrefactor(double adhesion, double liquidPrefactor) const override;
    double fluidPrefactor(double cohesion) const override;
    /// Two spacings.
    double supportRadius() const override { return 2.0 * m_spacing; }
    /// 998.2071 / restDensity.
    double densityPrefactor(double restDensity) const override;
    SphLiquidSolver::PerformanceMode performanceMode() const { return m_mode; }

private:
    SphLiquidSolver::PerformanceMode m_mode;
    double m_spacing;
    unsigned long m_dimensionExponent;
};

struct PotentialForceCohesionFactory
{
    /// The potential-force model of the performance mode.
    static std::unique_ptr<CohesionModelInterface> create(SphLiquidSolver* liquid,
        SphLiquidSolver::PerformanceMode mode, double spacing, unsigned long dimensionExponent);
};

} // namespace Merix::Core
