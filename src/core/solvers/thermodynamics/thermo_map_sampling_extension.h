#pragma once

#include "core/buffers/buffer_set.h"
#include "core/solids/map_sampling_extensions.h"

#include <cstddef>
#include <cstdint>

namespace Merix::Core {

/// The thermal sensor's per-cell record: the current heat flux, heat transfer coefficient and solid temperature
/// of each sample and their time averages, as float columns of the cell's particle set.
class ThermoMapSamplingExtension : public MapSamplingExtensionBase<ThermoMapSamplingExtension>
{
public:
    /// Column flag of the averages in the per-frame extension data files.
    static constexpr std::uint32_t kFlagAverages = 512;

    /// Adds the six columns: "heat_transfer_coefficient" enabled, the others disabled until the sensor's
    /// operating mode asks for them; the current values start as the no-measured-data marker, the averages at 0.
    explicit ThermoMapSamplingExtension(RigidParticleSubsampling* cell);
    /// Removes the six columns; the cell's "temperature" column is listed in particle information again, in °C.
    ~ThermoMapSamplingExtension() override;

    /// Switches the columns of `cell`'s record by the sensor's operating mode (0 temperature, 1 heat flux, 2
    /// conjugate) and tracking flags: "heat_flux" in modes 1 and 2, "solid_temperature" in 0 and 2, each average
    /// with its flag where its quantity is measured ("avg_htc" in every mode). A column already in the wanted
    /// state keeps its values; a newly enabled one holds its default. The cell's "temperature" column is listed in
    /// particle information in modes 1 and 2 only. A cell without a record is left alone.
    static void enableDisableBuffers(RigidParticleSubsampling& cell, int operatingMode, bool trackAvgTemperature,
        bool trackAvgHeatFlux, bool trackAvgHTC);

    /// Marks sample `index` as not measured: "heat_transfer_coefficient", and "heat_flux" when it is enabled,
    /// otherwise "solid_temperature" when that one is. The averages keep their values.
    void reset(std::size_t index);
    /// reset() for the samples [begin, end).
    void resetCurrent(std::size_t begin, std::size_t end);
    /// The columns reset() writes, as they are enabled now.
    SampleResetTargets resetTargets() const;

    BufferSet::TypedBufferRef<float> m_heatFlux;
    BufferSet::TypedBufferRef<float> m_avgHeatFlux;
    BufferSet::TypedBufferRef<float> m_heatTransferCoefficient;
    BufferSet::TypedBufferRef<float> m_avgHtc;
    BufferSet::TypedBufferRef<float> m_solidTemperature;
    BufferSet::TypedBufferRef<float> m_avgTemperatures;
};

} // namespace Merix::Core
