#include "legacy_test_support.h"

#include "core/domains/outflow_domain.h"
#include "core/domains/simulation_domain_boundary.h"
#include "core/fields/drag_force.h"
#include "core/fields/point_cloud_resource.h"
#include "core/keyframes/key_sequence.h"
#include "core/objects/keyframe_manager.h"
#include "core/objects/keyframes.h"
#include "core/objects/transform_group.h"
#include "core/persistence/loading_manager.h"
#include "core/rendering/camera.h"
#include "core/rendering/merix_renderer.h"
#include "core/rendering/surface_material.h"
#include "core/sensors/force_sensor.h"
#include "core/sensors/height_field.h"
#include "core/sensors/mesh_sensor.h"
#include "core/solids/car_suspension_model.h"
#include "core/solids/sph_rigid.h"
#include "core/solvers/merix_solver.h"
#include "core/solvers/snow_solver.h"
#include "core/solvers/thermodynamics/thermo_solver_fluid.h"
#include "core/sources/area_source.h"
#include "core/sources/volume_source.h"
#include "core/units/unit_types.h"

#include <gtest/gtest.h>

#include <functional>

namespace Merix::Core {
namespace {

using Merix::Test::MessageCapture;
using Merix::Test::SceneFileScene;
using Merix::Test::seedFile;

template <class T>
T* named(const SceneFileScene& files, const char* name)
{
    auto* object = dynamic_cast<T*>(files.byName(QString::fromLatin1(name)));
    EXPECT_NE(object, nullptr) << name;
    return object;
}

std::size_t sequenceKeys(const Node* node, const char* name)
{
    const Keyframes* keyframes = KeyframeManager::keyframes(node);
    const auto sequence = keyframes ? keyframes->getKeySequence(QString::fromLatin1(name)) : nullptr;
    return sequence ? sequence->keys().size() : 0;
}

struct SeedFile
{
    const char* version;
    QByteArray sections;
    std::function<void(const SceneFileScene&, const MessageCapture&)> check;
    QByteArray outside = QByteArray();
};

// One hand-made file at each version gate of the upgrade, each with the objects whose values that gate converts.
const SeedFile kSeedFiles[] = {
    { "0.4.0", R"(<objects>
<object type="IISPH solver" uid="2000" name="Liquid"/>
<object type="Square source" uid="2001" name="Source"/>
<object type="Phong material" uid="2002" name="Glass"/>
</objects>
<properties>
<scene><property name="frameRate" val="30"/></scene>
<object uid="2000">
<property name="sphViscosityModel" val="Monaghan"/>
<property name="viscosity" val="0.002"/>
<property name="minRangeColor" r="255" g="0" b="0" a="255"/>
<property name="minColoringRange" val="0"/>
<property name="maxRangeColor" r="0" g="0" b="255" a="255"/>
<property name="maxColoringRange" val="1"/>
</object>
<object uid="2002"><property name="glassTransparency" val="true"/><property name="shininess" val="5"/><property name="color" r="10" g="20" b="30" a="255"/></object>
</properties>
)",
        [](const SceneFileScene& files, const MessageCapture& capture) {
            auto* liquid = named<MerixSolver>(files, "Liquid");
            EXPECT_EQ(liquid->viscosityModel(), SphLiquidSolver::ViscosityModel::Newtonian);
            EXPECT_EQ(liquid->dynamicShearViscosity(), 0.0);
            EXPECT_EQ(liquid->dynamicBulkViscosity(), 0.002);
            EXPECT_EQ(liquid->shearFriction(), 0.0);
            EXPECT_EQ(liquid->bulkFriction(), 0.002);
            EXPECT_EQ(liquid->cohesionModel(), SphLiquidSolver::CohesionModel::MerixCohesion);
            EXPECT_EQ(liquid->midRangeColor(), Color32(255, 0, 255, 255));
            EXPECT_EQ(liquid->midColoringRange(), 0.5);
            EXPECT_FALSE(liquid->noBoundaryGap());
            EXPECT_FALSE(liquid->enableInitializationDamping());
            EXPECT_TRUE(
                Merix::Test::logged(capture, QtWarningMsg, QStringLiteral("The viscosity model  \"Monaghan\"")));
            EXPECT_EQ(named<AreaSource>(files, "Source")->areaType(), AreaSource::Rectangle);
            auto* glass = named<SurfaceMaterial>(files, "Glass");
            EXPECT_TRUE(glass->glassReflection());
            EXPECT_EQ(glass->shininess(), 50.0);
            EXPECT_TRUE(glass->overrideColor());
            EXPECT_EQ(glass->color(), Color32(10, 20, 30, 15));
            EXPECT_EQ(files.scene->simulationFrameRate(), 30.0);
            EXPECT_EQ(files.scene->viewFrameRate(), 30.0);
            EXPECT_TRUE(files.scene->individualNrOfThreads());
        } },
    { "1.1.0", R"(<objects>
<object type="Merix Solver" uid="2000" name="Liquid"/>
<object type="Circle source" uid="2001" name="Source"/>
<object type="Box" uid="2002" name="Box"/>
<object type="Clipping plane" uid="2004" name="Clip"/>
</objects>
<connections>
<connect from="2001" to="2000" type="kIOParticles"/>
</connections>
<properties>
<object uid="2000"><property name="midRangeColor" r="0" g="255" b="0" a="255"/></object>
</properties>
)",
        [](const SceneFileScene& files, const MessageCapture&) {
            auto* liquid = named<MerixSolver>(files, "Liquid");
            ASSERT_EQ(liquid->particleEmitterInputSlot().size(), 1u);
            EXPECT_EQ(liquid->particleEmitterInputSlot().getConnection(0)->getNode(), files.byName("Source"));
            EXPECT_EQ(named<SphRigid>(files, "Box")->clippingInputSlot().size(), 1u);
            // At the gate the mid colour is the file's own.
            EXPECT_EQ(liquid->midRangeColor(), Color32(0, 255, 0, 255));
            EXPECT_EQ(files.scene->cameraUpAxis(), Constants::CameraUpAxis::AXIS_Z);
        },
        R"(<additional_data><gui><data key="cameraUpAxis" data="1"/></gui></additional_data>
)" },
    { "1.3.2", R"(<objects>
<object type="Camera" uid="2000" name="Cam"/>
<object type="Merix Solver" uid="2001" name="Liquid"/>
</objects>
<properties>
<scene><property name="frameRate" val="25"/><property name="viewFrameRate" val="60"/></scene>
<object uid="2000"><property name="position" x="0" y="0" z="5"/><property name="lookAt" x="0" y="0" z="-1"/></object>
<object uid="2001"><property name="twoDimensionalSolver" val="true"/></object>
</properties>
)",
        [](const SceneFileScene& files, const MessageCapture&) {
            EXPECT_EQ(files.scene->simulationFrameRate(), 25.0);
            EXPECT_EQ(files.scene->viewFrameRate(), 25.0);
            EXPECT_DOUBLE_EQ(named<Camera>(files, "Cam")->focusDistance(), 6.0);
            EXPECT_EQ(named<MerixSolver>(files, "Liquid")->solverDimension(), ParticleSolver::TwoDimensional);
        } },
    { "1.6.0", R"(<objects>
<object type="Transform group" uid="2000" name="Group"/>
<object type="Drag Force" uid="2001" name="Drag"/>
</objects>
<properties>
<object uid="2000"><property name="velocity" x="1" y="2" z="3"/><property name="orientationControlMode" val="rotationAxis"/></object>
<object uid="2001"><property name="velocity" x="1" y="2" z="3"/></object>
</properties>
)",
        [](const SceneFileScene& files, const MessageCapture& capture) {
            auto* group = named<TransformGroup>(files, "Group");
            EXPECT_EQ(group->objectVelocity(), Math::vec3d(1.0, 2.0, 3.0));
            EXPECT_EQ(group->orientationControlMode(), Spatial::OrientationControl::revolution);
            // The drag force's "velocity" is its air velocity, not the placed object's motion velocity.
            EXPECT_EQ(named<DragForce>(files, "Drag")->velocity(), Math::vec3d(1.0, 2.0, 3.0));
            EXPECT_FALSE(Merix::Test::hasFileWarning(
                capture, QStringLiteral("Property \"velocity\" for object \"Drag\" does not exist. Ignoring it.")));
            EXPECT_FALSE(files.scene->individualNrOfThreads());
        } },
    { "2.1.3", R"(<objects>
<object type="Transform group" uid="2000" name="Group"/>
<object type="Block source" uid="2001" name="Block"/>
<object type="Box" uid="2002" name="A"/>
<object type="Box" uid="2003" name="B"/>
<object type="Mesh sensor" uid="2004" name="Wet"/>
</objects>
<connections>
<connect from="2002" to="2004" fromId="TriangleMesh" toId="TriangleMesh"/>
<connect from="2003" to="2004" fromId="TriangleMesh" toId="TriangleMesh"/>
</connections>
<properties>
<object uid="2000"><property name="color" r="1" g="2" b="3" a="4"/></object>
<object uid="2001"/>
</properties>
)",
        [](const SceneFileScene& files, const MessageCapture& capture) {
            EXPECT_EQ(named<TransformGroup>(files, "Group")->color(), Color32(255, 100, 0, 255));
            EXPECT_TRUE(named<VolumeSource>(files, "Block")->specifyBorderSize());
            int sensors = 0;
            for (const auto& [uid, node] : files.scene->nodes())
                if (auto* sensor = dynamic_cast<MeshSensor*>(node)) {
                    ++sensors;
                    EXPECT_EQ(sensor->rigidSlot().size(), 1u);
                }
            EXPECT_EQ(sensors, 2);
            EXPECT_EQ(
                Merix::Test::countLogged(capture, QtInfoMsg, QStringLiteral("Added additional wetting sensors")), 1);
        } },
    { "2.3.0-beta1", R"(<objects><object type="Area source" uid="2000" name="Source"/></objects>
<properties><object uid="2000"><property name="areaType" val="Ellipsoid"/></object></properties>
)",
        [](const SceneFileScene& files, const MessageCapture&) {
            auto* source = named<AreaSource>(files, "Source");
            EXPECT_TRUE(source->specifyDropDiameters());
            EXPECT_EQ(source->areaType(), AreaSource::Circle);
        } },
    { "3.0.0-beta5", R"(<objects>
<object type="Box sink" uid="2000" name="Sink"/>
<object type="Height field" uid="2001" name="Height"/>
<object type="Merix renderer" uid="2002" name="Renderer"/>
</objects>
<properties>
<object uid="2000"><property name="actionToPerform" val="deleteAll"/></object>
<object uid="2001"><property name="color" r="1" g="2" b="3" a="4"/><property name="relative" val="false"/></object>
<object uid="2002"><property name="backgroundColor" r="1" g="2" b="3" a="4"/></object>
</properties>
)",
        [](const SceneFileScene& files, const MessageCapture& capture) {
            EXPECT_EQ(
                named<SimulationDomainBoundary>(files, "Sink")->actionToPerform(), SimulationDomainBoundary::deleteAll);
            EXPECT_TRUE(Merix::Test::logged(capture, QtWarningMsg,
                QStringLiteral("Domains now only delete rigid particles of connected rigids. You need to connect  "
                               "\"Sink\"  to relevant rigids manually.")));
            auto* height = named<HeightField>(files, "Height");
            EXPECT_EQ(height->color(), Color32(0, 0, 0, 255));
            EXPECT_EQ(height->measurementType(), HeightField::VolumeHeight);
            auto* renderer = named<Renderer::MerixRenderer>(files, "Renderer");
            EXPECT_FALSE(renderer->useSceneBackground());
            EXPECT_NE(renderer->backgroundColor2(), Color32(1, 2, 3, 4));
        } },
    { "3.3.0-beta3", R"(<objects>
<object type="Merix Solver" uid="2000" name="Liquid"/>
<object type="Car Suspension Model" uid="2001" name="Car"/>
</objects>
<properties>
<object uid="2000"><property name="viscosityModel" val="Morris"/><property name="shearFriction" val="0.7"/><property name="thermodynamicSystemType" val="Closed"/></object>
<object uid="2001"><property name="bodyMass" val="1500"/></object>
</properties>
)",
        [](const SceneFileScene& files, const MessageCapture& capture) {
            auto* liquid = named<MerixSolver>(files, "Liquid");
            EXPECT_EQ(liquid->viscosityModel(), SphLiquidSolver::ViscosityModel::Newtonian);
            EXPECT_TRUE(liquid->useLegacyViscosityValues());
            EXPECT_EQ(liquid->shearFriction(), 0.7);
            EXPECT_TRUE(liquid->thermoSolverFluid()->averageConductivity());
            EXPECT_EQ(named<CarSuspensionModel>(files, "Car")->property("sprungMass").toDouble(), 1500.0);
            EXPECT_FALSE(Merix::Test::logged(capture, QtWarningMsg, QStringLiteral("incorporates spring and damper")));
        } },
    { "4.0.0-beta4", R"(<objects><object type="Snow solver" uid="2000" name="Snow"/></objects>
<properties><object uid="2000"><property name="elasticSolverType" val="CG"/><property name="CFL" val="0.3"/><property name="minElasticIterations" val="3"/></object></properties>
)",
        [](const SceneFileScene& files, const MessageCapture& capture) {
            auto* snow = named<SnowSolver>(files, "Snow");
            EXPECT_EQ(snow->elasticSolverType(), SnowSolver::Bicgstab);
            EXPECT_EQ(snow->cfl(), 1.0);
            EXPECT_TRUE(Merix::Test::hasFileWarning(capture,
                QStringLiteral("Property \"minElasticIterations\" for object \"Snow\" does not exist. Ignoring it.")));
        } },
    { "4.1.0", R"(<objects>
<object type="Car Suspension Model" uid="2000" name="Car"/>
<object type="Merix Solver" uid="2001" name="Liquid"/>
</objects>
<properties>
<object uid="2000"><property name="nonlinearSprings" val="true"/><property name="mappedUnit" val="Coefficient"/></object>
<object uid="2001"><property name="cohesionModel" val="PotentialForce"/><property name="restDensity" val="1996.4142"/><property name="cohesion" val="2"/></object>
</properties>
<keyframes>
<object uid="2000"><sequence name="frontSpringNonlinear" enc="true"><k s="L|0|1000"/><k s="L|0.1|2000"/></sequence></object>
</keyframes>
)",
        [](const SceneFileScene& files, const MessageCapture&) {
            auto* car = named<CarSuspensionModel>(files, "Car");
            EXPECT_EQ(sequenceKeys(car, "frontSpringNonlinearCoefficient"), 2u);
            EXPECT_EQ(sequenceKeys(car, "frontSpringNonlinear"), 0u);
            EXPECT_DOUBLE_EQ(named<MerixSolver>(files, "Liquid")->cohesion(), 4.0);
        } },
    { "5.0.0-beta14", R"(<objects>
<object type="Car Suspension Model" uid="2000" name="Car"/>
<object type="Force sensor" uid="2001" name="Force"/>
</objects>
<properties>
<object uid="2000"><property name="springConstant" val="5"/><property name="referencePoint" val="axleLoad"/><property name="nonlinearSprings" val="true"/><property name="mappedUnit" val="Coefficient"/></object>
<object uid="2001"><property name="coloringMode" val="Current"/></object>
</properties>
<keyframes>
<object uid="2000"><sequence name="frontSpringNonlinear" enc="true"><k s="L|0|1000"/></sequence></object>
</keyframes>
)",
        [](const SceneFileScene& files, const MessageCapture& capture) {
            auto* car = named<CarSuspensionModel>(files, "Car");
            EXPECT_TRUE(Merix::Test::hasFileWarning(capture,
                QStringLiteral("Property \"springConstant\" for object \"Car\" does not exist. Ignoring it.")));
            EXPECT_EQ(car->referencePoint(), CarSuspensionModel::CompressedState);
            EXPECT_EQ(sequenceKeys(car, "frontSpringNonlinear"), 1u);
            EXPECT_EQ(named<ForceSensor>(files, "Force")->coloringMode(), ForceSensor::CurrentPressure);
        } },
    { "5.1.0-alpha2", R"(<objects>
<object type="Point cloud resource" uid="2000" name="Cloud"/>
<object type="Merix Solver" uid="2001" name="Liquid"/>
<object type="Outflow domain" uid="2002" name="Outflow"/>
</objects>
<properties>
<object uid="2000"><property name="positionalUnit" val="Millimeter"/></object>
<object uid="2001"><property name="enableEquationOfState" val="ImplicitEOS"/></object>
</properties>
)",
        [](const SceneFileScene& files, const MessageCapture&) {
            EXPECT_EQ(
                named<PointCloudResource>(files, "Cloud")->positionalUnit(), Units::Unit(units::length::millimeters()));
            EXPECT_TRUE(named<MerixSolver>(files, "Liquid")->enableEquationOfState());
            EXPECT_EQ(named<OutflowDomain>(files, "Outflow")->flowrateCorrectionMethod(), OutflowDomain::volumetric);
        } },
};

TEST(LegacySeedFilesTest, AFileAtEachVersionGateOpensWithItsValuesConverted)
{
    for (const SeedFile& seed : kSeedFiles) {
        SCOPED_TRACE(seed.version);
        SceneFileScene files;
        MessageCapture capture;
        Version version;
        ASSERT_EQ(files.loadText(seedFile(seed.version, seed.sections, seed.outside), &version), 1);
        EXPECT_EQ(version, Version(QString::fromLatin1(seed.version)));
        seed.check(files, capture);
    }
}

TEST(LegacySeedFilesTest, ARefusedFileAppliesNoneOfItsRecordsAndASceneOnlyLoadConvertsOnlyTheScene)
{
    const QByteArray sections = R"(<objects>
<object type="Mesh sensor" uid="2000" name="Wet"/>
<object type="Camera" uid="2001" name="Cam"/>
</objects>
<properties>
<scene><property name="frameRate" val="25"/></scene>
<object uid="2000"><property name="hasFilm" val="true"/></object>
<object uid="2001"><property name="lookAt" x="0" y="0" z="-1"/></object>
</properties>
)";
    {
        // A critical error after the records were made refuses the file; nothing of it is applied.
        SceneFileScene files;
        MessageCapture capture;
        // The loading manager reports a refused file as one no plug-in could open.
        EXPECT_EQ(files.loadText(seedFile("1.3.0", sections + "<bogus/>\n")), LoadingManager::Failed);
        EXPECT_FALSE(Merix::Test::logged(capture, QtWarningMsg, QStringLiteral("FilmWetting has been removed")));
        EXPECT_EQ(files.scene->viewFrameRate(), 50.0);
    }
    {
        SceneFileScene files;
        MessageCapture capture;
        ASSERT_EQ(files.loadText(seedFile("1.3.0", sections), nullptr, true), 1);
        EXPECT_EQ(files.scene->simulationFrameRate(), 25.0);
        EXPECT_EQ(files.scene->viewFrameRate(), 50.0);
        EXPECT_FALSE(Merix::Test::logged(capture, QtWarningMsg, QStringLiteral("FilmWetting has been removed")));
    }
}

} // namespace
} // namespace Merix::Core
