#include "core/sensors/pathlines.h"

#include "core/buffers/abstract_buffer.h"
#include "core/objects/coloring_properties.h"
#include "core/objects/property_meta_info.h"
#include "core/objects/quantity_info.h"
#include "core/parallel/omp_wrappers.h"
#include "core/parallel/op_list.h"
#include "core/solvers/particle_history.h"
#include "core/solvers/particle_solver.h"
#include "core/solvers/sph_liquid_solver.h"
#include "core/solvers/thermodynamics/thermo_solver_fluid.h"
#include "core/storage/storage_item.h"
#include "core/timing/frame_mapper.h"
#include "core/timing/scene_state.h"
#include "core/units/unit_types.h"
#include "core/utility/error_reporting.h"
#include "core/utility/file_kind.h"
#include "core/utility/math/matrix.h"
#include "core/utility/math/quat.h"
#include "core/utility/obb.h"

#include <QtCore/QDebug>
#include <QtCore/QFile>
#include <QtCore/QMetaEnum>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <exception>
#include <fstream>
#include <limits>
#include <typeindex>

namespace Merix::Core {

namespace {

constexpr float kNoPosition = std::numeric_limits<float>::max();
constexpr double kSmallestScale = 2.220446049250313e-15;

QString coloringKey(Pathlines::PathlineColoring coloring)
{
    const QMetaEnum meta = QMetaEnum::fromType<Pathlines::PathlineColoring>();
    return QString::fromLatin1(meta.valueToKey(static_cast<int>(coloring)));
}

} // namespace

Pathlines::Pathlines(PluginFactory* factory)
    : ParticleSensor(factory)
    , m_colorMapper(ColorMapper::createDefault3ColorMapper(0.0, 10.0))
{
    m_lineGeometry.setLineWidth(static_cast<float>(m_lineWidth));
    ParticlePostProcessorSlot::Input& slot = particlesInputSlot();
    slot.setNumAllowedConnections(1);
    slot.registerCompatibilityTest(ParticlePostProcessorSlot::Input::TestTypeLamda<SphLiquidSolver> {});
    slot.registerAddCallback([this](ParticleProvider*) { connectionChanged(); });
    slot.registerRemoveCallback([this](ParticleProvider*) { connectionChanged(); });
    // A dying liquid must not be read again: the pass and the data go with it.
    slot.registerCleanupCallback([this](ParticleProvider* provider, bool, bool) {
        if (provider && dynamic_cast<SphLiquidSolver*>(provider) == m_fluid) {
            m_fluid = nullptr;
            clearPostprocessingCacheData();
            m_generating = false;
            clearPathlines();
        }
    });
    setColoring(VelocityBased);
    m_cacheFileItem = registerStorage(Storage::single(this, Storage::Category::Results)
                                          .managerDir()
                                          .objectNameFile(QStringLiteral("pathlines")));
}

Pathlines::~Pathlines()
{
    particlesInputSlot().deleteAllConnections(true);
}

ParticleSolver* Pathlines::trackedSolver() const
{
    return m_fluid;
}

void Pathlines::connectionChanged()
{
    m_fluid = nullptr;
    // The first peer that is still connected: a removal may be announced before the peer leaves the list.
    particlesInputSlot().forEachConnectedObject([this](ParticleProvider* provider) {
        if (!m_fluid)
            m_fluid = dynamic_cast<SphLiquidSolver*>(provider);
    });
    if (!m_fluid)
        clearPathlines();
}

// --- Properties ------------------------------------------------------------------------------------------------

void Pathlines::addProperties()
{
    ParticleSensor::addProperties();
    ColoringProperties::addThreeKeyProperties(*this, m_automaticRange);
    const QString group = QStringLiteral("Pathlines");
    const QString appearance = QStringLiteral("Appearance");
    addProperty(QStringLiteral("captureFrame"), QStringLiteral("capture frame"), group,
        QStringLiteral("Specifies the view frame number in which particles inside the Pathline's box are identified."),
        false);
    addProperty(QStringLiteral("coarseGridTracking"), QStringLiteral("thinning"), group,
        QStringLiteral("Specifies whether a grid shall be used to reduce the number of tracked particles."), false);
    addProperty(QStringLiteral("gridCellSizeMultiplier"), QStringLiteral("thinning factor"), group,
        QStringLiteral("Specifies the ratio between ignored and tracked particles in one dimension."), false);
    addProperty(QStringLiteral("lineVertexLimit"), QStringLiteral("vertex limit"), group,
        QStringLiteral("Specifies a maximum vertex count for the generates lines to prevent a program crash / freeze."),
        false);
    addProperty(QStringLiteral("lineWidth"), QStringLiteral("line width"), appearance,
        QStringLiteral("Sets the line width of the pathlines."), false);
    addProperty(QStringLiteral("showBox"), QStringLiteral("show box"), appearance,
        QStringLiteral("Toggles box visibility."), false);
    addProperty(QStringLiteral("playbackPathlines"), QStringLiteral("playback"), group,
        QStringLiteral("Enables or disabled pathline playback. When enabled, pathlines will only be drawn up to the "
                       "current frame."),
        false);
    addProperty(QStringLiteral("lineSegmentRestrictVisibility"), QStringLiteral("restrict lifetime"), group,
        QStringLiteral("Enables or disables whether a line segment of the pathline should only be visible for a "
                       "specific time duration."),
        false);
    addProperty(QStringLiteral("lineSegmentVisibilityDuration"), QStringLiteral("lifetime"), group,
        QStringLiteral("Specifies the lifetime of a line segment."), false)
        ->m_QuantityInfo
        = Properties::QuantityInfo(Units::Unit(units::time::seconds {}),
            Properties::FloatingPointRange<double>::fromType(Properties::RangeType::NonNegative));
    addProperty(QStringLiteral("coloring"), QStringLiteral("coloring"), QStringLiteral("Coloring"),
        QStringLiteral("Defines according to what the pathlines are colorized."), false);
    ColoringProperties::setRangeWritable(*this, m_automaticRange);
    showLifetimeProperties();
    forPropertyIfExisting("behavior", [](PropertyMetaInfo* info) { info->m_Keyable = false; });
}

void Pathlines::addPropertyGroups()
{
    Spatial::addPropertyGroups();
    addChildGroup(QStringLiteral("Coloring"), QStringLiteral("Appearance"), false);
    addTopLevelGroup(QStringLiteral("Pathlines"), true);
}

void Pathlines::showLifetimeProperties()
{
    setShowInPropertyEditor("lineSegmentRestrictVisibility", m_playbackPathlines);
    setShowInPropertyEditor(
        "lineSegmentVisibilityDuration", m_playbackPathlines && m_lineSegmentRestrictVisibility);
}

void Pathlines::setLineWidth(double width)
{
    m_lineWidth = width;
    m_lineGeometry.setLineWidth(static_cast<float>(width));
    m_lineGeometry.dirtyFlag().setDirty();
}

void Pathlines::setPlaybackPathlines(bool on)
{
    m_playbackPathlines = on;
    updatePathlinesGeometryIfInitialized();
    showLifetimeProperties();
}

void Pathlines::setLineSegmentRestrictVisibility(bool on)
{
    m_lineSegmentRestrictVisibility = on;
    showLifetimeProperties();
    updatePathlinesGeometryIfInitialized();
}

void Pathlines::setLineSegmentVisibilityDuration(double seconds)
{
    m_lineSegmentVisibilityDuration = seconds;
    updatePathlinesGeometryIfInitialized();
}

void Pathlines::setColoring(PathlineColoring coloring)
{
    if (coloring == m_coloring)
        return;
    m_coloring = coloring;
    if (isInitialized() && coloring != m_storedColoring) {
        if (m_pathlineData.numItems() != 0)
            qWarning().noquote() << QStringLiteral("Changed coloring type for ") + objectName()
                    + QStringLiteral(". Regenerate the pathlines for ") + coloringKey(coloring)
                    + QStringLiteral(" colorization.");
        else
            setColoringStored(coloring);
    }
    m_osdChanged = true;
}

void Pathlines::setColoringStored(PathlineColoring coloring)
{
    m_storedColoring = coloring;
    switch (coloring) {
    case VelocityBased:
        m_colorGradientUnit = Units::Unit(units::velocity::meters_per_second {});
        break;
    case TemperatureBased:
        m_colorGradientUnit = Units::Unit(units::temperature::celsius {});
        break;
    default:
        logCritical("The unit for the chosen coloring type for " + objectName().toStdString() + " is not known.");
        break;
    }
    m_osdChanged = true;
}

void Pathlines::setAutomaticRange(bool automatic)
{
    if (automatic == m_automaticRange)
        return;
    m_automaticRange = automatic;
    onColoringChanged();
    ColoringProperties::setRangeWritable(*this, automatic);
}

void Pathlines::setMinColoringRange(double value)
{
    if (storeRangeValue(0, value))
        onColoringChanged();
}

void Pathlines::setMidColoringRange(double value)
{
    if (storeRangeValue(1, value))
        onColoringChanged();
}

void Pathlines::setMaxColoringRange(double value)
{
    if (storeRangeValue(2, value))
        onColoringChanged();
}

void Pathlines::setMinRangeColor(const Color32& color)
{
    storeRangeColor(0, color);
    onColoringChanged();
}

void Pathlines::setMidRangeColor(const Color32& color)
{
    storeRangeColor(1, color);
    onColoringChanged();
}

void Pathlines::setMaxRangeColor(const Color32& color)
{
    storeRangeColor(2, color);
    onColoringChanged();
}

void Pathlines::setColoringExponent(double exponent)
{
    if (storeRangeExponent(exponent))
        onColoringChanged();
}

void Pathlines::onColoringChanged()
{
    if (!m_buildingGeometry)
        updatePathlinesGeometryIfInitialized();
    setStatisticsChanged();
}

void Pathlines::writeColoringToFile(std::ostream& out)
{
    setColoringStored(m_coloring);
    const std::int32_t value = static_cast<std::int32_t>(m_coloring);
    out.write(reinterpret_cast<const char*>(&value), sizeof(value));
}

void Pathlines::readColoringFromFile(std::istream& in)
{
    std::int32_t value = 0;
    in.read(reinterpret_cast<char*>(&value), sizeof(value));
    if (in.gcount() != static_cast<std::streamsize>(sizeof(value)))
        setColoringStored(VelocityBased);
    else
        setColoringStored(static_cast<PathlineColoring>(value));
}

QString Pathlines::getColorGradientLabel() const
{
    switch (m_storedColoring) {
    case VelocityBased:
        return QStringLiteral("Velocity");
    case TemperatureBased:
        return QStringLiteral("Temperature");
    }
    logCritical("Unknown coloring!");
    return {};
}

bool Pathlines::showColorGradient() const
{
    switch (colorGradientVisibility()) {
    case ShowColorGradient::Never:
        return false;
    case ShowColorGradient::Dynamically:
        return !m_lineGeometry.isEmpty();
    default:
        return true;
    }
}

// --- Drawing ---------------------------------------------------------------------------------------------------

unsigned int Pathlines::numPathlineFramesForState(const SceneState& state) const
{
    if (!m_playbackPathlines)
        return 0xFFFFFFFFu;
    const int frame = objectFrameMapper().computeFrameNumber(state.m_time);
    return frame < m_startFrame ? 0u : static_cast<unsigned int>(frame - m_startFrame + 1);
}

void Pathlines::updatePathlinesGeometryIfInitialized()
{
    if (isInitialized() && scene())
        updatePathlinesGeometry(numPathlineFramesForState(sceneContext()->sceneState()));
}

void Pathlines::updatePathlinesGeometry(unsigned int numFrames)
{
    m_lineGeometry.clear();
    const unsigned int shown = std::min(numFrames, static_cast<unsigned int>(m_pathlineData.numItems()));
    unsigned int first = 0;
    if (m_lineSegmentRestrictVisibility && m_playbackPathlines && scene()) {
        const double t = std::max(0.0, sceneContext()->sceneState().m_time - m_lineSegmentVisibilityDuration);
        first = static_cast<unsigned int>(std::max(0, objectFrameMapper().computeFrameNumber(t) - m_startFrame));
    }

    std::vector<const Math::vec4f*> columns;
    for (const std::unique_ptr<BufferSet::AbstractBuffer>& column : m_pathlineData.buffers())
        if (column->isEnabled() && column->typeIndex() == std::type_index(typeid(Math::vec4f)))
            columns.push_back(static_cast<const Math::vec4f*>(column->data()));

    if (m_automaticRange && first < shown) {
        float lowest = kNoPosition;
        float highest = 0.0f;
        bool any = false;
        for (const Math::vec4f* items : columns)
            for (unsigned int k = first; k < shown; ++k)
                if (items[k][0] != kNoPosition) {
                    lowest = std::min(lowest, items[k][3]);
                    highest = std::max(highest, items[k][3]);
                    any = true;
                }
        if (any && highest >= lowest) {
            // The range follows the data without another build from inside this one.
            m_buildingGeometry = true;
            setMinColoringRange(lowest);
            setMidColoringRange(static_cast<float>(lowest + highest) * 0.5f);
            setMaxColoringRange(highest);
            m_buildingGeometry = false;
        }
    }

    std::vector<Math::vec3f> points;
    std::vector<Color32> colors;
    for (const Math::vec4f* items : columns) {
        points.clear();
        colors.clear();
        for (unsigned int k = first; k < shown; ++k) {
            if (items[k][0] == kNoPosition)
                continue;
            points.emplace_back(items[k][0], items[k][1], items[k][2]);
            colors.push_back(m_colorMapper.interpolateColor(items[k][3]));
        }
        if (points.size() >= 2)
            m_lineGeometry.addLine(points, colors);
    }
    m_lineGeometry.dirtyFlag().setDirty();
    m_osdChanged = true;
}

void Pathlines::clearPathlines()
{
    m_lineBuffers.clear();
    m_pathlineData.clearAllBuffers();
    m_lineGeometry.clear();
    m_lineGeometry.dirtyFlag().setDirty();
    m_osdChanged = true;
}

void Pathlines::getDrawables(std::vector<GeometryProvider*>& drawables)
{
    drawables.push_back(&m_lineGeometry);
}

// --- Object life -----------------------------------------------------------------------------------------------

Constants::ReturnType Pathlines::setScale(const Math::vec3d& scale)
{
    if (scale[0] < kSmallestScale || scale[1] < kSmallestScale || scale[2] < kSmallestScale)
        return Constants::ReturnType::ReturnFail;
    return ParticleSensor::setScale(scale);
}

std::pair<double, double> Pathlines::getDataInterval() const
{
    const FrameInfo& frames = frameInfo();
    if (!scene() || frames.first == -1 || frames.first >= frames.last)
        return { 0.0, 0.0 };
    const FrameMapper& mapper = objectFrameMapper();
    return { mapper.computeFrameTime(frames.first), mapper.computeFrameTime(frames.last) };
}

bool Pathlines::frameDataLoadingRequired(bool) const
{
    return m_playbackPathlines;
}

Constants::ReturnType Pathlines::loadFrameData(const SceneState& state)
{
    if (!m_generating)
        updatePathlinesGeometry(numPathlineFramesForState(state));
    return ParticleSensor::loadFrameData(state);
}

bool Pathlines::initInstance(Constants::InitMode mode)
{
    const bool initialized = ParticleSensor::initInstance(mode);
    if (!initialized)
        return false;
    if (mode == Constants::InitMode::FromData) {
        loadFromFileCache();
        if (m_storedColoring != m_coloring && m_pathlineData.numItems() != 0)
            qWarning().noquote() << QStringLiteral("The coloring type") + coloringKey(m_coloring)
                    + QStringLiteral(" set for ") + objectName() + QStringLiteral(" does not match the coloring type ")
                    + coloringKey(m_storedColoring)
                    + QStringLiteral(" that has been used to generate existing pathlines. You need to regenerate the "
                                     "pathlines for coloring ")
                    + coloringKey(m_coloring) + QStringLiteral(".");
    } else if (mode == Constants::InitMode::New) {
        m_captureFrame = getCurrentObjectFrame();
    }
    return true;
}

void Pathlines::cleanInMemoryData(bool clearStatistics)
{
    ParticleSensor::cleanInMemoryData(clearStatistics);
    clearPathlines();
}

bool Pathlines::cleanData()
{
    cleanInMemoryData(true);
    const QString path = getCacheFilePath();
    if (!path.isEmpty())
        QFile::remove(path);
    return ParticleSensor::cleanData();
}

QString Pathlines::getCacheFilePath() const
{
    return m_cacheFileItem ? m_cacheFileItem->absolutePath() : QString();
}

void Pathlines::clearPostprocessingCacheData()
{
    m_trackedIdsPerSolver.clear();
    m_lineBuffers.clear();
}

void Pathlines::loadFromFileCache()
{
    const QString path = getCacheFilePath();
    if (path.isEmpty())
        return;
    std::ifstream file;
    if (!openDataFile(file, path))
        return;
    m_lineBuffers.clear();
    m_pathlineData.clearAllBuffers();
    try {
        m_pathlineData.loadFromStream(file, BufferSet::ADD, BufferSet::kFlagPersistent, 0, false);
        std::int32_t start = 0;
        file.read(reinterpret_cast<char*>(&start), sizeof(start));
        m_startFrame = file.gcount() == static_cast<std::streamsize>(sizeof(start)) ? start : 0;
        readColoringFromFile(file);
    } catch (const std::exception&) {
        // What was read stays; the reader has said what was wrong.
    }
    if (scene())
        updatePathlinesGeometry(numPathlineFramesForState(sceneContext()->sceneState()));
}

} // namespace Merix::Core
