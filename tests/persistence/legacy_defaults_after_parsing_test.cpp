#include "legacy_test_support.h"

#include "core/domains/outflow_domain.h"
#include "core/fields/air_flow.h"
#include "core/objects/connection_slot_interface.h"
#include "core/rendering/merix_renderer.h"
#include "core/rendering/surface_material.h"
#include "core/sensors/mesh_sensor.h"
#include "core/sensors/volume_sensor.h"
#include "core/solids/car_suspension_model.h"
#include "core/solids/sph_rigid.h"
#include "core/solvers/merix_solver.h"
#include "core/sources/area_source.h"
#include "core/sources/volume_source.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

namespace Merix::Core {
namespace {

using Merix::Test::ExposedLoader;
using Merix::Test::MessageCapture;
using Merix::Test::SceneFileScene;

const Color32 kRed(255, 0, 0, 255);
const Color32 kBlue(0, 0, 255, 255);
const Color32 kMagenta(255, 0, 255, 255);

TEST(LegacyDefaultsTest, TheMidRangeColourIsTheHalfWayColourOfATwoKeyRamp)
{
    const struct
    {
        Color32 minColor;
        double minValue;
        Color32 maxColor;
        double maxValue;
        double exponent;
        Color32 color;
        float mid;
    } cases[] = {
        // Hues 0 and 240 meet the short way round, at 300 degrees.
        { kRed, 0.0, kBlue, 1.0, 1.0, kMagenta, 0.5f },
        { kRed, 0.5, kBlue, 0.5, 1.0, kRed, 0.5f },
        // A reversed ramp: the half-way value lies past the last key of the search.
        { kRed, 1.0, kBlue, 0.0, 1.0, kBlue, 0.5f },
        // 0.5 squared leans to the minimum colour: hue 330 - 0.25 · 90 ... weights 0.75 and 0.25 give 330.
        { kRed, 0.0, kBlue, 1.0, 2.0, Color32::fromHsvF(Math::vec4f(330.0f, 1.0f, 1.0f, 1.0f)), 0.5f },
        { kRed, 0.0, kBlue, 0.1, 1.0, kMagenta, 0.05f },
    };
    for (const auto& c : cases) {
        const auto [color, mid]
            = LoadingPlugin::computeMidRangeColor(c.minColor, c.minValue, c.maxColor, c.maxValue, c.exponent);
        EXPECT_EQ(color, c.color) << c.minValue << " " << c.maxValue << " " << c.exponent;
        EXPECT_EQ(mid, c.mid);
    }
}

/// One row of the defaults: made twice, read from a file just below its gate (corrected) and one at it (not).
struct DefaultCase
{
    const char* row;
    const char* correctedVersion;
    const char* keptVersion;
    const char* type;
    std::function<void(Object*)> setUp;
    std::function<bool(Object*)> corrected;
};

template <class T>
std::function<void(Object*)> setUp(std::function<void(T*)> f)
{
    return [f](Object* o) { f(dynamic_cast<T*>(o)); };
}

template <class T>
std::function<bool(Object*)> check(std::function<bool(T*)> f)
{
    return [f](Object* o) { return f(dynamic_cast<T*>(o)); };
}

TEST(LegacyDefaultsTest, EachRowCorrectsItsClassInFilesBelowItsVersionOnly)
{
    const auto twoKeyRamp = [](auto* o) {
        o->setMinRangeColor(kRed);
        o->setMinColoringRange(0.0);
        o->setMaxRangeColor(kBlue);
        o->setMaxColoringRange(1.0);
        o->setMidColoringRange(0.3);
    };
    const auto magentaMid = [](auto* o) { return o->midRangeColor() == kMagenta && o->midColoringRange() == 0.5; };
    const DefaultCase cases[] = {
        { "1", "1.0.9", "1.1.0", "Merix Solver", setUp<SphLiquidSolver>(twoKeyRamp),
            check<SphLiquidSolver>(magentaMid) },
        { "2", "2.0.2", "2.0.3", "Merix Solver", [](Object* o) { o->setProperty("stuckThreshold", 0.1); },
            [](Object* o) { return o->property("stuckThreshold").toDouble() == 0.9; } },
        { "3", "1.4.9", "1.5.0", "Merix Solver", [](Object* o) { o->setProperty("noBoundaryGap", true); },
            [](Object* o) { return !o->property("noBoundaryGap").toBool(); } },
        { "4", "3.1.0-alpha0", "3.1.0-alpha1", "Merix Solver",
            [](Object* o) { o->setProperty("enableInitializationDamping", true); },
            [](Object* o) { return !o->property("enableInitializationDamping").toBool(); } },
        { "5", "3.3.0-alpha1", "3.3.0-alpha2", "Merix Solver", setUp<SphLiquidSolver>([](SphLiquidSolver* o) {
             o->setDynamicShearViscosity(0.002);
             o->setDynamicBulkViscosity(0.004);
             o->setProperty("shearFriction", 9.0);
             o->setProperty("bulkFriction", 9.0);
             o->setUseViscosityForFriction(false);
             o->setUseTemperatureBasedViscosity(true);
         }),
            check<SphLiquidSolver>([](SphLiquidSolver* o) {
                return o->shearFriction() == 0.002 && o->bulkFriction() == 0.004 && o->useViscosityForFriction();
            }) },
        { "6", "3.0.0-beta4", "3.0.0-beta5", "Box", setUp<SphRigid>(twoKeyRamp), check<SphRigid>(magentaMid) },
        { "7", "1.4.0", "1.5.0", "Volume sensor", nullptr,
            [](Object* o) { return !o->property("subParticlePrecision").toBool(); } },
        { "8", "2.1.9", "2.2.0", "Volume Source", nullptr,
            [](Object* o) { return o->property("specifyBorderSize").toBool(); } },
        { "9", "2.3.0-beta1", "2.3.1", "Area source", nullptr,
            [](Object* o) { return o->property("specifyDropDiameters").toBool(); } },
        { "9", "2.3.0", "2.2.9", "Area source", nullptr,
            [](Object* o) { return o->property("specifyDropDiameters").toBool(); } },
        { "10", "3.0.0-beta4", "3.0.0-beta5", "Merix renderer",
            [](Object* o) { o->setProperty("backgroundColor", QVariant::fromValue(Color32(1, 2, 3, 4))); },
            [](Object* o) { return o->property("backgroundColor2").value<Color32>() == Color32(1, 2, 3, 4); } },
        { "11", "3.1.0-alpha0", "3.1.0-alpha1", "Merix renderer", nullptr,
            [](Object* o) { return !o->property("useSceneBackground").toBool(); } },
        { "12", "3.2.0-beta3", "3.2.0-beta4", "Surface material",
            [](Object* o) {
                o->setProperty("glassReflection", true);
                o->setProperty("color", QVariant::fromValue(Color32(10, 20, 30, 255)));
            },
            check<SurfaceMaterial>(
                [](SurfaceMaterial* o) { return o->overrideColor() && o->color() == Color32(10, 20, 30, 15); }) },
        { "12", "3.2.0-beta3", "3.2.0-beta3", "Surface material", nullptr,
            [](Object* o) { return o->property("overrideColor").toBool(); } },
        { "13", "3.2.0-beta4", "3.2.0-beta5", "Area source", setUp<AreaSource>([](AreaSource* o) {
             o->setAreaType(AreaSource::Cone);
             o->setProperty("coneAngle", 90.0);
             o->Spatial::setScale(Math::vec3d(2.0, 3.0, 4.0)); // as read, before the area's own correction
         }),
            check<AreaSource>([](AreaSource* o) {
                const double s = 0.5 * 2.0 / std::sin(45.0 * 0.017453292519943295);
                return o->scale() == Math::vec3d(s, s, s);
            }) },
        { "13", "3.2.0-beta4", "3.2.0-beta4", "Area source", setUp<AreaSource>([](AreaSource* o) {
             o->setAreaType(AreaSource::Cone);
             o->setVelocityProfile(AreaSource::PipeFlow);
             o->Spatial::setScale(Math::vec3d(2.0, 3.0, 4.0)); // as read, before the area's own correction
         }),
            [](Object* o) { return o->property("scale").value<Math::vec3d>() != Math::vec3d(2.0, 3.0, 4.0); } },
        { "14", "3.2.9", "3.3.0-alpha1", "Car Suspension Model", nullptr,
            [](Object* o) {
                for (const char* name : { "frontDamperConstant", "rearDamperConstant", "frontSpringConstant",
                         "rearSpringConstant", "frontCompressionMax", "rearCompressionMax" })
                    if (o->property(name).toDouble() != 0.0)
                        return false;
                return o->property("frontExpansionMax").toDouble() == 0.0
                    && o->property("frontSpringNonlinear").toDouble() != 0.0;
            } },
        { "15", "3.2.9", "3.3.0-alpha1", "Wetting sensor",
            [](Object* o) {
                o->setProperty("wettingTimeEnabled", true);
                o->setProperty("automaticRange", false);
                o->setProperty("maxColoringRange", 7.0);
            },
            [](Object* o) { return o->property("saturationThreshold").toDouble() == 7.0; } },
        { "15", "3.2.9", "3.2.9", "Wetting sensor",
            [](Object* o) {
                o->setProperty("wettingTimeEnabled", true);
                o->setProperty("maxColoringRange", 7.0);
            },
            [](Object* o) { return o->property("saturationThreshold").toDouble() == 7.0; } },
        { "16", "3.9.9", "4.0.0-alpha1", "Air Flow", nullptr,
            [](Object* o) { return o->property("normalizeArrows").toBool(); } },
        { "17", "4.2.0-alpha0", "4.2.0-alpha1", "Air Flow", nullptr,
            check<AirFlow>([](AirFlow* o) { return o->tensorStorageImplementation() == TensorField::Grid; }) },
        { "18", "4.2.0-alpha0", "4.2.0-alpha1", "Car Suspension Model", nullptr,
            check<CarSuspensionModel>(
                [](CarSuspensionModel* o) { return o->mappedUnit() == CarSuspensionModel::Coefficient; }) },
        { "19", "4.3.0-alpha1", "4.3.0-alpha2", "Merix Solver", setUp<MerixSolver>([](MerixSolver* o) {
             o->setClampMinimumPressureDF(false);
             o->setEnableAdaptiveRjOmegaDF(false);
         }),
            check<MerixSolver>(
                [](MerixSolver* o) { return o->clampMinimumPressureDF() && o->enableAdaptiveRjOmegaDF(); }) },
        { "21", "5.0.0-beta2", "5.0.0-beta3", "Merix Solver", setUp<MerixSolver>([](MerixSolver* o) {
             o->setSamplingCorrectionMethod(MerixSolver::SamplingCorrectionMethod::Continuous);
         }),
            check<MerixSolver>([](MerixSolver* o) {
                return o->samplingCorrectionMethod() == MerixSolver::SamplingCorrectionMethod::Instant;
            }) },
        { "23", "5.0.0-beta17", "5.0.0-beta18", "Merix Solver", setUp<SphLiquidSolver>([](SphLiquidSolver* o) {
             o->setThermodynamicSystemType(ThermoEnums::ThermodynamicSystemType::Isolated);
         }),
            check<SphLiquidSolver>([](SphLiquidSolver* o) { return !o->thermodynamicsEnabled(); }) },
        { "23", "5.0.0-beta17", "5.0.0-beta17", "Merix Solver", setUp<SphLiquidSolver>([](SphLiquidSolver* o) {
             o->setThermodynamicSystemType(ThermoEnums::ThermodynamicSystemType::Closed);
         }),
            check<SphLiquidSolver>([](SphLiquidSolver* o) { return !o->thermodynamicsEnabled(); }) },
        { "24", "5.1.0-alpha0", "5.1.0-alpha1", "Outflow domain", nullptr, check<OutflowDomain>([](OutflowDomain* o) {
             return o->flowrateCorrectionMethod() == OutflowDomain::none;
         }) },
    };
    // One scene for all cases; each case's two objects are deleted after it.
    SceneFileScene files;
    for (const DefaultCase& c : cases) {
        Object* corrected = Merix::Test::createIn<Object>(*files.scene, c.type, "Corrected");
        Object* kept = Merix::Test::createIn<Object>(*files.scene, c.type, "Kept");
        ASSERT_TRUE(corrected && kept) << c.row;
        if (c.setUp) {
            c.setUp(corrected);
            c.setUp(kept);
        }
        MessageCapture quiet;
        ExposedLoader(QString::fromLatin1(c.correctedVersion), files.scene.get())
            .correctDefaultValueForNewProperties_AfterParsing(corrected);
        ExposedLoader(QString::fromLatin1(c.keptVersion), files.scene.get())
            .correctDefaultValueForNewProperties_AfterParsing(kept);
        // The two rows whose versions agree are the cases a class condition excludes.
        const bool excluded = QLatin1String(c.correctedVersion) == QLatin1String(c.keptVersion);
        EXPECT_EQ(c.corrected(corrected), !excluded) << "row " << c.row << " at " << c.correctedVersion;
        EXPECT_FALSE(c.corrected(kept)) << "row " << c.row << " at " << c.keptVersion;
        for (Object* object : { corrected, kept })
            files.scene->deleteObject(dynamic_cast<Node*>(object), false);
    }
}

TEST(LegacyDefaultsTest, RefinedMainLiquidsBefore500Beta7GetTheOldPressureSolveSettings)
{
    for (const auto& [version, changed] : { std::pair { "5.0.0-beta6", true }, std::pair { "5.0.0-beta7", false } }) {
        SceneFileScene files;
        auto* coarse = Merix::Test::createIn<MerixSolver>(*files.scene, "Merix Solver", "Coarse");
        auto* fine = Merix::Test::createIn<MerixSolver>(*files.scene, "Merix Solver", "Fine");
        auto* alone = Merix::Test::createIn<MerixSolver>(*files.scene, "Merix Solver", "Alone");
        ConnectionSlotInterface::connect(&coarse->fluidRefinementOutputSlot(), &fine->fluidRefinementInputSlot());
        for (MerixSolver* solver : { coarse, fine, alone }) {
            solver->setRjOmegaDI(0.7);
            solver->setToleratedResidualDI(0.01);
        }
        const ExposedLoader loader(QString::fromLatin1(version), files.scene.get());
        for (MerixSolver* solver : { coarse, fine, alone })
            loader.correctDefaultValueForNewProperties_AfterParsing(solver);
        for (MerixSolver* solver : { coarse, fine }) {
            EXPECT_EQ(solver->rjOmegaDI(), changed ? 0.5 : 0.7) << version;
            EXPECT_EQ(solver->toleratedResidualDI(), changed ? 0.15 : 0.01) << version;
        }
        EXPECT_EQ(alone->rjOmegaDI(), 0.7);
    }
}

TEST(LegacyDefaultsTest, AConeAngleWithoutAUniformScaleKeepsTheScaleWithAWarningNamingTheSource)
{
    for (const double angle : { 0.0, std::nan("") }) {
        SceneFileScene files;
        auto* source = Merix::Test::createIn<AreaSource>(*files.scene, "Area source", "Cone");
        source->setAreaType(AreaSource::Cone);
        source->setProperty("coneAngle", angle);
        source->Spatial::setScale(Math::vec3d(2.0, 3.0, 4.0)); // as read, before the cone's own correction
        MessageCapture capture;
        ExposedLoader(QStringLiteral("3.0.0"), files.scene.get())
            .correctDefaultValueForNewProperties_AfterParsing(source);
        EXPECT_EQ(source->scale(), Math::vec3d(2.0, 3.0, 4.0)) << angle;
        EXPECT_TRUE(Merix::Test::logged(capture, QtWarningMsg, QStringLiteral("\"Cone\""))
            && Merix::Test::logged(
                capture, QtWarningMsg, QStringLiteral("gives no uniform scale; the scale of the file is kept.")))
            << angle;
    }
}

TEST(LegacyDefaultsTest, IsolatedThermodynamicsAreSwitchedOffWithAWarning)
{
    SceneFileScene files;
    auto* liquid = Merix::Test::createIn<SphLiquidSolver>(*files.scene, "Merix Solver", "Liquid");
    liquid->setThermodynamicSystemType(ThermoEnums::ThermodynamicSystemType::Isolated);
    MessageCapture capture;
    ExposedLoader(QStringLiteral("5.0.0-beta17"), files.scene.get())
        .correctDefaultValueForNewProperties_AfterParsing(liquid);
    EXPECT_EQ(liquid->thermodynamicSystemType(), ThermoEnums::ThermodynamicSystemType::None);
    EXPECT_TRUE(capture.contains(QtWarningMsg,
        QStringLiteral("Thermodynamics system type `Isolated` is no longer supported. Disabling thermodynamics for:  "
                       "\"Liquid\"")));
}

} // namespace
} // namespace Merix::Core
