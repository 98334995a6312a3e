#pragma once

#include "core/buffers/buffer_set.h"
#include "core/keyframes/color_mapper.h"
#include "core/keyframes/three_key_coloring.h"
#include "core/objects/color_gradient_interface.h"
#include "core/objects/connections.h"
#include "core/sensors/fluid_property_sensor.h"
#include "core/sensors/sensor.h"
#include "core/solids/mesh_sensor_interface.h"
#include "core/spatial/rigid_resampling_listener.h"
#include "core/utility/color32.h"
#include "core/utility/math/vec.h"

#include <QtCore/QMetaObject>

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace Merix::Core {

class ProgressInterface;
class SphRigid;
class StatisticRegisterItemBase;

namespace Storage {
template <class PathValues>
class StorageItem;
struct ViewFramePathValues;
} // namespace Storage

/// A solid turned into a measuring surface: at every boundary sample of the one solid on "TriangleMesh" the
/// sensor interpolates the liquids on "Particles" (flow rate, velocity and its components, density, pressure,
/// temperature), keeps the selected property per sample in the solid's "SensorMeshData", logs the statistics
/// of every property the liquids deliver, colours the solid by the selected one and exports its samples. The
/// measured solid becomes passive: once initialised it is set inactive and black when it is connected.
class SensorMesh : public ParticleSensor,
                   public ColorGradientInterface,
                   public MeshSensorInterface,
                   public FluidPropertySensor::ExportSensorSamplesCSVInterface,
                   public RigidResamplingListener,
                   public ThreeKeyColoring<SensorMesh>
{
    Q_OBJECT
    Q_PROPERTY(
        Merix::Core::FluidPropertySensor::PropertyMapper propertyMapper READ propertyMapper WRITE setPropertyMapper)
    Q_PROPERTY(bool flowRateIsRelative READ flowRateIsRelative WRITE setFlowRateIsRelative)
    Q_PROPERTY(
        Merix::Core::FluidPropertySensor::FlowRateOptions flowRateOptions READ flowRateOptions WRITE setFlowRateOptions)
    Q_PROPERTY(bool automaticRange READ automaticRange WRITE setAutomaticRange)
    Q_PROPERTY(double minColoringRange READ minColoringRange WRITE setMinColoringRange)
    Q_PROPERTY(double midColoringRange READ midColoringRange WRITE setMidColoringRange)
    Q_PROPERTY(double maxColoringRange READ maxColoringRange WRITE setMaxColoringRange)
    Q_PROPERTY(Merix::Core::Color32 minRangeColor READ minRangeColor WRITE setMinRangeColor)
    Q_PROPERTY(Merix::Core::Color32 midRangeColor READ midRangeColor WRITE setMidRangeColor)
    Q_PROPERTY(Merix::Core::Color32 maxRangeColor READ maxRangeColor WRITE setMaxRangeColor)
    Q_PROPERTY(double coloringExponent READ coloringExponent WRITE setColoringExponent)

public:
    using PropertyMapper = FluidPropertySensor::PropertyMapper;
    using FlowRateOptions = FluidPropertySensor::FlowRateOptions;
    using Result = FluidPropertySensor::DensityPropertyResult;
    /// (chunk count, sample count), once on the calling thread before any sample.
    using PrepareSamples = std::function<void(int, std::uint64_t)>;
    /// (chunk index, sample index, world position, finalised record), from the worker threads.
    using ProcessSample = std::function<void(int, std::uint64_t, const Math::vec3f&, const Result&)>;

    /// "SensorMeshData" of a sample that no liquid particle reached.
    static constexpr float kNoNeighbors = std::numeric_limits<float>::lowest();
    /// The smallest weight sum that counts as reached.
    static constexpr double kWeightThreshold = 2.220446049250313e-15;

    explicit SensorMesh(PluginFactory* factory = nullptr);
    /// Releases the solid's buffer and registrations first.
    ~SensorMesh() override;

    // Settings.
    PropertyMapper propertyMapper() const { return static_cast<PropertyMapper>(m_fluidProperties.m_propertyMapper); }
    /// A different property marks the samples for recomputation.
    void setPropertyMapper(PropertyMapper property);
    bool flowRateIsRelative() const { return m_fluidProperties.flowRateIsRelative(); }
    /// Marks the samples for recomputation, also when unchanged.
    void setFlowRateIsRelative(bool relative);
    FlowRateOptions flowRateOptions() const { return m_fluidProperties.flowRateOptions(); }
    /// Marks the samples for recomputation, also when unchanged.
    void setFlowRateOptions(FlowRateOptions options);

    bool automaticRange() const { return m_automaticRange; }
    void setAutomaticRange(bool automatic);
    void setMinColoringRange(double value) { setColoringKeyValue(0, value); }
    void setMidColoringRange(double value) { setColoringKeyValue(1, value); }
    void setMaxColoringRange(double value) { setColoringKeyValue(2, value); }
    void setMinRangeColor(const Color32& color) { setColoringKeyColor(0, color); }
    void setMidRangeColor(const Color32& color) { setColoringKeyColor(1, color); }
    void setMaxRangeColor(const Color32& color) { setColoringKeyColor(2, color); }
    void setColoringExponent(double exponent);
    /// The connected solid recolours; nothing without one.
    void onColoringChanged();
    /// The three range properties are writable exactly while the range is not automatic.
    void updateColorRangePropertyVisibility();

    /// Marks the sample data for recomputation and the connected solid's colours as outdated.
    void synchronizeSensorData();

    // Connections.
    TriangleMeshSlot::Input& rigidInputSlot() { return m_rigidSlot; }
    const TriangleMeshSlot::Input& rigidInputSlot() const { return m_rigidSlot; }
    /// The first solid on "TriangleMesh", or null.
    SphRigid* connectedRigid() const;
    /// Makes sure the connected solid's sampling is current and carries "SensorMeshData" (default 0); the
    /// sensor then uses the solid's particle normals.
    void ensureHasRigidBuffers();
    /// Removes "SensorMeshData" from `rigid` and gives up the use of its normals; nothing when not attached. A clean-up
    /// and the destructor call it: while views pin the solid's columns they are released (BufferSet::releaseBuffer).
    void freeRigidBuffers(SphRigid* rigid);
    /// "SensorMeshData" is attached to the connected solid.
    bool hasRigidBuffers() const { return m_rigidBuffersAttached; }

    FluidPropertySensor& fluidProperties() { return m_fluidProperties; }
    const FluidPropertySensor& fluidProperties() const { return m_fluidProperties; }

    // Measurement (sensor_mesh_sampling.cpp).
    /// One sampling run: every sample of the solid's singular cell, chunk by chunk in parallel. With
    /// `workerDomain` only the samples of this MPI worker's domain. "Could not find rigid <name> in collider!"
    /// (std::runtime_error) when the solid lies in no node of the collider.
    void processSensorSamples(bool workerDomain, const PrepareSamples& prepare, const ProcessSample& sample);
    /// Measures, fills "SensorMeshData", logs the statistics of the delivered properties and the update's time.
    void update(const SceneState* state, double dt) override;
    /// The samples of the current state for the exports; object-space positions with `localCoordinates`.
    void gatherCSVSensorData(bool localCoordinates, const Resize& resize, const Sample& sample) override;

    // Exports of the fluid-property component, with this sensor as the row source.
    std::vector<std::string> namesOfMeasuredValues() const { return FluidPropertySensor::namesOfMeasuredValues(); }
    /// One CSV file per view frame of [firstFrame, lastFrame]; marks the samples for recomputation afterwards.
    void exportSampleDataToCSV(int firstFrame, int lastFrame, bool localCoordinates,
        const std::vector<std::string>& valueNames, ProgressInterface* progress);
    std::unique_ptr<BufferSet> exportSampleDataToBufferSet(
        bool localCoordinates, const std::vector<std::string>& valueNames);
    Storage::StorageItem<Storage::ViewFramePathValues>* csvExportItem() const { return m_csvItem; }

    // Node, object and sensor.
    void addProperties() override;
    /// The eight colouring properties of group "Coloring".
    void addColoringProperties();
    void addPropertyGroups() override;
    using ParticleSensor::addPropertyGroups;
    void registerStatistics() override;
    using ParticleSensor::registerStatistics;
    void updatePropertiesBasedOnTimestep(double dt) override;
    /// A change into or out of "inactive" makes the solid re-evaluate its colouring; going inactive frees
    /// "SensorMeshData".
    Constants::ReturnType setBehavior(NodeState state) override;
    void setRenderMode(RenderMode mode) override;
    int asymmetricScaleDimensionsBitmask() override { return 0; }
    bool gathersStatsInPostprocessing() const override { return true; }
    bool supportsMPISubstepUpdates() const override { return true; }

    // ColorGradientInterface.
    const ColorMapper& getColorMapper() const override { return m_colorMapper; }
    /// The selected property's legend label and unit.
    QString getColorGradientLabel() const override;
    Units::Unit getColorGradientUnit() const override;
    bool showColorGradient() const override;

    // MeshSensorInterface.
    /// Not inactive, visible, with a solid and a fluid connected.
    bool enableMeshColoring() const override;
    /// Paints the solid's boundary particles by "SensorMeshData" after a pending update; samples without
    /// neighbours keep the solid's colour. A missing "Color" buffer or one of another type:
    /// std::invalid_argument.
    void colorizeRigidParticles(SphRigid* rigid) override;
    /// No other mesh sensor shares the solid.
    bool compatibleWith(MeshSensorInterface*) const override { return false; }

    // RigidResamplingListener.
    bool supportsLazySampling() const override { return false; }
    bool supportsAdaptiveSampling() const override { return false; }

private:
    friend class ThreeKeyColoring<SensorMesh>;

    void setColoringKeyValue(std::size_t key, double value);
    void setColoringKeyColor(std::size_t key, const Color32& color);
    void onRigidConnected(SphRigid* rigid);
    void onRigidCleanup(SphRigid* rigid, bool sensorTornDown, bool rigidTornDown);
    void onFluidsChanged();
    /// The solid re-evaluates its mesh colouring and recolours.
    void refreshConnectedRigidColoring();
    /// The object of the first peer of "Particles", or null.
    const ParticleProvider* firstFluid() const;
    /// The active liquids on "Particles", in connection order.
    void collectConnectedLiquids();
    /// processSensorSamples without the indirect call per sample: the update and the export call it.
    template <class Prepare, class PerSample>
    void runSampling(bool workerDomain, const Prepare& prepare, const PerSample& perSample);
    /// Whether every listed liquid delivers `name` ("Density" always).
    bool propertyAvailable(const std::string& name) const;

    ColorMapper m_colorMapper = ColorMapper::createDefault3ColorMapper(0.0, 1.0);
    bool m_automaticRange = true;
    FluidPropertySensor m_fluidProperties { nullptr };
    BufferSet::TypedBufferRef<float> m_sensorData;
    bool m_rigidBuffersAttached = false;
    QMetaObject::Connection m_transformConnection;
    Storage::StorageItem<Storage::ViewFramePathValues>* m_csvItem = nullptr;
    TriangleMeshSlot::Input m_rigidSlot;
    StatisticRegisterItemBase* m_updateTiming = nullptr;
    /// A solid sampled in several cells was reported once.
    bool m_warnedSeveralCells = false;
};

} // namespace Merix::Core
