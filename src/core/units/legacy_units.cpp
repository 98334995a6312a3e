#include "core/units/legacy_units.h"

#include "core/units/unit_types.h"
#include "core/utility/error_reporting.h"

#include <stdexcept>
#include <string_view>
#include <utility>

namespace Merix::Core::Units {

std::string migrateLegacyUnitAbbreviation(const std::string& abbreviation)
{
    using namespace units;
    using namespace Types;
    static const std::pair<std::string_view, Unit> renamed[] = {
        { "kg/m^3", density::kilograms_per_cubic_meter() },
        { "%", concentration::percent() },
        { "Pa", pressure::pascals() },
        { "N", force::newtons() },
        { "Nm", torque::newton_meters() },
        { "W/m^2", WattsPerSquareMeter() },
        { "W/(m^2*K)", WattsPerSquareMeterKelvin() },
        { "1/s", frequency::hertz() },
        { "ratio", Unit::dimensionless() },
        { "m^3", volume::cubic_meters() },
        { "l", volume::liters() },
        { "ml", volume::milliliters() },
        { "m^3/s", CubicMetersPerSecond() },
        { "l/min", LitersPerMinute() },
        { "\u00b0C", temperature::celsius() },
        { "K", temperature::kelvin() },
        { "m^2", area::square_meters() },
        { "mm", length::millimeters() },
        { "cm", length::centimeters() },
        { "m", length::meters() },
        { "km", length::kilometers() },
        { "kg", mass::kilograms() },
        { "g", mass::grams() },
        { "m/s", velocity::meters_per_second() },
        { "km/h", velocity::kilometers_per_hour() },
        { "m/s^2", acceleration::meters_per_second_squared() },
        { "J", energy::joules() },
        { "h", time::hours() },
        { "s", time::seconds() },
        { "ms", time::milliseconds() },
        { "MB", data::megabytes() },
        { "GB", data::gigabytes() },
    };
    static constexpr std::string_view retired[] = { "\u00b0F", "dm", "inch", "kWh", "auto", "mo", "d" };

    for (const auto& [old, unit] : renamed) {
        if (abbreviation == old)
            return unit.abbreviation();
    }
    for (std::string_view old : retired) {
        if (abbreviation == old)
            throwCritical<std::runtime_error>("The unit '" + abbreviation + "' is not supported anymore.");
    }
    return abbreviation;
}

Unit migrateLength(const std::string& name)
{
    if (name == "Millimeter")
        return units::length::millimeters();
    if (name == "Centimeter")
        return units::length::centimeters();
    if (name == "Meter")
        return units::length::meters();
    if (name == "Kilometer")
        return units::length::kilometers();
    throw std::domain_error("\"" + name + "\" is not recognized as valid legacy length unit name.");
}

Unit migrateTemperature(const std::string& name)
{
    if (name == "Celsius")
        return units::temperature::celsius();
    if (name == "Kelvin")
        return units::temperature::kelvin();
    throw std::domain_error("\"" + name + "\" is not recognized as valid legacy temperature unit name.");
}

} // namespace Merix::Core::Units
