#include "core/solvers/viscosity/wall_function.h"

#include "core/context/scene_context.h"
#include "core/solids/rigid_manager.h"
#include "core/solvers/sph_liquid_solver.h"
#include "core/solvers/thermodynamics/thermo_solver_fluid.h"
#include "core/solvers/viscosity/y_plus.h"
#include "core/solvers/viscosity/y_plus_component.h"
#include "core/utility/error_reporting.h"

#include <algorithm>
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

const RigidManager* rigidManagerOf(const Node& node)
{
    const SceneContext* scene = node.sceneContext();
    return scene ? scene->rigidManager() : nullptr;
}

} // namespace

// The liquid's wall-function switches: whether some solid of its scene uses the momentum (thermal) wall function.

bool SphLiquidSolver::useMomentumWallFunction() const
{
    const RigidManager* rigids = rigidManagerOf(*this);
    return rigids && rigids->useMomentumWallFunction();
}

bool SphLiquidSolver::useThermalWallFunction() const
{
    const RigidManager* rigids = rigidManagerOf(*this);
    return rigids && rigids->useThermalWallFunction();
}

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

void ThermoWallFunction::preprocess()
{
    const ThermoSolverFluid* thermo = m_liquid->thermoSolverFluid();
    const double mu = m_liquid->dynamicShearViscosity();
    const double rho = m_liquid->restDensity();
    const double cp = thermo->heatCapacity();
    const double k = thermo->thermalConductivity();
    m_kinematicViscosity = mu / rho;
    m_prandtlNumber = (cp * mu) / k;
    m_thermalDiffusivity = k / cp / rho;
    m_prandtlRatio = m_prandtlNumber / m_liquid->turbulentPrandtlNumber();
    m_sublayerFunction
        = 9.24 * (std::pow(m_prandtlRatio, 0.75) - 1.0) * (1.0 + 0.28 * std::exp(-0.007 * m_prandtlRatio));
}

double ThermoWallFunction::apparentConductivity(double y, double roughness) const
{
    const ThermoSolverFluid* thermo = m_liquid->thermoSolverFluid();
    const double sigma = m_prandtlNumber;
    const double gamma = 0.01 * std::pow(sigma * y, 4.0) / (1.0 + 5.0 * sigma * sigma * sigma * y);
    const double tPlus = sigma * y * std::exp(-gamma)
        + std::exp(-1.0 / gamma) * m_liquid->turbulentPrandtlNumber()
            * (std::log(roughness * y) * (1.0 / m_liquid->vonKarmanConstant()) + m_sublayerFunction);
    double turbulent = (y / tPlus - 1.0 / sigma) * m_kinematicViscosity * 1.6;
    turbulent = std::isnan(turbulent) ? 0.0 : std::max(0.0, turbulent);
    return (turbulent + m_thermalDiffusivity) * thermo->heatCapacity() * m_liquid->restDensity();
}

double ThermoWallFunction::apparentConductivity(std::size_t particleIndex) const
{
    return apparentConductivity(
        static_cast<double>(m_yPlus->yPlus(particleIndex)), static_cast<double>(m_yPlus->roughnessFactor(particleIndex)));
}

} // namespace Merix::Core
