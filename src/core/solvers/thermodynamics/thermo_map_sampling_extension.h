#pragma once

#include "core/buffers/buffer_set.h"
#include "core/sensors/map_sampling_extensions.h"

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
    /// Removes the six columns.
    ~ThermoMapSamplingExtension() override;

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
