#pragma once

#include "core/solvers/viscosity/apparent_dynamic_viscosity.h"

#include <cstddef>

namespace Merix::Core {

class SphLiquidSolver;
class YPlusComponent;

/// A wall function of a liquid: reads the y+ and roughness columns of the liquid's y+ component.
class WallFunctionBase
{
public:
    /// Fails without a y+ component: critical message and std::invalid_argument "The solver provided neeeds to
    /// have a y+ component".
    explicit WallFunctionBase(const SphLiquidSolver* liquid);

    /// Whether the particle had solid neighbours at the last fill (|y+| ≥ 2.2e-15).
    bool isParticleHandled(std::size_t index) const;
    const SphLiquidSolver* liquid() const { return m_liquid; }
    YPlusComponent* yPlusComponent() const { return m_yPlus; }

protected:
    const SphLiquidSolver* m_liquid;
    YPlusComponent* m_yPlus;
};

/// The momentum wall function: the turbulent viscosity of the law of the wall on top of the laminar one.
class MomentumWallFunction : public WallFunctionBase
{
public:
    using WallFunctionBase::WallFunctionBase;

    /// (ν + ν_t) ρ₀ with ν = μ / ρ₀ and ν_t = 1.6 ν (y+/u+ − 1), ν_t = 0 when negative or not a number; 0 for
    /// |μ| below 2.2e-15.
    static double apparentDynamicViscosity(double kappa, double yPlus, double mu, double E, double restDensity);
    /// Shear from the particle's y+ and roughness with the liquid's constant shear viscosity; the bulk viscosity
    /// passes unchanged.
    ApparentDynamicViscosity<float> apparentDynamicViscosity(std::size_t index) const;
};

} // namespace Merix::Core
