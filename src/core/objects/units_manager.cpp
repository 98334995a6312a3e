#include "core/objects/units_manager.h"

#include "core/objects/object.h"
#include "core/objects/property_meta_info.h"
#include "core/objects/quantity_info.h"
#include "core/units/unit_types.h"
#include "core/utility/error_reporting.h"

#include <QtCore/QVariant>

#include <stdexcept>

namespace Merix::Core {

UnitsManager::UnitsManager(Object* owner)
    : QObject(nullptr)
    , PropertyHolder(owner, QString())
{ }

UnitsManager::~UnitsManager() = default;

template <class U>
void UnitsManager::initializeUnit(const QString& baseName, const QString& displayName)
{
    const Units::Unit unit = U();
    const Units::Category& category = unit.category();
    m_defaultUnits.emplace(category, unit);
    const std::size_t alternatives = Units::Registry::Instance().compatibleUnits(unit).size();
    QString help = QStringLiteral("The default unit for ") + displayName + QStringLiteral(".");
    if (alternatives < 2)
        help += QStringLiteral(" Currently, there are no alternatives to choose from.");
    const QString name = baseName + QStringLiteral("Unit");
    PropertyMetaInfo* info = addProperty(name, displayName, QStringLiteral("Units"), help, false);
    info->m_Writable = alternatives > 1;
    m_propertyCategories.emplace(name, category);
}

void UnitsManager::addProperties()
{
    using namespace units;
    using namespace Units::Types;
    initializeUnit<acceleration::meters_per_second_squared>(
        QStringLiteral("acceleration"), QStringLiteral("acceleration"));
    initializeUnit<angle::degrees>(QStringLiteral("angle"), QStringLiteral("angle"));
    initializeUnit<angular_velocity::degrees_per_second>(
        QStringLiteral("angularVelocity"), QStringLiteral("angular velocity"));
    initializeUnit<area::square_meters>(QStringLiteral("area"), QStringLiteral("area"));
    initializeUnit<NewtonSecondsPerMeter>(QStringLiteral("damperRate"), QStringLiteral("damper rate"));
    initializeUnit<density::kilograms_per_cubic_meter>(QStringLiteral("density"), QStringLiteral("density"));
    initializeUnit<PascalSeconds>(QStringLiteral("dynamicViscosity"), QStringLiteral("dynamic viscosity"));
    initializeUnit<energy::joules>(QStringLiteral("energy"), QStringLiteral("energy"));
    initializeUnit<force::newtons>(QStringLiteral("force"), QStringLiteral("force"));
    initializeUnit<frequency::hertz>(QStringLiteral("frequency"), QStringLiteral("frequency"));
    initializeUnit<JoulesPerKilogramKelvin>(QStringLiteral("heatCapacity"), QStringLiteral("heat capacity"));
    initializeUnit<WattsPerSquareMeter>(QStringLiteral("heatFlux"), QStringLiteral("heat flux"));
    initializeUnit<WattsPerSquareMeterKelvin>(
        QStringLiteral("heatTransferCoefficient"), QStringLiteral("heat transfer coefficient"));
    initializeUnit<length::meters>(QStringLiteral("length"), QStringLiteral("length"));
    initializeUnit<mass::kilograms>(QStringLiteral("mass"), QStringLiteral("mass"));
    initializeUnit<data::megabytes>(QStringLiteral("memory"), QStringLiteral("memory"));
    initializeUnit<KilogramMetersPerSecond>(QStringLiteral("momentum"), QStringLiteral("momentum"));
    initializeUnit<KilogramSquareMeters>(QStringLiteral("momentOfInertia"), QStringLiteral("moment of inertia"));
    initializeUnit<MillimetersPerMinute>(QStringLiteral("precipitationRate"), QStringLiteral("precipitation rate"));
    initializeUnit<pressure::pascals>(QStringLiteral("pressure"), QStringLiteral("pressure"));
    initializeUnit<NewtonsPerMeter>(QStringLiteral("surfaceTension"), QStringLiteral("surface tension"));
    initializeUnit<temperature::kelvin>(QStringLiteral("temperature"), QStringLiteral("temperature"));
    initializeUnit<WattsPerMeterKelvin>(QStringLiteral("thermalConductivity"), QStringLiteral("thermal conductivity"));
    initializeUnit<time::seconds>(QStringLiteral("time"), QStringLiteral("time"));
    initializeUnit<torque::newton_meters>(QStringLiteral("torque"), QStringLiteral("torque"));
    initializeUnit<velocity::meters_per_second>(QStringLiteral("velocity"), QStringLiteral("velocity"));
    initializeUnit<volume::cubic_meters>(QStringLiteral("volume"), QStringLiteral("volume"));
    initializeUnit<CubicMetersPerSecond>(QStringLiteral("volumeFlowRate"), QStringLiteral("volume flow rate"));
}

void UnitsManager::addPropertyGroups()
{
    addTopLevelGroup(QStringLiteral("Units"), false);
}

void UnitsManager::addPropertyGroups(const QString& parentGroup)
{
    addChildGroup(QStringLiteral("Units"), parentGroup, false);
}

const Units::Unit& UnitsManager::defaultUnit(const Properties::QuantityInfo& info) const
{
    return info.isInitialized() ? defaultUnit(info.unit()) : m_dimensionless;
}

const Units::Unit& UnitsManager::defaultUnit(const PropertyMetaInfo& info) const
{
    return defaultUnit(info.m_QuantityInfo);
}

void UnitsManager::setDefaultUnit(const Units::Unit& unit)
{
    const Units::Category& category = unit.category();
    const auto entry = m_defaultUnits.find(category);
    if (entry == m_defaultUnits.end())
        throwCritical<std::out_of_range>("Category \"" + category.name() + "\" is not known to the units manager.");
    if (entry->second == unit)
        return;
    entry->second = unit;
    Q_EMIT unitChanged(unit);
}

void UnitsManager::setPropertyDefaultValuesFrom(const UnitsManager& other)
{
    for (const auto& [name, category] : m_propertyCategories)
        if (PropertyMetaInfo* info = m_owner->propertyMetaInfo(name))
            info->m_DefaultValue = QVariant::fromValue(other.defaultUnit(category.get()));
}

} // namespace Merix::Core
