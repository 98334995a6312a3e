#pragma once

#include "core/objects/connections.h"
#include "core/objects/opacity_interface.h"
#include "core/sensors/data_field_wrapper.h"
#include "core/sensors/fluid_property_sensor.h"
#include "core/spatial/particle_sub_set.h"
#include "core/statistics/statistic_type.h"
#include "core/utility/color32.h"
#include "core/utility/file_path.h"

#include <QtCore/QString>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace ParallelUtils {
template <class Tag, class LocalDataCreator>
class OpList;
} // namespace ParallelUtils

namespace Merix::Core {

class ProgressInterface;
class SphLiquidSolver;

namespace Storage {
class VariableStorageItem;
} // namespace Storage

/// Measures one chosen property of the connected liquids on the cells of a rectangular grid in its local x-z
/// plane: each active cell interpolates the particles around its centre with the cubic spline, shows the selected
/// quantity where the liquid is dense enough, and every update folds all available quantities into statistics.
/// Which cells are active follows imageInput: all of them, those an image leaves not white, or those in the shadow
/// of connected solids along the normal.
class SensorPlane : public DataFieldWrapper<float>,
                    public FluidPropertySensor::ExportSensorSamplesCSVInterface,
                    public OpacityInterface
{
    Q_OBJECT
    Q_PROPERTY(
        bool cellSizeEqualsMinSolverSpacing READ cellSizeEqualsMinSolverSpacing WRITE setCellSizeEqualsMinSolverSpacing)
    Q_PROPERTY(ImageInput imageInput READ imageInput WRITE setImageInput)
    Q_PROPERTY(Merix::Core::FilePath activeCellsImagePath READ activeCellsImagePath WRITE setActiveCellsImagePath)
    Q_PROPERTY(
        Merix::Core::FluidPropertySensor::PropertyMapper propertyMapper READ propertyMapper WRITE setPropertyMapper)
    Q_PROPERTY(double densityThreshold READ densityThreshold WRITE setDensityThreshold)
    Q_PROPERTY(bool flowRateIsRelative READ flowRateIsRelative WRITE setFlowRateIsRelative)
    Q_PROPERTY(
        Merix::Core::FluidPropertySensor::FlowRateOptions flowRateOptions READ flowRateOptions WRITE setFlowRateOptions)
    Q_PROPERTY(bool drawSensorArrows READ drawSensorArrows WRITE setDrawSensorArrows)
    Q_PROPERTY(Merix::Core::Color32 positiveArrowColor READ positiveArrowColor WRITE setPositiveArrowColor)
    Q_PROPERTY(Merix::Core::Color32 negativeArrowColor READ negativeArrowColor WRITE setNegativeArrowColor)

public:
    /// How the active cells are chosen; key names are scene-file vocabulary.
    enum class ImageInput : std::int32_t { all = 0, image = 1, trimesh = 2 };
    Q_ENUM(ImageInput)

    static constexpr int kBlockSize = 16;
    static constexpr std::size_t kBlockCells = 256;

    /// One thread's scratch of the cell evaluation, made once per list execution and reused for every block.
    struct UpdateThreadData
    {
        std::vector<ParticleSubSet> subsets;
        std::vector<const ParticleSubSet*> selectedSubsets;
        std::array<FluidPropertySensor::DensityPropertyResult, kBlockCells> cellResults {};
        std::array<Math::vec3f, kBlockCells> cellCentres {};
        double visibleMin = std::numeric_limits<double>::max();
        double visibleMax = std::numeric_limits<double>::lowest();
        /// Per mapper, the statistics of the cells this thread evaluated.
        std::array<SensorPlanePropertyStatistics, FluidPropertySensor::kNumMappers> mapperStats {};
    };
    struct CreateUpdateThreadData
    {
        UpdateThreadData operator()(int) const { return {}; }
    };
    using UpdateList = ParallelUtils::OpList<unsigned char, CreateUpdateThreadData>;
    using PerCell = std::function<void(
        int x, int y, const FluidPropertySensor::DensityPropertyResult& result, UpdateThreadData& data)>;
    using PerThread = std::function<void(UpdateThreadData& data)>;

    explicit SensorPlane(PluginFactory* factory = nullptr);
    ~SensorPlane() override;

    void registerStatistics() override;
    void addProperties() override;
    void addPropertyGroups() override;
    using DataFieldWrapper<float>::addPropertyGroups;
    void updatePropertiesBasedOnTimestep(double dt) override;
    void onInitializationCallback() override;
    /// Leaving the inactive state rebuilds the field of an initialised plane.
    Constants::ReturnType setBehavior(NodeState state) override;
    bool setMembersAccordingToUpAxis() override { return true; }
    int asymmetricScaleDimensionsBitmask() override { return 5; }
    /// Lets the next missing-data warning appear again.
    void reset() override;
    /// Appends one evaluation of the plane at `state` (cells, image, statistics, sensorDataChanged).
    void updateDeferred(std::vector<std::unique_ptr<ParallelUtils::AbstractQueue>>& queues, const SceneState* state,
        double dt) override;
    bool supportsMPISubstepUpdates() const override { return true; }
    QString getColorGradientLabel() const override;
    Units::Unit getColorGradientUnit() const override;
    /// Never coarser than the finest connected liquid in an initialised scene; equal to it with the automation on.
    void setCellSize(double size) override;
    /// A new field of the current cell counts, then the active cells of imageInput.
    void reinitializeField() override;
    /// Evaluates every cell and hands each active one on as sample y * cellsX + x.
    void gatherCSVSensorData(bool localCoordinates, const Resize& resize, const Sample& sample) override;
    double opacity() const override { return 1.0; }
    bool hasTransparency() const override;

    /// Prepares the field and the mappers and appends to `list` the evaluation of all cells: `perCell` for each
    /// active cell with its finalised record, `perThread` once per thread; `prepare` and `start` run here. An error
    /// while the list is built leaves `list` marked as run, so that it is not run half-built.
    void updateField(const std::unique_ptr<UpdateList>& list, bool noSynchronizedData,
        const std::function<void()>& prepare, const PerCell& perCell, const PerThread& perThread,
        const std::function<void()>& start);
    /// The last update's reduction of `mapper`; +infinity when its data was not available then.
    float getScalarValueFromMapper(const FluidPropertySensor::PropertyMapper& mapper,
        const ReductionTypeNamespace::ReductionType& reduction) const;

    FluidPropertySensor& fluidPropertySensor() { return m_fluidPropertySensor; }
    const FluidPropertySensor& fluidPropertySensor() const { return m_fluidPropertySensor; }
    TriangleMeshSlot::Input& triangleMeshInputSlot() { return m_triangleMeshSlot; }
    ScalarValueSlot::Output& measuredValueOutputSlot() { return m_measuredValueSlot; }

    // The exports scripts reach.
    std::vector<std::string> namesOfMeasuredValues() const { return FluidPropertySensor::namesOfMeasuredValues(); }
    void exportSampleDataToCSV(int firstFrame, int lastFrame, bool localCoordinates,
        const std::vector<std::string>& names, ProgressInterface* progress);
    std::unique_ptr<BufferSet> exportSampleDataToBufferSet(
        bool localCoordinates, const std::vector<std::string>& names);

    /// Whether the availability rule accepts mapper `index` for the connected liquids.
    bool mapperAvailable(std::size_t index) const;

public Q_SLOTS:
    void setActiveCellsImagePath(const Merix::Core::FilePath& filePath);
    Merix::Core::FilePath activeCellsImagePath() const;
    void setImageInput(ImageInput value);
    ImageInput imageInput() const { return m_imageInput; }
    void setDensityThreshold(double value);
    double densityThreshold() const { return m_densityThreshold; }
    bool cellSizeEqualsMinSolverSpacing() const { return m_cellSizeEqualsMinSolverSpacing; }
    void setCellSizeEqualsMinSolverSpacing(bool value);
    void setPropertyMapper(Merix::Core::FluidPropertySensor::PropertyMapper value);
    Merix::Core::FluidPropertySensor::PropertyMapper propertyMapper() const
    {
        return static_cast<FluidPropertySensor::PropertyMapper>(m_fluidPropertySensor.m_propertyMapper);
    }
    void setFlowRateIsRelative(bool value);
    bool flowRateIsRelative() const { return m_fluidPropertySensor.flowRateIsRelative(); }
    void setFlowRateOptions(Merix::Core::FluidPropertySensor::FlowRateOptions value);
    Merix::Core::FluidPropertySensor::FlowRateOptions flowRateOptions() const
    {
        return m_fluidPropertySensor.flowRateOptions();
    }
    bool drawSensorArrows() const { return m_drawSensorArrows; }
    void setDrawSensorArrows(bool value);
    Merix::Core::Color32 positiveArrowColor() const { return m_positiveArrowColor; }
    void setPositiveArrowColor(const Merix::Core::Color32& value) { m_positiveArrowColor = value; }
    Merix::Core::Color32 negativeArrowColor() const { return m_negativeArrowColor; }
    void setNegativeArrowColor(const Merix::Core::Color32& value) { m_negativeArrowColor = value; }
    /// Re-applies rule trimesh of an initialised plane that is not inactive.
    void updateTriMeshActiveCells();
    /// Every cell as a pixel: opaque black when active, opaque white when not.
    void saveCellStatusInImage(const QString& fileName) const;

Q_SIGNALS:
    void cellSizeChanged();
    void sensorDataChanged();

private Q_SLOTS:
    void connectedFluidSpacingChanged(double value);
    void connectedFluidDensityChanged(double value);

private:
    /// Applies the rule of imageInput to the current field.
    void setInactiveCells();
    void setInactiveCellsFromImage();
    void setInactiveCellsFromTriangleMeshes();
    void onParticlesConnected(ParticleProvider* provider);
    void onParticlesDisconnected(ParticleProvider* provider);
    void onSolidConnected(SphRigid* solid);
    void onSolidDisconnected(SphRigid* solid);
    /// The smallest spacing of the connected liquids; 0 without one.
    double minSolverSpacing() const;
    void markForReevaluation() { setLazyUpdateRequired(); }

    TriangleMeshSlot::Input m_triangleMeshSlot;
    ScalarValueSlot::Output m_measuredValueSlot;
    double m_densityThreshold = 400.0;
    bool m_cellSizeEqualsMinSolverSpacing = false;
    Storage::VariableStorageItem* m_activeCellsImageItem = nullptr;
    Storage::StorageItem<Storage::ViewFramePathValues>* m_csvFileItem = nullptr;
    ImageInput m_imageInput = ImageInput::all;
    double m_lastDataWarningTime = -1.0;
    bool m_drawSensorArrows = true;
    Color32 m_positiveArrowColor { 255, 255, 255, 255 };
    Color32 m_negativeArrowColor { 100, 100, 100, 255 };
    FluidPropertySensor m_fluidPropertySensor;
    /// The two signal connections of each connected liquid.
    std::vector<std::pair<SphLiquidSolver*, std::array<QMetaObject::Connection, 2>>> m_liquidConnections;
    std::vector<std::pair<SphRigid*, QMetaObject::Connection>> m_solidConnections;
    bool m_tearingDown = false;
};

} // namespace Merix::Core
