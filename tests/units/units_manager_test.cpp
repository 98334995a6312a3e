#include "core/units/unit_types.h"
#include "core/units/units_manager.h"

#include "common/expect_critical.h"

#include <gtest/gtest.h>

using namespace Merix::Core;

namespace {

const Units::Category& category(const std::string& name)
{
    return Units::Registry::Instance().queryCategory(name);
}

} // namespace

TEST(UnitsManager, InitialDefaultUnitsOfTheTwentyEightCategories)
{
    UnitsManager manager;
    manager.addProperties();
    const std::pair<const char*, const char*> defaults[] = {
        { "acceleration", "m s^-2" },
        { "angle", "\u00b0" },
        { "angular_velocity", "\u00b0 s^-1" },
        { "area", "m^2" },
        { "damper_rate", "N s m^-1" },
        { "density", "kg m^-3" },
        { "dynamic_viscosity", "Pa s" },
        { "energy", "J" },
        { "force", "N" },
        { "frequency", "s^-1" },
        { "isobaric_mass_heat_capacity", "J kg^-1 K^-1" },
        { "heat_flux", "W m^-2" },
        { "heat_transfer_coefficient", "W m^-2 K^-1" },
        { "length", "m" },
        { "mass", "kg" },
        { "data", "MB" },
        { "momentum", "kg m s^-1" },
        { "moment_of_inertia", "kg m^2" },
        { "precipitation_rate", "mm min^-1" },
        { "pressure", "Pa" },
        { "surface_tension", "N m^-1" },
        { "temperature", "K" },
        { "thermal_conductivity", "W m^-1 K^-1" },
        { "time", "s" },
        { "torque", "N m" },
        { "velocity", "m s^-1" },
        { "volume", "m^3" },
        { "volume_flow_rate", "m^3 s^-1" },
    };
    for (const auto& [name, abbreviation] : defaults) {
        SCOPED_TRACE(name);
        EXPECT_EQ(manager.queryDefaultUnit(name).abbreviation(), abbreviation);
        EXPECT_EQ(manager.defaultUnit(category(name)).abbreviation(), abbreviation);
    }
    EXPECT_EQ(manager.defaultUnit(Units::Unit(units::length::millimeters())), Units::Unit(units::length::meters()));
}

TEST(UnitsManager, SetDefaultUnitReplacesTheUnitOfItsCategory)
{
    UnitsManager manager;
    manager.addProperties();
    manager.setDefaultUnit(units::volume::cubic_millimeters());
    EXPECT_EQ(manager.queryDefaultUnit("volume"), Units::Unit(units::volume::cubic_millimeters()));
    EXPECT_EQ(manager.queryDefaultUnit("length"), Units::Unit(units::length::meters()));
    manager.setDefaultUnit(units::volume::cubic_millimeters());
    EXPECT_EQ(manager.queryDefaultUnit("volume"), Units::Unit(units::volume::cubic_millimeters()));
}

TEST(UnitsManager, CategoriesOutsideTheManager)
{
    UnitsManager manager;
    // Before the categories are set up every lookup falls back to the base unit, and nothing can be set.
    EXPECT_EQ(manager.defaultUnit(category("length")), Units::Unit(units::length::meters()));
    Merix::Test::expectCriticalThrow<std::out_of_range>([&] { manager.setDefaultUnit(units::length::millimeters()); },
        "Category \"length\" is not known to the units manager.");

    manager.addProperties();
    EXPECT_EQ(manager.defaultUnit(category("concentration")), Units::Unit(units::concentration::percent()));
    for (const auto& [unit, name] : { std::pair<Units::Unit, const char*> { Units::Unit(), "dimensionless" },
             { units::concentration::percent(), "concentration" } }) {
        Merix::Test::expectCriticalThrow<std::out_of_range>([&] { manager.setDefaultUnit(unit); },
            std::string("Category \"") + name + "\" is not known to the units manager.");
    }
    EXPECT_THROW(manager.queryDefaultUnit("concentration"), std::out_of_range);
    EXPECT_THROW(manager.queryDefaultUnit("speed of light"), std::domain_error);
}
