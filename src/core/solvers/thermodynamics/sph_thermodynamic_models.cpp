#include "core/solvers/thermodynamics/sph_thermodynamic_models.h"

#include "core/solver_components/thermo_base_solver.h"
#include "core/solvers/sph_solver.h"
#include "core/utility/error_reporting.h"

#include <cmath>
#include <stdexcept>

namespace Merix::Core {

void ThermodynamicModelBase::preprocess(const SphSolver* sphSolver, const ThermoBaseSolver* thermoSolver)
{
    if (!sphSolver || !thermoSolver)
        throwCritical<std::runtime_error>("Thermodynamics solver is not initialized correctly!");
    const bool noGap = sphSolver->noBoundaryGap();
    m_distanceScale = noGap ? 2.0f : 1.0f;
    m_distanceScale4 = Math::simd_float4(m_distanceScale);
    const double s = sphSolver->spacing() * (noGap ? 0.25 : 0.5);
    m_averageConductivity = thermoSolver->averageConductivity();
    const bool corrected = thermoSolver->distanceCorrectionThermo();
    m_distanceOffset = corrected ? static_cast<float>(s) : 0.0f;
    m_distanceOffset4 = Math::simd_float4(m_distanceOffset);
    m_interfaceFactor = corrected ? 0.5 : 1.0;
}

double ThermodynamicModelBase::combinedConductivity(double a, double b) const
{
    if (m_averageConductivity)
        return 0.5 * (a + b);
    if (std::abs(a + b) < 2.220446049250313e-15)
        return 0.0;
    return ((a * b) * 2.0) / (a + b);
}

float ThermodynamicModelBase::effectiveConductivity(double a, double b, bool constantTemperatureWall) const
{
    const double factor = constantTemperatureWall ? 2.0 * m_interfaceFactor : 2.0;
    return static_cast<float>(factor * combinedConductivity(a, b));
}

} // namespace Merix::Core
