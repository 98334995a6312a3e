#include "core/solvers/thermodynamics/thermo_base_solver.h"

#include "core/parallel/op_list.h"

namespace Merix::Core {

namespace {

/// Enabling sizes the column with default items; an enabled one is refilled on `reset`.
void enableColumn(BufferSet* set, BufferSet::AbstractBuffer* column, bool reset)
{
    if (!column)
        return;
    if (!column->isEnabled())
        set->setBufferEnabled(column, true);
    else if (reset)
        column->resetData();
}

void disableColumn(BufferSet* set, BufferSet::AbstractBuffer* column)
{
    if (column && column->isEnabled())
        set->setBufferEnabled(column, false);
}

} // namespace

ThermoBaseSolver::~ThermoBaseSolver() = default;

bool ThermoBaseSolver::temperatureChangeComputationRequired() const
{
    using Type = ThermoEnums::ThermodynamicSystemType;
    return m_systemType != Type::None && m_systemType != Type::ConstantTemperature
        && m_systemType != Type::ConstantHeatflux;
}

void ThermoBaseSolver::updateBufferCompressionError()
{
    if (BufferSet::TypedBuffer<float>* column = m_temperatures.buffer(); column && column->isEnabled())
        column->setCompressionError(0.0f);
}

std::unique_ptr<ParallelUtils::AbstractQueue> ThermoBaseSolver::computeTemperatureChangeExplicit(
    double, ParticleWorldState&)
{
    return nullptr;
}

void ThermoBaseSolver::setParticleVolumeScaleFactor(unsigned int i, float factor)
{
    BufferSet::TypedBuffer<float>* column = m_volumeScaleFactors.buffer();
    if (column && column->isEnabled() && i < column->size())
        column->typedData()[i] = factor;
}

void ThermoBaseSolver::createTemperatureBuffers(BufferSet* set)
{
    set->addDisabledUniqueBuffer<float>("temperature_change", false, &m_temperatureChanges, 0.0f);
    set->addDisabledUniqueBuffer<float>("temperature", true, &m_temperatures, static_cast<float>(m_temperature));
    m_temperatures.buffer()->setFlags(m_temperatures.buffer()->flags() | 0x1au);
}

void ThermoBaseSolver::createVolumeScaleFactorBuffer(BufferSet* set)
{
    set->addDisabledUniqueBuffer<float>("VolumeScaleFactor", false, &m_volumeScaleFactors, 1.0f);
}

void ThermoBaseSolver::setPreventTemperatureBufferDeletion(bool prevent)
{
    m_preventTemperatureBufferDeletion = prevent;
    updateTemperatureBuffers(false, false);
}

void ThermoBaseSolver::createOrDeleteTemperatureBuffers(bool remove, bool reset, BufferSet* set, std::size_t count)
{
    using Type = ThermoEnums::ThermodynamicSystemType;
    BufferSet::TypedBuffer<float>* temperatures = m_temperatures.buffer();
    BufferSet::TypedBuffer<float>* changes = m_temperatureChanges.buffer();
    BufferSet::TypedBuffer<float>* scales = m_volumeScaleFactors.buffer();
    const bool none = m_systemType == Type::None;
    if (remove || none)
        disableColumn(set, scales);
    else if (scales && !scales->isEnabled())
        set->setBufferEnabled(scales, true); // an enabled column keeps its factors, also on reset
    if (temperatures)
        temperatures->setDefaultValue(static_cast<float>(m_temperature));
    if (remove) {
        disableColumn(set, changes);
        disableColumn(set, temperatures);
    } else if (none) {
        disableColumn(set, changes);
        if (m_preventTemperatureBufferDeletion)
            enableColumn(set, temperatures, reset);
        else
            disableColumn(set, temperatures);
    } else {
        enableColumn(set, changes, reset);
        enableColumn(set, temperatures, reset);
    }
    if (set->numItems() != count)
        set->resize(count);
}

} // namespace Merix::Core
