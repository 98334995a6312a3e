#include "core/solvers/thermodynamics/thermo_map_sampling_extension.h"

#include "core/units/unit.h"

#include <units.h>

#include <algorithm>

namespace Merix::Core {

namespace {

constexpr std::uint32_t kThermoRecordParticleInfoFlag = BufferSet::kFlagParticleInfo;

/// The items of an enabled column, else null.
float* enabledThermoItems(const BufferSet::TypedBufferRef<float>& handle)
{
    return handle.buffer() && handle.buffer()->isEnabled() ? handle.data() : nullptr;
}

/// `reordered` is the add operations' flag (the column follows reorderings); `flags` are set on top.
void addThermoColumn(RigidParticleSubsampling* cell, const char* name, BufferSet::TypedBufferRef<float>& handle,
    bool enabled, bool reordered, float defaultValue, std::uint32_t flags)
{
    BufferSet& set = cell->particleSet();
    BufferSet::TypedBuffer<float>* column = enabled
        ? set.addUniqueBuffer<float>(name, reordered, &handle, defaultValue)
        : set.addDisabledUniqueBuffer<float>(name, reordered, &handle, defaultValue);
    column->setFlags(column->flags() | flags);
}

} // namespace

ThermoMapSamplingExtension::ThermoMapSamplingExtension(RigidParticleSubsampling* cell)
    : MapSamplingExtensionBase(cell)
{
    addThermoColumn(cell, "heat_flux", m_heatFlux, false, true, kNoMeasuredSampleData, kThermoRecordParticleInfoFlag);
    addThermoColumn(cell, "avg_heat_flux", m_avgHeatFlux, false, false, 0.0f, kFlagAverages);
    addThermoColumn(cell, "heat_transfer_coefficient", m_heatTransferCoefficient, true, true, kNoMeasuredSampleData, 0);
    addThermoColumn(cell, "avg_htc", m_avgHtc, false, false, 0.0f, kFlagAverages);
    addThermoColumn(cell, "solid_temperature", m_solidTemperature, false, false, kNoMeasuredSampleData,
        kThermoRecordParticleInfoFlag);
    addThermoColumn(cell, "avg_temperatures", m_avgTemperatures, false, false, 0.0f, kFlagAverages);
}

ThermoMapSamplingExtension::~ThermoMapSamplingExtension()
{
    for (BufferSet::TypedBufferRef<float>* handle :
        { &m_heatFlux, &m_avgHeatFlux, &m_heatTransferCoefficient, &m_avgHtc, &m_solidTemperature, &m_avgTemperatures })
        removeOwnColumn(handle->buffer());
    if (m_ownerDestroyed)
        return;
    if (auto* temperature = m_cell->particleSet().getTypedBuffer<float>("temperature", true)) {
        temperature->setFlags(temperature->flags() | kThermoRecordParticleInfoFlag);
        temperature->setUnit(Units::Unit(units::temperature::celsius {}));
    }
}

void ThermoMapSamplingExtension::enableDisableBuffers(RigidParticleSubsampling& cell, int operatingMode,
    bool trackAvgTemperature, bool trackAvgHeatFlux, bool trackAvgHTC)
{
    ThermoMapSamplingExtension* record = cell.findComponent<ThermoMapSamplingExtension>();
    if (!record)
        return;
    const bool flux = operatingMode == 1 || operatingMode == 2;
    const bool temperature = operatingMode == 0 || operatingMode == 2;
    BufferSet& set = cell.particleSet();
    const std::pair<BufferSet::TypedBufferRef<float>*, bool> wanted[] = { { &record->m_heatFlux, flux },
        { &record->m_solidTemperature, temperature }, { &record->m_avgHeatFlux, flux && trackAvgHeatFlux },
        { &record->m_avgTemperatures, temperature && trackAvgTemperature }, { &record->m_avgHtc, trackAvgHTC } };
    for (const auto& [handle, on] : wanted)
        if (BufferSet::TypedBuffer<float>* column = handle->buffer(); column && column->isEnabled() != on)
            set.setBufferEnabled(column, on);
    if (auto* wall = set.getTypedBuffer<float>("temperature", true))
        wall->setFlags(flux ? wall->flags() | kThermoRecordParticleInfoFlag : wall->flags() & ~kThermoRecordParticleInfoFlag);
}

void ThermoMapSamplingExtension::reset(std::size_t index)
{
    resetCurrent(index, index + 1);
}

void ThermoMapSamplingExtension::resetCurrent(std::size_t begin, std::size_t end)
{
    const SampleResetTargets targets = resetTargets();
    for (float* items : { targets.first, targets.second })
        if (items)
            std::fill(items + begin, items + end, kNoMeasuredSampleData);
}

SampleResetTargets ThermoMapSamplingExtension::resetTargets() const
{
    // The heat flux is the measured quantity when it is computed; the solid temperature stands in otherwise.
    float* current = enabledThermoItems(m_heatFlux);
    if (!current)
        current = enabledThermoItems(m_solidTemperature);
    return { current, enabledThermoItems(m_heatTransferCoefficient) };
}

} // namespace Merix::Core
