#include "core/solvers/thermodynamics/thermo_base_solver.h"

namespace Merix::Core {

ThermoBaseSolver::~ThermoBaseSolver() = default;

bool ThermoBaseSolver::temperatureChangeComputationRequired() const
{
    using Type = ThermoEnums::ThermodynamicSystemType;
    return m_systemType != Type::None && m_systemType != Type::ConstantTemperature
        && m_systemType != Type::ConstantHeatflux;
}

} // namespace Merix::Core
