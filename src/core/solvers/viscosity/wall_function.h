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

/// The thermal wall function: the apparent conductivity of the liquid next to a wall, molecular plus turbulent
/// heat transport, by Kader's blending of the conductive sublayer and the logarithmic layer with Jayatilleke's
/// sublayer resistance P. The constants that depend on the liquid's properties are refreshed by preprocess.
class ThermoWallFunction : public WallFunctionBase
{
public:
    using WallFunctionBase::WallFunctionBase;

    /// ν = μ/ρ, σ = c_p μ / k, α = k / c_p / ρ, σ/σ_t and P = 9.24 ((σ/σ_t)^0.75 − 1)(1 + 0.28 e^(−0.007 σ/σ_t)),
    /// from the liquid's current properties and those of its thermal solver.
    void preprocess();
    /// (α + max(0, 1.6 ν (y+/T+ − 1/σ))) c_p ρ in W/(m·K); a not-a-number turbulent part counts 0, so the
    /// result never falls below the molecular conductivity.
    double apparentConductivity(double yPlus, double roughnessFactor) const;
    /// The same with the particle's "y+" and "roughness factor".
    double apparentConductivity(std::size_t particleIndex) const;

    double kinematicViscosity() const { return m_kinematicViscosity; }
    double prandtlNumber() const { return m_prandtlNumber; }
    double thermalDiffusivity() const { return m_thermalDiffusivity; }
    double prandtlRatio() const { return m_prandtlRatio; }
    double sublayerFunction() const { return m_sublayerFunction; }

private:
    double m_kinematicViscosity = 0.0;
    double m_prandtlNumber = 0.0;
    double m_thermalDiffusivity = 0.0;
    double m_prandtlRatio = 0.0;
    double m_sublayerFunction = 0.0;
};

} // namespace Merix::Core
