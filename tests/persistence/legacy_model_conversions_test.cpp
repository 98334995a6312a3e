#include "legacy_test_support.h"

#include "core/objects/connection_slot_interface.h"
#include "core/objects/transform_group.h"
#include "core/rendering/camera.h"
#include "core/solids/sph_rigid.h"
#include "core/solvers/merix_solver.h"
#include "core/solvers/snow_solver.h"
#include "core/solvers/thermodynamics/thermo_solver_fluid.h"

#include <gtest/gtest.h>

#include <cmath>

namespace Merix::Core {
namespace {

using Merix::Test::ExposedLoader;
using Merix::Test::MessageCapture;
using Merix::Test::SceneFileScene;

TEST(LegacyModelConversionsTest, MainLiquidsBefore400AndSolidsBefore400Beta1GetTheOldDefaultsBeforeTheirValues)
{
    const struct
    {
        const char* version;
        bool liquidDefaults;
        bool lazySamplingOff;
    } cases[] = {
        { "3.9.0", true, true },
        { "4.0.0-alpha1", true, true },
        { "4.0.0-beta1", true, false },
        { "4.0.0-beta2", true, false },
        { "4.0.0", false, false },
    };
    for (const auto& c : cases) {
        SceneFileScene files;
        auto* liquid = Merix::Test::createIn<MerixSolver>(*files.scene, "Merix Solver", "Liquid");
        auto* rigid = Merix::Test::createIn<SphRigid>(*files.scene, "Box", "Box");
        const ExposedLoader loader(QString::fromLatin1(c.version), files.scene.get());
        loader.correctDefaultValueForNewProperties_BeforeParsing(liquid);
        loader.correctDefaultValueForNewProperties_BeforeParsing(rigid);
        loader.correctDefaultValueForNewProperties_BeforeParsing(nullptr);
        EXPECT_EQ(liquid->cohesionModel() == SphLiquidSolver::CohesionModel::MerixCohesion, c.liquidDefaults)
            << c.version;
        EXPECT_EQ(liquid->cohesion() == 1.0 && liquid->adhesion() == 1.0, c.liquidDefaults) << c.version;
        EXPECT_EQ(liquid->noBoundaryGap(), !c.liquidDefaults) << c.version;
        EXPECT_EQ(liquid->useLegacyViscosityValues(), c.liquidDefaults) << c.version;
        if (c.liquidDefaults) {
            EXPECT_FALSE(liquid->frictionDistanceCorrection());
            EXPECT_EQ(liquid->dynamicBulkViscosity(), 0.0);
        }
        EXPECT_EQ(rigid->allowLazySampling(), !c.lazySamplingOff) << c.version;
    }
}

TEST(LegacyModelConversionsTest, TheOldUpAxisSetsTheScenesAxisOrWarns)
{
    const struct
    {
        QVariant value;
        Constants::CameraUpAxis expected;
        bool warns;
    } cases[] = {
        { QVariant(), Constants::CameraUpAxis::AXIS_Z, false },
        { QVariant(QStringLiteral("0")), Constants::CameraUpAxis::AXIS_Y, false },
        { QVariant(1), Constants::CameraUpAxis::AXIS_Z, false },
        { QVariant(2), Constants::CameraUpAxis::AXIS_Z, true },
        { QVariant(-1), Constants::CameraUpAxis::AXIS_Z, true },
    };
    for (const auto& c : cases) {
        SceneFileScene files;
        files.scene->setCameraUpAxis(Constants::CameraUpAxis::AXIS_Z);
        const ExposedLoader loader(QStringLiteral("1.2.0"), files.scene.get());
        MessageCapture capture;
        loader.passOldUpAxisToScene(c.value, files.scene.get());
        EXPECT_EQ(files.scene->cameraUpAxis(), c.expected) << c.value.toString().toStdString();
        EXPECT_EQ(capture.contains(QtWarningMsg,
                      QStringLiteral("Found old property 'cameraUpAxis' but it was neither AXIS_Y nor AXIS_Z.")),
            c.warns);
    }
}

TEST(LegacyModelConversionsTest, ALookAtPointStoredInTheParentsFrameIsAimedAtInWorldSpace)
{
    SceneFileScene files;
    auto* parent = Merix::Test::createIn<TransformGroup>(*files.scene, "Transform group", "Parent");
    auto* camera = Merix::Test::createIn<Camera>(*files.scene, "Camera", "Cam");
    parent->setPosition(Math::vec3d(0.0, 0.0, 5.0));
    parent->setOrientationAsEulerAngles(Math::eulerd(0.0, 0.0, 90.0));
    ConnectionSlotInterface::connect(&parent->transformOutputSlot(), &camera->transformInputSlot());
    camera->setPosition(Math::vec3d(0.0, -3.0, 0.0));

    ExposedLoader loader(QStringLiteral("1.0.0"), files.scene.get());
    loader.m_legacyLookAts.emplace_back(camera, Math::vec3d(1.0, 0.0, 0.0));
    loader.applyLegacyLookats(Math::vec3d(0.0, 0.0, 1.0));

    // (1, 0, 0) in the parent's frame is (0, 1, 5); the camera sits at (3, 0, 5).
    const Math::vec3d position = camera->globalPosition();
    EXPECT_NEAR(position[0], 3.0, 1e-12);
    EXPECT_NEAR(position[2], 5.0, 1e-12);
    EXPECT_NEAR(camera->focusDistance(), std::sqrt(10.0), 1e-12);
    const Math::vec3d forward = camera->globalOrientation().rotatedVector(Math::vec3d(0.0, 0.0, -1.0));
    const double norm = std::sqrt(10.0);
    EXPECT_NEAR(forward[0], -3.0 / norm, 1e-9);
    EXPECT_NEAR(forward[1], 1.0 / norm, 1e-9);
    EXPECT_NEAR(forward[2], 0.0, 1e-9);
    EXPECT_TRUE(loader.m_legacyLookAts.empty());
}

TEST(LegacyModelConversionsTest, RemovedViscosityModelsAreConvertedAndOldFilesTakeTheFrictionFromTheViscosity)
{
    for (const auto& [version, frictionFromViscosity] :
        { std::pair { "3.3.0-alpha1", true }, std::pair { "3.3.0-beta1", false } }) {
        SceneFileScene files;
        auto* liquid = Merix::Test::createIn<MerixSolver>(*files.scene, "Merix Solver", "Liquid");
        liquid->setDynamicShearViscosity(0.002);
        liquid->setDynamicBulkViscosity(0.003);
        liquid->setProperty("shearFriction", 7.0);
        liquid->setProperty("bulkFriction", 8.0);
        ExposedLoader loader(QString::fromLatin1(version), files.scene.get());
        loader.m_legacyViscosityModels.emplace_back(liquid, QStringLiteral("Monaghan"));
        MessageCapture quiet;
        loader.applyLegacyViscosityConversion();
        // The Monaghan coefficient is kept as the bulk viscosity.
        EXPECT_EQ(liquid->dynamicShearViscosity(), 0.0) << version;
        EXPECT_EQ(liquid->dynamicBulkViscosity(), 0.002) << version;
        EXPECT_EQ(liquid->shearFriction(), frictionFromViscosity ? 0.0 : 7.0) << version;
        EXPECT_EQ(liquid->bulkFriction(), frictionFromViscosity ? 0.002 : 8.0) << version;
    }
}

TEST(LegacyModelConversionsTest, PotentialForceCohesionIsScaledByTheRestDensityForFilesBefore420Alpha2)
{
    const struct
    {
        const char* version;
        double restDensity;
        SphLiquidSolver::CohesionModel model;
        double factor; ///< 1: unchanged and no message
    } cases[] = {
        { "4.1.0", 998.2071, SphLiquidSolver::CohesionModel::PotentialForce, 1.0 },
        { "4.1.0", 1996.4142, SphLiquidSolver::CohesionModel::PotentialForce, 2.0 },
        { "4.2.0-alpha1", 499.10355, SphLiquidSolver::CohesionModel::PotentialForce, 0.5 },
        { "4.2.0-alpha2", 1996.4142, SphLiquidSolver::CohesionModel::PotentialForce, 1.0 },
        { "4.2.0", 1996.4142, SphLiquidSolver::CohesionModel::PotentialForce, 1.0 },
        { "4.1.0", 1996.4142, SphLiquidSolver::CohesionModel::PairwiseForce, 1.0 },
    };
    for (const auto& c : cases) {
        SceneFileScene files;
        auto* liquid = Merix::Test::createIn<MerixSolver>(*files.scene, "Merix Solver", "Liquid");
        liquid->setCohesionModel(c.model);
        liquid->setRestDensity(c.restDensity);
        liquid->setCohesion(2.0);
        liquid->setAdhesion(3.0);
        liquid->setProperty("boundaryAdhesionFactor", 0.5);
        ExposedLoader loader(QString::fromLatin1(c.version), files.scene.get());
        MessageCapture capture;
        loader.applyCohesionConversion();
        EXPECT_DOUBLE_EQ(liquid->cohesion(), 2.0 * c.factor) << c.version << " " << c.restDensity;
        EXPECT_DOUBLE_EQ(liquid->adhesion(), 3.0 * c.factor) << c.version;
        EXPECT_DOUBLE_EQ(liquid->boundaryAdhesionFactor(), 0.5 * c.factor) << c.version;
        EXPECT_EQ(
            capture.contains(QtInfoMsg,
                QStringLiteral("\"Liquid\" : Adapted cohesion to maintain same simulation behavior as in previous "
                               "versions (< 4.2.0).")),
            c.factor != 1.0)
            << c.version;
    }
}

TEST(LegacyModelConversionsTest, LiquidsWithThermodynamicsBefore330Beta3LoseAveragedConductivityAndDistanceCorrection)
{
    const struct
    {
        const char* version;
        ThermoEnums::ThermodynamicSystemType type;
        bool corrected;
    } cases[] = {
        { "3.3.0-beta2", ThermoEnums::ThermodynamicSystemType::Closed, true },
        { "3.3.0-beta2", ThermoEnums::ThermodynamicSystemType::None, false },
        { "3.3.0-beta3", ThermoEnums::ThermodynamicSystemType::Closed, false },
    };
    for (const auto& c : cases) {
        SceneFileScene files;
        auto* liquid = Merix::Test::createIn<MerixSolver>(*files.scene, "Merix Solver", "Liquid");
        liquid->setThermodynamicSystemType(c.type);
        ThermoSolverFluid* thermo = liquid->thermoSolverFluid();
        ASSERT_NE(thermo, nullptr);
        thermo->setAverageConductivity(true);
        thermo->setDistanceCorrectionThermo(true);
        ExposedLoader loader(QString::fromLatin1(c.version), files.scene.get());
        loader.correctThermodynamicsDefaults();
        EXPECT_EQ(thermo->averageConductivity(), !c.corrected) << c.version;
        EXPECT_EQ(thermo->distanceCorrectionThermo(), !c.corrected) << c.version;
    }
}

TEST(LegacyModelConversionsTest, SnowSolversBefore400Beta5GetTheNewSnowDefaultsWhateverTheFileHeld)
{
    for (const auto& [version, forced] : { std::pair { "4.0.0-beta4", true }, std::pair { "4.0.0", false } }) {
        SceneFileScene files;
        auto* snow = Merix::Test::createIn<SnowSolver>(*files.scene, "Snow solver", "Snow");
        snow->setElasticSolverType(SnowSolver::CG);
        snow->setCfl(0.4);
        for (const auto& [name, value] : { std::pair { "clampBoundaryPressure", QVariant(true) },
                 std::pair { "useSphForPlasticDet", QVariant(false) },
                 std::pair { "boundaryOnlyVolume", QVariant(false) },
                 std::pair { "minDensityClampValue", QVariant(0.5) },
                 std::pair { "minFluidMaxDensityCoefficient", QVariant(0.5) },
                 std::pair { "stuckThreshold", QVariant(0.1) }, std::pair { "maxDensityThreshold", QVariant(0.1) } })
            snow->setProperty(name, value);
        ExposedLoader loader(QString::fromLatin1(version), files.scene.get());
        loader.forceNewSnowDefaults();
        EXPECT_EQ(snow->elasticSolverType(), forced ? SnowSolver::Bicgstab : SnowSolver::CG) << version;
        EXPECT_EQ(snow->cfl(), forced ? 1.0 : 0.4);
        EXPECT_EQ(snow->clampBoundaryPressure(), !forced);
        EXPECT_EQ(snow->useSphForPlasticDet(), forced);
        EXPECT_EQ(snow->boundaryOnlyVolume(), forced);
        EXPECT_EQ(snow->minDensityClampValue(), forced ? 0.0 : 0.5);
        EXPECT_EQ(snow->minFluidMaxDensityCoefficient(), forced ? 99999.0 : 0.5);
        EXPECT_EQ(snow->stuckThreshold(), forced ? 0.9 : 0.1);
        EXPECT_EQ(snow->maxDensityThreshold(), forced ? 1.8 : 0.1);
    }
}

} // namespace
} // namespace Merix::Core
