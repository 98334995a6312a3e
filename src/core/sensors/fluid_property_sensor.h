#pragma once

#include "core/sensors/sensor_plane_property_mapper.h"
#include "core/utility/math/vec.h"

#include <QtCore/QObject>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace Merix::Core {

class BufferSet;
class FrameSynchronizer;
class Object;
class PositionalSensorData;
class ProgressInterface;
class Spatial;
class SphLiquidSolver;

namespace Storage {
template <class PathValues>
class StorageItem;
struct ViewFramePathValues;
} // namespace Storage

/// The sampling component of the sensor plane and the sensor mesh: the measurable properties with one mapper
/// each, the flow-rate settings, the motion of the owner's frame over a step, the statistics of the mappers
/// across MPI workers and the export of the owner's samples. The owner finds the particles; the component
/// neither searches nor keeps samples.
class FluidPropertySensor : public SensorPlanePropertyMapper::SensorInterface
{
    Q_GADGET

public:
    /// What a sample shows; the value is the index of its mapper. Key names are scene-file vocabulary.
    enum class PropertyMapper : std::int32_t {
        FlowRate = 0,
        VelocityMagnitude = 1,
        VelocityX = 2,
        VelocityY = 3,
        VelocityZ = 4,
        Density = 5,
        Pressure = 6,
        Temperature = 7,
        TangentialVelocity = 8,
        NormalVelocity = 9,
    };
    Q_ENUM(PropertyMapper)
    /// How the orientation of the surface enters the flow rate.
    enum class FlowRateOptions : std::int32_t {
        TwoSided_Diff = SensorPlanePropertyMapper::kTwoSidedDiff,
        TwoSided_Sum = SensorPlanePropertyMapper::kTwoSidedSum,
        OneSided = SensorPlanePropertyMapper::kOneSided,
        OneSided_Flipped = SensorPlanePropertyMapper::kOneSidedFlipped,
    };
    Q_ENUM(FlowRateOptions)
    static constexpr std::size_t kNumMappers = 10;

    /// The accumulation record of one sample; a pointer to it is a PropertyResult pointer for the mappers.
    struct DensityPropertyResult : SensorPlanePropertyMapper::PropertyResult
    {
        /// Rest density times kernel weight, summed.
        double density = 0.0;
        /// Kernel-weighted support radius in the first pass of multi-resolution liquids, then its inverse.
        double inverseSupportRadius = 0.0;
        /// Per mapper the weighted sum, and after finalisation the sample's value.
        std::array<double, kNumMappers> values {};
        /// A particle reached the sample (cleared again for a vanishing weight sum).
        bool valid = false;
    };

    /// What an owner offers to the export: its samples of the loaded frame.
    class ExportSensorSamplesCSVInterface
    {
    public:
        using Resize = std::function<void(std::size_t)>;
        using Sample = std::function<void(std::size_t, const Math::vec3f&, const DensityPropertyResult&)>;

        virtual ~ExportSensorSamplesCSVInterface();
        /// Calls `resize` once with the sample count, then `sample(i, position, finalised record)` at most once
        /// per index, from any thread, in any order; positions in world or (`localCoordinates`) owner space.
        virtual void gatherCSVSensorData(bool localCoordinates, const Resize& resize, const Sample& sample) = 0;
    };

    /// The ten mappers in PropertyMapper order; `owner` is the sensor whose frame moves (not owned).
    explicit FluidPropertySensor(Spatial* owner);
    ~FluidPropertySensor() override;
    FluidPropertySensor(const FluidPropertySensor&) = delete;
    FluidPropertySensor& operator=(const FluidPropertySensor&) = delete;

    bool flowRateIsRelative() const { return flowRateMapper().relative(); }
    void setFlowRateIsRelative(bool relative) { flowRateMapper().setRelative(relative); }
    FlowRateOptions flowRateOptions() const { return static_cast<FlowRateOptions>(flowRateMapper().flowRateOptions()); }
    void setFlowRateOptions(FlowRateOptions options)
    {
        flowRateMapper().setFlowRateOptions(static_cast<std::int32_t>(options));
    }
    SensorPlaneFlowRateMapper& flowRateMapper() { return static_cast<SensorPlaneFlowRateMapper&>(*m_mappers[0]); }
    const SensorPlaneFlowRateMapper& flowRateMapper() const
    {
        return static_cast<const SensorPlaneFlowRateMapper&>(*m_mappers[0]);
    }

    /// The velocities of the owner's keyframed pose between the scene time t and t + dt; zero when not animated.
    void updatePropertiesBasedOnTimestep(double dt);
    /// Linear velocity + angular velocity x (point - owner's world position) + scale rate * (point - position).
    Math::vec3d pointVelocity(const Math::vec3d& point) const override;
    /// Every mapper's statistics on `object`, in mapper order (29 items).
    void registerStatistics(Object* object);
    /// Makes the mappers' minimum, maximum, sum and count global over the MPI workers (the averages are the
    /// owner's to set afterwards); nothing without distributed computation.
    void mpiReduceStatistics();

    /// The value of mapper `index` for one particle, without a virtual call: the owners' per-particle loops.
    float mappedValue(std::uint32_t index, const SensorPlaneParticleData& data, unsigned particle,
        const SensorPlaneSample& sample) const;

    /// The key names of PropertyMapper in value order.
    static std::vector<std::string> namesOfMeasuredValues();
    /// Fills `table` (prepared as the exports prepare it) from the owner's samples: one column per named value
    /// whose mapper is active when the owner sizes the table, in mapper order. `valueNames` holds one name per
    /// mapper, empty for a value not wanted; entries missing from a shorter list count as empty.
    void exportData(bool localCoordinates, const std::vector<std::string>& valueNames,
        ExportSensorSamplesCSVInterface* owner, PositionalSensorData& table) const;
    /// One CSV file per frame of [firstFrame, lastFrame] at `csvItem`'s paths, in a post-processing pass of
    /// `sceneHandler`. A frame whose file cannot be written is reported ("Could not write CSV file <path>") and
    /// the export goes on; afterwards a critical message and FileIOException "Could not write the CSV files of <n>
    /// frame(s), the first: <path>" tell the caller. `progress` may be null.
    void exportSampleDataToCSV(FrameSynchronizer* sceneHandler,
        const Storage::StorageItem<Storage::ViewFramePathValues>& csvItem, int firstFrame, int lastFrame,
        bool localCoordinates, const std::vector<std::string>& valueNames, ExportSensorSamplesCSVInterface* owner,
        ProgressInterface* progress);
    /// The samples of the loaded frame as a new buffer set: "Position" and one float buffer per value column.
    std::unique_ptr<BufferSet> exportSampleDataToBufferSet(
        bool localCoordinates, const std::vector<std::string>& valueNames, ExportSensorSamplesCSVInterface* owner);

    /// The selected property (a PropertyMapper value), written by the owner.
    std::int32_t m_propertyMapper = static_cast<std::int32_t>(PropertyMapper::FlowRate);
    std::vector<std::unique_ptr<SensorPlanePropertyMapper>> m_mappers;
    /// The mappers whose particle data is available in the current update; rebuilt by the owner.
    std::vector<std::uint32_t> m_activeMappers;
    Spatial* m_owner;
    std::vector<SphLiquidSolver*> m_solvers;
    Math::vec3d m_linearVelocity { 0.0, 0.0, 0.0 };
    /// Radians per second.
    Math::vec3d m_angularVelocity { 0.0, 0.0, 0.0 };
    Math::vec3d m_scaleVelocity { 0.0, 0.0, 0.0 };

private:
    /// The table of a frame's samples: "SensorPlaneData" with "Position" and an entry per measurable value.
    static PositionalSensorData exportTable();
};

inline float FluidPropertySensor::mappedValue(
    std::uint32_t index, const SensorPlaneParticleData& data, unsigned particle, const SensorPlaneSample& sample) const
{
    const SensorPlanePropertyMapper& mapper = *m_mappers[index];
    switch (static_cast<PropertyMapper>(index)) {
    case PropertyMapper::FlowRate:
        return static_cast<const SensorPlaneFlowRateMapper&>(mapper).value(data, particle, sample);
    case PropertyMapper::VelocityMagnitude:
    case PropertyMapper::VelocityX:
    case PropertyMapper::VelocityY:
    case PropertyMapper::VelocityZ:
        return static_cast<const SensorPlaneVelocityMagnitudeMapper&>(mapper).value(data, particle, sample);
    case PropertyMapper::Density:
        return static_cast<const SensorPlaneDensityMapper&>(mapper).value(data, particle, sample);
    case PropertyMapper::Pressure:
        return static_cast<const SensorPlanePressureMapper&>(mapper).value(data, particle, sample);
    case PropertyMapper::Temperature:
        return static_cast<const SensorPlaneTemperatureMapper&>(mapper).value(data, particle, sample);
    case PropertyMapper::TangentialVelocity:
        return static_cast<const SensorPlaneTangentialVelocityMapper&>(mapper).value(data, particle, sample);
    case PropertyMapper::NormalVelocity:
        return static_cast<const SensorPlaneNormalVelocityMapper&>(mapper).value(data, particle, sample);
    }
    return 0.0f;
}

} // namespace Merix::Core
