#include "core/sensors/mesh_sensor.h"

#include "core/objects/coloring_properties.h"
#include "core/objects/property_meta_info.h"
#include "core/objects/typed_connection_slot_impl.h"
#include "core/sensors/mesh_sensor_base.h"
#include "core/sensors/wet_map_sampling_extension.h"
#include "core/solids/rigid_particle_subsampling.h"
#include "core/solids/sph_rigid.h"
#include "core/utility/file_system_helper.h"

#include <QtCore/QDebug>

#include <units.h>

#include <atomic>
#include <memory>

namespace Merix::Core {

MeshSensor::MeshSensor(PluginFactory* factory)
    : ParticleSensor(factory)
    , m_rigidSlot(this, this)
    , m_colorGradientUnit(units::time::second_t::unit_type {})
{
    m_rigidSlot.setNumAllowedConnections(1);
    m_rigidSlot.registerCompatibilityTest(MeshSensorConnectionFilter(this));
    m_rigidSlot.registerAddCallback([this](SphRigid* rigid) { onRigidConnected(rigid); });
    m_rigidSlot.registerCleanupCallback(
        [this](SphRigid* rigid, bool, bool rigidDestroyed) { onRigidDisconnected(rigid, rigidDestroyed); });
    addBuiltInSlot(&m_rigidSlot);

    m_colorMapper.m_exponent = 1.0;
    m_colorMapper.setZeroAlphaOutOfRange(false);
    clippingInputSlot().setNumAllowedConnections(0);

    particlesInputSlot().registerAddCallback([this](ParticleProvider*) { onFluidChanged(); });
    particlesInputSlot().registerRemoveCallback([this](ParticleProvider*) { onFluidChanged(); });

    m_frameDataItem = registerStorage(Storage::frameAndRigidBased(this, Storage::Category::Results)
                                          .objectDir()
                                          .rigidNameDir()
                                          .frameRigidNameFile(QStringLiteral("mxstate")));
    m_csvItem = registerStorage(
        Storage::viewFrameBased(this, Storage::Category::Results).objectDir().frameFile(QStringLiteral("csv")));
}

// The solid input separates a still connected solid when it is destroyed, while the sensor still answers as one.
MeshSensor::~MeshSensor() = default;

void MeshSensor::addProperties()
{
    ParticleSensor::addProperties();
    addColoringProperties();
    forPropertyIfExisting("minColoringRange",
        [](PropertyMetaInfo* info) { info->m_DisplayName = QStringLiteral("minimum wetting time"); });
    forPropertyIfExisting("midColoringRange",
        [](PropertyMetaInfo* info) { info->m_DisplayName = QStringLiteral("middle wetting time"); });
    forPropertyIfExisting("maxColoringRange",
        [](PropertyMetaInfo* info) { info->m_DisplayName = QStringLiteral("maximum wetting time"); });

    addProperty(QStringLiteral("wetColor"), QStringLiteral("wet color"), QStringLiteral("Coloring (binary)"),
        QStringLiteral("Color used to mark wet parts of the mesh."), false);
    addProperty(QStringLiteral("wettingMode"), QStringLiteral("show wetting"), QStringLiteral("Appearance"),
        QStringLiteral("Defines which wetting is shown for the mesh."), false);
    addProperty(QStringLiteral("wettingTimeEnabled"), QStringLiteral("track wetting time"), QStringLiteral("General"),
        QStringLiteral("If enabled, data for recording the wetting time of fluids on the surface are generated and "
                       "stored."),
        false);
    PropertyMetaInfo* threshold = addProperty(QStringLiteral("saturationThreshold"),
        QStringLiteral("saturation threshold"), QStringLiteral("General"),
        QStringLiteral("Sets the time a sensor sample has to be in contact with fluid before it is considered to be "
                       "saturated."),
        false);
    threshold->m_ShowInPropertyEditor = m_wettingTimeEnabled;
    threshold->m_ForceExposeToPython = true;
    forPropertyIfExisting("color", [](PropertyMetaInfo* info) { info->m_ShowInPropertyEditor = false; });
    enableDisablePropertyGroups();
}

void MeshSensor::addColoringProperties()
{
    ColoringProperties::addThreeKeyProperties(*this, m_automaticRange);
}

void MeshSensor::addPropertyGroups()
{
    ParticleSensor::addPropertyGroups();
    addChildGroup(QStringLiteral("Coloring (binary)"), QStringLiteral("Appearance"), true);
    addChildGroup(QStringLiteral("Coloring"), QStringLiteral("Appearance"), true);
    setPropertyGroupEnabled(QStringLiteral("Transformation"), false);
}

void MeshSensor::enableDisablePropertyGroups()
{
    setPropertyGroupEnabled(QStringLiteral("Coloring"), m_wettingMode == WettingTime);
    setPropertyGroupEnabled(QStringLiteral("Coloring (binary)"), m_wettingMode != WettingTime);
}

void MeshSensor::updateColorRangePropertyVisibility()
{
    ColoringProperties::setRangeWritable(*this, m_automaticRange);
}

void MeshSensor::setWetMapChanged()
{
    m_rigidSlot.forEachConnectedObject([](SphRigid* rigid) {
        if (rigid)
            rigid->m_colorsOutdated = true;
    });
}

void MeshSensor::setWetColor(const Color32& color)
{
    if (color != m_wetColor) {
        m_wetColor = color;
        setWetMapChanged();
    }
}

void MeshSensor::setShowWetting(WetMapToRender mode)
{
    if (mode == m_wettingMode)
        return;
    m_wettingMode = mode;
    if (isInitialized() && mode == WettingTime && !m_wettingTimeEnabled) {
        setWettingTimeEnabled(true);
        qWarning().noquote() << "Automatically enabled property 'track wetting time' as this is required to "
                                "visualize WettingTime. If you are not interested in the wetting time then disable "
                                "it again to improve the performance.";
    }
    setStatisticsChanged();
    setWetMapChanged();
    enableDisablePropertyGroups();
}

void MeshSensor::setWettingTimeEnabled(bool enabled)
{
    if (enabled == m_wettingTimeEnabled)
        return;
    m_wettingTimeEnabled = enabled;
    if (PropertyMetaInfo* info = propertyMetaInfo(QStringLiteral("saturationThreshold")))
        info->m_ShowInPropertyEditor = enabled;
    m_rigidSlot.forEachConnectedObject([enabled](SphRigid* rigid) {
        if (!rigid)
            return;
        forEachInUseCell(*rigid, [enabled](RigidParticleSubsampling& cell) {
            if (auto* record = cell.findComponent<WetMapSamplingExtension>())
                record->setWettingTimeEnabled(enabled);
        });
    });
    if (isInitialized() && !enabled && m_wettingMode == WettingTime) {
        setShowWetting(CurrentWetting);
        qWarning().noquote() << "Automatically set property 'show wetting' to 'CurrentWetting' because 'track "
                                "wetting time' has been switched off.";
    }
    showHideStatistics();
}

void MeshSensor::attachExtensions(SphRigid* rigid)
{
    const bool trackTime = m_wettingTimeEnabled;
    forEachInUseCell(*rigid, [trackTime](RigidParticleSubsampling& cell) {
        if (!cell.findComponent<WetMapSamplingExtension>())
            cell.addComponent(std::make_unique<WetMapSamplingExtension>(&cell, trackTime));
    });
}

void MeshSensor::onRigidConnected(SphRigid* rigid)
{
    rigid->increasePostprocessingColliderUseCount();
    rigid->addResamplingListener(this);
    attachExtensions(rigid);
    updateLazy();
}

void MeshSensor::onRigidDisconnected(SphRigid* rigid, bool rigidDestroyed)
{
    // A solid that goes takes its cells and their records with it.
    if (rigidDestroyed || !rigid)
        return;
    rigid->decreasePostprocessingColliderUseCount();
    forEachInUseCell(*rigid, [](RigidParticleSubsampling& cell) {
        while (cell.findComponent<WetMapSamplingExtension>())
            cell.removeComponent<WetMapSamplingExtension>();
    });
    rigid->removeResamplingListener(this);
}

void MeshSensor::onFluidChanged()
{
    if (scene())
        updateLazy();
    m_rigidSlot.forEachConnectedObject([](SphRigid* rigid) {
        if (rigid)
            rigid->updateMeshColoringState();
    });
}

void MeshSensor::notifyResampling(SphRigid* rigid)
{
    attachExtensions(rigid);
    setWetMapChanged();
}

double MeshSensor::getSamplingRelevanceMetric(const RigidParticleSubsampling& cell) const
{
    const auto* record = cell.findComponent<WetMapSamplingExtension>();
    return record && cell.isGenerated() && record->m_anyWetted.load(std::memory_order_relaxed) ? 0.0 : 1.0;
}

void MeshSensor::reset()
{
    m_rigidSlot.forEachConnectedObject([](SphRigid* rigid) {
        if (!rigid)
            return;
        forEachInUseCell(*rigid, [](RigidParticleSubsampling& cell) {
            if (auto* record = cell.findComponent<WetMapSamplingExtension>())
                record->reset();
        });
    });
    setWetMapChanged();
}

SphRigid* MeshSensor::connectedRigid() const
{
    SphRigid* first = nullptr;
    m_rigidSlot.forEachConnectedObject([&first](SphRigid* rigid) { first = first ? first : rigid; });
    return first;
}

std::string MeshSensor::frameDataPath(SphRigid* rigid) const
{
    // The solid's frame, not the sensor's: the file belongs to the solid's state.
    return m_frameDataItem->absolutePath(Storage::FrameRigidValues { rigid->getCurrentObjectFrame(), rigid })
        .toUtf8()
        .toStdString();
}

Constants::ReturnType MeshSensor::saveFrameData(const SceneState&)
{
    m_rigidSlot.forEachConnectedObject([this](SphRigid* rigid) {
        if (!rigid)
            return;
        // Without a cache directory there is no file to write.
        const std::string path = frameDataPath(rigid);
        if (path.empty())
            return;
        FileSystemHelper::ensureDirForFile(QString::fromStdString(path));
        rigid->serializeSubsamplingExtensionToDisk(path, WetMapSamplingExtension::kFlagFrameData, false);
    });
    return Constants::ReturnType::ReturnSuccess;
}

Constants::ReturnType MeshSensor::loadFrameData(const SceneState&)
{
    if (m_rigidSlot.size() == 0)
        return Constants::ReturnType::ReturnSuccess;
    m_rigidSlot.forEachConnectedObject([this](SphRigid* rigid) {
        const std::string path = rigid ? frameDataPath(rigid) : std::string();
        if (path.empty())
            return;
        // Cells loaded from worker threads (lazy sampling) report at the same time.
        std::atomic<bool> changed = false;
        rigid->loadSubsamplingExtensionFromDisk(path, WetMapSamplingExtension::kFlagFrameData,
            [&changed](RigidParticleSubsampling& cell, bool loaded) {
                auto* record = cell.findComponent<WetMapSamplingExtension>();
                if (record && record->m_anyWetted.exchange(loaded, std::memory_order_relaxed) != loaded)
                    changed.store(true, std::memory_order_relaxed);
            });
        if (changed.load(std::memory_order_relaxed))
            rigid->updateRelevantSubsamplings();
    });
    showHideStatistics();
    setStatisticsChanged();
    return Constants::ReturnType::ReturnSuccess;
}

void MeshSensor::refreshConnectedRigidColoring()
{
    m_rigidSlot.forEachConnectedObject([](SphRigid* rigid) {
        if (rigid)
            rigid->updateMeshColoringState();
    });
    setWetMapChanged();
}

Constants::ReturnType MeshSensor::setBehavior(NodeState state)
{
    const bool wasInactive = behavior() == NodeState::inactive;
    const Constants::ReturnType result = ParticleSensor::setBehavior(state);
    if (wasInactive != (behavior() == NodeState::inactive))
        refreshConnectedRigidColoring();
    return result;
}

void MeshSensor::setRenderMode(RenderMode mode)
{
    const bool wasInvisible = renderMode() == RenderMode::invisible;
    ParticleSensor::setRenderMode(mode);
    if (wasInvisible != (renderMode() == RenderMode::invisible))
        refreshConnectedRigidColoring();
}

void MeshSensor::onColoringChanged()
{
    setStatisticsChanged();
    setWetMapChanged();
}

void MeshSensor::setAutomaticRange(bool automatic)
{
    if (automatic == m_automaticRange)
        return;
    m_automaticRange = automatic;
    onColoringChanged();
    updateColorRangePropertyVisibility();
}

void MeshSensor::setColoringKeyValue(std::size_t key, double value)
{
    if (storeRangeValue(key, value))
        onColoringChanged();
}

void MeshSensor::setColoringKeyColor(std::size_t key, const Color32& color)
{
    storeRangeColor(key, color);
    onColoringChanged();
}

void MeshSensor::setColoringExponent(double exponent)
{
    if (storeRangeExponent(exponent))
        onColoringChanged();
}

} // namespace Merix::Core
