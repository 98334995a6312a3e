#include "core/units/unit.h"

#include "core/units/categorized_unit.h"
#include "core/units/unit_types.h"
#include "core/utility/error_reporting.h"

#include <numbers>
#include <stdexcept>
#include <typeinfo>

namespace Merix::Core::Units {

namespace {

// In the order the categories are created.
enum CategoryIndex {
    kDimensionless,
    kLength,
    kArea,
    kVolume,
    kTime,
    kMass,
    kMomentOfInertia,
    kVelocity,
    kAngularVelocity,
    kAcceleration,
    kForce,
    kEnergy,
    kPressure,
    kTorque,
    kDensity,
    kTemperature,
    kFrequency,
    kVolumeFlowRate,
    kPrecipitationRate,
    kDynamicViscosity,
    kSurfaceTension,
    kIsobaricMassHeatCapacity,
    kHeatFlux,
    kHeatTransferCoefficient,
    kThermalConductivity,
    kDamperRate,
    kMomentum,
    kAngle,
    kConcentration,
    kData,
    kCategoryCount
};

const Category& categoryAt(CategoryIndex index)
{
    using namespace units;
    using namespace Types;
    static const Category categories[kCategoryCount] = {
        { "dimensionless", Unit() },
        { "length", length::meters() },
        { "area", area::square_meters() },
        { "volume", volume::cubic_meters() },
        { "time", time::seconds() },
        { "mass", mass::kilograms() },
        { "moment_of_inertia", KilogramSquareMeters() },
        { "velocity", velocity::meters_per_second() },
        { "angular_velocity", angular_velocity::radians_per_second() },
        { "acceleration", acceleration::meters_per_second_squared() },
        { "force", force::newtons() },
        { "energy", energy::joules() },
        { "pressure", pressure::pascals() },
        { "torque", torque::newton_meters() },
        { "density", density::kilograms_per_cubic_meter() },
        { "temperature", temperature::kelvin() },
        { "frequency", frequency::hertz() },
        { "volume_flow_rate", CubicMetersPerSecond() },
        { "precipitation_rate", MillimetersPerMinute() },
        { "dynamic_viscosity", PascalSeconds() },
        { "surface_tension", NewtonsPerMeter() },
        { "isobaric_mass_heat_capacity", JoulesPerKilogramKelvin() },
        { "heat_flux", WattsPerSquareMeter() },
        { "heat_transfer_coefficient", WattsPerSquareMeterKelvin() },
        { "thermal_conductivity", WattsPerMeterKelvin() },
        { "damper_rate", NewtonSecondsPerMeter() },
        { "momentum", KilogramMetersPerSecond() },
        { "angle", angle::radians() },
        { "concentration", concentration::percent() },
        { "data", data::bytes() },
    };
    return categories[index];
}

std::string prefixName(const Prefix<std::milli>&)
{
    return "milli";
}
std::string prefixName(const Prefix<std::centi>&)
{
    return "centi";
}
std::string prefixName(const Prefix<std::kilo>&)
{
    return "kilo";
}
std::string prefixName(const Prefix<std::mega>&)
{
    return "mega";
}
std::string prefixName(const Prefix<std::giga>&)
{
    return "giga";
}
std::string prefixName(const Prefix<std::tera>&)
{
    return "tera";
}

// The engine's units: PLAIN(type, category, name, abbreviation) for units with texts of their own,
// PREFIXED(prefix, unprefixed type) for an SI prefix applied to an earlier unit of the list, whose texts
// are composed from the prefix and that unit.
// clang-format off
#define MERIX_FOR_EACH_UNIT(PLAIN, PREFIXED)                                                                         \
    PLAIN(units::dimensionless::scalar, kDimensionless, "", "")                                                      \
    PLAIN(units::length::meters, kLength, "meters", "m")                                                             \
    PREFIXED(std::milli, units::length::meters)                                                                      \
    PREFIXED(std::centi, units::length::meters)                                                                      \
    PREFIXED(std::kilo, units::length::meters)                                                                       \
    PLAIN(units::area::square_meters, kArea, "square meters", "m^2")                                                 \
    PLAIN(Types::SquareMillimeters, kArea, "square millimeters", "mm^2")                                             \
    PLAIN(units::volume::cubic_meters, kVolume, "cubic meters", "m^3")                                               \
    PLAIN(units::volume::cubic_millimeters, kVolume, "cubic millimeters", "mm^3")                                    \
    PLAIN(units::volume::liters, kVolume, "liters", "L")                                                             \
    PLAIN(units::volume::milliliters, kVolume, "milliliters", "ml")                                                  \
    PLAIN(units::time::seconds, kTime, "seconds", "s")                                                               \
    PREFIXED(std::milli, units::time::seconds)                                                                       \
    PLAIN(units::time::minutes, kTime, "minute", "min")                                                              \
    PLAIN(units::time::hours, kTime, "hours", "h")                                                                   \
    PLAIN(units::mass::kilograms, kMass, "kilogram", "kg")                                                           \
    PLAIN(units::mass::grams, kMass, "gram", "g")                                                                    \
    PLAIN(units::mass::metric_tons, kMass, "tonnes", "t")                                                            \
    PLAIN(Types::KilogramSquareMeters, kMomentOfInertia, "kilogram square meters", "kg m^2")                         \
    PLAIN(units::velocity::meters_per_second, kVelocity, "meters per second", "m s^-1")                              \
    PLAIN(units::velocity::kilometers_per_hour, kVelocity, "kilometers per hour", "km h^-1")                         \
    PLAIN(Types::MillimetersPerSecond, kVelocity, "millimeters per second", "mm s^-1")                               \
    PLAIN(units::angular_velocity::radians_per_second, kAngularVelocity, "radians per second", "rad s^-1")           \
    PLAIN(units::angular_velocity::degrees_per_second, kAngularVelocity, "degrees per second", "\u00b0 s^-1")        \
    PLAIN(units::acceleration::meters_per_second_squared, kAcceleration, "meters per squared second", "m s^-2")      \
    PLAIN(units::force::newtons, kForce, "newtons", "N")                                                             \
    PREFIXED(std::kilo, units::force::newtons)                                                                       \
    PLAIN(units::energy::joules, kEnergy, "joule", "J")                                                              \
    PREFIXED(std::milli, units::energy::joules)                                                                      \
    PLAIN(units::pressure::pascals, kPressure, "pascals", "Pa")                                                      \
    PREFIXED(std::kilo, units::pressure::pascals)                                                                    \
    PREFIXED(std::mega, units::pressure::pascals)                                                                    \
    PREFIXED(std::giga, units::pressure::pascals)                                                                    \
    PLAIN(units::pressure::bars, kPressure, "bar", "bar")                                                            \
    PLAIN(units::torque::newton_meters, kTorque, "newton meter", "N m")                                              \
    PLAIN(units::density::kilograms_per_cubic_meter, kDensity, "kilograms per cubic meter", "kg m^-3")               \
    PLAIN(Types::GramsPerCubicCentimeter, kDensity, "grams per cubic centimeter", "g cm^-3")                         \
    PLAIN(units::temperature::kelvin, kTemperature, "kelvin", "K")                                                   \
    PLAIN(units::temperature::celsius, kTemperature, "degree Celsius", "\u00b0C")                                    \
    PLAIN(units::frequency::hertz, kFrequency, "per second", "s^-1")                                                 \
    PLAIN(Types::CubicMetersPerSecond, kVolumeFlowRate, "cubic meters per second", "m^3 s^-1")                       \
    PLAIN(Types::CubicMillimetersPerSecond, kVolumeFlowRate, "cubic millimeters per second", "mm^3 s^-1")            \
    PLAIN(Types::LitersPerMinute, kVolumeFlowRate, "liters per minute", "L min^-1")                                  \
    PLAIN(Types::MillilitersPerMinute, kVolumeFlowRate, "milliliters per minute", "ml min^-1")                       \
    PLAIN(Types::MillimetersPerMinute, kPrecipitationRate, "millimeters per minute", "mm min^-1")                    \
    PLAIN(Types::PascalSeconds, kDynamicViscosity, "pascal seconds", "Pa s")                                         \
    PLAIN(Types::NewtonsPerMeter, kSurfaceTension, "newtons per meter", "N m^-1")                                    \
    PLAIN(Types::JoulesPerKilogramKelvin, kIsobaricMassHeatCapacity, "joules per kilogram kelvin", "J kg^-1 K^-1")   \
    PLAIN(Types::JoulesPerGramKelvin, kIsobaricMassHeatCapacity, "joules per gram kelvin", "J g^-1 K^-1")            \
    PLAIN(Types::WattsPerSquareMeter, kHeatFlux, "watts per square meter", "W m^-2")                                 \
    PREFIXED(std::milli, Types::WattsPerSquareMeter)                                                                 \
    PREFIXED(std::kilo, Types::WattsPerSquareMeter)                                                                  \
    PLAIN(Types::WattsPerSquareMeterKelvin, kHeatTransferCoefficient, "watts per square meter kelvin", "W m^-2 K^-1") \
    PLAIN(Types::WattsPerMeterKelvin, kThermalConductivity, "watts per meter kelvin", "W m^-1 K^-1")                 \
    PLAIN(Types::NewtonSecondsPerMeter, kDamperRate, "newton seconds per meter", "N s m^-1")                         \
    PLAIN(Types::KilogramMetersPerSecond, kMomentum, "kilogram meters per second", "kg m s^-1")                      \
    PLAIN(units::angle::radians, kAngle, "radians", "rad")                                                           \
    PLAIN(units::angle::degrees, kAngle, "degrees", "\u00b0")                                                        \
    PLAIN(units::concentration::percent, kConcentration, "percent", "%")                                             \
    PLAIN(units::data::bytes, kData, "bytes", "B")                                                                   \
    PREFIXED(std::kilo, units::data::bytes)                                                                          \
    PREFIXED(std::mega, units::data::bytes)                                                                          \
    PREFIXED(std::giga, units::data::bytes)                                                                          \
    PREFIXED(std::tera, units::data::bytes)
// clang-format on

template <class U>
struct UnitInfo;

// A second entry of the same compile-time unit fails here as a redefinition, so every unit is distinct.
#define MERIX_PLAIN_UNIT_INFO(TYPE, CATEGORY, NAME, ABBREVIATION)                                                      \
    template <>                                                                                                        \
    struct UnitInfo<TYPE>                                                                                              \
    {                                                                                                                  \
        static constexpr CategoryIndex category = CATEGORY;                                                            \
        static std::string name() { return NAME; }                                                                     \
        static std::string abbreviation() { return ABBREVIATION; }                                                     \
    };
#define MERIX_PREFIXED_UNIT_INFO(PREFIX, UNPREFIXED)                                                                   \
    template <>                                                                                                        \
    struct UnitInfo<units::unit<PREFIX, UNPREFIXED>>                                                                   \
    {                                                                                                                  \
        static constexpr CategoryIndex category = UnitInfo<UNPREFIXED>::category;                                      \
        static std::string name() { return prefixName(Prefix<PREFIX>()) + UnitInfo<UNPREFIXED>::name(); }              \
        static std::string abbreviation()                                                                              \
        {                                                                                                              \
            return prefixAbbreviation(Prefix<PREFIX>()) + UnitInfo<UNPREFIXED>::abbreviation();                        \
        }                                                                                                              \
    };
MERIX_FOR_EACH_UNIT(MERIX_PLAIN_UNIT_INFO, MERIX_PREFIXED_UNIT_INFO)

template <class R>
Rational rational()
{
    return { std::int64_t(R::num), std::int64_t(R::den) };
}

template <class U>
class WrapperImpl final : public Unit::Wrapper
{
    using Factor = typename U::conversion_ratio;
    using PiExponent = typename U::pi_exponent_ratio;
    using Offset = typename U::translation_ratio;
    using Dimension = units::traits::base_unit_of<typename U::base_unit_type>;
    static_assert(PiExponent::den == 1 && (PiExponent::num == 0 || PiExponent::num == 1));

public:
    std::string name() const override { return UnitInfo<U>::name(); }
    std::string abbreviation() const override { return UnitInfo<U>::abbreviation(); }
    const Category& category() const override { return categoryAt(UnitInfo<U>::category); }
    std::unique_ptr<const Wrapper> clone() const override { return std::make_unique<const WrapperImpl>(); }

    // Steps by 1 and by 0 are left out, so units of factor 1 convert exactly.
    double toBaseUnit(double value) const override
    {
        if constexpr (PiExponent::num == 1)
            value *= std::numbers::pi;
        if constexpr (Factor::num != 1)
            value *= double(Factor::num);
        if constexpr (Factor::den != 1)
            value /= double(Factor::den);
        if constexpr (Offset::num != 0)
            value += double(Offset::num) / double(Offset::den);
        return value;
    }

    double fromBaseUnit(double value) const override
    {
        if constexpr (Offset::num != 0)
            value -= double(Offset::num) / double(Offset::den);
        if constexpr (Factor::den != 1)
            value *= double(Factor::den);
        if constexpr (Factor::num != 1)
            value /= double(Factor::num);
        if constexpr (PiExponent::num == 1)
            value /= std::numbers::pi;
        return value;
    }

    Unit::Description serialize() const override
    {
        return { rational<Factor>(), rational<Offset>(), rational<typename Dimension::meter_ratio>(),
            rational<typename Dimension::kilogram_ratio>(), rational<typename Dimension::second_ratio>(),
            rational<typename Dimension::radian_ratio>(), rational<typename Dimension::ampere_ratio>(),
            rational<typename Dimension::kelvin_ratio>(), rational<typename Dimension::mole_ratio>(),
            rational<typename Dimension::candela_ratio>(), rational<typename Dimension::byte_ratio>() };
    }
};

// Creates the registry with its units and the categories while the library loads.
[[maybe_unused]] const bool kUnitsRegistered = (Registry::Instance(), true);

} // namespace

std::string prefixAbbreviation(const Prefix<std::pico>&)
{
    return "p";
}
std::string prefixAbbreviation(const Prefix<std::nano>&)
{
    return "n";
}
std::string prefixAbbreviation(const Prefix<std::micro>&)
{
    return "\u00b5";
}
std::string prefixAbbreviation(const Prefix<std::milli>&)
{
    return "m";
}
std::string prefixAbbreviation(const Prefix<std::centi>&)
{
    return "c";
}
std::string prefixAbbreviation(const Prefix<std::deci>&)
{
    return "d";
}
std::string prefixAbbreviation(const Prefix<std::deca>&)
{
    return "da";
}
std::string prefixAbbreviation(const Prefix<std::hecto>&)
{
    return "h";
}
std::string prefixAbbreviation(const Prefix<std::kilo>&)
{
    return "k";
}
std::string prefixAbbreviation(const Prefix<std::mega>&)
{
    return "M";
}
std::string prefixAbbreviation(const Prefix<std::giga>&)
{
    return "G";
}
std::string prefixAbbreviation(const Prefix<std::tera>&)
{
    return "T";
}

// ---- Unit ----

Unit::Wrapper::~Wrapper() = default;

Unit::Unit()
    : Unit(units::dimensionless::scalar())
{ }

template <class U, std::enable_if_t<IsCompileTimeUnit<U>::value, int>>
Unit::Unit(const U&)
    : m_wrapper(std::make_unique<const WrapperImpl<U>>())
{ }

#define MERIX_INSTANTIATE_PLAIN_UNIT(TYPE, ...) template Unit::Unit(const TYPE&);
#define MERIX_INSTANTIATE_PREFIXED_UNIT(PREFIX, UNPREFIXED) template Unit::Unit(const units::unit<PREFIX, UNPREFIXED>&);
MERIX_FOR_EACH_UNIT(MERIX_INSTANTIATE_PLAIN_UNIT, MERIX_INSTANTIATE_PREFIXED_UNIT)

Unit::Unit(std::unique_ptr<const Wrapper> wrapper)
    : m_wrapper(std::move(wrapper))
{
    if (!m_wrapper)
        throwCritical<std::invalid_argument>("A unit needs a wrapper.");
}

Unit::Unit(const Unit& other)
    : m_wrapper(other.m_wrapper->clone())
{ }

Unit& Unit::operator=(const Unit& other)
{
    std::unique_ptr<const Wrapper> copy = other.m_wrapper->clone();
    m_wrapper = std::move(copy);
    return *this;
}

Unit::~Unit() = default;

std::string Unit::name() const
{
    return m_wrapper->name();
}

std::string Unit::abbreviation() const
{
    return m_wrapper->abbreviation();
}

const Category& Unit::category() const
{
    return m_wrapper->category();
}

double Unit::convertTo(const Unit& target, double value) const
{
    if (category().baseUnit() != target.category().baseUnit())
        throwCritical<std::runtime_error>(
            "Unit of type \"" + abbreviation() + "\" cannot be converted to \"" + target.abbreviation() + "\"");
    return target.m_wrapper->fromBaseUnit(m_wrapper->toBaseUnit(value));
}

Unit Unit::dimensionless()
{
    return Unit();
}

bool operator==(const Unit::Wrapper& a, const Unit::Wrapper& b)
{
    return typeid(a) == typeid(b);
}

bool operator==(const Unit& a, const Unit& b)
{
    return a.wrapper() == b.wrapper();
}

bool operator!=(const Unit& a, const Unit& b)
{
    return !(a == b);
}

bool operator<(const Unit& a, const Unit& b)
{
    const Unit::Description da = a.wrapper().serialize();
    const Unit::Description db = b.wrapper().serialize();
    for (std::size_t k = 0; k < da.size(); ++k) {
        const double x = da[k].toDouble();
        const double y = db[k].toDouble();
        if (x < y)
            return true;
        if (x > y)
            return false;
    }
    return false;
}

// ---- Category ----

Category::Category(std::string name, Unit baseUnit)
    : m_name(std::move(name))
    , m_baseUnit(std::move(baseUnit))
{ }

bool operator==(const Category& a, const Category& b)
{
    return a.name() == b.name();
}

bool operator!=(const Category& a, const Category& b)
{
    return !(a == b);
}

bool operator<(const Category& a, const Category& b)
{
    return a.name() < b.name();
}

// ---- Registry ----

Registry::Registry()
{
#define MERIX_INSERT_PLAIN_UNIT(TYPE, ...) insert(Unit(TYPE()));
#define MERIX_INSERT_PREFIXED_UNIT(PREFIX, UNPREFIXED) insert(Unit(units::unit<PREFIX, UNPREFIXED>()));
    MERIX_FOR_EACH_UNIT(MERIX_INSERT_PLAIN_UNIT, MERIX_INSERT_PREFIXED_UNIT)
    for (int index = 0; index < kCategoryCount; ++index)
        categoryAt(CategoryIndex(index));
}

Registry& Registry::Instance()
{
    static Registry registry;
    return registry;
}

Unit Registry::query(const std::string& abbreviation) const
{
    const auto found = m_units.find(abbreviation);
    if (found == m_units.end())
        throw std::domain_error("Unit \"" + abbreviation + "\" not registered.");
    return found->second;
}

const Category& Registry::queryCategory(const std::string& name) const
{
    for (const auto& [abbreviation, unit] : m_units) {
        const Category& category = unit.category();
        if (category.name() == name)
            return category;
    }
    throw std::domain_error("Category \"" + name + "\" not registered.");
}

bool Registry::insert(const Unit& unit)
{
    return m_units.emplace(unit.abbreviation(), unit).second;
}

std::set<Unit> Registry::compatibleUnits(const Unit& unit) const
{
    const Category& category = unit.category();
    std::set<Unit> result;
    for (const auto& [abbreviation, candidate] : m_units) {
        if (candidate.category() == category)
            result.insert(candidate);
    }
    return result;
}

std::set<const Category*> Registry::categories() const
{
    std::set<const Category*> result;
    for (const auto& [abbreviation, unit] : m_units)
        result.insert(&unit.category());
    return result;
}

// ---- CategorizedUnit ----

template <class Dimension>
CategorizedUnit<Dimension>::CategorizedUnit(const Unit& unit)
    : m_unit(unit)
{
    const Unit required = units::unit<std::ratio<1>, Dimension>();
    if (m_unit.category() != required.category())
        throwCritical<std::runtime_error>("Trying to set a unit value of category \"" + m_unit.category().name()
            + "\" to a variable of category \"" + required.category().name() + "\"");
}

template class CategorizedUnit<units::category::length_unit>;

} // namespace Merix::Core::Units
