#include "core/units/units_manager.h"

#include "core/units/unit_types.h"
#include "core/utility/error_reporting.h"

#include <stdexcept>

namespace Merix::Core {

UnitsManager::UnitsManager()
    : m_dimensionless(Units::Unit::dimensionless())
{ }

template <class U>
void UnitsManager::initializeUnit(const QString& baseName, [[maybe_unused]] const QString& displayName)
{
    const Units::Unit unit = U();
    const Units::Category& category = unit.category();
    m_defaultUnits.emplace(category, unit);
    m_propertyCategories.emplace(baseName + QStringLiteral("Unit"), category);
}

void UnitsManager::addProperties()
{
    using namespace units;
    using namespace Units::Types;
    // In the order of the display names.
    initializeUnit<acceleration::meters_per_second_squared>("acceleration", "acceleration");
    initializeUnit<angle::degrees>("angle", "angle");
    initializeUnit<angular_velocity::degrees_per_second>("angularVelocity", "angular velocity");
    initializeUnit<area::square_meters>("area", "area");
    initializeUnit<NewtonSecondsPerMeter>("damperRate", "damper rate");
    initializeUnit<density::kilograms_per_cubic_meter>("density", "density");
    initializeUnit<PascalSeconds>("dynamicViscosity", "dynamic viscosity");
    initializeUnit<energy::joules>("energy", "energy");
    initializeUnit<force::newtons>("force", "force");
    initializeUnit<frequency::hertz>("frequency", "frequency");
    initializeUnit<JoulesPerKilogramKelvin>("heatCapacity", "heat capacity");
    initializeUnit<WattsPerSquareMeter>("heatFlux", "heat flux");
    initializeUnit<WattsPerSquareMeterKelvin>("heatTransferCoefficient", "heat transfer coefficient");
    initializeUnit<length::meters>("length", "length");
    initializeUnit<mass::kilograms>("mass", "mass");
    initializeUnit<data::megabytes>("memory", "memory");
    initializeUnit<KilogramMetersPerSecond>("momentum", "momentum");
    initializeUnit<KilogramSquareMeters>("momentOfInertia", "moment of inertia");
    initializeUnit<MillimetersPerMinute>("precipitationRate", "precipitation rate");
    initializeUnit<pressure::pascals>("pressure", "pressure");
    initializeUnit<NewtonsPerMeter>("surfaceTension", "surface tension");
    initializeUnit<temperature::kelvin>("temperature", "temperature");
    initializeUnit<WattsPerMeterKelvin>("thermalConductivity", "thermal conductivity");
    initializeUnit<time::seconds>("time", "time");
    initializeUnit<torque::newton_meters>("torque", "torque");
    initializeUnit<velocity::meters_per_second>("velocity", "velocity");
    initializeUnit<volume::cubic_meters>("volume", "volume");
    initializeUnit<CubicMetersPerSecond>("volumeFlowRate", "volume flow rate");
}

const Units::Unit& UnitsManager::defaultUnit(const Units::Category& category) const
{
    const auto entry = m_defaultUnits.find(category);
    return entry != m_defaultUnits.end() ? entry->second : category.baseUnit();
}

const Units::Unit& UnitsManager::defaultUnit(const Units::Unit& unit) const
{
    return defaultUnit(unit.category());
}

const Units::Unit& UnitsManager::queryDefaultUnit(const std::string& categoryName) const
{
    return m_defaultUnits.at(Units::Registry::Instance().queryCategory(categoryName));
}

void UnitsManager::setDefaultUnit(const Units::Unit& unit)
{
    const Units::Category& category = unit.category();
    const auto entry = m_defaultUnits.find(category);
    if (entry == m_defaultUnits.end())
        throwCritical<std::out_of_range>("Category \"" + category.name() + "\" is not known to the units manager.");
    if (entry->second != unit)
        entry->second = unit;
}

} // namespace Merix::Core
