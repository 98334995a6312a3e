#include "core/sensors/sensor_plane.h"

#include "core/buffers/buffer_set.h"
#include "core/objects/property_meta_info.h"
#include "core/objects/typed_connection_slot_impl.h"
#include "core/solids/sph_rigid.h"
#include "core/solvers/sph_liquid_solver.h"
#include "core/storage/storage_item.h"
#include "core/utility/error_reporting.h"
#include "core/utility/qt_helper_tools.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace Merix::Core {

namespace {

const QString kPlaneSettings = QStringLiteral("Settings");
const QString kPlaneAppearance = QStringLiteral("Appearance");
const QString kPlaneArrowColors = QStringLiteral("Arrow colors");
const QString kPlaneImage = QStringLiteral("Image");

QString activeCellsImageFilter()
{
    const QtHelperTools* tools = QtHelperTools::Instance();
    return QtHelperTools::getDialogFileTypeFilter(
        tools->getImageReaderFormatSuffixes(), tools->getImageReaderFormatDescriptions(), true, QString());
}

} // namespace

SensorPlane::SensorPlane(PluginFactory* factory)
    : DataFieldWrapper<float>(factory)
    , m_triangleMeshSlot(this, this)
    , m_measuredValueSlot(this, this)
    , m_fluidPropertySensor(this)
{
    setFactory(factory);
    connect(this, &Spatial::globalTransformChanged, this, &SensorPlane::updateTriMeshActiveCells, Qt::DirectConnection);

    ParticlePostProcessorSlot::Input& particles = particlesInputSlot();
    particles.registerCompatibilityTest(ParticlePostProcessorSlot::Input::TestTypeLamda<SphLiquidSolver>());
    particles.registerAddCallback([this](ParticleProvider* provider) { onParticlesConnected(provider); });
    particles.registerRemoveCallback([this](ParticleProvider* provider) { onParticlesDisconnected(provider); });

    addBuiltInSlot(&m_triangleMeshSlot);
    m_triangleMeshSlot.registerAddCallback([this](SphRigid* solid) { onSolidConnected(solid); });
    m_triangleMeshSlot.registerRemoveCallback([this](SphRigid* solid) { onSolidDisconnected(solid); });

    m_measuredValueSlot.setLabel(QStringLiteral("MeasuredScalarValue"));
    addBuiltInSlot(&m_measuredValueSlot);

    m_activeCellsImageItem = registerStorage(
        Storage::variableFile(activeCellsImageFilter(), QStringLiteral("Images"), Storage::Category::Resources));
    m_activeCellsImageItem->setActive(false);
    m_csvFileItem = registerStorage(Storage::viewFrameBased(this, Storage::Category::Results)
                                        .objectDir()
                                        .frameFile(QStringLiteral("csv"), QString()));
}

SensorPlane::~SensorPlane()
{
    m_tearingDown = true;
    disconnect(this, &Spatial::globalTransformChanged, this, nullptr);
    for (auto& [liquid, connections] : m_liquidConnections)
        for (const QMetaObject::Connection& connection : connections)
            disconnect(connection);
    for (auto& [solid, connection] : m_solidConnections)
        disconnect(connection);
    m_liquidConnections.clear();
    m_solidConnections.clear();
    m_measuredValueSlot.deleteAllConnections(true);
    removeBuiltInSlot(&m_measuredValueSlot);
    m_triangleMeshSlot.deleteAllConnections(true);
    removeBuiltInSlot(&m_triangleMeshSlot);
    particlesInputSlot().deleteAllConnections(true);
    m_fluidPropertySensor.m_solvers.clear();
}

void SensorPlane::registerStatistics()
{
    DataFieldWrapper<float>::registerStatistics();
    m_fluidPropertySensor.registerStatistics(this);
}

void SensorPlane::addProperties()
{
    addProperty(QStringLiteral("cellSizeEqualsMinSolverSpacing"), QStringLiteral("automate cell size"), kPlaneSettings,
        QStringLiteral("cell size will always be equal to minimum solver spacing."), false);
    DataFieldWrapper<float>::addProperties();
    addProperty(QStringLiteral("imageInput"), QStringLiteral("active cells"), kPlaneSettings,
        QStringLiteral("Decide which cells should be active."), false);
    addProperty(QStringLiteral("activeCellsImagePath"), QStringLiteral("image path"), kPlaneImage,
        QStringLiteral("Allows to load an image that determines which cells should be active."), false);
    addProperty(QStringLiteral("propertyMapper"), QStringLiteral("property"), kPlaneSettings,
        QStringLiteral("Decide which particle property should be displayed on the sensor plane."), false);
    addProperty(QStringLiteral("densityThreshold"), QStringLiteral("density threshold"), kPlaneAppearance,
        QStringLiteral("The minimum density which is used to decide at which cells data is visualized."), false);
    addProperty(QStringLiteral("drawSensorArrows"), QStringLiteral("display arrows"), kPlaneAppearance,
        QStringLiteral("Whether to display the sensor plane arrows or not."), false);
    addProperty(QStringLiteral("positiveArrowColor"), QStringLiteral("positive color"), kPlaneArrowColors,
        QStringLiteral("Specify the arrow color that yields positive flow rate."), false);
    addProperty(QStringLiteral("negativeArrowColor"), QStringLiteral("negative color"), kPlaneArrowColors,
        QStringLiteral("Specify the arrow color that yields negative flow rate."), false);
    addProperty(QStringLiteral("flowRateIsRelative"), QStringLiteral("relative flow rate"), kPlaneSettings,
        QStringLiteral("If on, the flow rate is measured relative to the sensor surface, taking its velocity into "
                       "account."),
        false);
    addProperty(QStringLiteral("flowRateOptions"), QStringLiteral("flow rate mode"), kPlaneSettings,
        QStringLiteral("Controls how the sensor surface orientation is factored into the flow rate computation. "
                       "TwoSided_Diff will sum up signed flow rates, while TwoSided_Sum will measure unsigned flow "
                       "rates. The two OneSided modes will only measure flow rates going into one direction."),
        false);
    addProperty(QStringLiteral("showDetailedStatsInOSD"), QStringLiteral("show detailed stats"),
        QStringLiteral("OSD Settings"),
        QStringLiteral("If enabled, additional sensor plane statistics are shown in the OSD."), false);
}

void SensorPlane::addPropertyGroups()
{
    DataFieldWrapper<float>::addPropertyGroups();
    addTopLevelGroup(kPlaneSettings, true);
    addChildGroup(kPlaneImage, kPlaneSettings, false);
    setPropertyGroupEnabled(kPlaneImage, m_imageInput == ImageInput::image);
    addChildGroup(kPlaneArrowColors, kPlaneAppearance, false);
    setPropertyGroupEnabled(kPlaneArrowColors, m_drawSensorArrows);
}

void SensorPlane::updatePropertiesBasedOnTimestep(double dt)
{
    DataFieldWrapper<float>::updatePropertiesBasedOnTimestep(dt);
    if (scene())
        m_fluidPropertySensor.updatePropertiesBasedOnTimestep(dt);
}

void SensorPlane::onInitializationCallback()
{
    reinitializeField();
    markForReevaluation();
}

Constants::ReturnType SensorPlane::setBehavior(NodeState state)
{
    const bool wasInactive = behavior() == NodeState::inactive;
    const Constants::ReturnType result = DataFieldWrapper<float>::setBehavior(state);
    if (state != NodeState::inactive && wasInactive && isInitialized()) {
        reinitializeField();
        markForReevaluation();
    }
    return result;
}

void SensorPlane::reset()
{
    m_lastDataWarningTime = -1.0;
}

QString SensorPlane::getColorGradientLabel() const
{
    return m_fluidPropertySensor.m_mappers[static_cast<std::size_t>(m_fluidPropertySensor.m_propertyMapper)]
        ->legendLabel();
}

Units::Unit SensorPlane::getColorGradientUnit() const
{
    return m_fluidPropertySensor.m_mappers[static_cast<std::size_t>(m_fluidPropertySensor.m_propertyMapper)]->unit();
}

bool SensorPlane::hasTransparency() const
{
    return color().alpha() != 255;
}

double SensorPlane::minSolverSpacing() const
{
    double spacing = 0.0;
    for (const SphLiquidSolver* liquid : m_fluidPropertySensor.m_solvers)
        if (spacing == 0.0 || liquid->spacing() < spacing)
            spacing = liquid->spacing();
    return spacing;
}

void SensorPlane::setCellSize(double size)
{
    double applied = size;
    if (hasInitializedScene()) {
        const double minSpacing = minSolverSpacing();
        if (m_fluidPropertySensor.m_solvers.empty())
            applied = m_cellSizeEqualsMinSolverSpacing ? 0.0 : size;
        else if (size > minSpacing || m_cellSizeEqualsMinSolverSpacing)
            applied = minSpacing;
    }
    DataFieldWrapper<float>::setCellSize(applied);
    Q_EMIT cellSizeChanged();
}

void SensorPlane::setCellSizeEqualsMinSolverSpacing(bool value)
{
    m_cellSizeEqualsMinSolverSpacing = value;
    setCellSize(cellSize());
}

void SensorPlane::setPropertyMapper(FluidPropertySensor::PropertyMapper value)
{
    const auto index = static_cast<std::int32_t>(value);
    if (index == m_fluidPropertySensor.m_propertyMapper)
        return;
    // The enumeration's keys are all a script can write; anything else would index past the mappers.
    if (index < 0 || static_cast<std::size_t>(index) >= FluidPropertySensor::kNumMappers)
        throwCritical<std::runtime_error>(
            "Invalid property mapper " + std::to_string(index) + " for " + objectName().toStdString());
    m_fluidPropertySensor.m_propertyMapper = index;
    markForReevaluation();
}

void SensorPlane::setDensityThreshold(double value)
{
    m_densityThreshold = value;
    markForReevaluation();
}

void SensorPlane::setFlowRateIsRelative(bool value)
{
    m_fluidPropertySensor.setFlowRateIsRelative(value);
    markForReevaluation();
}

void SensorPlane::setFlowRateOptions(FluidPropertySensor::FlowRateOptions value)
{
    m_fluidPropertySensor.setFlowRateOptions(value);
    markForReevaluation();
}

void SensorPlane::setDrawSensorArrows(bool value)
{
    m_drawSensorArrows = value;
    setPropertyGroupEnabled(kPlaneArrowColors, value);
}

void SensorPlane::connectedFluidDensityChanged(double restDensity)
{
    if (hasInitializedScene())
        setDensityThreshold(0.4 * restDensity);
}

void SensorPlane::connectedFluidSpacingChanged(double spacing)
{
    if (!hasInitializedScene())
        return;
    if (spacing < cellSize() || m_cellSizeEqualsMinSolverSpacing) {
        DataFieldWrapper<float>::setCellSize(spacing);
        Q_EMIT cellSizeChanged();
    }
}

void SensorPlane::onParticlesConnected(ParticleProvider* provider)
{
    auto* liquid = dynamic_cast<SphLiquidSolver*>(provider);
    if (!liquid)
        return;
    std::array<QMetaObject::Connection, 2> connections {
        connect(liquid, &ParticleSolver::spacingChanged, this, &SensorPlane::connectedFluidSpacingChanged),
        connect(liquid, &SphSolver::restDensityChanged, this, &SensorPlane::connectedFluidDensityChanged),
    };
    m_liquidConnections.emplace_back(liquid, connections);
    connectedFluidDensityChanged(liquid->restDensity());
    connectedFluidSpacingChanged(liquid->spacing());
    m_fluidPropertySensor.m_solvers.push_back(liquid);
}

void SensorPlane::onParticlesDisconnected(ParticleProvider* provider)
{
    auto* liquid = dynamic_cast<SphLiquidSolver*>(provider);
    if (!liquid)
        return;
    auto& solvers = m_fluidPropertySensor.m_solvers;
    solvers.erase(std::remove(solvers.begin(), solvers.end(), liquid), solvers.end());
    for (auto it = m_liquidConnections.begin(); it != m_liquidConnections.end();) {
        if (it->first == liquid) {
            for (const QMetaObject::Connection& connection : it->second)
                disconnect(connection);
            it = m_liquidConnections.erase(it);
        } else {
            ++it;
        }
    }
}

void SensorPlane::onSolidConnected(SphRigid* solid)
{
    if (!solid)
        return;
    m_solidConnections.emplace_back(
        solid, connect(solid, &Spatial::globalTransformChanged, this, &SensorPlane::updateTriMeshActiveCells));
    updateTriMeshActiveCells();
}

void SensorPlane::onSolidDisconnected(SphRigid* solid)
{
    for (auto it = m_solidConnections.begin(); it != m_solidConnections.end();) {
        if (it->first == solid) {
            disconnect(it->second);
            it = m_solidConnections.erase(it);
        } else {
            ++it;
        }
    }
    if (!m_tearingDown)
        updateTriMeshActiveCells();
}

float SensorPlane::getScalarValueFromMapper(
    const FluidPropertySensor::PropertyMapper& mapper, const ReductionTypeNamespace::ReductionType& reduction) const
{
    const auto index = static_cast<std::uint32_t>(mapper);
    const std::vector<std::uint32_t>& active = m_fluidPropertySensor.m_activeMappers;
    if (index >= FluidPropertySensor::kNumMappers || std::find(active.begin(), active.end(), index) == active.end())
        return std::numeric_limits<float>::infinity();
    const SensorPlanePropertyStatistics& statistics = m_fluidPropertySensor.m_mappers[index]->statistics();
    switch (reduction) {
    case ReductionTypeNamespace::Minimum:
        return static_cast<float>(statistics.min);
    case ReductionTypeNamespace::Maximum:
        return static_cast<float>(statistics.max);
    case ReductionTypeNamespace::Sum:
        return static_cast<float>(statistics.sum);
    default:
        return static_cast<float>(statistics.average);
    }
}

void SensorPlane::exportSampleDataToCSV(int firstFrame, int lastFrame, bool localCoordinates,
    const std::vector<std::string>& names, ProgressInterface* progress)
{
    if (!scene())
        throwCritical<std::runtime_error>("The sensor " + objectName().toStdString() + " is in no scene.");
    m_fluidPropertySensor.exportSampleDataToCSV(sceneContext()->frameSynchronizer(), *m_csvFileItem, firstFrame,
        lastFrame, localCoordinates, names, this, progress);
}

std::unique_ptr<BufferSet> SensorPlane::exportSampleDataToBufferSet(
    bool localCoordinates, const std::vector<std::string>& names)
{
    return m_fluidPropertySensor.exportSampleDataToBufferSet(localCoordinates, names, this);
}

} // namespace Merix::Core
