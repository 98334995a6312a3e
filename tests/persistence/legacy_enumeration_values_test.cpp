#include "legacy_test_support.h"

#include "core/units/unit_types.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace Merix::Core {
namespace {

using Merix::Test::ExposedLoader;
using Merix::Test::MessageCapture;
using Merix::Test::SceneFileScene;

struct EnumObjects
{
    EnumObjects()
    {
        for (const auto& [key, type] : std::map<std::string, const char*> { { "group", "Transform group" },
                 { "rigid", "Box" }, { "area", "Area source" }, { "liquid", "Merix Solver" },
                 { "force", "Force sensor" }, { "wetting", "Wetting sensor" }, { "domain", "Box domain" },
                 { "car", "Car Suspension Model" }, { "cloud", "Point cloud resource" } })
            objects[key] = Merix::Test::createIn<Object>(*scene.scene, type, key.c_str());
        objects["solidVolume"] = Merix::Test::createIn<Object>(*solidScene.scene, "Solid Volume Solver", "solidVolume");
    }

    SceneFileScene scene;
    SceneFileScene solidScene;
    std::map<std::string, Object*> objects;
};

QString unitText(const Units::Unit& unit)
{
    return QString::fromStdString(unit.abbreviation());
}

TEST(LegacyEnumerationValuesTest, StoredTextsAreTranslatedByRuleOrderGateAndClass)
{
    EnumObjects objects;
    const QString mm = unitText(units::length::millimeters());
    const QString celsius = unitText(units::temperature::celsius());
    const struct
    {
        const char* version;
        const char* object; ///< the object handed over; "-" for none
        const char* owner; ///< whose property is read
        const char* property;
        QString value;
        QString expected;
    } cases[] = {
        { "1.6.9", "group", "group", "orientationControlMode", "rotationAxis", "revolution" },
        { "1.7.0-beta2", "-", "group", "orientationControlMode", "rotationAxis_PerSecond", "revolutions_PerSecond" },
        { "1.7.0", "group", "group", "orientationControlMode", "rotationAxis", "rotationAxis" },
        { "5.1.0", "wetting", "wetting", "wettingMode", "FilmWetting", "CurrentWetting" },
        { "5.1.0", "-", "wetting", "wettingMode", "FilmWetting", "CurrentWetting" },
        { "3.3.0", "liquid", "liquid", "viscosityModel", "Laminar", "Laminar" },
        { "3.2.0", "liquid", "liquid", "viscosityModel", "MerixViscosity", "Newtonian" },
        { "3.2.0", "-", "liquid", "viscosityModel", "Monaghan", "Monaghan" },
        { "5.0.0-beta3", "-", "liquid", "thermodynamicSystemType", "ClosedFixed", "ConstantTemperature" },
        { "5.0.0-beta3", "group", "group", "renderMode", "ClosedFixed", "ConstantTemperature" },
        { "5.0.0-beta4", "liquid", "liquid", "thermodynamicSystemType", "ClosedFixed", "ClosedFixed" },
        { "5.0.0-beta13", "car", "car", "referencePoint", "axleLoad", "CompressedState" },
        { "5.0.0-beta13", "car", "car", "referencePoint", "UncompressedSpring", "UncompressedState" },
        { "5.0.0-beta13", "car", "car", "mappedUnit", "NewtonPerMeter", "Coefficient" },
        { "5.0.0-beta13", "car", "car", "mappedUnit", "Newton", "Force" },
        { "5.0.0-beta14", "car", "car", "mappedUnit", "Newton", "Newton" },
        { "5.0.0-beta13", "group", "group", "renderMode", "Newton", "Newton" },
        { "5.0.0-beta17", "force", "force", "coloringMode", "Current", "CurrentPressure" },
        { "5.0.0-beta17", "force", "force", "coloringMode", "Accumulated_Max", "AccumulatedMaxPressure" },
        { "5.0.0-beta18", "force", "force", "coloringMode", "Current", "Current" },
        { "5.0.0", "solidVolume", "solidVolume", "coloring", "VelocityBased", "TemperatureBased" },
        { "5.0.0", "solidVolume", "solidVolume", "coloring", "YPlusBased", "YPlusBased" },
        { "5.1.0", "solidVolume", "solidVolume", "coloring", "VelocityBased", "VelocityBased" },
        { "5.0.0", "rigid", "rigid", "coloring", "TemperatureBased", "ThermalBoundaryTypeBased" },
        { "5.1.0", "rigid", "rigid", "coloring", "TemperatureBased", "TemperatureBased" },
        { "5.1.0-alpha2", "cloud", "cloud", "positionalUnit", "Millimeter", mm },
        { "5.0.0", "-", "cloud", "positionalUnit", "Celsius", celsius },
        { "5.0.0", "cloud", "cloud", "positionalUnit", "Parsec", "Parsec" },
        { "5.1.0", "cloud", "cloud", "positionalUnit", "Millimeter", "Millimeter" },
        { "5.0.0", "cloud", "cloud", "objectName", "Millimeter", "Millimeter" },
        { "5.1.0", "area", "area", "areaType", "Ellipsoid", "Circle" },
        { "5.1.0", "-", "area", "areaType", "Ellipsoid", "Ellipsoid" },
        { "5.1.0", "liquid", "liquid", "viscosityModel", "PowerLaw", "HerschelBulkley" },
        { "5.1.0", "domain", "domain", "actionToPerform", "refine", "refine_level1" },
        { "5.0.0", "liquid", "liquid", "enableEquationOfState", "None", "false" },
        { "5.0.0", "liquid", "liquid", "enableEquationOfState", "ImplicitEOS", "true" },
        { "5.1.0", "liquid", "liquid", "enableEquationOfState", "ImplicitEOS", "ImplicitEOS" },
        { "5.0.0", "-", "liquid", "enableEquationOfState", "None", "None" },
        { "5.0.0", "liquid", "liquid", "cohesionModel", "None", "None" },
    };
    MessageCapture quiet;
    for (const auto& c : cases) {
        ExposedLoader loader(QString::fromLatin1(c.version), objects.scene.scene.get());
        Object* object = QLatin1String(c.object) == QLatin1String("-") ? nullptr : objects.objects.at(c.object);
        const QMetaProperty property = Merix::Test::metaProperty(objects.objects.at(c.owner), c.property);
        EXPECT_EQ(loader.mapOldPropertyEnumValueToNew(object, property, c.value), c.expected)
            << c.version << " " << c.object << " " << c.property << " " << c.value.toStdString();
    }
}

TEST(LegacyEnumerationValuesTest, DeletingDomainsAndRemovedViscosityModelsAreReportedAndLiquidsRecorded)
{
    EnumObjects objects;
    Object* domain = objects.objects.at("domain");
    Object* liquid = objects.objects.at("liquid");
    const QMetaProperty action = Merix::Test::metaProperty(domain, "actionToPerform");
    const QMetaProperty viscosity = Merix::Test::metaProperty(liquid, "viscosityModel");
    const QString w1 = QStringLiteral("Domains now only delete rigid particles of connected rigids. You need to "
                                      "connect  \"domain\"  to relevant rigids manually.");
    const QString w2
        = QStringLiteral("\"liquid\" : The viscosity model  \"Monaghan\"  has been removed. The new "
                         "default viscosity model is the Newtonian model.  Calvento will automatically "
                         "attempt to convert the value to preserve previous simulation results.  Please "
                         "check if the viscosity value matches the physical value of the simulated fluid.");
    const struct
    {
        const char* version;
        Object* object;
        const QMetaProperty& property;
        const char* value;
        const char* expected;
        const QString* warning; ///< null: no warning
        bool recorded;
    } cases[] = {
        { "3.0.0-beta5", domain, action, "deleteAll", "deleteAll", &w1, false },
        { "3.0.0-beta5", domain, action, "deleteRigidParticles", "deleteRigidParticles", &w1, false },
        { "3.0.0-beta5", domain, action, "deleteFluidParticles", "deleteFluidParticles", nullptr, false },
        { "3.0.0-beta6", domain, action, "deleteAll", "deleteAll", nullptr, false },
        { "3.3.0-beta3", liquid, viscosity, "Monaghan", "Newtonian", &w2, true },
        { "3.3.0", liquid, viscosity, "Monaghan", "Monaghan", nullptr, false },
    };
    for (const auto& c : cases) {
        ExposedLoader loader(QString::fromLatin1(c.version), objects.scene.scene.get());
        MessageCapture capture;
        EXPECT_EQ(loader.mapOldPropertyEnumValueToNew(c.object, c.property, QString::fromLatin1(c.value)),
            QString::fromLatin1(c.expected))
            << c.version << " " << c.value;
        const std::vector<QString> warnings = capture.texts(QtWarningMsg);
        if (c.warning) {
            ASSERT_EQ(warnings.size(), 1u) << c.version << " " << c.value;
            EXPECT_EQ(warnings.front(), *c.warning);
        } else {
            EXPECT_TRUE(warnings.empty()) << c.version << " " << c.value;
        }
        ASSERT_EQ(loader.m_legacyViscosityModels.size(), c.recorded ? 1u : 0u);
        if (c.recorded) {
            EXPECT_EQ(static_cast<Object*>(loader.m_legacyViscosityModels.front().first), liquid);
            EXPECT_EQ(loader.m_legacyViscosityModels.front().second, QStringLiteral("Monaghan"));
        }
    }
}

} // namespace
} // namespace Merix::Core
