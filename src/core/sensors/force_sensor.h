#pragma once

#include "core/objects/connections.h"
#include "core/sensors/mesh_sensor_typed_base.h"
#include "core/solids/map_sampling_extensions.h"
#include "core/utility/math/vec.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace Merix::Core {

class BufferSet;
class Collider;
struct ForceSensorPassState;
class PositionalSensorData;
class StatisticRegisterItemBase;

/// The loads the liquids put on one solid: per boundary sample the pressure, friction and adhesion forces, the
/// pressure and shear stress derived from them and, when tracked, their maxima over time; over the solid the total
/// force and torque about a centre of rotation with their split into the three parts.
class ForceSensor : public MeshSensorTypedBase<ForceMapSamplingExtension>
{
    Q_OBJECT
    Q_PROPERTY(ColoringMode coloringMode READ coloringMode WRITE setColoringMode)
    Q_PROPERTY(bool trackMaxPressure READ trackMaxPressure WRITE setTrackMaxPressure)
    Q_PROPERTY(bool trackMaxShearStress READ trackMaxShearStress WRITE setTrackMaxShearStress)

public:
    enum ColoringMode : std::int32_t {
        CurrentPressure = 0,
        CurrentShearStress = 1,
        AccumulatedMaxPressure = 2,
        AccumulatedMaxShearStress = 3,
    };
    Q_ENUM(ColoringMode)

    /// The working record of one sample during one measurement.
    struct ForceSensorResult
    {
        Math::vec3f pressureForce { 0.0f, 0.0f, 0.0f };
        Math::vec3f frictionForce { 0.0f, 0.0f, 0.0f };
        Math::vec3f adhesionForce { 0.0f, 0.0f, 0.0f };
        double area = 0.0;
        /// A liquid particle lay within the query radius.
        bool hasFluidNeighbors = false;
        /// A liquid particle lay closer than the close distance (twice the liquid's spacing).
        bool inContact = false;
    };

    /// The force and torque accumulator of one update. It travels between MPI workers as raw bytes, so its
    /// layout is fixed (176 bytes; the reduction copies the first 169 back).
    struct ForceAndTorqueStatistics
    {
        static constexpr double kLargest = std::numeric_limits<double>::max();

        Math::vec3f force { 0.0f, 0.0f, 0.0f };
        Math::vec3f pressureForce { 0.0f, 0.0f, 0.0f };
        Math::vec3f adhesionForce { 0.0f, 0.0f, 0.0f };
        Math::vec3f frictionForce { 0.0f, 0.0f, 0.0f };
        Math::vec3f torque { 0.0f, 0.0f, 0.0f };
        Math::vec3f pressureTorque { 0.0f, 0.0f, 0.0f };
        Math::vec3f adhesionTorque { 0.0f, 0.0f, 0.0f };
        Math::vec3f frictionTorque { 0.0f, 0.0f, 0.0f };
        double maxPressure = -kLargest;
        double minPressure = kLargest;
        double averagePressure = 0.0;
        double maxShearStress = -kLargest;
        double minShearStress = kLargest;
        double averageShearStress = 0.0;
        double totalArea = 0.0;
        double maxColoredValue = -kLargest;
        double minColoredValue = kLargest;
        bool hasData = false;

        /// One sample: lever arm (position minus centre of rotation), its three forces, area, pressure, shear.
        void addForceAtRelativePosition(const Math::vec3f& lever, const Math::vec3f& pressure,
            const Math::vec3f& adhesion, const Math::vec3f& friction, const double& area, const double& p,
            const double& shearStress);
        ForceAndTorqueStatistics& operator+=(const ForceAndTorqueStatistics& other);
        /// Reduces over the MPI workers when asked (and the backend distributes), then reports zeros for the
        /// extremes and averages of an accumulator without data.
        void finalizeStatistics(bool reduceOverWorkers);
        /// Divides the averages by the total area and logs the fourteen items of the sensor.
        void write(ForceSensor* sensor);
        double visualizedMinimum() const { return minColoredValue; }
        double visualizedMaximum() const { return maxColoredValue; }
    };

    using PrepareSlots = std::function<void(unsigned long)>;
    using ResetSample = std::function<void(ForceMapSamplingExtension*, unsigned long)>;
    using FinishSample = std::function<void(
        unsigned long, ForceMapSamplingExtension*, unsigned long, Math::vec3f, Math::vec3f&, ForceSensorResult*)>;

    /// Pressure measured per batch with smoothing on: the smoothing cache holds about this many samples.
    static constexpr std::uint64_t kSmoothingBatchSamples = 520000;

    explicit ForceSensor(PluginFactory* factory);
    ~ForceSensor() override;

    void registerStatistics() override;
    void addProperties() override;
    void addPropertyGroups() override;
    /// Reads (and writes) the tracked maxima of the frame; without tracking no file is touched.
    Constants::ReturnType loadFrameData(const SceneState& state) override;
    Constants::ReturnType saveFrameData(const SceneState& state) override;
    void update(const SceneState* state, double dt) override;
    /// The virtual update at the scene's current state, for a sensor in a scene.
    void update();
    bool supportsMPISubstepUpdates() const override { return true; }
    /// False: its loads are those of a step's pressure solve and forces, which a start state does not hold.
    bool measuresStartState() const override { return false; }

    void exportSampleDataToCSV(int firstFrame, int lastFrame, bool local, const std::vector<std::string>& names,
        ProgressInterface* progress) override;
    std::unique_ptr<BufferSet> exportSampleDataToBufferSet(bool local, const std::vector<std::string>& names) override;
    std::vector<std::string> namesOfMeasuredValues() const override;
    /// The empty export table for `names`, and whether pressure or shear stress is among them.
    std::unique_ptr<PositionalSensorData> initForExport(
        const std::vector<std::string>& names, bool& wantsPressure, bool& wantsShearStress) const;
    /// Writes one sample's row; with `local` the position and the forces go to the solid's own frame.
    void updateForExport(bool local, bool wantsPressure, bool wantsShearStress, PositionalSensorData& table,
        const Math::matrix44f& toLocal, const Math::quatf& toLocalRotation, const ForceMapSamplingExtension* record,
        std::uint64_t index, Math::vec3f& position, ForceSensorResult* result) const;

    SphRigid* connectedRigid() const override { return m_mapData ? m_mapData->rigid : nullptr; }
    /// The buffer the colouring shows. A maximum mode whose tracking is off (a scene read with the two
    /// inconsistent) shows the current values: the maximum's buffer has no storage then.
    const BufferSet::TypedBufferRef<float>& visualizedData(ForceMapSamplingExtension* record) override;
    int getVisualizationPriority() const override { return 5; }
    QString getColorGradientLabel() const override;
    void notifyResampling(SphRigid* rigid) override;

    ColoringMode coloringMode() const { return m_coloringMode; }
    /// Stores the mode; an initialised sensor switches on the tracking an accumulated mode needs, with a
    /// warning that names the property.
    void setColoringMode(ColoringMode mode);
    bool trackMaxPressure() const { return m_trackMaxPressure; }
    bool trackMaxShearStress() const { return m_trackMaxShearStress; }
    /// Enables or disables "AccumulatedMaxForce" on every record; switching it off while the colouring shows it
    /// falls back to the current pressure (initialised sensors, with a warning).
    void setTrackMaxPressure(bool on);
    void setTrackMaxShearStress(bool on);
    /// The coloured quantity is the pressure (modes 0 and 2).
    bool colorsPressure() const
    {
        return m_coloringMode == CurrentPressure || m_coloringMode == AccumulatedMaxPressure;
    }

    TransformSlot::Input& centerOfRotationInputSlot() { return m_centerOfRotationSlot; }

    /// |pressure force + adhesion force| / area; 0 for area 0.
    double computePressure(const ForceSensorResult& result) const;
    /// |friction force| / area; 0 for area 0.
    double computeShearStress(const ForceSensorResult& result) const;

    /// The pass over the solid's samples: `prepareSlots(chunks)` once, `resetSample` for every owned sample of a
    /// processed chunk, `finishSample` for every measured sample (non-negative "ID") once its result is complete.
    void updateStats(bool waitForMpiData, Collider* collider, SphRigid* rigid, const PrepareSlots& prepareSlots,
        const ResetSample& resetSample, const FinishSample& finishSample);

    /// Chunks per batch of the pass: all of them without smoothing, else as many as keep the smoothing cache near
    /// kSmoothingBatchSamples (at least one); the batches then share the chunks evenly, the last one the rest.
    static std::uint64_t batchChunkCount(bool smoothing, std::uint64_t chunks, std::uint64_t samples);

    /// The fourteen statistic items, in registration order.
    const std::vector<StatisticRegisterItemBase*>& forceStatistics() const { return m_statisticItems; }

private:
    void onRigidConnected(SphRigid* rigid);
    void onRigidCleanup(SphRigid* rigid, bool sensorDestroyed, bool rigidDestroyed);
    void setTracking(bool& flag, bool on, BufferSet::TypedBufferRef<float> ForceMapSamplingExtension::*column);
    /// The update's per-sample step.
    void finishMeasuredSample(ForceAndTorqueStatistics& statistics, bool waitForMpiData,
        ForceMapSamplingExtension* record, unsigned long index, const Math::vec3f& position, const Math::vec3f& center,
        const ForceSensorResult& result);

    ColoringMode m_coloringMode = CurrentPressure;
    bool m_trackMaxPressure = false;
    bool m_trackMaxShearStress = false;
    TransformSlot::Input m_centerOfRotationSlot;
    std::vector<StatisticRegisterItemBase*> m_statisticItems;
    /// The measuring pass's lists and, with smoothing, each sample's neighbours, kept between updates.
    std::unique_ptr<ForceSensorPassState> m_passState;
};

} // namespace Merix::Core
