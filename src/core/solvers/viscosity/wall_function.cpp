#include "core/solvers/viscosity/wall_function.h"

#include "core/solvers/sph_liquid_solver.h"
#include "core/solvers/viscosity/y_plus.h"
#include "core/solvers/viscosity/y_plus_component.h"
#include "core/utility/error_reporting.h"

#include <cmath>
#include <stdexcept>

namespace Merix::Core {

namespace {

constexpr double kWallZero = 2.220446049250313e-15;

YPlusComponent* requireYPlusComponent(const SphLiquidSolver* liquid)
{
    auto* component = liquid->findComponent<YPlusComponent>();
    if (!component)
        throwCritical<std::invalid_argument>("The solver provided neeeds to have a y+ component");
    return component;
}

} // namespace

WallFunctionBase::WallFunctionBase(const SphLiquidSolver* liquid)
    : m_liquid(liquid)
    , m_yPlus(requireYPlusComponent(liquid))
{ }

bool WallFunctionBase::isParticleHandled(std::size_t index) const
{
    return std::abs(static_cast<double>(m_yPlus->yPlus(index))) >= kWallZero;
}

double MomentumWallFunction::apparentDynamicViscosity(
    double kappa, double yPlus, double mu, double E, double restDensity)
{
    if (std::abs(mu) < kWallZero)
        return 0.0;
    const double nu = mu / restDensity;
    const double uPlus = reichardtVelocity(kappa, yPlus, modify_E(E));
    double turbulent = 1.6 * nu * (yPlus / uPlus - 1.0);
    if (std::isnan(turbulent) || turbulent < 0.0)
        turbulent = 0.0;
    return (nu + turbulent) * restDensity;
}

ApparentDynamicViscosity<float> MomentumWallFunction::apparentDynamicViscosity(std::size_t index) const
{
    const double kappa = m_liquid->vonKarmanConstant();
    const double rho = m_liquid->restDensity();
    const double E = m_yPlus->roughnessFactor(index);
    const double shear
        = apparentDynamicViscosity(kappa, m_yPlus->yPlus(index), m_liquid->dynamicShearViscosity(), E, rho);
    const double bulk = apparentDynamicViscosity(kappa, 0.0, m_liquid->dynamicBulkViscosity(), E, rho);
    return { static_cast<float>(shear), static_cast<float>(bulk) };
}

} // namespace Merix::Core
