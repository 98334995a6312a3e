#include "core/sensors/force_sensor.h"

#include "core/objects/property_meta_info.h"
#include "core/objects/typed_connection_slot_impl.h"
#include "core/sensors/force_sensor_pass_state.h"
#include "core/sensors/mesh_sensor_helper.h"
#include "core/solids/rigid_particle_subsampling.h"
#include "core/solids/sph_rigid.h"
#include "core/solids/uniform_rigid_sampling.h"
#include "core/solvers/sph_liquid_solver.h"

#include <QtCore/QDebug>

#include <units.h>


namespace Merix::Core {

ForceSensor::ForceSensor(PluginFactory* factory)
    : MeshSensorTypedBase(Units::Unit { units::pressure::pascals() }, factory)
    , m_centerOfRotationSlot(this, this)
    , m_passState(std::make_unique<ForceSensorPassState>())
{
    m_centerOfRotationSlot.setId(QStringLiteral("CenterOfRotation"));
    m_centerOfRotationSlot.setLabel(QStringLiteral("CenterOfRotation"));
    m_centerOfRotationSlot.setNumAllowedConnections(1);

    particlesInputSlot().registerCompatibilityTest(ParticlePostProcessorSlot::Input::TestTypeLamda<SphLiquidSolver> {});
    rigidInputSlot().registerAddCallback([this](SphRigid* rigid) { onRigidConnected(rigid); });
    rigidInputSlot().registerCleanupCallback([this](SphRigid* rigid, bool sensorDestroyed, bool rigidDestroyed) {
        onRigidCleanup(rigid, sensorDestroyed, rigidDestroyed);
    });
    particlesInputSlot().registerAddCallback([this](ParticleProvider*) { onLiquidsChanged(); });
    particlesInputSlot().registerRemoveCallback([this](ParticleProvider*) { onLiquidsChanged(); });
    m_centerOfRotationSlot.registerAddCallback([this](Spatial*) { updateLazy(); });
    m_centerOfRotationSlot.registerRemoveCallback([this](Spatial*) { updateLazy(); });
    addBuiltInSlot(&m_centerOfRotationSlot);
}

ForceSensor::~ForceSensor()
{
    // Emptied while the sensor is whole: the solid's clean-up calls into this class, which the base's slot would
    // reach only once this part is gone.
    rigidInputSlot().deleteAllConnections(true);
    m_centerOfRotationSlot.deleteAllConnections(true);
}

void ForceSensor::onRigidConnected(SphRigid* rigid)
{
    rigid->increasePostprocessingColliderUseCount();
    rigid->addResamplingListener(this);
    notifyResampling(rigid);
    m_mapData = std::make_unique<MapData>(MapData { rigid, 0.0f, 0.0f });
    updateLazy();
}

void ForceSensor::onRigidCleanup(SphRigid* rigid, bool sensorDestroyed, bool rigidDestroyed)
{
    // While the sensor is destroyed its own members are gone already.
    if (!sensorDestroyed)
        m_passState->forgetNeighbors();
    if (!rigidDestroyed) {
        rigid->decreasePostprocessingColliderUseCount();
        removeRecords(*rigid);
        rigid->removeResamplingListener(this);
    }
    if (!sensorDestroyed)
        m_mapData.reset();
}

void ForceSensor::notifyResampling(SphRigid* rigid)
{
    // The solid's samples are new: the smoothing's neighbour lists are found again.
    m_passState->forgetNeighbors();
    MeshSensorHelper::forEachLevelZeroCell(*rigid, [this](RigidParticleSubsampling* cell) {
        if (cell->findComponent<ForceMapSamplingExtension>())
            return;
        auto record = std::make_unique<ForceMapSamplingExtension>(cell);
        BufferSet& set = cell->particleSet();
        if (m_trackMaxPressure)
            set.setBufferEnabled(record->m_accumulatedMaxForce.buffer(), true);
        if (m_trackMaxShearStress)
            set.setBufferEnabled(record->m_accumulatedMaxShearStress.buffer(), true);
        cell->addComponent(std::move(record));
    });
    updateLazy();
}

const BufferSet::TypedBufferRef<float>& ForceSensor::visualizedData(ForceMapSamplingExtension* record)
{
    if (m_coloringMode == AccumulatedMaxPressure && m_trackMaxPressure)
        return record->m_accumulatedMaxForce;
    if (m_coloringMode == AccumulatedMaxShearStress && m_trackMaxShearStress)
        return record->m_accumulatedMaxShearStress;
    return record->m_currentForce;
}

QString ForceSensor::getColorGradientLabel() const
{
    return colorsPressure() ? QStringLiteral("Pressure") : QStringLiteral("Shear stress");
}

void ForceSensor::setColoringMode(ColoringMode mode)
{
    if (mode == m_coloringMode)
        return;
    m_coloringMode = mode;
    // While a file is read the flags come from the file itself.
    if (isInitialized()) {
        if (mode == AccumulatedMaxPressure && !m_trackMaxPressure) {
            qWarning().noquote()
                << "Automatically enabled property 'track max pressure' as this is required to visualize "
                   "the accumulated max pressure. If you are not interested in the accumulated max "
                   "pressure per particle, then disable it again to improve the performance.";
            setTrackMaxPressure(true);
        } else if (mode == AccumulatedMaxShearStress && !m_trackMaxShearStress) {
            qWarning().noquote()
                << "Automatically enabled property 'track max shear stress' as this is required to visualize the "
                   "accumulated max shear stress. If you are not interested in the accumulated max shear stress per "
                   "particle, then disable it again to improve the performance.";
            setTrackMaxShearStress(true);
        }
    }
    synchronizeSensorData();
}

void ForceSensor::setTracking(bool& flag, bool on, BufferSet::TypedBufferRef<float> ForceMapSamplingExtension::*column)
{
    flag = on;
    rigidInputSlot().forEachConnectedObject([on, column](SphRigid* rigid) {
        MeshSensorHelper::forEachLevelZeroCell(*rigid, [on, column](RigidParticleSubsampling* cell) {
            ForceMapSamplingExtension* record = cell->findComponent<ForceMapSamplingExtension>();
            if (!record)
                return;
            BufferSet::AbstractBuffer* buffer = (record->*column).buffer();
            if (buffer && buffer->isEnabled() != on)
                cell->particleSet().setBufferEnabled(buffer, on);
        });
    });
}

void ForceSensor::setTrackMaxPressure(bool on)
{
    if (on == m_trackMaxPressure)
        return;
    setTracking(m_trackMaxPressure, on, &ForceMapSamplingExtension::m_accumulatedMaxForce);
    if (isInitialized() && !on && m_coloringMode == AccumulatedMaxPressure) {
        setColoringMode(CurrentPressure);
        qWarning().noquote() << "Automatically set property 'coloring mode' to 'current pressure' because 'track max "
                                "pressure' has been switched off.";
    }
}

void ForceSensor::setTrackMaxShearStress(bool on)
{
    if (on == m_trackMaxShearStress)
        return;
    setTracking(m_trackMaxShearStress, on, &ForceMapSamplingExtension::m_accumulatedMaxShearStress);
    if (isInitialized() && !on && m_coloringMode == AccumulatedMaxShearStress) {
        setColoringMode(CurrentShearStress);
        qWarning().noquote() << "Automatically set property 'coloring mode' to 'current shear stress' because 'track "
                                "max shear stress' has been switched off.";
    }
}

void ForceSensor::addProperties()
{
    MeshSensorBase::addProperties();
    addColoringProperties();
    PropertyMetaInfo* mode
        = addProperty(QStringLiteral("coloringMode"), QStringLiteral("coloring mode"), QStringLiteral("Appearance"),
            QStringLiteral("Specifies whether the force sensor should be colored according to its current state or "
                           "according cumulated data over time."),
            false);
    mode->m_EnumInfo.m_DisplayNames[CurrentPressure] = "current pressure";
    mode->m_EnumInfo.m_DisplayNames[AccumulatedMaxPressure] = "cum. max. pressure";
    mode->m_EnumInfo.m_DisplayNames[CurrentShearStress] = "current shear stress";
    mode->m_EnumInfo.m_DisplayNames[AccumulatedMaxShearStress] = "cum. max. shear stress";
    addProperty(QStringLiteral("trackMaxPressure"), QStringLiteral("track max pressure"), QStringLiteral("General"),
        QStringLiteral("If enabled, each sensor sample will store the maximum pressure value over time."), true);
    addProperty(QStringLiteral("trackMaxShearStress"), QStringLiteral("track max shear stress"),
        QStringLiteral("General"),
        QStringLiteral("If enabled, each sensor sample will store the maximum shear stress value over time."), true);
    addProperty(QStringLiteral("showDetailedStatsInOSD"), QStringLiteral("show detailed forces"),
        QStringLiteral("OSD Settings"), QStringLiteral("If enabled, all the detailed forces are shown in the OSD."),
        false);
}

void ForceSensor::addPropertyGroups()
{
    MeshSensorBase::addPropertyGroups();
    addChildGroup(QStringLiteral("Coloring"), QStringLiteral("Appearance"), false);
}

Constants::ReturnType ForceSensor::saveFrameData(const SceneState&)
{
    if (!m_trackMaxPressure && !m_trackMaxShearStress)
        return Constants::ReturnType::ReturnSuccess;
    rigidInputSlot().forEachConnectedObject(
        [this](SphRigid* rigid) { saveRecordState(rigid, ForceMapSamplingExtension::kFlagAccumulatedMaxima); });
    return Constants::ReturnType::ReturnSuccess;
}

Constants::ReturnType ForceSensor::loadFrameData(const SceneState&)
{
    if (!m_trackMaxPressure && !m_trackMaxShearStress)
        return Constants::ReturnType::ReturnSuccess;
    rigidInputSlot().forEachConnectedObject(
        [this](SphRigid* rigid) { loadRecordState(rigid, ForceMapSamplingExtension::kFlagAccumulatedMaxima); });
    setStatisticsChanged();
    return Constants::ReturnType::ReturnSuccess;
}

} // namespace Merix::Core
