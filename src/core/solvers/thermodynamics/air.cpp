#include "core/solvers/thermodynamics/air.h"

#include "core/objects/floating_point_range.h"
#include "core/objects/property_meta_info.h"
#include "core/objects/quantity_info.h"
#include "core/solids/sph_rigid.h"
#include "core/solvers/merix_solver.h"
#include "core/statistics/float_recorder.h"
#include "core/statistics/statistic_register_item.h"
#include "core/statistics/statistic_register_item_base.h"
#include "core/timing/scene_state.h"
#include "core/units/unit.h"
#include "core/units/unit_types.h"
#include "core/utility/error_reporting.h"
#include "core/utility/string_utils.h"

#include <QtCore/QDebug>

#include <cmath>
#include <stdexcept>
#include <utility>

namespace Merix::Core {

namespace AirDetail {

const QString kPhysicsGroup = QStringLiteral("Physics");
const QString kAirThermodynamicsGroup = QStringLiteral("Thermodynamics");
const QString kEvaporationGroup = QStringLiteral("Evaporation");

StatisticMetaInfo::Identifier noneStatistic(const char* name)
{
    return StatisticMetaInfo::Identifier(name, StatisticType::None());
}

} // namespace AirDetail

Air::Air(PluginFactory* factory)
    : m_airOutput(this, this)
    , m_triangleMeshInput(this, this)
{
    setFactory(factory);
    addBuiltInSlot(&m_airOutput);
    addBuiltInSlot(&m_triangleMeshInput);
    m_triangleMeshInput.registerAddCallback([this](SphRigid* solid) { onSolidConnected(solid); });
    m_triangleMeshInput.registerCleanupCallback([this](SphRigid* solid, bool airTornDown, bool solidTornDown) {
        onSolidCleanup(solid, airTornDown, solidTornDown);
    });
    // An air object takes neither force fields nor a material.
    forceFieldInputSlot().setNumAllowedConnections(0);
    materialInputSlot().setNumAllowedConnections(0);
    setShowStatistics(true);
    connect(
        this, &Spatial::globalTransformChanged, this, [this] { updateAABB(); }, Qt::DirectConnection);
    updateAABB();
}

Air::~Air()
{
    m_triangleMeshInput.deleteAllConnections(true);
    m_airOutput.deleteAllConnections(true);
}

// Settings.

void Air::registerStatistics()
{
    Physical::registerStatistics();
    m_statistics[kRelativeHumidity]
        = registerStatistic<units::concentration::percent, float>(AirDetail::noneStatistic("Relative Humidity"), " ");
    m_statistics[kAirVolume]
        = registerStatistic<units::volume::cubic_meters, float>(AirDetail::noneStatistic("Air Volume"), " ");
    m_statistics[kAirDensity] = registerStatistic<units::density::kilograms_per_cubic_meter, float>(
        AirDetail::noneStatistic("Air Density"), " ");
    m_statistics[kAirMass]
        = registerStatistic<units::mass::kilograms, float>(AirDetail::noneStatistic("Air Mass"), " ");
    m_statistics[kWaterVaporMass]
        = registerStatistic<units::mass::kilograms, float>(AirDetail::noneStatistic("Water Vapor Mass"), " ");
}

void Air::addProperties()
{
    Physical::addProperties();
    const auto add = [this](const char* name, const char* display, const QString& group, const char* description) {
        return addProperty(
            QString::fromLatin1(name), QString::fromLatin1(display), group, QString::fromLatin1(description), true);
    };
    const auto quantity = [](PropertyMetaInfo* info, Units::Unit unit, Properties::FloatingPointRange<double> range) {
        info->m_QuantityInfo = Properties::QuantityInfo(unit, range);
    };
    quantity(add("temperature", "temperature", AirDetail::kPhysicsGroup,
                 "Sets the temperature of the air. The boundary type of the air phase is assumed to be 'constant "
                 "temperature'."),
        Units::Unit(units::temperature::celsius {}),
        Properties::FloatingPointRange<double>::fromType(Properties::RangeType::AboveAbsoluteZero));
    quantity(add("pressure", "pressure", AirDetail::kEvaporationGroup, "Air pressure."),
        Units::Unit(units::pressure::pascals {}),
        Properties::FloatingPointRange<double>::fromType(Properties::RangeType::NonNegative));
    quantity(add("windSpeed", "wind speed", AirDetail::kEvaporationGroup, "Wind speed above the free surface."),
        Units::Unit(units::velocity::meters_per_second {}),
        Properties::FloatingPointRange<double>::fromType(Properties::RangeType::NonNegative));
    add("waterVaporControlMode", "water vapor control mode", AirDetail::kEvaporationGroup,
        "Specifies how the relative humidity is determined. For the volume-based methods, it is derived from the "
        "water vapor within the air volume. For mode 'trimesh', the volume is defined by the connected solids.");
    quantity(add("relativeHumidity", "relative humidity", AirDetail::kEvaporationGroup,
                 "Relative humidity given in percent."),
        Units::Unit(units::concentration::percent {}), Properties::FloatingPointRange<double>(0.0, 100.0));
    quantity(add("volume", "volume", AirDetail::kEvaporationGroup, "The volume that is occupied by the air object. "),
        Units::Unit(units::volume::cubic_meters {}),
        Properties::FloatingPointRange<double>::fromType(Properties::RangeType::NonNegative));
    add("thermodynamicsEnabled", "thermodynamics", AirDetail::kAirThermodynamicsGroup,
        "Enables/disables the thermal interaction of this air object with other thermally enabled objects.");
    quantity(
        add("heatCapacity", "heat capacity", AirDetail::kAirThermodynamicsGroup, "The specific heat capacity of the air."),
        Units::Unit(Units::Types::JoulesPerKilogramKelvin {}),
        Properties::FloatingPointRange<double>::fromType(Properties::RangeType::NonNegative));
    quantity(add("thermalConductivity", "thermal conductivity", AirDetail::kAirThermodynamicsGroup,
                 "The property for air to conduct heat."),
        Units::Unit(Units::Types::WattsPerMeterKelvin {}),
        Properties::FloatingPointRange<double>::fromType(Properties::RangeType::NonNegative));
    enableDisableProperties();
}

void Air::addPropertyGroups()
{
    Physical::addPropertyGroups();
    addChildGroup(AirDetail::kAirThermodynamicsGroup, AirDetail::kPhysicsGroup, false);
    addChildGroup(AirDetail::kEvaporationGroup, AirDetail::kPhysicsGroup, false);
    setPropertyGroupExpanded(AirDetail::kPhysicsGroup, true);
    enableDisableProperties();
}

void Air::enableDisableProperties()
{
    Physical::enableDisableProperties();
    setShowInPropertyEditor("heatCapacity", thermodynamicsEnabled());
    setShowInPropertyEditor("thermalConductivity", thermodynamicsEnabled());
    setPropertyGroupEnabled(QStringLiteral("Time Stepping"), false);
}

void Air::setThermodynamicsEnabled(bool on)
{
    if (on != thermodynamicsEnabled())
        setThermodynamicSystemType(on ? ThermoEnums::ThermodynamicSystemType::ConstantTemperature
                                      : ThermoEnums::ThermodynamicSystemType::None);
}

void Air::setThermodynamicSystemType(ThermoEnums::ThermodynamicSystemType type)
{
    if (type != ThermoEnums::ThermodynamicSystemType::None
        && type != ThermoEnums::ThermodynamicSystemType::ConstantTemperature)
        throwCritical<std::runtime_error>("For the air object only system types None or ConstantTemperature are "
                                          "supported. Automatically reset to old value.");
    if (type == m_systemType)
        return;
    m_systemType = type;
    enableDisableProperties();
}

void Air::setWaterVaporControlMode(WaterVaporControlMode mode)
{
    m_waterVaporControlMode = mode;
    m_boundariesDirty = true;
    validateWaterVaporControlMode();
    enableDisableProperties();
    updateAABBVisibility();
}

void Air::validateWaterVaporControlMode()
{
    if (m_waterVaporControlMode == TriMesh && m_triangleMeshInput.size() == 0)
        qWarning().noquote() << "Please connect a solid to the air object when using 'TriMesh' as water vapor "
                                "control mode.";
}

void Air::setRelativeHumidity(double value)
{
    // Written so that NaN fails the range test too.
    if (!(value >= 0.0 && value <= 100.0))
        throwCritical<std::runtime_error>("Relative humidity must have a value between 0 and 100!");
    m_relativeHumidity = value;
    if (m_waterVaporControlMode == Humidity)
        m_currentRelativeHumidity = value;
}

void Air::setVolume(double value)
{
    if (!(value >= 0.0))
        throwCritical<std::runtime_error>("Please set a positive number for the volume.");
    m_volume = value;
}

// State.

bool Air::isActive(bool update)
{
    if (update)
        updateWorldTransform();
    return behavior() == NodeState::active;
}

bool Air::sceneInitialized() const
{
    const SceneContext* owner = sceneContext();
    return owner && owner->sceneNode().isInitialized();
}

QString Air::sceneTimeText() const
{
    const SceneContext* owner = sceneContext();
    return StringUtils::timeToString(
        owner ? owner->sceneState().m_time : 0.0, StringUtils::Auto, 0, StringUtils::Seconds, 4);
}

void Air::updatePhysicalQuantities()
{
    m_airVolume = m_volume;
    m_airDensity = m_pressure / (kGasConstant * (m_temperature + 273.15));
    m_airMass = m_volume * m_airDensity;
}

void Air::initializeWaterVaporMass()
{
    updatePhysicalQuantities();
    m_waterVaporMass = 0.01 * m_currentRelativeHumidity * m_airMass;
}

void Air::prepareForSimulation()
{
    // The transform may have changed without a signal (outside an initialised scene): rebuild from it.
    updateAABB();
    m_boundariesDirty = true;
    updateGeometricBoundaries();
    updateAABBVisibility();
    if (m_waterVaporControlMode == Humidity) {
        m_currentRelativeHumidity = m_relativeHumidity;
        m_resumeTime = -1.0;
        m_resumeRelativeHumidity = -1.0;
    } else {
        const SceneContext* owner = sceneContext();
        const double t = owner ? owner->sceneState().m_time : 0.0;
        bool resumed = false;
        if (m_resumeTime >= 0.0 && t > 0.0) {
            if (std::abs(m_resumeRelativeHumidity - m_relativeHumidity) <= 9.999999974752427e-7 && m_resumeTime <= t) {
                m_currentRelativeHumidity = loadStatistic(AirDetail::noneStatistic("Relative Humidity"),
                    static_cast<float>(t), static_cast<float>(m_relativeHumidity), true, true);
                resumed = true;
            } else {
                qWarning().noquote().nospace()
                    << "Initial relative humidity seems to be changed since last run. Resuming simulation with "
                       "relative humidty of "
                    << m_relativeHumidity << " at time " << t << "sec.";
            }
        }
        if (!resumed) {
            m_currentRelativeHumidity = m_relativeHumidity;
            m_resumeRelativeHumidity = m_relativeHumidity;
            m_resumeTime = t;
            clearStatisticData(AirDetail::noneStatistic("Relative Humidity"));
            clearStatisticData(AirDetail::noneStatistic("Water Vapor Mass"));
        }
    }
    initializeWaterVaporMass();
}

void Air::computeStatistics()
{
    if (m_waterVaporControlMode == Humidity) {
        m_waterVaporMass = m_currentRelativeHumidity / 100.0 * m_airMass;
    } else if (std::abs(m_airMass) >= 2.220446049250313e-15) {
        m_currentRelativeHumidity = m_waterVaporMass / m_airMass * 100.0;
        if (m_currentRelativeHumidity > 100.0)
            qWarning().noquote()
                << "The combination of the air object volume and the simulation frame rate led to a relative "
                   "humidity > 100% within one simulation step. Please increase the air object volume or the "
                   "simulation frame rate.";
    }
    const double values[kStatisticCount]
        = { m_currentRelativeHumidity, m_airVolume, m_airDensity, m_airMass, m_waterVaporMass };
    for (std::size_t k = 0; k < kStatisticCount; ++k) {
        if (!m_statistics[k])
            continue;
        m_statistics[k]->updateForAverageReduction();
        m_statistics[k]->logFloat(static_cast<float>(values[k]));
    }
}

Constants::ReturnType Air::loadFrameData(const SceneState& state)
{
    setStatisticsChanged();
    if (m_resumeCheckPending) {
        const FloatRecorder* recorder = statisticsRecorder();
        const double t0 = recorder ? recorder->minTimestamp() : 0.0;
        const float v
            = loadStatistic(AirDetail::noneStatistic("Relative Humidity"), static_cast<float>(t0), -1.0f, true, true);
        if (v >= 0.0f) {
            m_resumeTime = t0;
            m_resumeRelativeHumidity = v;
        }
        qInfo().noquote().nospace() << "initialized air object rel humidity with " << m_resumeTime << " and "
                                    << m_resumeRelativeHumidity;
        m_resumeCheckPending = false;
    }
    return Physical::loadFrameData(state);
}

bool Air::initInstance(Constants::InitMode mode)
{
    Physical::initInstance(mode);
    if (mode == Constants::InitMode::FromData && scene()) {
        updateAABB();
        updateAABBVisibility();
        if (m_waterVaporControlMode != Humidity)
            m_resumeCheckPending = true;
    }
    return true;
}

// Region.

bool Air::updateAABB()
{
    const Math::matrix44d& world = transform();
    const auto corner = [&world](double c) {
        const Math::vec4d p = world * Math::vec4d(c, c, c, 1.0);
        return Math::vec3f(
            static_cast<float>(p[0] / p[3]), static_cast<float>(p[1] / p[3]), static_cast<float>(p[2] / p[3]));
    };
    const AABB box(corner(-0.5), corner(0.5));
    setAABB(box);
    if (m_waterVaporControlMode != TriMesh)
        boundingboxTransformChanged();
    return box.isValid();
}

void Air::boundingboxTransformChanged()
{
    m_boundariesDirty = true;
    if (sceneInitialized())
        updateGeometricBoundaries();
}

void Air::setBoxes(std::vector<OBB> boxes)
{
    m_geometricBoundaries = std::move(boxes);
    m_boundariesDirty = false;
}

const std::vector<OBB>& Air::getGeometricBoundaries()
{
    updateGeometricBoundaries();
    return m_geometricBoundaries;
}

void Air::updateGeometricBoundaries()
{
    if (m_boundariesDirty)
        m_geometricBoundaries.clear();
    else if (!m_geometricBoundaries.empty())
        return;
    if (m_waterVaporControlMode == TriMesh) {
        m_triangleMeshInput.forEachConnectedObject([this](SphRigid* solid) {
            const IndexedTriMesh& mesh = solid->triangleMesh();
            OBB box = OBB::computeBestFitting(mesh.getPositions().data(), mesh.getNumVertices());
            const Math::vec3f& half = box.halfExtents();
            for (int k = 0; k < 3; ++k)
                if (!(half[k] >= 0.0f))
                    return;
            solid->updateWorldTransform();
            const Math::matrix44d& m = solid->transform();
            Math::matrix33f rotation;
            for (int c = 0; c < 3; ++c) {
                const double length
                    = std::sqrt(m(0, c) * m(0, c) + m(1, c) * m(1, c) + m(2, c) * m(2, c) + m(3, c) * m(3, c));
                const double divisor = length < 1e-6 ? 1.0 : length;
                for (int r = 0; r < 3; ++r)
                    rotation(r, c) = static_cast<float>(m(r, c) / divisor);
            }
            box.rotate(rotation);
            const Math::vec3d position = solid->globalPosition();
            box.setCenter(box.center()
                + Math::vec3f(
                    static_cast<float>(position[0]), static_cast<float>(position[1]), static_cast<float>(position[2])));
            const Math::vec3d& scale = solid->scale();
            box.setHalfExtents(Math::vec3f(half[0] * static_cast<float>(scale[0]),
                half[1] * static_cast<float>(scale[1]), half[2] * static_cast<float>(scale[2])));
            m_geometricBoundaries.push_back(box);
        });
        if (m_geometricBoundaries.empty()) {
            m_boundariesDirty = false;
            qWarning().noquote() << "Water vapor control mode set to TriMesh, but no triangle mesh has been "
                                    "connected to the air object yet.";
            return;
        }
        for (std::size_t i = 0; i < m_geometricBoundaries.size(); ++i)
            for (std::size_t j = i + 1; j < m_geometricBoundaries.size(); ++j)
                if (m_geometricBoundaries[i].intersectsOBB(m_geometricBoundaries[j]))
                    qWarning().noquote() << objectName()
                            + QStringLiteral(": The axis-aligned bounding boxes of the connected solids "
                                             "do overlap.");
        m_boundariesDirty = false;
        return;
    }
    if (aabb().isValid())
        m_geometricBoundaries.push_back(OBB(aabb()));
    m_boundariesDirty = false;
}

void Air::updateAABBVisibility()
{
    m_aabbVisible = true;
    if (m_waterVaporControlMode != TriMesh)
        return;
    m_airOutput.forEachConnectedObject([this](ParticleReceiver* peer) {
        if (auto* liquid = dynamic_cast<MerixSolver*>(peer); liquid && liquid->performEvaporation())
            m_aabbVisible = false;
    });
}

bool Air::overlaps(Air* other)
{
    if (!other)
        return false;
    updateGeometricBoundaries();
    const std::vector<OBB>& theirs = other->getGeometricBoundaries();
    for (const OBB& mine : m_geometricBoundaries)
        for (const OBB& box : theirs)
            if (mine.intersectsOBB(box)) {
                qWarning().noquote() << QStringLiteral("A bounding box of ") + objectName()
                        + QStringLiteral(" intersects a bounding box of ") + other->objectName();
                return true;
            }
    return false;
}

void Air::onSolidConnected(SphRigid* solid)
{
    solid->increaseColliderRequirementCount();
    solid->increasePostprocessingColliderUseCount();
    connect(
        solid, &Spatial::globalTransformChanged, this, [this] { boundingboxTransformChanged(); }, Qt::DirectConnection);
    boundingboxTransformChanged();
    updateAABBVisibility();
}

void Air::onSolidCleanup(SphRigid* solid, bool airTornDown, bool solidTornDown)
{
    if (solid && !solidTornDown) {
        solid->decreaseColliderRequirementCount();
        solid->decreasePostprocessingColliderUseCount();
        QObject::disconnect(solid, &Spatial::globalTransformChanged, this, nullptr);
    }
    if (airTornDown)
        return;
    boundingboxTransformChanged();
    updateAABBVisibility();
    validateWaterVaporControlMode();
}

} // namespace Merix::Core
