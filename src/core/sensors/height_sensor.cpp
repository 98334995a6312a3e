// The height sensor as an object: its settings, its connections to one solid and to liquids, the height records
// on the solid's cells and the statistics. The measurement lives in height_sensor_measurement.cpp, the surface
// identification in height_sensor_surface.cpp, the march in height_sensor_march.cpp and the export in
// height_sensor_export.cpp.

#include "core/sensors/height_sensor.h"
#include "core/sensors/mesh_sensor_helper.h"

#include "core/objects/floating_point_range.h"
#include "core/objects/property_meta_info.h"
#include "core/objects/quantity_info.h"
#include "core/solids/rigid_particle_subsampling.h"
#include "core/solids/sph_rigid.h"
#include "core/solids/uniform_rigid_sampling.h"
#include "core/solvers/sph_liquid_solver.h"
#include "core/solvers/surface_particle_kernels.h"
#include "core/statistics/statistic_register_item.h"
#include "core/statistics/statistic_type.h"

#include <units.h>

#include <algorithm>

namespace Merix::Core {

namespace {

/// Every cell of the samplings queried at level 0: the level-0 sampling and those serving every level.
template <class F>
void forEachLevelZeroCell(SphRigid* rigid, F&& visit)
{
    rigid->forEachColliderCell([&visit](RigidParticleSubsampling* cell) {
        if (cell && cell->sampling() && cell->sampling()->isSimulationLevel())
            visit(cell);
    });
}

} // namespace

HeightSensor::HeightSensor(PluginFactory* factory)
    : MeshSensorTypedBase<HeightMapSamplingExtension>(Units::Unit(units::length::meters()), factory)
{
    clippingInputSlot().setNumAllowedConnections(0);
    rigidInputSlot().setNumAllowedConnections(1);
    rigidInputSlot().registerAddCallback([this](SphRigid* rigid) { rigidConnected(rigid); });
    rigidInputSlot().registerCleanupCallback([this](SphRigid* rigid, bool sensorDestroyed, bool rigidDestroyed) {
        rigidCleanup(rigid, sensorDestroyed, rigidDestroyed);
    });

    ParticlePostProcessorSlot::Input& liquids = particlesInputSlot();
    liquids.registerCompatibilityTest(ParticlePostProcessorSlot::Input::TestTypeLamda<SphLiquidSolver> {});
    liquids.registerAddCallback([this](ParticleProvider*) { liquidChanged(); });
    liquids.registerRemoveCallback([this](ParticleProvider* provider) {
        SurfaceParticles::releaseColumnsOf(m_heldColumns, provider, this);
        liquidChanged();
    });
    liquids.registerCleanupCallback([this](ParticleProvider* provider, bool, bool) {
        SurfaceParticles::releaseColumnsOf(m_heldColumns, provider, this);
    });

    setRayNormalOptions(RayNormalOptions::TwoSided);
}

HeightSensor::~HeightSensor()
{
    QObject::disconnect(m_rigidTransformConnection);
    // Both inputs are emptied here, while their callbacks still reach this sensor: the solid's records and uses go
    // with the solid's connection, the liquids' columns with theirs.
    rigidInputSlot().deleteAllConnections(true);
    particlesInputSlot().deleteAllConnections(true);
    for (const SurfaceParticles::HeldColumns& held : m_heldColumns)
        SurfaceParticles::releaseColumns(*held.columns, this);
    m_heldColumns.clear();
    FluidDataList().swap(m_fluidData);
}

void HeightSensor::registerStatistics()
{
    MeshSensorTypedBase::registerStatistics();
    using StatisticMetaInfoId = StatisticMetaInfo::Identifier;
    m_culledStatistic = registerStatistic<units::dimensionless::scalar, float>(
        StatisticMetaInfoId("Culled Non-surface Particles", StatisticType::None()), " ");
    m_identifyTiming = registerTiming<units::time::milliseconds, float>(
        StatisticMetaInfoId("Identify Surface Particles", StatisticType::None()), " ");
    m_identifyTiming->setAdvancedImpl(true);
    m_minHeightStatistic
        = registerStatistic<units::length::meters, float>(StatisticMetaInfoId("Height", StatisticType::Minimum()), " ");
    m_maxHeightStatistic
        = registerStatistic<units::length::meters, float>(StatisticMetaInfoId("Height", StatisticType::Maximum()), " ");
    m_avgHeightStatistic
        = registerStatistic<units::length::meters, float>(StatisticMetaInfoId("Height", StatisticType::Average()), " ");
    m_coveredAreaStatistic = registerStatistic<units::area::square_meters, float>(
        StatisticMetaInfoId("Covered Area", StatisticType::None()), " ");
}

void HeightSensor::addProperties()
{
    MeshSensorBase::addProperties();
    addColoringProperties();
    const QString group = QStringLiteral("Height estimation");
    const auto nonNegative = [](PropertyMetaInfo* info) {
        info->m_QuantityInfo = Properties::QuantityInfo(Units::Unit::dimensionless(),
            Properties::FloatingPointRange<double>::fromType(Properties::RangeType::NonNegative));
        return info;
    };
    nonNegative(addProperty(QStringLiteral("heightThreshold"), QStringLiteral("height threshold"), group,
        QStringLiteral(
            "Height between fluid and rigid that still counts the fluid as on top. Multiplied with spacing."),
        false));
    nonNegative(addProperty(QStringLiteral("zStepFactor"), QStringLiteral("sampling rate"), group,
        QStringLiteral("A lower sampling rate trades accuracy for performance. Multiplied with spacing."), false));
    nonNegative(addProperty(QStringLiteral("smoothingRadiusFactor"), QStringLiteral("smoothing radius factor"), group,
                    QStringLiteral("Particles inside radius*spacing are considered for smoothing height."), false))
        ->m_Visibility
        = Visibility::Advanced;
    nonNegative(addProperty(QStringLiteral("minNeighborCountForCulling"), QStringLiteral("min culling neighbor count"),
        group,
        QStringLiteral("Sets the neighbor count threshold above particles inside the fluid volume may be selected for "
                       "efficient culling. In normal cases it should never be necessary to change this, but you may "
                       "try to increase it when experiencing holes in the fluid surface."),
        false));
    addProperty(QStringLiteral("rayNormalOptions"), QStringLiteral("direction pointing"), group,
        QStringLiteral("OneSided measures height in normal direction and OneSided_Flipped in inverted normal "
                       "direction. TwoSided measures both sides and outputs the maximum. Custom measures in a "
                       "user-defined direction."),
        false);
    addProperty(QStringLiteral("localTransform"), QStringLiteral("local transform"), group,
        QStringLiteral("If on, the direction is relative to the mesh. Otherwise, it will be global."), false);
    addProperty(QStringLiteral("rayDirection"), QStringLiteral("direction"), group,
        QStringLiteral("Sets the direction in which to measure."), false)
        ->m_QuantityInfo
        = Properties::QuantityInfo(Units::Unit::dimensionless(),
            Properties::FloatingPointRange<double>::fromType(Properties::RangeType::Unbounded));
    updateSpecifyRayDirectionPropertyVisibility();
}

void HeightSensor::addPropertyGroups()
{
    MeshSensorBase::addPropertyGroups();
    addTopLevelGroup(QStringLiteral("Height estimation"), true);
    addChildGroup(QStringLiteral("Coloring"), QStringLiteral("Appearance"), false);
}

bool HeightSensor::initInstance(Constants::InitMode mode)
{
    if (!Spatial::initInstance(mode))
        return false;
    if (mode == Constants::InitMode::New) {
        const bool yUp = MeshSensorHelper::sceneHasYUp(*this);
        setRayDirection(yUp ? Math::vec3d(0.0, 1.0, 0.0) : Math::vec3d(0.0, 0.0, 1.0));
    }
    return true;
}

void HeightSensor::setSmoothingRadiusFactor(double factor)
{
    m_smoothingRadiusFactor = factor;
    synchronizeSensorData();
}

void HeightSensor::setZStepFactor(double factor)
{
    m_zStepFactor = factor;
    synchronizeSensorData();
}

void HeightSensor::setHeightThreshold(double threshold)
{
    m_heightThreshold = threshold;
    synchronizeSensorData();
}

void HeightSensor::setMinNeighborCountForCulling(int count)
{
    m_minNeighborCountForCulling = count;
    synchronizeSensorData();
}

void HeightSensor::setRayNormalOptions(RayNormalOptions options)
{
    m_rayNormalOptions = options;
    updateSpecifyRayDirectionPropertyVisibility();
    synchronizeSensorData();
}

void HeightSensor::setRayDirection(const Math::vec3d& direction)
{
    m_rayDirection = direction;
    synchronizeSensorData();
}

void HeightSensor::setLocalTransform(bool local)
{
    m_localTransform = local;
    synchronizeSensorData();
}

void HeightSensor::updateSpecifyRayDirectionPropertyVisibility()
{
    const bool custom = m_rayNormalOptions == RayNormalOptions::Custom;
    setShowInPropertyEditor("rayDirection", custom);
    setShowInPropertyEditor("localTransform", custom);
}

void HeightSensor::notifyResampling(SphRigid* rigid)
{
    forEachLevelZeroCell(rigid, [](RigidParticleSubsampling* cell) {
        if (!cell->findComponent<HeightMapSamplingExtension>())
            cell->addComponent(std::make_unique<HeightMapSamplingExtension>(cell));
    });
    setLazyUpdateRequired();
}

void HeightSensor::rigidConnected(SphRigid* rigid)
{
    rigid->increasePostprocessingColliderUseCount();
    rigid->addResamplingListener(this);
    notifyResampling(rigid);
    m_mapData = std::make_unique<MapData>(MapData { rigid, 0.0f, 0.0f });
    rigid->registerParticleNormalUser();
    setLazyUpdateRequired();
    QObject::disconnect(m_rigidTransformConnection);
    m_rigidTransformConnection = connect(
        rigid, &Spatial::globalTransformChanged, rigid, [this](const Math::matrix44d&) { setLazyUpdateRequired(); },
        Qt::DirectConnection);
}

void HeightSensor::rigidCleanup(SphRigid* rigid, bool sensorDestroyed, bool rigidDestroyed)
{
    if (!rigidDestroyed) {
        rigid->unregisterParticleNormalUser();
        rigid->decreasePostprocessingColliderUseCount();
        forEachLevelZeroCell(
            rigid, [](RigidParticleSubsampling* cell) { cell->removeComponent<HeightMapSamplingExtension>(); });
        rigid->removeResamplingListener(this);
    }
    if (sensorDestroyed)
        return;
    m_mapData.reset();
    QObject::disconnect(m_rigidTransformConnection);
    setLazyUpdateRequired();
    setStatisticsChanged();
}

void HeightSensor::liquidChanged()
{
    setLazyUpdateRequired();
    setStatisticsChanged();
    if (SphRigid* rigid = connectedRigid())
        rigid->updateMeshColoringState();
}

void HeightSensor::takeSceneCollider()
{
    m_collider = dynamic_cast<BVHCollider*>(MeshSensorHelper::sceneCollider(*this));
}

// Statistics.

void HeightSensor::HeightStatistics::addHeightStatsAtRelativePosition(const double& height, const double& area)
{
    minHeight = std::min(minHeight, height);
    maxHeight = std::max(maxHeight, height);
    avgHeight += height;
    coveredArea += area;
    hasData = true;
}

HeightSensor::HeightStatistics& HeightSensor::HeightStatistics::operator+=(const HeightStatistics& other)
{
    minHeight = std::min(minHeight, other.minHeight);
    maxHeight = std::max(maxHeight, other.maxHeight);
    avgHeight += other.avgHeight;
    coveredArea += other.coveredArea;
    minValue = std::min(minValue, other.minValue);
    maxValue = std::max(maxValue, other.maxValue);
    hasData = hasData || other.hasData;
    return *this;
}

void HeightSensor::HeightStatistics::finalizeStatistics(bool)
{
    if (hasData) {
        avgHeight /= static_cast<double>(numSamples);
        return;
    }
    minHeight = maxHeight = avgHeight = coveredArea = minValue = maxValue = 0.0;
}

void HeightSensor::HeightStatistics::write(HeightSensor* sensor) const
{
    const auto log = [](StatisticRegisterItemBase* item, double value) {
        if (!item)
            return;
        item->updateForAverageReduction();
        item->logFloat(static_cast<float>(value));
    };
    log(sensor->m_minHeightStatistic, minHeight);
    log(sensor->m_maxHeightStatistic, maxHeight);
    log(sensor->m_avgHeightStatistic, avgHeight);
    log(sensor->m_coveredAreaStatistic, coveredArea);
}

} // namespace Merix::Core
