#pragma once

#include "core/field_interfaces/tensor_field_interface.h"
#include "core/particles/particle_provider.h"
#include "core/sensors/mesh_sensor_typed_base.h"
#include "core/solvers/thermodynamics/thermo_map_sampling_extension.h"
#include "core/utility/math/matrix.h"
#include "core/utility/math/vec.h"

#include <QtCore/QMetaObject>

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace Merix::Core {

class BVHCollider;
class Collider;
class PointCloudResource;
class PositionalSensorData;
class Scene;
class SensorPlane;
class SphSolver;
class StatisticRegisterItemBase;

/// Heat transfer through the surface of one solid, per boundary sample: the heat flux where the solid is held at a
/// fixed temperature, the wall temperature where it imposes a heat flux (the operating mode follows the solid's
/// thermal boundary condition), the heat transfer coefficient, the near-wall liquid temperature, and optional
/// running time averages that are saved with every frame.
class ThermalSensor : public MeshSensorTypedBase<ThermoMapSamplingExtension>
{
    Q_OBJECT
    Q_PROPERTY(ColoringMode coloringMode READ coloringMode WRITE setColoringMode)
    Q_PROPERTY(bool ignoreDryAreas READ ignoreDryAreas WRITE setIgnoreDryAreas)
    Q_PROPERTY(double kernelWeightThreshold READ kernelWeightThreshold WRITE setKernelWeightThreshold)
    Q_PROPERTY(bool trackAvgTemperature READ trackAvgTemperature WRITE setTrackAvgTemperature)
    Q_PROPERTY(bool trackAvgHeatFlux READ trackAvgHeatFlux WRITE setTrackAvgHeatFlux)
    Q_PROPERTY(bool trackAvgHTC READ trackAvgHTC WRITE setTrackAvgHTC)
    Q_PROPERTY(bool trackSurfaceNormal READ trackSurfaceNormal WRITE setTrackSurfaceNormal)
    Q_PROPERTY(bool dummyTrackAvgTemperature STORED false SCRIPTABLE false)
    Q_PROPERTY(bool dummyTrackAvgHeatFlux STORED false SCRIPTABLE false)
    Q_PROPERTY(bool dummyTrackAvgHTC STORED false SCRIPTABLE false)

public:
    /// The quantity the solid is coloured by. Key names are stored in scene files.
    enum class ColoringMode : std::int32_t {
        TemperatureBased = 0,
        HeatFluxBased = 1,
        HeatTransferCoefficientBased = 2,
        AvgTemperatureBased = 3,
        AvgHeatFluxBased = 4,
        AvgHTCBased = 5,
    };
    Q_ENUM(ColoringMode)

    /// What the sensor measures on the connected solid; derived from its thermal boundary condition.
    enum OperatingMode : std::int32_t {
        /// The solid imposes a heat flux: the wall temperature is measured.
        Temperature = 0,
        /// The solid is held at a temperature: the heat flux is measured.
        HeatFlux = 1,
        /// Conjugate heat transfer between liquids and solid volumes: heat flux and solid temperature.
        CHT = 2,
    };

    /// The reduction record of one measuring step (or of one chunk of it).
    struct ThermalStatistics
    {
        float minPrimary = std::numeric_limits<float>::max();
        float maxPrimary = -std::numeric_limits<float>::max();
        float minHTC = std::numeric_limits<float>::max();
        float maxHTC = -std::numeric_limits<float>::max();
        float minThird = std::numeric_limits<float>::max();
        float maxThird = -std::numeric_limits<float>::max();
        float weightSum = 0.0f;
        float weightedPrimarySum = 0.0f;
        float weightedHTCSum = 0.0f;
        float weightedThirdSum = 0.0f;
        float areaSum = 0.0f;
        float visualizedMin = std::numeric_limits<float>::max();
        float visualizedMax = -std::numeric_limits<float>::max();

        /// One sample; nothing for a primary value without data, the third value only where it has data.
        void addThermalStatsAtRelativePosition(
            const float& primary, const float& htc, const float& weight, const float& area, const float& third);
        ThermalStatistics& operator+=(const ThermalStatistics& other);
        /// The weighted sums become means (0 where every weight was 0); without any sample everything but the
        /// visualised range is 0. The flag is not used.
        void finalizeStatistics(bool);
        /// Logs the items the sensor's operating mode measures.
        void write(ThermalSensor* sensor);
        double visualizedMinimum() const { return visualizedMin; }
        double visualizedMaximum() const { return visualizedMax; }
    };

    /// The working record of one sample's evaluation.
    struct ThermalSensorResult
    {
        float conductionSum = 0.0f;
        float wallDistanceWeightSum = 0.0f;
        float fluidTemperatureSum = 0.0f;
        float fluidKernelWeightSum = 0.0f;
        float solidTemperatureSum = 0.0f;
        float solidKernelWeightSum = 0.0f;
        float apparentConductivitySum = 0.0f;
        float wallFunctionWeightSum = 0.0f;
        float fluidDistanceSum = 0.0f;
        float fluidDistanceWeightSum = 0.0f;
        float solidDistanceSum = 0.0f;
        float solidDistanceWeightSum = 0.0f;
        float primaryValue = 0.0f;
        float heatTransferCoefficient = 0.0f;
        float secondaryTemperature = 0.0f;
        float surfaceArea = 0.0f;
        Math::vec3f surfaceNormal { 0.0f, 0.0f, 0.0f };
        float volumeWeight = 0.0f;
    };

    using PrepareSlots = std::function<void(unsigned long)>;
    using ResetSample = std::function<void(ThermoMapSamplingExtension*, unsigned long)>;
    using FinishSample = std::function<void(unsigned long, ThermoMapSamplingExtension*, unsigned long, Math::vec3f,
        const Math::vec3f&, ThermalSensorResult*)>;

    explicit ThermalSensor(PluginFactory* factory);
    ~ThermalSensor() override;

    void registerStatistics() override;
    void addProperties() override;
    void addPropertyGroups() override;
    using MeshSensorTypedBase::addPropertyGroups;
    void enableDisableProperties() override;
    Constants::ReturnType loadFrameData(const SceneState& state) override;
    Constants::ReturnType saveFrameData(const SceneState& state) override;
    void update(const SceneState* state, double dt) override;
    /// The update at the scene's current state with step 0; nothing outside a scene.
    void update();

    void exportSampleDataToCSV(int firstFrame, int lastFrame, bool local, const std::vector<std::string>& names,
        ProgressInterface* progress) override;
    std::unique_ptr<BufferSet> exportSampleDataToBufferSet(bool local, const std::vector<std::string>& names) override;
    /// Brings the operating mode up to date first.
    std::vector<std::string> namesOfMeasuredValues() const override;
    std::unique_ptr<PositionalSensorData> initForExport(const std::vector<std::string>& names) const;
    /// Writes one sample's row (`local`: position and normal in the solid's own frame).
    void updateForExport(bool local, SphRigid* solid, PositionalSensorData& table, const Math::matrix44f& toLocal,
        const ThermoMapSamplingExtension* record, std::uint64_t index, Math::vec3f& position,
        ThermalSensorResult* result) const;

    SphRigid* connectedRigid() const override { return m_mapData ? m_mapData->rigid : nullptr; }
    /// The column of the colouring mode; while an average column is disabled (its tracking is off) the heat
    /// transfer coefficient, which always has storage.
    const BufferSet::TypedBufferRef<float>& visualizedData(ThermoMapSamplingExtension* record) override;
    int getVisualizationPriority() const override { return 4; }
    QString getColorGradientLabel() const override;
    void notifyResampling(SphRigid* rigid) override;
    /// "HeatFlux" in the heat-flux and conjugate modes, else "Temperature".
    std::string quantityName() const;

    ColoringMode coloringMode() const { return m_coloringMode; }
    void setColoringMode(ColoringMode mode);
    bool ignoreDryAreas() const { return m_ignoreDryAreas; }
    void setIgnoreDryAreas(bool ignore);
    double kernelWeightThreshold() const { return m_kernelWeightThreshold; }
    void setKernelWeightThreshold(double threshold);
    bool trackAvgTemperature() const { return m_trackAvgTemperature; }
    void setTrackAvgTemperature(bool track);
    bool trackAvgHeatFlux() const { return m_trackAvgHeatFlux; }
    void setTrackAvgHeatFlux(bool track);
    bool trackAvgHTC() const { return m_trackAvgHTC; }
    void setTrackAvgHTC(bool track);
    bool trackSurfaceNormal() const { return m_trackSurfaceNormal; }
    void setTrackSurfaceNormal(bool track);
    /// The common part of the three tracking setters.
    void setTrackAvgQuantity(bool value, bool& flag, ColoringMode averagedMode, ColoringMode fallbackMode,
        const QString& fallbackName);

    OperatingMode operatingMode() const { return m_operatingMode; }
    /// Re-derives the operating mode from the connected solid and brings buffers, properties and colouring in line.
    void updateOperatingMode();
    /// Applies the operating mode and tracking flags to the records of every level-0 cell of `rigid`.
    void ensureRequiredBuffers(SphRigid* rigid);

    /// The point cloud on "TensorField" of quantity `quantity`, or null.
    PointCloudResource* connectedPointCloudRessource(TensorFieldEnums::QuantityType quantity) const;
    /// That point cloud's value at `position` (world), or NO_MEASURED_DATA without one.
    double getValueToInject(TensorFieldEnums::QuantityType quantity, const Math::vec3d& position) const;

    /// The filter of the connected thermal objects: 0x18 per thermally active liquid, 0x20 per thermally active
    /// solid volume, second word 2.
    ParticleProvider::FilterMask getFilterMaskForConnectedSolvers() const;
    /// A thermally active liquid and a thermally active solid volume are both connected.
    static bool supportsCHTSensing(const ParticleProvider::FilterMask& mask);
    /// In the conjugate mode always; otherwise some connected SPH solver exchanges heat with `rigid`.
    bool thermallyInteracting(SphRigid* rigid) const;
    /// The heat flux through a sample of `cell` of a conduction rate `value` towards `liquid`.
    float computeHeatFlux(float value, const RigidParticleSubsampling* cell, const SphSolver* liquid) const;

    /// The pass over the samples of `rigid`: `prepareSlots` with the number of chunks, `resetSample` before and
    /// `finishSample` after each measured sample. Errors of the worker threads reach the caller.
    void updateStats(Collider* collider, SphRigid* rigid, const PrepareSlots& prepareSlots,
        const ResetSample& resetSample, const FinishSample& finishSample);

    /// Fresh densities and volume scale factors of the given liquids before the sensors measure.
    static void prepareConnectedSolvers(SceneContext* scene, const std::vector<SphSolver*>& solvers);

    ScalarValueSlot::Input& scalarValueInputSlot() { return m_scalarValueSlot; }
    const ScalarValueSlot::Input& scalarValueInputSlot() const { return m_scalarValueSlot; }
    TensorFieldSlot::Input& tensorFieldInputSlot() { return m_tensorFieldSlot; }
    const TensorFieldSlot::Input& tensorFieldInputSlot() const { return m_tensorFieldSlot; }

    /// The ten items: heat flux, temperature and heat transfer coefficient (minimum, maximum, average each), area.
    const std::vector<StatisticRegisterItemBase*>& thermalStatistics() const { return m_statisticItems; }

private:
    void onRigidConnected(SphRigid* rigid);
    void onRigidCleanup(SphRigid* rigid, bool sensorDestroyed, bool rigidDestroyed);
    void onSensorPlaneConnected(Spatial* peer);
    void onSensorPlaneDisconnected();
    bool acceptsTensorField(const ConnectionSlotInterface& peer) const;
    /// The liquid temperature reads normals in Temperature mode: the sensor is a normal user while in it.
    void updateTemperatureModeNormalUse();
    void setTemperatureModeNormalUse(SphRigid* rigid, bool use);
    /// The measurement of the current state for an export.
    void measureForExport(bool local, PositionalSensorData& table, SphRigid* rigid);
    /// Whether an export can run: scene, collider and solid, and something to measure.
    SphRigid* exportableRigid();

    ScalarValueSlot::Input m_scalarValueSlot;
    TensorFieldSlot::Input m_tensorFieldSlot;
    ColoringMode m_coloringMode = ColoringMode::HeatFluxBased;
    bool m_ignoreDryAreas = false;
    double m_kernelWeightThreshold = 0.21;
    bool m_trackAvgTemperature = false;
    bool m_trackAvgHeatFlux = false;
    bool m_trackAvgHTC = false;
    bool m_trackSurfaceNormal = false;
    QMetaObject::Connection m_sensorPlaneConnection;
    OperatingMode m_operatingMode = HeatFlux;
    /// The normal use of the Temperature mode, apart from the one of trackSurfaceNormal.
    bool m_temperatureModeNormalUser = false;
    std::vector<StatisticRegisterItemBase*> m_statisticItems;
};

/// One step of a running time average of sample `index`: the current value (no data read as 0) over the step `dt`
/// after `elapsed` seconds of averaging; the first step (elapsed 0) copies it.
void updateAverageBuffer(BufferSet::TypedBufferRef<float>& average, BufferSet::TypedBufferRef<float>& current,
    unsigned long index, double elapsed, double dt);
/// The start of the averaging period of the sensor's tracking property `property` at `time`: the time of the last
/// key at or before it when that key switches tracking on, else 0.
double getStartTime(ThermalSensor* sensor, QString property, double time);

} // namespace Merix::Core
