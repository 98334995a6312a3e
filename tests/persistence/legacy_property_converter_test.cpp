#include "legacy_test_support.h"

#include "core/persistence/legacy_property_converter.h"
#include "core/sensors/height_field.h"
#include "core/solvers/sph_liquid_solver.h"
#include "core/utility/color32.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace Merix::Core {
namespace {

using Merix::Test::MessageCapture;
using Merix::Test::SceneFileScene;

/// One object of each class the renames tell apart; a second scene holds the snow solver (one liquid type per
/// scene).
struct ConverterObjects
{
    ConverterObjects()
    {
        for (const auto& [key, type] : std::map<std::string, const char*> { { "group", "Transform group" },
                 { "rigid", "Box" }, { "drag", "Drag Force" }, { "area", "Area source" }, { "volume", "Volume Source" },
                 { "liquid", "Merix Solver" }, { "force", "Force sensor" }, { "height", "Height field" },
                 { "car", "Car Suspension Model" }, { "camera", "Camera" }, { "cloud", "Point cloud resource" },
                 { "material", "Surface material" }, { "volumeSensor", "Volume sensor" } })
            objects[key] = Merix::Test::createIn<Object>(*scene.scene, type, key.c_str());
        objects["snow"] = Merix::Test::createIn<Object>(*snowScene.scene, "Snow solver", "snow");
        objects["null"] = nullptr;
    }

    SceneFileScene scene;
    SceneFileScene snowScene;
    std::map<std::string, Object*> objects;
};

TEST(LegacyPropertyConverterTest, NamesMapByClassBranchVersionGateAndTheGeneralTable)
{
    ConverterObjects objects;
    const struct
    {
        const char* version;
        const char* object;
        const char* oldName;
        const char* newName;
    } cases[] = {
        // Object velocity between 1.5.0 and 1.7.0, both excluded, for moving placed objects.
        { "1.6.0", "rigid", "velocity", "objectVelocity" },
        { "1.5.0", "rigid", "velocity", "velocity" },
        { "1.7.0", "rigid", "velocity", "velocity" },
        { "1.7.0-beta1", "rigid", "velocity", "objectVelocity" },
        { "1.6.0", "drag", "velocity", "velocity" },
        { "1.6.0", "volume", "velocity", "velocity" },
        { "1.6.0", "null", "velocity", "velocity" },
        { "1.6.0", "area", "velocity", "objectVelocity" },
        { "2.0.0", "area", "velocity", "velocityMag" },
        { "2.0.0", "area", "shape", "areaType" },
        // A class branch decides alone; other objects and none use the general table.
        { "5.1.0", "liquid", "frameRate", "frameRate" },
        { "5.1.0", "camera", "frameRate", "simulationFrameRate" },
        { "5.1.0", "null", "frameRate", "simulationFrameRate" },
        { "5.1.0", "liquid", "killRegion", "killRegion" },
        { "5.1.0", "group", "killRegion", "simulationDomainRegion" },
        { "5.1.0", "null", "glassTransparency", "glassReflection" },
        { "5.1.0", "material", "porousity", "porosity" },
        { "5.1.0", "group", "totalTimings", "timings" },
        // The force sensor's branch holds below 1.4.0 only.
        { "1.3.0", "force", "measurePressureForce", "displayPressureForce" },
        { "1.4.0-alpha1", "force", "measureFrictionForce", "displayFrictionForce" },
        { "1.4.0", "force", "measurePressureForce", "measurePressureForce" },
        { "1.3.0", "force", "killRegion", "killRegion" },
        { "1.4.0", "force", "killRegion", "simulationDomainRegion" },
        // Particle solvers.
        { "5.1.0", "liquid", "rjOmega", "rjOmegaDI" },
        { "5.1.0", "liquid", "allowNegativePressure", "negativePressureDI" },
        { "5.1.0", "snow", "restDistance", "spacing" },
        { "4.0.0-beta3", "snow", "minElasticIterations", "elasticMinIterations" },
        { "4.0.0-beta4", "snow", "minElasticIterations", "minElasticIterations" },
        { "4.0.0", "snow", "allowedAverageError", "allowedAverageError" },
        { "4.0.0", "snow", "initialYoungModulus", "youngModulus" },
        { "4.1.0-rc2", "snow", "initialYoungModulus", "youngModulus" },
        { "4.1.0", "snow", "initialYoungModulus", "initialYoungModulus" },
        { "4.0.0", "liquid", "initialYoungModulus", "initialYoungModulus" },
        // Height fields below 4.0.0.
        { "3.9.0", "height", "relative", "measurementType" },
        { "4.0.0", "height", "relative", "relative" },
        // Car suspension models.
        { "5.1.0", "car", "bodyMass", "sprungMass" },
        { "3.2.9", "car", "frontDeflection", "frontExpansionMax" },
        { "3.3.0-alpha1", "car", "rearDeflection", "rearDeflection" },
        { "5.1.0", "car", "killRegion", "killRegion" },
        // Point clouds rename only their unit.
        { "5.1.0", "cloud", "units", "positionUnit" },
        { "5.1.0", "cloud", "killRegion", "killRegion" },
    };
    MessageCapture quiet;
    for (const auto& c : cases) {
        const LegacyPropertyConverter converter(Version(QString::fromLatin1(c.version)));
        EXPECT_EQ(converter.mapOldPropertyNameToNew(QString::fromLatin1(c.oldName), objects.objects.at(c.object)),
            QString::fromLatin1(c.newName))
            << c.version << " " << c.object << " " << c.oldName;
    }
}

TEST(LegacyPropertyConverterTest, TheRenamedBodyMassWarnsOnlyForFilesBeforeTheSpringParameters)
{
    ConverterObjects objects;
    for (const auto& [version, warns] : { std::pair { "3.2.0", true }, std::pair { "3.3.0-alpha1", false } }) {
        MessageCapture capture;
        LegacyPropertyConverter(Version(QString::fromLatin1(version)))
            .mapOldPropertyNameToNew(QStringLiteral("bodyMass"), objects.objects.at("car"));
        EXPECT_EQ(Merix::Test::logged(capture, QtWarningMsg,
                      QStringLiteral("With Calvento 3.3.0 or higher, the car suspension model incorporates spring and "
                                     "damper parameters.  Please check and update the properties of object:  \"car\"")),
            warns)
            << version;
    }
}

TEST(LegacyPropertyConverterTest, ValuesReadUnderOldNamesKeepTheirMeaning)
{
    ConverterObjects objects;
    const QVariant unchanged;
    const struct
    {
        const char* version;
        const char* object;
        const char* oldName;
        QVariant read;
        QVariant expected; ///< invalid: the value read stays
    } cases[] = {
        // The particle limit became millions of particles, at least one, truncated.
        { "2.1.3", "liquid", "particleLimit", QVariant(1999999), QVariant(1) },
        { "2.1.3", "liquid", "particleLimit", QVariant(2000000), QVariant(2) },
        { "2.1.3", "liquid", "particleLimit", QVariant(12500000), QVariant(12) },
        { "2.1.4", "liquid", "particleLimit", QVariant(12500000), unchanged },
        { "0.3.0", "liquid", "adhesion", QVariant(3.0), QVariant(0.0) },
        { "0.3.1", "liquid", "adhesion", QVariant(3.0), unchanged },
        { "5.1.0", "liquid", "sphViscosityModel", QVariant(0),
            QVariant::fromValue(SphLiquidSolver::ViscosityModel::Newtonian) },
        { "2.1.3", "group", "color", QVariant::fromValue(Color32(1, 2, 3, 4)),
            QVariant::fromValue(Color32(255, 100, 0, 255)) },
        { "2.1.4", "group", "color", QVariant::fromValue(Color32(1, 2, 3, 4)), unchanged },
        { "3.0.0-beta5", "height", "color", QVariant::fromValue(Color32(1, 2, 3, 4)),
            QVariant::fromValue(Color32(0, 0, 0, 255)) },
        { "3.0.0-beta6", "height", "color", QVariant::fromValue(Color32(1, 2, 3, 4)), unchanged },
        { "2.1.3", "rigid", "color", QVariant::fromValue(Color32(1, 2, 3, 4)), unchanged },
        { "3.0.9", "material", "shininess", QVariant(5.0), QVariant(50.0) },
        { "3.0.9", "material", "shininess", QVariant(QStringLiteral("bright")), unchanged },
        { "3.1.0-alpha1", "material", "shininess", QVariant(5.0), unchanged },
        { "3.2.0-alpha0", "volumeSensor", "trackStatistics", QVariant(false), QVariant(true) },
        { "3.2.0-alpha1", "volumeSensor", "trackStatistics", QVariant(false), unchanged },
        { "3.1.0", "group", "trackStatistics", QVariant(false), unchanged },
        { "3.1.0", "liquid", "enableKernelCorrection", QVariant(false), unchanged },
        { "3.1.0", "liquid", "enableKernelCorrection", QVariant(true), QVariant(false) },
        { "3.2.0", "liquid", "enableKernelCorrection", QVariant(true), unchanged },
        { "3.3.2", "car", "allowAdjustChildTransform", QVariant(false), QVariant(true) },
        { "3.3.3", "car", "allowAdjustChildTransform", QVariant(false), unchanged },
        { "3.9.0", "height", "relative", QVariant(QStringLiteral("true")),
            QVariant::fromValue(HeightField::MaxPosition) },
        { "3.9.0", "height", "relative", QVariant(QStringLiteral("false")),
            QVariant::fromValue(HeightField::VolumeHeight) },
        { "4.0.0", "height", "relative", QVariant(QStringLiteral("true")), unchanged },
    };
    for (const auto& c : cases) {
        MessageCapture capture;
        const LegacyPropertyConverter converter(Version(QString::fromLatin1(c.version)));
        QVariant value = c.read;
        converter.mapOldPropertyValueToNew(
            objects.objects.at(c.object), QString::fromLatin1(c.oldName), QStringLiteral("ignored"), value);
        const QVariant& expected = c.expected.isValid() ? c.expected : c.read;
        EXPECT_EQ(value.userType(), expected.userType()) << c.version << " " << c.oldName;
        EXPECT_EQ(value, expected) << c.version << " " << c.oldName;
        const bool gradientWarning = Merix::Test::logged(
            capture, QtWarningMsg, QStringLiteral("\"liquid\" : Gradient correction has been disabled."));
        EXPECT_EQ(gradientWarning,
            QString::fromLatin1(c.oldName) == QLatin1String("enableKernelCorrection") && c.expected.isValid())
            << c.version;
    }
}

} // namespace
} // namespace Merix::Core
