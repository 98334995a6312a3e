#include "core/sensors/sensor_mesh.h"

#include "core/objects/coloring_properties.h"
#include "core/objects/property_meta_info.h"
#include "core/objects/typed_connection_slot_impl.h"
#include "core/parallel/omp_wrappers.h"
#include "core/sensors/mesh_sensor_base.h"
#include "core/solids/sph_rigid.h"
#include "core/solvers/sph_liquid_solver.h"
#include "core/statistics/statistic_register_item.h"
#include "core/statistics/statistic_user.h"
#include "core/utility/error_reporting.h"

#include <QtCore/QDebug>

#include <units.h>

#include <algorithm>
#include <cmath>

namespace Merix::Core {

SensorMesh::SensorMesh(PluginFactory* factory)
    : ParticleSensor(factory)
    , m_rigidSlot(this, this)
{
    m_colorMapper.m_exponent = 1.0;
    m_colorMapper.setZeroAlphaOutOfRange(false);

    particlesInputSlot().registerCompatibilityTest(ParticlePostProcessorSlot::Input::TestTypeLamda<SphLiquidSolver> {});
    clippingInputSlot().setNumAllowedConnections(0);
    m_rigidSlot.setNumAllowedConnections(1);
    m_rigidSlot.registerCompatibilityTest(MeshSensorConnectionFilter(this));
    addBuiltInSlot(&m_rigidSlot);

    m_rigidSlot.registerAddCallback([this](SphRigid* rigid) { onRigidConnected(rigid); });
    m_rigidSlot.registerCleanupCallback([this](SphRigid* rigid, bool sensorTornDown, bool rigidTornDown) {
        onRigidCleanup(rigid, sensorTornDown, rigidTornDown);
    });
    particlesInputSlot().registerAddCallback([this](ParticleProvider*) { onFluidsChanged(); });
    particlesInputSlot().registerRemoveCallback([this](ParticleProvider*) { onFluidsChanged(); });

    m_fluidProperties.setFlowRateOptions(FlowRateOptions::TwoSided_Sum);
    synchronizeSensorData();

    m_csvItem = registerStorage(Storage::viewFrameBased(this, Storage::Category::Results)
                                    .objectDir()
                                    .frameFile(QStringLiteral("csv"), QString()));
}

SensorMesh::~SensorMesh()
{
    freeRigidBuffers(connectedRigid());
    m_rigidSlot.deleteAllConnections(true);
    QObject::disconnect(m_transformConnection);
    m_sensorData.bind(nullptr);
}

SphRigid* SensorMesh::connectedRigid() const
{
    SphRigid* first = nullptr;
    bool seen = false;
    m_rigidSlot.forEachConnectedObject([&](SphRigid* object) {
        if (!seen)
            first = object;
        seen = true;
    });
    return first;
}

const ParticleProvider* SensorMesh::firstFluid() const
{
    const ParticleProvider* first = nullptr;
    bool seen = false;
    particlesInputSlot().forEachConnectedObject([&](const ParticleProvider* object) {
        if (!seen)
            first = object;
        seen = true;
    });
    return first;
}

// Settings.

void SensorMesh::setPropertyMapper(PropertyMapper property)
{
    const auto value = static_cast<std::int32_t>(property);
    if (value == m_fluidProperties.m_propertyMapper)
        return;
    m_fluidProperties.m_propertyMapper = value;
    synchronizeSensorData();
}

void SensorMesh::setFlowRateIsRelative(bool relative)
{
    m_fluidProperties.setFlowRateIsRelative(relative);
    synchronizeSensorData();
}

void SensorMesh::setFlowRateOptions(FlowRateOptions options)
{
    m_fluidProperties.setFlowRateOptions(options);
    synchronizeSensorData();
}

void SensorMesh::synchronizeSensorData()
{
    setLazyUpdateRequired();
    if (SphRigid* rigid = connectedRigid())
        rigid->m_colorsOutdated = true;
}

void SensorMesh::onColoringChanged()
{
    if (SphRigid* rigid = connectedRigid())
        rigid->m_colorsOutdated = true;
}

void SensorMesh::updateColorRangePropertyVisibility()
{
    ColoringProperties::setRangeWritable(*this, m_automaticRange);
}

void SensorMesh::setAutomaticRange(bool automatic)
{
    if (automatic == m_automaticRange)
        return;
    m_automaticRange = automatic;
    onColoringChanged();
    updateColorRangePropertyVisibility();
}

void SensorMesh::setColoringKeyValue(std::size_t key, double value)
{
    if (storeRangeValue(key, value))
        onColoringChanged();
}

void SensorMesh::setColoringKeyColor(std::size_t key, const Color32& color)
{
    storeRangeColor(key, color);
    onColoringChanged();
}

void SensorMesh::setColoringExponent(double exponent)
{
    if (storeRangeExponent(exponent))
        onColoringChanged();
}

// Connections.

void SensorMesh::onRigidConnected(SphRigid* rigid)
{
    if (m_sensorData.buffer() && m_sensorData.buffer()->isEnabled())
        throwCritical<std::runtime_error>("Sensor data buffer ref is already attached!");
    if (rigid->isInitialized()) {
        // The solid measures from now on and holds nothing back: a tank's liquid would fall through its floor
        // without a word.
        if (rigid->behavior() != NodeState::inactive)
            qWarning().noquote() << QStringLiteral("\"") + rigid->objectName()
                    + QStringLiteral("\" is passive now: connected to the sensor mesh \"") + objectName()
                    + QStringLiteral("\", it measures the liquid and no longer holds it back; connect a copy of "
                                     "the solid to measure on a solid that holds liquid.");
        rigid->setBehavior(NodeState::inactive);
        rigid->setColor(Color32(0, 0, 0, 255));
    }
    rigid->increaseColliderRequirementCount();
    rigid->increasePostprocessingColliderUseCount();
    rigid->addResamplingListener(this);
    setLazyUpdateRequired();
    m_transformConnection = connect(
        rigid, &Spatial::globalTransformChanged, this, [this] { setLazyUpdateRequired(); }, Qt::DirectConnection);
}

void SensorMesh::onRigidCleanup(SphRigid* rigid, bool sensorTornDown, bool rigidTornDown)
{
    if (!rigidTornDown && rigid) {
        if (!sensorTornDown)
            freeRigidBuffers(rigid);
        rigid->decreaseColliderRequirementCount();
        rigid->decreasePostprocessingColliderUseCount();
        rigid->removeResamplingListener(this);
    } else if (rigidTornDown) {
        // The solid takes its buffer and its normals with it: the next solid gets both anew.
        m_sensorData.bind(nullptr);
        m_rigidBuffersAttached = false;
    }
    if (!sensorTornDown) {
        m_fluidProperties.m_owner = nullptr;
        setLazyUpdateRequired();
        setStatisticsChanged();
        QObject::disconnect(m_transformConnection);
    }
}

void SensorMesh::onFluidsChanged()
{
    setLazyUpdateRequired();
    setStatisticsChanged();
    if (SphRigid* rigid = connectedRigid())
        rigid->updateMeshColoringState();
}

void SensorMesh::ensureHasRigidBuffers()
{
    SphRigid* rigid = connectedRigid();
    if (!rigid)
        return;
    rigid->regenerateParticles(false);
    if (m_rigidBuffersAttached)
        return;
    BufferSet* set = rigid->singularParticles(false);
    if (!set)
        return;
    // Reordered with the samples when the collider sorts the cell, so that item i stays sample i's value.
    set->addUniqueBuffer<float>("SensorMeshData", true, &m_sensorData, 0.0f);
    rigid->registerParticleNormalUser();
    m_rigidBuffersAttached = true;
}

void SensorMesh::freeRigidBuffers(SphRigid* rigid)
{
    if (!m_rigidBuffersAttached || !rigid)
        return;
    if (BufferSet* set = rigid->singularParticles(false))
        if (BufferSet::AbstractBuffer* column = set->findBuffer("SensorMeshData"))
            set->releaseBuffer(column);
    m_sensorData.bind(nullptr);
    rigid->unregisterParticleNormalUser();
    m_rigidBuffersAttached = false;
}

void SensorMesh::refreshConnectedRigidColoring()
{
    if (SphRigid* rigid = connectedRigid()) {
        rigid->updateMeshColoringState();
        rigid->m_colorsOutdated = true;
    }
}

// Node, object and sensor.

void SensorMesh::addProperties()
{
    ParticleSensor::addProperties();
    addColoringProperties();
    const QString settings = QStringLiteral("Settings");
    addProperty(QStringLiteral("propertyMapper"), QStringLiteral("property"), settings,
        QStringLiteral("Decide which particle property should be displayed on the sensor surface."), false);
    addProperty(QStringLiteral("flowRateIsRelative"), QStringLiteral("relative flow rate"), settings,
        QStringLiteral("If on, the flow rate is measured relative to the sensor surface, taking its velocity into "
                       "account."),
        false);
    addProperty(QStringLiteral("flowRateOptions"), QStringLiteral("flow rate mode"), settings,
        QStringLiteral("Controls how the sensor surface orientation is factored into the flow rate computation. "
                       "TwoSided_Diff will sum up signed flow rates, while TwoSided_Sum will measure unsigned flow "
                       "rates. The two OneSided modes will only measure flow rates going into one direction. All "
                       "modes except for TwoSided_Sum require that the used mesh has triangles that are oriented "
                       "consistently."),
        false);
    addProperty(QStringLiteral("showDetailedStatsInOSD"), QStringLiteral("show detailed stats"),
        QStringLiteral("OSD Settings"),
        QStringLiteral("If enabled, additional sensor statistics are shown in the OSD."), false);
}

void SensorMesh::addColoringProperties()
{
    ColoringProperties::addThreeKeyProperties(*this, m_automaticRange);
}

void SensorMesh::addPropertyGroups()
{
    ParticleSensor::addPropertyGroups();
    addTopLevelGroup(QStringLiteral("Settings"), true);
    addChildGroup(QStringLiteral("Coloring"), QStringLiteral("Appearance"), false);
    setPropertyGroupEnabled(QStringLiteral("Transformation"), false);
}

void SensorMesh::registerStatistics()
{
    ParticleSensor::registerStatistics();
    m_fluidProperties.registerStatistics(this);
    m_updateTiming = registerTiming<units::time::milliseconds, float>(
        StatisticMetaInfo::Identifier("Update Sensor", StatisticType::None()), " ");
}

void SensorMesh::updatePropertiesBasedOnTimestep(double dt)
{
    ParticleSensor::updatePropertiesBasedOnTimestep(dt);
    if (scene())
        m_fluidProperties.updatePropertiesBasedOnTimestep(dt);
}

Constants::ReturnType SensorMesh::setBehavior(NodeState state)
{
    const bool wasInactive = behavior() == NodeState::inactive;
    const Constants::ReturnType result = ParticleSensor::setBehavior(state);
    SphRigid* rigid = connectedRigid();
    if (wasInactive != (state == NodeState::inactive) && rigid) {
        if (state == NodeState::inactive)
            freeRigidBuffers(rigid);
        refreshConnectedRigidColoring();
        setLazyUpdateRequired();
    }
    return result;
}

void SensorMesh::setRenderMode(RenderMode mode)
{
    const bool wasInvisible = renderMode() == RenderMode::invisible;
    ParticleSensor::setRenderMode(mode);
    if (wasInvisible != (renderMode() == RenderMode::invisible) && connectedRigid()) {
        refreshConnectedRigidColoring();
        setStatisticsChanged();
    }
}

// Colouring.

QString SensorMesh::getColorGradientLabel() const
{
    return m_fluidProperties.m_mappers[static_cast<std::size_t>(m_fluidProperties.m_propertyMapper)]->legendLabel();
}

Units::Unit SensorMesh::getColorGradientUnit() const
{
    return m_fluidProperties.m_mappers[static_cast<std::size_t>(m_fluidProperties.m_propertyMapper)]->unit();
}

bool SensorMesh::showColorGradient() const
{
    switch (colorGradientVisibility()) {
    case ShowColorGradient::Never:
        return false;
    case ShowColorGradient::Dynamically: {
        if (!isVisible() || !connectedRigid())
            return false;
        if (!dynamic_cast<const SphLiquidSolver*>(firstFluid()))
            return false;
        return m_colorMapper.m_keys.size() == 3 && m_colorMapper.m_keys[2].m_value > m_colorMapper.m_keys[0].m_value;
    }
    default:
        return true;
    }
}

bool SensorMesh::enableMeshColoring() const
{
    if (behavior() == NodeState::inactive || !isVisible() || !connectedRigid())
        return false;
    return firstFluid() != nullptr;
}

void SensorMesh::colorizeRigidParticles(SphRigid* rigid)
{
    // A solid that is not this sensor's is left alone before anything of it is looked up.
    if (!rigid || rigid != connectedRigid())
        return;
    BufferSet* set = rigid->singularParticles(false);
    if (!set)
        throwCritical<std::invalid_argument>("Buffer Color does not exist!");
    Color32* colors = set->getTypedBuffer<Color32>("Color")->typedData();

    prepareLazyAccess();
    if (m_automaticRange) {
        const SensorPlanePropertyStatistics& statistics
            = m_fluidProperties.m_mappers[static_cast<std::size_t>(m_fluidProperties.m_propertyMapper)]->statistics();
        const double lo = statistics.min;
        const double hi = statistics.max;
        const auto setKey = [&](std::size_t key, double value) {
            double& stored = m_colorMapper.m_keys[key].m_value;
            if (std::isnan(stored) || std::isnan(value) || stored != value) {
                stored = value;
                rigid->m_colorsOutdated = true;
            }
        };
        setKey(0, lo);
        setKey(2, hi);
        setKey(1, (lo + hi) * 0.5);
    }

    const float* values = m_rigidBuffersAttached ? m_sensorData.data() : nullptr;
    const std::size_t count = std::min(rigid->getNumParticles(), set->numItems());
    const std::size_t measured = values ? std::min(count, m_sensorData.buffer()->size()) : 0;
    const Color32 own = rigid->color();
    const ColorMapper& mapper = m_colorMapper;
    const auto n = static_cast<std::int64_t>(count);
#pragma omp parallel for schedule(static)
    for (std::int64_t i = 0; i < n; ++i) {
        const auto index = static_cast<std::size_t>(i);
        const float v = index < measured ? values[index] : kNoNeighbors;
        colors[index] = v == kNoNeighbors ? own : mapper.interpolateColor(static_cast<double>(v));
    }
}

} // namespace Merix::Core
