#pragma once

// The compile-time units behind the engine's 64 units: the units library's own where it has them, the
// rest composed here. Only code that names a compile-time unit includes this header (the library header
// is part of the precompiled header of the core and of the tests).

#include "core/units/unit.h"

#include <units.h>

#include <ratio>
#include <string>

namespace Merix::Core::Units {

namespace Types {

using SquareMillimeters = units::squared<units::length::millimeters>;
using KilogramSquareMeters = units::compound_unit<units::mass::kilograms, units::area::square_meters>;
using MillimetersPerSecond = units::compound_unit<units::length::millimeters, units::inverse<units::time::seconds>>;
using GramsPerCubicCentimeter
    = units::compound_unit<units::mass::grams, units::inverse<units::cubed<units::length::centimeters>>>;
using CubicMetersPerSecond = units::compound_unit<units::volume::cubic_meters, units::inverse<units::time::seconds>>;
using CubicMillimetersPerSecond
    = units::compound_unit<units::volume::cubic_millimeters, units::inverse<units::time::seconds>>;
using LitersPerMinute = units::compound_unit<units::volume::liters, units::inverse<units::time::minutes>>;
using MillilitersPerMinute = units::compound_unit<units::volume::milliliters, units::inverse<units::time::minutes>>;
using MillimetersPerMinute = units::compound_unit<units::length::millimeters, units::inverse<units::time::minutes>>;
using PascalSeconds = units::compound_unit<units::pressure::pascals, units::time::seconds>;
using NewtonsPerMeter = units::compound_unit<units::force::newtons, units::inverse<units::length::meters>>;
using JoulesPerKilogramKelvin = units::compound_unit<units::energy::joules, units::inverse<units::mass::kilograms>,
    units::inverse<units::temperature::kelvin>>;
using JoulesPerGramKelvin = units::compound_unit<units::energy::joules, units::inverse<units::mass::grams>,
    units::inverse<units::temperature::kelvin>>;
using WattsPerSquareMeter = units::compound_unit<units::power::watts, units::inverse<units::area::square_meters>>;
using MilliwattsPerSquareMeter = units::milli<WattsPerSquareMeter>;
using KilowattsPerSquareMeter = units::kilo<WattsPerSquareMeter>;
using WattsPerSquareMeterKelvin = units::compound_unit<units::power::watts, units::inverse<units::area::square_meters>,
    units::inverse<units::temperature::kelvin>>;
using WattsPerMeterKelvin = units::compound_unit<units::power::watts, units::inverse<units::length::meters>,
    units::inverse<units::temperature::kelvin>>;
using NewtonSecondsPerMeter
    = units::compound_unit<units::force::newtons, units::time::seconds, units::inverse<units::length::meters>>;
using KilogramMetersPerSecond
    = units::compound_unit<units::mass::kilograms, units::length::meters, units::inverse<units::time::seconds>>;

} // namespace Types

/// An SI prefix as the dimensionless compile-time unit of its factor.
template <class Ratio>
using Prefix = units::unit<Ratio, units::category::scalar_unit>;

/// The SI symbol of a prefix ("m" for milli, "µ" for micro).
std::string prefixAbbreviation(const Prefix<std::pico>&);
std::string prefixAbbreviation(const Prefix<std::nano>&);
std::string prefixAbbreviation(const Prefix<std::micro>&);
std::string prefixAbbreviation(const Prefix<std::milli>&);
std::string prefixAbbreviation(const Prefix<std::centi>&);
std::string prefixAbbreviation(const Prefix<std::deci>&);
std::string prefixAbbreviation(const Prefix<std::deca>&);
std::string prefixAbbreviation(const Prefix<std::hecto>&);
std::string prefixAbbreviation(const Prefix<std::kilo>&);
std::string prefixAbbreviation(const Prefix<std::mega>&);
std::string prefixAbbreviation(const Prefix<std::giga>&);
std::string prefixAbbreviation(const Prefix<std::tera>&);

} // namespace Merix::Core::Units
