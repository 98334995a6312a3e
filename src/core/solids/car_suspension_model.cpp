#include "core/solids/car_suspension_model.h"
#include "core/solids/car_suspension_model_walk.h"

#include "core/geometry/indexed_tri_mesh.h"
#include "core/geometry/line_geometry.h"
#include "core/objects/floating_point_range.h"
#include "core/objects/property_meta_info.h"
#include "core/objects/quantity_info.h"
#include "core/parallel/executable_settings.h"
#include "core/solids/sph_rigid.h"
#include "core/statistics/statistic_register_item.h"
#include "core/timing/scene_state.h"
#include "core/units/unit_types.h"
#include "core/utility/error_reporting.h"

#include <stdexcept>

namespace Merix::Core {

using Math::vec3d;
using Math::vec3f;

namespace {

using Properties::FloatingPointRange;
using Properties::QuantityInfo;
using Properties::RangeType;

constexpr std::size_t kItemsPerAxle = 6;
constexpr std::size_t kWheelbaseItem = 12;

QuantityInfo quantity(Units::Unit unit, RangeType range)
{
    return QuantityInfo(unit, FloatingPointRange<double>::fromType(range));
}

} // namespace

CarSuspensionModel::CarSuspensionModel(PluginFactory* factory)
    : m_frontAxleSlot(this, this)
    , m_rearAxleSlot(this, this)
    , m_configurationObserver(std::make_shared<DirtyFlag::Observer>())
    , m_lines(std::make_unique<LineGeometry>())
    , m_drivingArrow(std::make_unique<IndexedTriMesh>())
    , m_upArrow(std::make_unique<IndexedTriMesh>())
{
    setFactory(factory);
    m_axles[0].axleName = "Front";
    m_axles[1].axleName = "Rear";
    const std::array<TriangleMeshSlot::Input*, 2> slots { &m_frontAxleSlot, &m_rearAxleSlot };
    const std::array<const char*, 2> labels { "FrontAxleTriangleMesh", "RearAxleTriangleMesh" };
    for (std::size_t k = 0; k < slots.size(); ++k) {
        TriangleMeshSlot::Input* slot = slots[k];
        slot->setId(QString::fromLatin1(labels[k]));
        slot->setLabel(QString::fromLatin1(labels[k]));
        slot->registerAddCallback([this](SphRigid* solid) {
            m_drawablesDirty = true;
            m_partitioningDirty = true;
            if (solid)
                connect(solid, &Spatial::globalTransformChanged, this, &CarSuspensionModel::setDirtyIfNotSimulating,
                    Qt::UniqueConnection);
        });
        slot->registerRemoveCallback([this](SphRigid* solid) {
            m_drawablesDirty = true;
            m_partitioningDirty = true;
            if (solid)
                disconnect(solid, &Spatial::globalTransformChanged, this, &CarSuspensionModel::setDirtyIfNotSimulating);
        });
        addBuiltInSlot(slot);
    }
    setShowStatistics(true);
    setColor(Color32(255, 100, 0, 255));
    setRenderMode(RenderMode::invisible);
}

CarSuspensionModel::~CarSuspensionModel()
{
    // The bases' destructors change the scene, which must no longer reach this node's handlers. The solids stay
    // guided: the node does not hand back what it moved.
    if (SceneContext* owner = sceneContext())
        disconnect(&owner->sceneNode(), nullptr, this, nullptr);
    m_rearAxleSlot.deleteAllConnections(true);
    m_frontAxleSlot.deleteAllConnections(true);
}

void CarSuspensionModel::setSprungMass(double mass)
{
    if (mass == m_sprungMass || !(mass > 0.0))
        return;
    m_sprungMass = mass;
    m_partitioningDirty = true;
}

void CarSuspensionModel::setWeightDistribution(double distribution)
{
    if (distribution == m_weightDistribution || !(distribution > 0.0 && distribution < 1.0))
        return;
    m_weightDistribution = distribution;
    m_drawablesDirty = true;
    m_partitioningDirty = true;
}

void CarSuspensionModel::setCenterOfMassHeight(double height)
{
    if (height == m_centerOfMassHeight)
        return;
    m_centerOfMassHeight = height;
    m_drawablesDirty = true;
    m_partitioningDirty = true;
}

void CarSuspensionModel::setReferencePoint(ReferencePoint point)
{
    m_referencePoint = point;
    enableDisableProperties();
}

void CarSuspensionModel::setMappedUnit(MappedUnit unit)
{
    if (unit == m_mappedUnit)
        return;
    m_mappedUnit = unit;
    enableDisableProperties();
}

void CarSuspensionModel::setNonlinearSprings(bool on)
{
    if (on == m_nonlinearSprings)
        return;
    m_nonlinearSprings = on;
    enableDisableProperties();
}

void CarSuspensionModel::setNonlinearDampers(bool on)
{
    if (on == m_nonlinearDampers)
        return;
    m_nonlinearDampers = on;
    enableDisableProperties();
}

void CarSuspensionModel::setDirtyIfNotSimulating()
{
    if (const SceneContext* owner = sceneContext(); owner && !owner->sceneState().m_isSimulating)
        m_partitioningDirty = true;
}

void CarSuspensionModel::reset()
{
    Physical::reset();
    m_partitioningDirty = true;
    // A new run reports a spring without stiffness again.
    m_warnedSpringCoefficient = false;
}

void CarSuspensionModel::addProperties()
{
    Physical::addProperties();
    const QString general = QStringLiteral("General");
    PropertyMetaInfo* info = addProperty(QStringLiteral("sprungMass"), QStringLiteral("sprung mass"), general,
        QStringLiteral("The mass of all sprung parts of the car."), true);
    info->m_QuantityInfo = quantity(Units::Unit(units::mass::kilograms {}), RangeType::Positive);
    info = addProperty(QStringLiteral("weightDistribution"), QStringLiteral("weight distribution"), general,
        QStringLiteral("Front-to-rear weight distribution (of all sprung parts of the car). For example, set to 0.6 "
                       "for a distribution of 60:40 which will move the center-of-mass more to the front."),
        true);
    info->m_QuantityInfo = quantity(Units::Unit(units::dimensionless::scalar {}), RangeType::UnitInterval);
    info = addProperty(QStringLiteral("centerOfMassHeight"), QStringLiteral("center of mass height"), general,
        QStringLiteral(
            "Defines the height of the center of mass (of all sprung parts of the car) relative to the wheelbase."),
        false);
    info->m_QuantityInfo = quantity(Units::Unit(units::length::meters {}), RangeType::Unbounded);

    addSuspensionProperties(QStringLiteral("front"));
    addSuspensionProperties(QStringLiteral("rear"));

    info = addProperty(QStringLiteral("referencePoint"), QStringLiteral("reference point"),
        QStringLiteral("Suspension"),
        QStringLiteral("If set to 'compressed state', a spring deflection of zero corresponds to the spring "
                       "configuration under axle load (given the gravity). If set to 'uncompressed state', the sprung "
                       "mass will cause a deflection of the spring. In both cases, the geometric configuration of the "
                       "car must reflect this initial state."),
        false);
    info->m_EnumInfo.m_DisplayNames[CompressedState] = "compressed state";
    info->m_EnumInfo.m_DisplayNames[UncompressedState] = "uncompressed state";
    addProperty(QStringLiteral("mappedUnit"), QStringLiteral("mapped"), QStringLiteral("Nonlinear Springs"),
        QStringLiteral("Specifies the quantity the spring deflection curve maps against."), false);
    addProperty(QStringLiteral("nonlinearSprings"), QStringLiteral("nonlinear springs"),
        QStringLiteral("Nonlinear Springs"),
        QStringLiteral("If enabled, the spring parameter can be keyframed based on the deflection of the spring. For "
                       "the unit of the this parameter, see 'mapped'."),
        false);
    addProperty(QStringLiteral("nonlinearDampers"), QStringLiteral("nonlinear dampers"),
        QStringLiteral("Nonlinear Dampers"),
        QStringLiteral("If enabled, the damper coefficient can be keyframed based on the velocity of the damper."),
        false);
    enableDisableProperties();
}

void CarSuspensionModel::addSuspensionProperties(const QString& prefix)
{
    struct Row
    {
        const char* suffix;
        const char* displayName;
        Units::Unit unit;
        RangeType range;
        bool keyable;
        const char* before;
        const char* after;
        const char* keyedOver; ///< the quantity of a nonlinear characteristic, else null
    };
    const Units::Unit metre(units::length::meters {});
    const Units::Unit stiffness(Units::Types::NewtonsPerMeter {});
    const Units::Unit damping(Units::Types::NewtonSecondsPerMeter {});
    const Units::Unit newton(units::force::newtons {});
    const Row rows[] = {
        { "CompressionMax", "max. spring compression", metre, RangeType::NonNegative, true,
            "Defines the per-wheel maximum possible compressive deflection of the ",
            " axle springs relative to the static deflection.", nullptr },
        { "ExpansionMax", "max. spring expansion", metre, RangeType::NonNegative, true,
            "Defines the per-wheel maximum possible expansive deflection of the ",
            " axle springs relative to the static deflection.", nullptr },
        { "SpringConstant", "spring constant", stiffness, RangeType::NonNegative, false,
            "Defines the per-wheel spring constant for the ", " left and right suspension.", nullptr },
        { "DamperConstant", "damper coefficient", damping, RangeType::NonNegative, false,
            "Defines the damper coefficient for the ", " left and right suspension.", nullptr },
        { "SpringNonlinear", "nonlinear spring force", newton, RangeType::Unbounded, false,
            "Defines the per-wheel nonlinear spring force for the ", " left and right suspension.", "deflection" },
        { "SpringNonlinearCoefficient", "nonlinear spring coefficient", stiffness, RangeType::Unbounded, false,
            "Defines the per-wheel nonlinear spring coefficient for the ", " left and right suspension.",
            "deflection" },
        { "DamperNonlinear", "nonlinear damper coefficient", damping, RangeType::Unbounded, false,
            "Defines the per-wheel nonlinear damper coefficient for the ", " left and right suspension.", "velocity" },
    };
    QString group = prefix;
    group[0] = group[0].toUpper();
    for (const Row& row : rows) {
        PropertyMetaInfo* info = addProperty(prefix + QLatin1String(row.suffix), QLatin1String(row.displayName), group,
            QLatin1String(row.before) + prefix + QLatin1String(row.after), row.keyable);
        info->m_QuantityInfo = quantity(row.unit, row.range);
        if (row.keyedOver) {
            info->m_KeyframeInfo.m_MappedQuantity = QLatin1String(row.keyedOver);
            info->m_KeyframeInfo.m_MappedUnit = QLatin1String(row.keyedOver) == QLatin1String("velocity")
                ? Units::Unit(units::velocity::meters_per_second {})
                : metre;
        }
    }
}

void CarSuspensionModel::addPropertyGroups()
{
    Physical::addPropertyGroups();
    const QString suspension = QStringLiteral("Suspension");
    addTopLevelGroup(suspension, true);
    for (const char* child : { "Nonlinear Springs", "Nonlinear Dampers", "Front", "Rear" })
        addChildGroup(QLatin1String(child), suspension, false);
    setPropertyGroupEnabled(QStringLiteral("Time Stepping"), false);
    setPropertyGroupEnabled(QStringLiteral("Physics"), false);
    setPropertyGroupExpanded(QStringLiteral("Front"), true);
    setPropertyGroupExpanded(QStringLiteral("Rear"), true);
    // The node's own transform is computed from the suspension, not edited.
    setPropertyGroupEnabled(QStringLiteral("Transformation"), false);
}

void CarSuspensionModel::enableDisableProperties()
{
    Physical::enableDisableProperties();
    setShowInPropertyEditor("mappedUnit", m_nonlinearSprings);
    setShowInPropertyEditor("frontSpringConstant", !m_nonlinearSprings);
    setShowInPropertyEditor("rearSpringConstant", !m_nonlinearSprings);
    setShowInPropertyEditor("frontDamperConstant", !m_nonlinearDampers);
    setShowInPropertyEditor("rearDamperConstant", !m_nonlinearDampers);
    const bool forceCurve = m_nonlinearSprings && m_mappedUnit == Force;
    const bool coefficientCurve = m_nonlinearSprings && m_mappedUnit == Coefficient;
    setShowInPropertyAndKeyframeEditor("frontSpringNonlinear", forceCurve);
    setShowInPropertyAndKeyframeEditor("rearSpringNonlinear", forceCurve);
    setShowInPropertyAndKeyframeEditor("frontSpringNonlinearCoefficient", coefficientCurve);
    setShowInPropertyAndKeyframeEditor("rearSpringNonlinearCoefficient", coefficientCurve);
    setShowInPropertyAndKeyframeEditor("frontDamperNonlinear", m_nonlinearDampers);
    setShowInPropertyAndKeyframeEditor("rearDamperNonlinear", m_nonlinearDampers);
}

void CarSuspensionModel::registerStatistics()
{
    Physical::registerStatistics();
    using Identifier = StatisticMetaInfo::Identifier;
    const auto id = [](const std::string& name) { return Identifier(name, StatisticType::None()); };
    for (std::size_t k = 0; k < m_axles.size(); ++k) {
        const std::string suffix = " " + m_axles[k].axleName;
        StatisticRegisterItemBase** items = &m_statistics[k * kItemsPerAxle];
        items[0] = registerStatistic<units::length::meters, float>(id("Deflection" + suffix), " ");
        items[1] = registerStatistic<units::force::newtons, float>(id("Fluid Pressure Force" + suffix), " ");
        items[2] = registerStatistic<units::force::newtons, float>(id("Gravity Force" + suffix), " ");
        items[3] = registerStatistic<units::force::newtons, float>(id("Spring Force" + suffix), " ");
        items[4] = registerStatistic<units::force::newtons, float>(id("Damper Force" + suffix), " ");
        items[5] = registerStatistic<units::velocity::meters_per_second, float>(id("Velocity" + suffix), " ");
        for (std::size_t i = 3; i < kItemsPerAxle; ++i)
            items[i]->setGranularImpl(true);
    }
    m_statistics[kWheelbaseItem] = registerStatistic<units::length::meters, float>(id("Wheelbase"), " ");
    m_statistics[kWheelbaseItem]->setGranularImpl(true);
}

bool CarSuspensionModel::initInstance(Constants::InitMode mode)
{
    const bool initialized = Physical::initInstance(mode);
    if (!initialized)
        return initialized;
    if (SceneContext* owner = sceneContext()) {
        // addObserver registers an observer once and raises its flag then.
        owner->changeFlag().addObserver(m_configurationObserver);
        if (!ExecutableSettings::Instance()->hostModeFlag)
            owner->connectSceneChanged(
                this, [this] { updateConfiguration(false); }, Qt::DirectConnection);
    }
    updateConfiguration(true);
    return initialized;
}

Constants::ReturnType CarSuspensionModel::loadFrameData(const SceneState& state)
{
    if (!state.m_isSimulating) {
        const auto time = static_cast<float>(state.m_time);
        for (SuspensionAxle& record : m_axles) {
            const std::string suffix = " " + record.axleName;
            const auto id = [&suffix](const char* name) {
                return StatisticMetaInfo::Identifier(name + suffix, StatisticType::None());
            };
            // A time the history holds no state of (the start before any run, a reset) shows the start state, the
            // spring at rest, whatever was shown before: the next run starts from it.
            record.deflection = loadStatistic(id("Deflection"), time, 0.0f, false, true);
            record.deflectionVelocity = loadStatistic(id("Velocity"), time, 0.0f, false, true);
        }
        setTransform();
    }
    setStatisticsChanged();
    return Physical::loadFrameData(state);
}

// Placement.

void CarSuspensionModel::repositionParentTransform(Spatial* group, const vec3f& target)
{
    bool isAncestor = false;
    for (Spatial* node = transformParent(); node && !isAncestor; node = node->transformParent())
        isAncestor = node == group;
    if (!group || !isAncestor)
        throwCritical<std::runtime_error>("CarSuspensionModel::repositionParentTransform: The transform group given "
                                          "as first parameter is no transform parent of the car suspension model.");
    const double distribution = m_weightDistribution;
    const double height = m_centerOfMassHeight;
    setWeightDistribution(0.5);
    setCenterOfMassHeight(0.0);
    setTransform();

    SceneContext* owner = sceneContext();
    const std::vector<Spatial*> ownChildren = CarSuspensionDetail::transformChildren(*this);
    CarSuspensionDetail::detach(*this, ownChildren, owner);
    const std::vector<Spatial*> groupChildren = CarSuspensionDetail::transformChildren(*group);
    CarSuspensionDetail::detach(*group, groupChildren, owner);
    group->setPosition(vec3d(target[0], target[1], target[2]));
    setPivot_FixPosition(vec3d(0.0, 0.0, 0.0));
    setPosition(vec3d(0.0, 0.0, 0.0));
    CarSuspensionDetail::attach(*group, groupChildren, owner);
    CarSuspensionDetail::attach(*this, ownChildren, owner);

    setWeightDistribution(distribution);
    setCenterOfMassHeight(height);
    setTransform();
}

} // namespace Merix::Core
