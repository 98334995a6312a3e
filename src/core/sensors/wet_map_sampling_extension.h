#pragma once

#include "core/solids/map_sampling_extensions.h"
#include "core/solids/particle_rigid.h"
#include "core/solids/uniform_rigid_sampling.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace Merix::Core {

/// The wetting sensor's record of one boundary-particle cell: whether each sample is wet in the current update
/// ("Current"), has been wet since the last reset ("Accumulated") and for how many seconds in total
/// ("WettingTimes", holding items only while the sensor tracks wetting time). All three carry the frame-data
/// flag with which the solid saves and loads the sensor's per-frame data.
class WetMapSamplingExtension : public MapSamplingExtensionBase<WetMapSamplingExtension>
{
public:
    /// Column flag of the wetting columns in the per-frame extension data files.
    static constexpr std::uint32_t kFlagFrameData = 0x20;

    /// Adds the three columns to the cell's particle set, "Current" and "Accumulated" all false, "WettingTimes"
    /// sized to the cell with zeros when `trackTime`, else empty. An enabled column of one of the names is
    /// refused: "Buffer name <name> already in use!" (std::invalid_argument); the columns added before stay
    /// with the cell's set only until the half-built record is discarded.
    WetMapSamplingExtension(RigidParticleSubsampling* cell, bool trackTime);
    /// Removes the three columns unless the cell itself goes.
    ~WetMapSamplingExtension() override;

    /// Sizes "WettingTimes" to the cell with zeros, or empties it.
    void setWettingTimeEnabled(bool enabled);
    /// "Current" false for the samples [begin, end): one byte fill.
    void clearCurrent(std::size_t begin, std::size_t end);
    /// Every column back to its default item, sizes kept.
    void reset();

    BufferSet::TypedBufferRef<bool> m_current;
    BufferSet::TypedBufferRef<bool> m_accumulated;
    BufferSet::TypedBufferRef<float> m_wettingTimes;
    /// Some sample of the cell has been wet; set from several threads of an update at once, always to true.
    std::atomic<bool> m_anyWetted { false };
};

/// Calls `visit(RigidParticleSubsampling&)` for every cell of the solid's sampling levels in use (the base level
/// always counts), level by level in order: the cells that carry the wetting records.
template <class F>
void forEachInUseCell(const ParticleRigid& rigid, F&& visit)
{
    for (const std::unique_ptr<UniformRigidSampling>& sampling : rigid.samplings()) {
        if (sampling->levelIndex() != 0 && !sampling->inUse())
            continue;
        for (std::size_t i = 0; i < sampling->numSubsamplings(); ++i)
            visit(*sampling->getSubsampling(i));
    }
}

} // namespace Merix::Core
