#pragma once

#include "core/buffers/buffer_set.h"
#include "core/solids/rigid_particle_subsampling.h"

#include <cstddef>
#include <cstdint>
#include <limits>

namespace Merix::Core {

/// The value of a per-sample sensor buffer at which nothing was measured in the current update (the
/// MeshSensorBase::NO_MEASURED_DATA marker); every such buffer starts with it.
inline constexpr float kNoMeasuredSampleData = std::numeric_limits<float>::infinity();

/// The current-value columns a record resets before each measurement (null: none), for the per-chunk reset.
struct SampleResetTargets
{
    float* first = nullptr;
    float* second = nullptr;
};

/// The base of a mesh sensor's per-cell record: a component of one boundary-particle cell that holds the
/// sensor's float columns in the cell's particle set.
template <class Ext>
class MapSamplingExtensionBase : public RigidParticleSubsamplingComponent
{
public:
    explicit MapSamplingExtensionBase(RigidParticleSubsampling* cell)
        : RigidParticleSubsamplingComponent(cell)
    { }

    RigidParticleSubsampling* subsampling() const { return m_cell; }

    /// Set by the sensor while the record holds data that must survive the cell's lazy resampling.
    bool hasAccumulatedData = false;

protected:
    /// Removes the record's column unless the cell itself is being destroyed; called from destructors, so it never
    /// throws: while views pin the cell's set the column is released (BufferSet::releaseBuffer).
    void removeOwnColumn(BufferSet::AbstractBuffer* column) noexcept
    {
        if (column && !m_ownerDestroyed)
            m_cell->particleSet().releaseBuffer(column);
    }
};

/// The force sensor's record: the current pressure or shear stress of each sample ("CurrentForce", reset every
/// update) and the accumulated maxima ("AccumulatedMaxForce", "AccumulatedMaxShearStress", disabled until a
/// sensor tracks them, saved with the per-frame extension data).
class ForceMapSamplingExtension : public MapSamplingExtensionBase<ForceMapSamplingExtension>
{
public:
    /// Column flag of the accumulated maxima in the per-frame extension data files.
    static constexpr std::uint32_t kFlagAccumulatedMaxima = 0x40;

    /// Adds the three columns to the cell's particle set, every item the no-measured-data marker. An enabled
    /// column of one of the names is refused: "Buffer name <name> already in use!" (std::invalid_argument).
    explicit ForceMapSamplingExtension(RigidParticleSubsampling* cell);
    /// Removes the three columns.
    ~ForceMapSamplingExtension() override;

    /// Marks the samples [begin, end) as not measured in "CurrentForce".
    void resetCurrent(std::size_t begin, std::size_t end);
    SampleResetTargets resetTargets() const { return { m_currentForce.data(), nullptr }; }

    BufferSet::TypedBufferRef<float> m_currentForce;
    BufferSet::TypedBufferRef<float> m_accumulatedMaxForce;
    BufferSet::TypedBufferRef<float> m_accumulatedMaxShearStress;
};

/// The height sensor's record: the fluid height over each sample ("CurrentHeight").
class HeightMapSamplingExtension : public MapSamplingExtensionBase<HeightMapSamplingExtension>
{
public:
    /// Adds "CurrentHeight"; refused as the force record's columns are.
    explicit HeightMapSamplingExtension(RigidParticleSubsampling* cell);
    /// Removes "CurrentHeight".
    ~HeightMapSamplingExtension() override;

    void resetCurrent(std::size_t begin, std::size_t end);
    SampleResetTargets resetTargets() const { return { m_currentHeight.data(), nullptr }; }

    BufferSet::TypedBufferRef<float> m_currentHeight;
};

/// The y+ sensor's record: the dimensionless wall distance at each sample ("CurrentY+").
class YPlusMapSamplingExtension : public MapSamplingExtensionBase<YPlusMapSamplingExtension>
{
public:
    /// Adds "CurrentY+"; refused as the force record's columns are.
    explicit YPlusMapSamplingExtension(RigidParticleSubsampling* cell);
    /// Removes "CurrentY+", so that the sensor can be connected to the cell's solid again.
    ~YPlusMapSamplingExtension() override;

    void resetCurrent(std::size_t begin, std::size_t end);
    SampleResetTargets resetTargets() const { return { m_currentYPlus.data(), nullptr }; }

    BufferSet::TypedBufferRef<float> m_currentYPlus;
};

} // namespace Merix::Core
