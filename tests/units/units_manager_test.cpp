#include "core/scene/merix_core.h"
#include "core/objects/property_meta_info.h"
#include "core/objects/quantity_info.h"
#include "core/scene/scene.h"
#include "core/objects/variant_ids.h"
#include "core/units/quantity.h"
#include "core/units/quantity_wrapper.h"
#include "core/units/unit_types.h"
#include "core/objects/units_manager.h"

#include "common/expect_critical.h"
#include "common/qt_printers.h"

#include <QtCore/QMetaProperty>

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

using namespace Merix::Core;
using Merix::Test::expectCriticalThrow;

namespace {

const Units::Category& category(const std::string& name)
{
    return Units::Registry::Instance().queryCategory(name);
}

Units::Unit unit(const std::string& abbreviation)
{
    return Units::Registry::Instance().query(abbreviation);
}

struct PropertyUnitRow
{
    const char* property;
    const char* displayName;
    const char* category;
    const char* initial;
    std::vector<std::string> offered;
};

// The 28 unit properties in the order the manager registers them.
const PropertyUnitRow kRows[] = {
    { "accelerationUnit", "acceleration", "acceleration", "m s^-2", { "m s^-2" } },
    { "angleUnit", "angle", "angle", "\u00b0", { "\u00b0", "rad" } },
    { "angularVelocityUnit", "angular velocity", "angular_velocity", "\u00b0 s^-1", { "\u00b0 s^-1", "rad s^-1" } },
    { "areaUnit", "area", "area", "m^2", { "mm^2", "m^2" } },
    { "damperRateUnit", "damper rate", "damper_rate", "N s m^-1", { "N s m^-1" } },
    { "densityUnit", "density", "density", "kg m^-3", { "kg m^-3", "g cm^-3" } },
    { "dynamicViscosityUnit", "dynamic viscosity", "dynamic_viscosity", "Pa s", { "Pa s" } },
    { "energyUnit", "energy", "energy", "J", { "mJ", "J" } },
    { "forceUnit", "force", "force", "N", { "N", "kN" } },
    { "frequencyUnit", "frequency", "frequency", "s^-1", { "s^-1" } },
    { "heatCapacityUnit", "heat capacity", "isobaric_mass_heat_capacity", "J kg^-1 K^-1",
        { "J g^-1 K^-1", "J kg^-1 K^-1" } },
    { "heatFluxUnit", "heat flux", "heat_flux", "W m^-2", { "mW m^-2", "W m^-2", "kW m^-2" } },
    { "heatTransferCoefficientUnit", "heat transfer coefficient", "heat_transfer_coefficient", "W m^-2 K^-1",
        { "W m^-2 K^-1" } },
    { "lengthUnit", "length", "length", "m", { "mm", "cm", "m", "km" } },
    { "massUnit", "mass", "mass", "kg", { "g", "kg", "t" } },
    { "memoryUnit", "memory", "data", "MB", { "B", "kB", "MB", "GB", "TB" } },
    { "momentumUnit", "momentum", "momentum", "kg m s^-1", { "kg m s^-1" } },
    { "momentOfInertiaUnit", "moment of inertia", "moment_of_inertia", "kg m^2", { "kg m^2" } },
    { "precipitationRateUnit", "precipitation rate", "precipitation_rate", "mm min^-1", { "mm min^-1" } },
    { "pressureUnit", "pressure", "pressure", "Pa", { "Pa", "kPa", "bar", "MPa", "GPa" } },
    { "surfaceTensionUnit", "surface tension", "surface_tension", "N m^-1", { "N m^-1" } },
    { "temperatureUnit", "temperature", "temperature", "K", { "K", "\u00b0C" } },
    { "thermalConductivityUnit", "thermal conductivity", "thermal_conductivity", "W m^-1 K^-1", { "W m^-1 K^-1" } },
    { "timeUnit", "time", "time", "s", { "ms", "s", "min", "h" } },
    { "torqueUnit", "torque", "torque", "N m", { "N m" } },
    { "velocityUnit", "velocity", "velocity", "m s^-1", { "mm s^-1", "km h^-1", "m s^-1" } },
    { "volumeUnit", "volume", "volume", "m^3", { "mm^3", "ml", "L", "m^3" } },
    { "volumeFlowRateUnit", "volume flow rate", "volume_flow_rate", "m^3 s^-1",
        { "mm^3 s^-1", "ml min^-1", "L min^-1", "m^3 s^-1" } },
};

class UnitsManagerTest : public testing::Test
{
protected:
    static void SetUpTestSuite() { MerixCore::registerCustomQVariantTypes(); }

    UnitsManagerTest()
    {
        QObject::connect(manager(), &UnitsManager::unitChanged,
            [this](const Units::Unit& unit) { changes.push_back(unit.abbreviation()); });
    }

    UnitsManager* manager() { return scene.unitsManager(); }
    Units::Unit read(const char* property) { return scene.property(property).value<Units::Unit>(); }

    Scene scene;
    std::vector<std::string> changes;
};

TEST_F(UnitsManagerTest, RegistersTheTwentyEightUnitProperties)
{
    for (const PropertyUnitRow& row : kRows) {
        SCOPED_TRACE(row.property);
        const PropertyMetaInfo* info = scene.propertyMetaInfo(QString::fromUtf8(row.property));
        ASSERT_NE(info, nullptr);
        const bool alternatives = row.offered.size() > 1;
        EXPECT_EQ(info->m_DisplayName, row.displayName);
        EXPECT_EQ(info->merixpyName(), row.displayName);
        EXPECT_EQ(info->m_Group, "Units");
        EXPECT_EQ(info->m_Description,
            QStringLiteral("The default unit for ") + row.displayName + "."
                + (alternatives ? "" : " Currently, there are no alternatives to choose from."));
        EXPECT_EQ(info->m_Writable, alternatives);
        EXPECT_EQ(info->isWritable(), alternatives);
        EXPECT_FALSE(info->keyable());
        EXPECT_TRUE(info->exposeToPython());
        EXPECT_FALSE(info->onlyStepKeys());
        EXPECT_EQ(info->m_Visibility, Visibility::Standard);
        ASSERT_EQ(info->m_DefaultValue.userType(), VariantIds::Instance()->m_Unit);
        EXPECT_EQ(info->m_DefaultValue.value<Units::Unit>().abbreviation(), row.initial);

        EXPECT_EQ(read(row.property).abbreviation(), row.initial);
        EXPECT_EQ(manager()->queryDefaultUnit(row.category).abbreviation(), row.initial);
        EXPECT_EQ(manager()->defaultUnit(category(row.category)).abbreviation(), row.initial);
        // Which units are offered decides the writability; their order is the registry's.
        std::set<std::string> offered;
        for (const Units::Unit& compatible : Units::Registry::Instance().compatibleUnits(unit(row.initial)))
            offered.insert(compatible.abbreviation());
        EXPECT_EQ(offered, std::set<std::string>(row.offered.begin(), row.offered.end()));
    }
    EXPECT_EQ(scene.propertyGroups()["Units"].parent, "");
    EXPECT_FALSE(scene.propertyGroups()["Units"].expanded);
}

TEST_F(UnitsManagerTest, SceneDeclaresTheUnitPropertiesLastTorqueBeforeTime)
{
    const QMetaObject* meta = scene.metaObject();
    std::vector<std::string> declared;
    for (int i = meta->indexOfProperty("granularTimings") + 1; i < meta->propertyCount(); ++i) {
        const QMetaProperty property = meta->property(i);
        EXPECT_STREQ(property.typeName(), "Merix::Core::Units::Unit");
        EXPECT_EQ(property.userType(), VariantIds::Instance()->m_Unit);
        EXPECT_TRUE(property.isStored() && property.isWritable() && !property.hasNotifySignal());
        declared.push_back(property.name());
    }
    std::vector<std::string> expected;
    for (const PropertyUnitRow& row : kRows)
        expected.push_back(row.property);
    std::swap(expected[23], expected[24]);
    EXPECT_EQ(declared, expected);
}

TEST_F(UnitsManagerTest, SignalsOnlyRealChanges)
{
    ASSERT_TRUE(scene.setProperty("lengthUnit", QVariant::fromValue(unit("m"))));
    EXPECT_TRUE(changes.empty());
    ASSERT_TRUE(scene.setProperty("lengthUnit", QVariant::fromValue(unit("mm"))));
    EXPECT_EQ(changes, std::vector<std::string> { "mm" });
    EXPECT_EQ(read("lengthUnit").abbreviation(), "mm");
    manager()->setDefaultUnit(unit("mm"));
    EXPECT_EQ(changes.size(), 1u);
    manager()->setDefaultUnit(unit("km"));
    EXPECT_EQ(changes, (std::vector<std::string> { "mm", "km" }));
}

TEST_F(UnitsManagerTest, TheWrittenUnitSelectsTheCategory)
{
    ASSERT_TRUE(scene.setProperty("lengthUnit", QVariant::fromValue(unit("mm^3"))));
    EXPECT_EQ(read("volumeUnit").abbreviation(), "mm^3");
    EXPECT_EQ(read("lengthUnit").abbreviation(), "m");
    EXPECT_EQ(changes, std::vector<std::string> { "mm^3" });
}

TEST_F(UnitsManagerTest, RejectedWritesChangeNothing)
{
    EXPECT_FALSE(scene.setProperty("lengthUnit", QStringLiteral("mm")));
    EXPECT_EQ(read("lengthUnit").abbreviation(), "m");
    for (const char* name : { "dimensionless", "concentration" }) {
        SCOPED_TRACE(name);
        expectCriticalThrow<std::out_of_range>([&] { scene.setDefaultUnit(category(name).baseUnit()); },
            std::string("Category \"") + name + "\" is not known to the units manager.");
    }
    EXPECT_TRUE(changes.empty());
    for (const PropertyUnitRow& row : kRows)
        EXPECT_EQ(read(row.property).abbreviation(), row.initial) << row.property;
}

TEST_F(UnitsManagerTest, LookupsOfCategoriesOutsideTheManager)
{
    EXPECT_EQ(manager()->defaultUnit(category("concentration")).abbreviation(), "%");
    EXPECT_EQ(manager()->defaultUnit(unit("mm")).abbreviation(), "m");
    EXPECT_EQ(manager()->defaultUnit(Properties::QuantityInfo()), Units::Unit::dimensionless());
    PropertyMetaInfo info;
    info.m_QuantityInfo = Properties::QuantityInfo(unit("h"), Properties::FloatingPointRange<double>(0, 1));
    EXPECT_EQ(manager()->defaultUnit(info).abbreviation(), "s");
    try {
        manager()->queryDefaultUnit("concentration");
        ADD_FAILURE() << "no exception";
    } catch (const std::out_of_range& error) {
        EXPECT_STREQ(error.what(), "map::at");
    }
    try {
        manager()->queryDefaultUnit("speed of light");
        ADD_FAILURE() << "no exception";
    } catch (const std::domain_error& error) {
        EXPECT_STREQ(error.what(), "Category \"speed of light\" not registered.");
    }
}

TEST_F(UnitsManagerTest, ConvertsIntoAndFromTheDefaults)
{
    const ScalarQuantity fromDefault = manager()->convertFromDefault(unit("mm"), 0.5);
    EXPECT_DOUBLE_EQ(fromDefault.value(), 500.0);
    EXPECT_EQ(fromDefault.unit().abbreviation(), "mm");

    const ScalarQuantity toDefault = manager()->convertToDefault(ScalarQuantity(1500.0, unit("g")));
    EXPECT_DOUBLE_EQ(toDefault.value(), 1.5);
    EXPECT_EQ(toDefault.unit().abbreviation(), "kg");

    manager()->setDefaultUnit(unit("h"));
    const QuantityWrapper wrapped(
        std::make_unique<QuantityWrapper::WrapperImpl<ScalarQuantity>>(ScalarQuantity(90.0, unit("min"))));
    EXPECT_EQ(manager()->convertToDefault(wrapped).unit().abbreviation(), "h");
    EXPECT_DOUBLE_EQ(manager()->convertFromDefault(unit("min"), 2.0).value(), 120.0);
}

TEST_F(UnitsManagerTest, CopiesDefaultsWithoutSignals)
{
    Scene other;
    other.initializeProperties();
    other.setDefaultUnit(unit("mm"));
    other.setDefaultUnit(unit("bar"));

    manager()->setPropertyDefaultValuesFrom(*other.unitsManager());
    EXPECT_EQ(
        scene.propertyMetaInfo(QStringLiteral("lengthUnit"))->m_DefaultValue.value<Units::Unit>().abbreviation(), "mm");
    EXPECT_EQ(
        scene.propertyMetaInfo(QStringLiteral("pressureUnit"))->m_DefaultValue.value<Units::Unit>().abbreviation(),
        "bar");
    EXPECT_EQ(
        scene.propertyMetaInfo(QStringLiteral("massUnit"))->m_DefaultValue.value<Units::Unit>().abbreviation(), "kg");
    EXPECT_EQ(read("lengthUnit").abbreviation(), "m") << "the defaults themselves stay";

    manager()->copyDefaultUnitsFrom(*manager());
    EXPECT_EQ(read("lengthUnit").abbreviation(), "m");
    manager()->copyDefaultUnitsFrom(*other.unitsManager());
    EXPECT_EQ(read("lengthUnit").abbreviation(), "mm");
    EXPECT_EQ(read("pressureUnit").abbreviation(), "bar");
    EXPECT_EQ(read("massUnit").abbreviation(), "kg");
    EXPECT_TRUE(changes.empty());
}

TEST_F(UnitsManagerTest, UnitsGroupBelowAParent)
{
    Scene other;
    other.addTopLevelGroup(QStringLiteral("Scene"), true);
    other.unitsManager()->addPropertyGroups(QStringLiteral("Scene"));
    EXPECT_EQ(other.propertyGroups()["Units"].parent, "Scene");
    EXPECT_FALSE(other.propertyGroups()["Units"].expanded);
}

TEST(UnitsManager, HoldsNoCategoryBeforeRegistration)
{
    // A scene registers its manager's categories when it is built; a bare manager has none.
    Node owner;
    UnitsManager manager(&owner);
    EXPECT_EQ(manager.defaultUnit(category("length")).abbreviation(), "m");
    EXPECT_EQ(manager.defaultUnit(category("angle")).abbreviation(), "rad") << "the base unit, not the default";
    expectCriticalThrow<std::out_of_range>(
        [&] { manager.setDefaultUnit(unit("mm")); }, "Category \"length\" is not known to the units manager.");
    EXPECT_THROW(manager.queryDefaultUnit("length"), std::out_of_range);
}

} // namespace
