#include "core/units/categorized_unit.h"
#include "core/units/unit.h"
#include "core/units/unit_types.h"

#include "common/expect_critical.h"
#include "common/message_capture.h"
#include "unit_lookup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

using namespace Merix::Core::Units;
using Merix::Test::expectCriticalThrow;
using Merix::Test::MessageCapture;
using Merix::Test::unitOf;

namespace {

// Conversions are compared with numbers worked out by hand, which may differ from the engine's order of
// floating-point steps in the last digits.
void expectClose(double actual, double expected)
{
    EXPECT_NEAR(actual, expected, 1e-12 * std::max(1.0, std::abs(expected)));
}

std::vector<std::string> abbreviations(const std::set<Unit>& units)
{
    std::vector<std::string> result;
    for (const Unit& unit : units)
        result.push_back(unit.abbreviation());
    return result;
}

struct UnitRow
{
    const char* abbreviation;
    const char* name;
    const char* category;
    std::int64_t factorNumerator;
    std::int64_t factorDenominator;
    std::int64_t offsetNumerator;
    std::int64_t offsetDenominator;
    // 2.5 of the unit in the coherent SI unit, worked out by hand.
    double twoAndAHalfInSi;
};

// Every unit of the engine: texts, category, factor and offset into the coherent SI unit (the stored factor of
// degrees leaves out the π of their conversion), and what 2.5 of the unit is in that SI unit.
const UnitRow kUnits[] = {
    { "", "", "dimensionless", 1, 1, 0, 1, 2.5 },
    { "m", "meters", "length", 1, 1, 0, 1, 2.5 },
    { "mm", "millimeters", "length", 1, 1000, 0, 1, 0.0025 },
    { "cm", "centimeters", "length", 1, 100, 0, 1, 0.025 },
    { "km", "kilometers", "length", 1000, 1, 0, 1, 2500 },
    { "m^2", "square meters", "area", 1, 1, 0, 1, 2.5 },
    { "mm^2", "square millimeters", "area", 1, 1000000, 0, 1, 2.5e-6 },
    { "m^3", "cubic meters", "volume", 1, 1, 0, 1, 2.5 },
    { "mm^3", "cubic millimeters", "volume", 1, 1000000000, 0, 1, 2.5e-9 },
    { "L", "liters", "volume", 1, 1000, 0, 1, 0.0025 },
    { "ml", "milliliters", "volume", 1, 1000000, 0, 1, 2.5e-6 },
    { "s", "seconds", "time", 1, 1, 0, 1, 2.5 },
    { "ms", "milliseconds", "time", 1, 1000, 0, 1, 0.0025 },
    { "min", "minute", "time", 60, 1, 0, 1, 150 },
    { "h", "hours", "time", 3600, 1, 0, 1, 9000 },
    { "kg", "kilogram", "mass", 1, 1, 0, 1, 2.5 },
    { "g", "gram", "mass", 1, 1000, 0, 1, 0.0025 },
    { "t", "tonnes", "mass", 1000, 1, 0, 1, 2500 },
    { "kg m^2", "kilogram square meters", "moment_of_inertia", 1, 1, 0, 1, 2.5 },
    { "m s^-1", "meters per second", "velocity", 1, 1, 0, 1, 2.5 },
    { "km h^-1", "kilometers per hour", "velocity", 5, 18, 0, 1, 0.69444444444444444 },
    { "mm s^-1", "millimeters per second", "velocity", 1, 1000, 0, 1, 0.0025 },
    { "rad s^-1", "radians per second", "angular_velocity", 1, 1, 0, 1, 2.5 },
    { "\u00b0 s^-1", "degrees per second", "angular_velocity", 1, 180, 0, 1, 0.043633231299858239 },
    { "m s^-2", "meters per squared second", "acceleration", 1, 1, 0, 1, 2.5 },
    { "N", "newtons", "force", 1, 1, 0, 1, 2.5 },
    { "kN", "kilonewtons", "force", 1000, 1, 0, 1, 2500 },
    { "J", "joule", "energy", 1, 1, 0, 1, 2.5 },
    { "mJ", "millijoule", "energy", 1, 1000, 0, 1, 0.0025 },
    { "Pa", "pascals", "pressure", 1, 1, 0, 1, 2.5 },
    { "kPa", "kilopascals", "pressure", 1000, 1, 0, 1, 2500 },
    { "MPa", "megapascals", "pressure", 1000000, 1, 0, 1, 2.5e6 },
    { "GPa", "gigapascals", "pressure", 1000000000, 1, 0, 1, 2.5e9 },
    { "bar", "bar", "pressure", 100000, 1, 0, 1, 250000 },
    { "N m", "newton meter", "torque", 1, 1, 0, 1, 2.5 },
    { "kg m^-3", "kilograms per cubic meter", "density", 1, 1, 0, 1, 2.5 },
    { "g cm^-3", "grams per cubic centimeter", "density", 1000, 1, 0, 1, 2500 },
    { "K", "kelvin", "temperature", 1, 1, 0, 1, 2.5 },
    { "\u00b0C", "degree Celsius", "temperature", 1, 1, 5463, 20, 275.65 },
    { "s^-1", "per second", "frequency", 1, 1, 0, 1, 2.5 },
    { "m^3 s^-1", "cubic meters per second", "volume_flow_rate", 1, 1, 0, 1, 2.5 },
    { "mm^3 s^-1", "cubic millimeters per second", "volume_flow_rate", 1, 1000000000, 0, 1, 2.5e-9 },
    { "L min^-1", "liters per minute", "volume_flow_rate", 1, 60000, 0, 1, 4.1666666666666667e-5 },
    { "ml min^-1", "milliliters per minute", "volume_flow_rate", 1, 60000000, 0, 1, 4.1666666666666667e-8 },
    { "mm min^-1", "millimeters per minute", "precipitation_rate", 1, 60000, 0, 1, 4.1666666666666667e-5 },
    { "Pa s", "pascal seconds", "dynamic_viscosity", 1, 1, 0, 1, 2.5 },
    { "N m^-1", "newtons per meter", "surface_tension", 1, 1, 0, 1, 2.5 },
    { "J kg^-1 K^-1", "joules per kilogram kelvin", "isobaric_mass_heat_capacity", 1, 1, 0, 1, 2.5 },
    // One joule per gram and kelvin is a thousand joules per kilogram and kelvin.
    { "J g^-1 K^-1", "joules per gram kelvin", "isobaric_mass_heat_capacity", 1000, 1, 0, 1, 2500 },
    { "W m^-2", "watts per square meter", "heat_flux", 1, 1, 0, 1, 2.5 },
    { "mW m^-2", "milliwatts per square meter", "heat_flux", 1, 1000, 0, 1, 0.0025 },
    { "kW m^-2", "kilowatts per square meter", "heat_flux", 1000, 1, 0, 1, 2500 },
    { "W m^-2 K^-1", "watts per square meter kelvin", "heat_transfer_coefficient", 1, 1, 0, 1, 2.5 },
    { "W m^-1 K^-1", "watts per meter kelvin", "thermal_conductivity", 1, 1, 0, 1, 2.5 },
    { "N s m^-1", "newton seconds per meter", "damper_rate", 1, 1, 0, 1, 2.5 },
    { "kg m s^-1", "kilogram meters per second", "momentum", 1, 1, 0, 1, 2.5 },
    { "rad", "radians", "angle", 1, 1, 0, 1, 2.5 },
    { "\u00b0", "degrees", "angle", 1, 180, 0, 1, 0.043633231299858239 },
    { "%", "percent", "concentration", 1, 100, 0, 1, 0.025 },
    { "B", "bytes", "data", 1, 1, 0, 1, 2.5 },
    { "kB", "kilobytes", "data", 1000, 1, 0, 1, 2500 },
    { "MB", "megabytes", "data", 1000000, 1, 0, 1, 2.5e6 },
    { "GB", "gigabytes", "data", 1000000000, 1, 0, 1, 2.5e9 },
    { "TB", "terabytes", "data", 1000000000000, 1, 0, 1, 2.5e12 },
};

struct CategoryRow
{
    const char* name;
    const char* baseUnit;
    // Exponents of m, kg, s, rad, A, K, mol, cd, B.
    std::array<int, 9> exponents;
    std::vector<std::string> unitsInOrder;
};

const CategoryRow kCategories[] = {
    { "dimensionless", "", {}, { "" } },
    { "length", "m", { 1 }, { "mm", "cm", "m", "km" } },
    { "area", "m^2", { 2 }, { "mm^2", "m^2" } },
    { "volume", "m^3", { 3 }, { "mm^3", "ml", "L", "m^3" } },
    { "time", "s", { 0, 0, 1 }, { "ms", "s", "min", "h" } },
    { "mass", "kg", { 0, 1 }, { "g", "kg", "t" } },
    { "moment_of_inertia", "kg m^2", { 2, 1 }, { "kg m^2" } },
    { "velocity", "m s^-1", { 1, 0, -1 }, { "mm s^-1", "km h^-1", "m s^-1" } },
    { "angular_velocity", "rad s^-1", { 0, 0, -1, 1 }, { "\u00b0 s^-1", "rad s^-1" } },
    { "acceleration", "m s^-2", { 1, 0, -2 }, { "m s^-2" } },
    { "force", "N", { 1, 1, -2 }, { "N", "kN" } },
    { "energy", "J", { 2, 1, -2 }, { "mJ", "J" } },
    { "pressure", "Pa", { -1, 1, -2 }, { "Pa", "kPa", "bar", "MPa", "GPa" } },
    { "torque", "N m", { 2, 1, -2 }, { "N m" } },
    { "density", "kg m^-3", { -3, 1 }, { "kg m^-3", "g cm^-3" } },
    { "temperature", "K", { 0, 0, 0, 0, 0, 1 }, { "K", "\u00b0C" } },
    { "frequency", "s^-1", { 0, 0, -1 }, { "s^-1" } },
    { "volume_flow_rate", "m^3 s^-1", { 3, 0, -1 }, { "mm^3 s^-1", "ml min^-1", "L min^-1", "m^3 s^-1" } },
    { "precipitation_rate", "mm min^-1", { 1, 0, -1 }, { "mm min^-1" } },
    { "dynamic_viscosity", "Pa s", { -1, 1, -1 }, { "Pa s" } },
    { "surface_tension", "N m^-1", { 0, 1, -2 }, { "N m^-1" } },
    { "isobaric_mass_heat_capacity", "J kg^-1 K^-1", { 2, 0, -2, 0, 0, -1 }, { "J kg^-1 K^-1", "J g^-1 K^-1" } },
    { "heat_flux", "W m^-2", { 0, 1, -3 }, { "mW m^-2", "W m^-2", "kW m^-2" } },
    { "heat_transfer_coefficient", "W m^-2 K^-1", { 0, 1, -3, 0, 0, -1 }, { "W m^-2 K^-1" } },
    { "thermal_conductivity", "W m^-1 K^-1", { 1, 1, -3, 0, 0, -1 }, { "W m^-1 K^-1" } },
    { "damper_rate", "N s m^-1", { 0, 1, -1 }, { "N s m^-1" } },
    { "momentum", "kg m s^-1", { 1, 1, -1 }, { "kg m s^-1" } },
    { "angle", "rad", { 0, 0, 0, 1 }, { "\u00b0", "rad" } },
    { "concentration", "%", {}, { "%" } },
    { "data", "B", { 0, 0, 0, 0, 0, 0, 0, 0, 1 }, { "B", "kB", "MB", "GB", "TB" } },
};

} // namespace

TEST(UnitTable, EveryUnitHasItsTextsCategoryFactorAndOffset)
{
    std::set<std::string> seen;
    for (const UnitRow& row : kUnits) {
        SCOPED_TRACE(row.abbreviation);
        const Unit unit = unitOf(row.abbreviation);
        EXPECT_EQ(unit.abbreviation(), row.abbreviation);
        EXPECT_EQ(unit.name(), row.name);
        EXPECT_EQ(unit.category().name(), row.category);
        const Unit::Description description = unit.wrapper().serialize();
        EXPECT_EQ(description[0], (Rational { row.factorNumerator, row.factorDenominator }));
        EXPECT_EQ(description[1], (Rational { row.offsetNumerator, row.offsetDenominator }));

        expectClose(unit.wrapper().toBaseUnit(2.5), row.twoAndAHalfInSi);
        expectClose(unit.wrapper().fromBaseUnit(row.twoAndAHalfInSi), 2.5);
        seen.insert(row.abbreviation);
    }
    EXPECT_EQ(seen.size(), 64u);

    // Nothing is registered beyond the table.
    std::set<std::string> registered;
    for (const Category* category : Registry::Instance().categories()) {
        for (const std::string& abbreviation :
            abbreviations(Registry::Instance().compatibleUnits(category->baseUnit())))
            registered.insert(abbreviation);
    }
    EXPECT_EQ(registered, seen);
}

TEST(UnitTable, EveryCategoryHasItsBaseUnitExponentsAndUnitOrder)
{
    const Registry& registry = Registry::Instance();
    std::set<const Category*> expected;
    for (const CategoryRow& row : kCategories) {
        SCOPED_TRACE(row.name);
        const Category& category = registry.queryCategory(row.name);
        expected.insert(&category);
        EXPECT_EQ(category.name(), row.name);
        EXPECT_EQ(category.baseUnit().abbreviation(), row.baseUnit);
        EXPECT_EQ(abbreviations(registry.compatibleUnits(category.baseUnit())), row.unitsInOrder);
        for (const std::string& abbreviation : row.unitsInOrder) {
            SCOPED_TRACE(abbreviation);
            const Unit unit = unitOf(abbreviation);
            // One category object per category, shared by its units.
            EXPECT_EQ(&unit.category(), &category);
            EXPECT_EQ(abbreviations(registry.compatibleUnits(unit)), row.unitsInOrder);
            const Unit::Description description = unit.wrapper().serialize();
            for (std::size_t k = 0; k < row.exponents.size(); ++k)
                EXPECT_EQ(description[k + 2], (Rational { row.exponents[k], 1 })) << "exponent " << k;
        }
    }
    EXPECT_EQ(std::size(kCategories), 30u);
    EXPECT_EQ(registry.categories(), expected);
}

TEST(Unit, DefaultIsTheDimensionlessUnit)
{
    const Unit unit;
    EXPECT_EQ(unit, Unit::dimensionless());
    EXPECT_EQ(unit.name(), "");
    EXPECT_EQ(unit.abbreviation(), "");
    EXPECT_EQ(unit.category().name(), "dimensionless");
    EXPECT_EQ(unitOf(""), unit);
    EXPECT_EQ(Unit(units::dimensionless::scalar()), unit);
}

TEST(Unit, MadeFromCompileTimeUnits)
{
    EXPECT_EQ(Unit(units::length::meters()), unitOf("m"));
    EXPECT_EQ(Unit(units::length::millimeters()), unitOf("mm"));
    EXPECT_EQ(Unit(units::temperature::celsius()), unitOf("\u00b0C"));
    EXPECT_EQ(Unit(Types::JoulesPerGramKelvin()), unitOf("J g^-1 K^-1"));
    EXPECT_EQ(Unit(units::milli<Types::WattsPerSquareMeter>()), unitOf("mW m^-2"));
}

TEST(Unit, EqualityIsIdentityOfTheUnit)
{
    const Unit joule = unitOf("J");
    const Unit newtonMeter = unitOf("N m");
    // Same factor, offset and exponents, yet different units, equivalent in the order.
    EXPECT_EQ(joule.wrapper().serialize(), newtonMeter.wrapper().serialize());
    EXPECT_FALSE(joule == newtonMeter);
    EXPECT_TRUE(joule != newtonMeter);
    EXPECT_FALSE(joule < newtonMeter);
    EXPECT_FALSE(newtonMeter < joule);
    EXPECT_FALSE(Unit() == unitOf("%"));
    EXPECT_FALSE(unitOf("m s^-1") == unitOf("mm min^-1"));

    Unit copy = joule;
    EXPECT_EQ(copy, joule);
    copy = newtonMeter;
    EXPECT_EQ(copy, newtonMeter);
    copy = copy;
    EXPECT_EQ(copy.abbreviation(), "N m");
    EXPECT_TRUE(joule.wrapper() == unitOf("J").wrapper());
}

TEST(Unit, OrderedByFactorThenOffsetThenExponents)
{
    EXPECT_TRUE(unitOf("\u00b0") < unitOf("rad"));
    EXPECT_FALSE(unitOf("rad") < unitOf("\u00b0"));
    // Equal factor, larger offset.
    EXPECT_TRUE(unitOf("K") < unitOf("\u00b0C"));
    EXPECT_FALSE(unitOf("\u00b0C") < unitOf("K"));
    // Equal factor and offset: the exponents decide (metre first).
    EXPECT_TRUE(unitOf("s") < unitOf("m"));
    EXPECT_FALSE(unitOf("m") < unitOf("m"));
}

TEST(Unit, ConvertsWithinACategory)
{
    expectClose(unitOf("\u00b0C").convertTo(unitOf("K"), 20), 293.15);
    expectClose(unitOf("K").convertTo(unitOf("\u00b0C"), 0), -273.15);
    expectClose(unitOf("km h^-1").convertTo(unitOf("m s^-1"), 36), 10);
    expectClose(unitOf("\u00b0").convertTo(unitOf("rad"), 90), 1.5707963267948966);
    expectClose(unitOf("km h^-1").convertTo(unitOf("km h^-1"), 1), 1);
    expectClose(unitOf("mm").convertTo(unitOf("km"), 2500000), 2.5);
    expectClose(unitOf("bar").convertTo(unitOf("kPa"), 1.5), 150);
    expectClose(unitOf("J g^-1 K^-1").convertTo(unitOf("J kg^-1 K^-1"), 4.2), 4200);
    expectClose(unitOf("mm min^-1").convertTo(unitOf("mm min^-1"), 3), 3);
}

TEST(Unit, DoesNotConvertBetweenCategoriesOfEqualDimension)
{
    const std::pair<const char*, const char*> pairs[] = {
        { "J", "N m" },
        { "%", "" },
        { "mm min^-1", "m s^-1" },
        { "s", "m" },
    };
    for (const auto& [from, to] : pairs) {
        expectCriticalThrow<std::runtime_error>([&, from = from, to = to] { unitOf(from).convertTo(unitOf(to), 1); },
            std::string("Unit of type \"") + from + "\" cannot be converted to \"" + to + "\"");
    }
}

TEST(Registry, LookupsThatMissThrowWithoutLogging)
{
    MessageCapture capture;
    const std::pair<const char*, const char*> units[] = {
        { "m/s", "Unit \"m/s\" not registered." },
        { "mb", "Unit \"mb\" not registered." },
        { " m", "Unit \" m\" not registered." },
    };
    for (const auto& [abbreviation, text] : units) {
        try {
            unitOf(abbreviation);
            ADD_FAILURE() << abbreviation;
        } catch (const std::domain_error& error) {
            EXPECT_STREQ(error.what(), text);
        }
    }
    try {
        Registry::Instance().queryCategory("Length");
        ADD_FAILURE();
    } catch (const std::domain_error& error) {
        EXPECT_STREQ(error.what(), "Category \"Length\" not registered.");
    }
    EXPECT_TRUE(capture.messages().empty());
    EXPECT_EQ(Registry::Instance().queryCategory("length").name(), "length");
}

namespace {

// Another unit that claims the abbreviation of metres.
class ImpostorWrapper : public Unit::Wrapper
{
public:
    std::string name() const override { return "impostor"; }
    std::string abbreviation() const override { return "m"; }
    const Category& category() const override { return Registry::Instance().queryCategory("length"); }
    std::unique_ptr<const Wrapper> clone() const override { return std::make_unique<const ImpostorWrapper>(); }
    double toBaseUnit(double value) const override { return value; }
    double fromBaseUnit(double value) const override { return value; }
    Unit::Description serialize() const override { return {}; }
};

} // namespace

TEST(Registry, InsertKeepsTheRegisteredUnit)
{
    const Unit impostor(std::make_unique<const ImpostorWrapper>());
    EXPECT_NE(impostor, unitOf("m"));
    EXPECT_FALSE(Registry::Instance().insert(impostor));
    EXPECT_FALSE(Registry::Instance().insert(unitOf("m")));
    EXPECT_EQ(unitOf("m").name(), "meters");
}

TEST(Unit, RefusesAMissingWrapper)
{
    expectCriticalThrow<std::invalid_argument>(
        [] { Unit unit { std::unique_ptr<const Unit::Wrapper>() }; }, "A unit needs a wrapper.");
}

TEST(Category, ComparedByName)
{
    const Category& length = Registry::Instance().queryCategory("length");
    const Category other("length", unitOf("s"));
    EXPECT_TRUE(length == other);
    EXPECT_FALSE(length != other);
    EXPECT_TRUE(Registry::Instance().queryCategory("data") < length);
    EXPECT_TRUE(Category("area", Unit()) < Category("area_x", Unit()));
    EXPECT_FALSE(Category("z", Unit()) < Category("Z", Unit()));
    // Bytes compare unsigned: a degree sign sorts after every ASCII letter.
    EXPECT_TRUE(Category("z", Unit()) < Category("\u00b0", Unit()));
}

TEST(CategorizedUnit, AcceptsOnlyUnitsOfItsCategory)
{
    using LengthUnit = CategorizedUnit<units::category::length_unit>;
    for (const char* abbreviation : { "mm", "cm", "m", "km" })
        EXPECT_EQ(LengthUnit(unitOf(abbreviation)).unit(), unitOf(abbreviation));
    expectCriticalThrow<std::runtime_error>([] { LengthUnit(unitOf("s")); },
        "Trying to set a unit value of category \"time\" to a variable of category \"length\"");
}

TEST(PrefixAbbreviation, SiSymbols)
{
    EXPECT_EQ(prefixAbbreviation(Prefix<std::pico>()), "p");
    EXPECT_EQ(prefixAbbreviation(Prefix<std::nano>()), "n");
    EXPECT_EQ(prefixAbbreviation(Prefix<std::micro>()), "\u00b5");
    EXPECT_EQ(prefixAbbreviation(Prefix<std::milli>()), "m");
    EXPECT_EQ(prefixAbbreviation(Prefix<std::centi>()), "c");
    EXPECT_EQ(prefixAbbreviation(Prefix<std::deci>()), "d");
    EXPECT_EQ(prefixAbbreviation(Prefix<std::deca>()), "da");
    EXPECT_EQ(prefixAbbreviation(Prefix<std::hecto>()), "h");
    EXPECT_EQ(prefixAbbreviation(Prefix<std::kilo>()), "k");
    EXPECT_EQ(prefixAbbreviation(Prefix<std::mega>()), "M");
    EXPECT_EQ(prefixAbbreviation(Prefix<std::giga>()), "G");
    EXPECT_EQ(prefixAbbreviation(Prefix<std::tera>()), "T");
    // The micro sign, not the Greek letter mu.
    EXPECT_EQ(prefixAbbreviation(Prefix<std::micro>()), "\xc2\xb5");
}
