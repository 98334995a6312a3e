#include "core/solvers/thermodynamics/thermo_base_solver.h"

#include "core/parallel/op_list.h"

namespace Merix::Core {

ThermoBaseSolver::~ThermoBaseSolver() = default;

bool ThermoBaseSolver::temperatureChangeComputationRequired() const
{
    using Type = ThermoEnums::ThermodynamicSystemType;
    return m_systemType != Type::None && m_systemType != Type::ConstantTemperature
        && m_systemType != Type::ConstantHeatflux;
}

std::unique_ptr<ParallelUtils::AbstractQueue> ThermoBaseSolver::computeTemperatureChangeExplicit(
    double timestep, ParticleWorldState&)
{
    m_explicitTimestep = timestep;
    if (!temperatureChangeComputationRequired())
        return nullptr;
    preprocess();
    return nullptr;
}

void ThermoBaseSolver::createTemperatureBuffers(BufferSet* set)
{
    set->addDisabledUniqueBuffer<float>("temperature", true, &m_temperatures, static_cast<float>(m_temperature));
    set->addDisabledUniqueBuffer<float>("temperature_change", false, &m_temperatureChanges);
    m_temperatures.buffer()->setFlags(m_temperatures.buffer()->flags() | BufferSet::kFlagPersistent);
}

} // namespace Merix::Core
