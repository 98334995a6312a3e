#include "core/sensors/y_plus_sensor.h"

#include "core/objects/property_meta_info.h"
#include "core/objects/typed_connection_slot_impl.h"
#include "core/sensors/mesh_sensor_helper.h"
#include "core/solids/rigid_particle_subsampling.h"
#include "core/solids/sph_rigid.h"
#include "core/solids/uniform_rigid_sampling.h"

#include <QtCore/QDebug>

namespace Merix::Core {

YPlusSensor::YPlusSensor(PluginFactory* factory)
    : MeshSensorTypedBase(Units::Unit::dimensionless(), factory)
{
    rigidInputSlot().setNumAllowedConnections(1);
    rigidInputSlot().registerAddCallback([this](SphRigid* rigid) { onRigidConnected(rigid); });
    rigidInputSlot().registerCleanupCallback([this](SphRigid* rigid, bool sensorDestroyed, bool rigidDestroyed) {
        onRigidCleanup(rigid, sensorDestroyed, rigidDestroyed);
    });
    particlesInputSlot().registerAddCallback([this](ParticleProvider*) { onLiquidsChanged(); });
    particlesInputSlot().registerRemoveCallback([this](ParticleProvider*) { onLiquidsChanged(); });
    setNormalOptions(NormalOptions::TwoSided);
}

YPlusSensor::~YPlusSensor()
{
    // Emptied while the sensor is whole: the solid's clean-up calls into this class, which the base's slot would
    // reach only once this part is gone.
    rigidInputSlot().deleteAllConnections(true);
    QObject::disconnect(m_wallFunctionConnection);
    QObject::disconnect(m_transformConnection);
    m_mapData.reset();
}

void YPlusSensor::warnWithoutWallFunctions(SphRigid* rigid) const
{
    if (rigid->isInitialized() && !rigid->useMomentumWallFunction() && !rigid->useThermalWallFunction())
        qWarning().noquote().nospace() << objectName() << ": The connected rigid " << rigid->objectName()
                   << " does not have wall functions enabled.";
}

void YPlusSensor::onRigidConnected(SphRigid* rigid)
{
    rigid->increasePostprocessingColliderUseCount();
    rigid->addResamplingListener(this);
    notifyResampling(rigid);
    m_mapData = std::make_unique<MapData>(MapData { rigid, 0.0f, 0.0f });
    rigid->registerParticleNormalUser();
    updateLazy();
    QObject::disconnect(m_transformConnection);
    m_transformConnection = connect(
        rigid, &Spatial::globalTransformChanged, rigid, [this](const Math::matrix44d&) { updateLazy(); },
        Qt::DirectConnection);
    warnWithoutWallFunctions(rigid);
    QObject::disconnect(m_wallFunctionConnection);
    m_wallFunctionConnection = connect(
        rigid, &SphRigid::useWallFunctionChanged, rigid, [this, rigid](bool) { warnWithoutWallFunctions(rigid); },
        Qt::DirectConnection);
}

void YPlusSensor::onRigidCleanup(SphRigid* rigid, bool sensorDestroyed, bool rigidDestroyed)
{
    if (!rigidDestroyed) {
        rigid->unregisterParticleNormalUser();
        rigid->decreasePostprocessingColliderUseCount();
        removeRecords(*rigid);
        rigid->removeResamplingListener(this);
    }
    if (!sensorDestroyed) {
        m_mapData.reset();
        QObject::disconnect(m_transformConnection);
        QObject::disconnect(m_wallFunctionConnection);
        updateLazy();
        setStatisticsChanged();
    }
}

void YPlusSensor::notifyResampling(SphRigid* rigid)
{
    MeshSensorHelper::forEachLevelZeroCell(*rigid, [](RigidParticleSubsampling* cell) {
        if (!cell->findComponent<YPlusMapSamplingExtension>())
            cell->addComponent(std::make_unique<YPlusMapSamplingExtension>(cell));
    });
    updateLazy();
}

void YPlusSensor::setNormalOptions(NormalOptions options)
{
    m_normalOptions = options;
    synchronizeSensorData();
}

void YPlusSensor::setRadiusScale(double scale)
{
    m_radiusScale = scale;
    synchronizeSensorData();
}

void YPlusSensor::addProperties()
{
    MeshSensorBase::addProperties();
    addColoringProperties();
    addProperty(QStringLiteral("normalOptions"), QStringLiteral("direction pointing"), QStringLiteral("General"),
        QStringLiteral("OneSided ignores fluids in opposite normal direction and OneSided_Flipped in normal "
                       "direction. TwoSided measures both sides."),
        false);
    addProperty(QStringLiteral("radiusScale"), QStringLiteral("scaleRadius"), QStringLiteral("General"),
        QStringLiteral("Scales the radius of the sphere around a solid particle in which it can see fluid particles."),
        false);
}

void YPlusSensor::addPropertyGroups()
{
    MeshSensorBase::addPropertyGroups();
    addChildGroup(QStringLiteral("Coloring"), QStringLiteral("Appearance"), false);
}

} // namespace Merix::Core
