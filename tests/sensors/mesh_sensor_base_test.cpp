// The mesh sensors' shared base: one solid per sensor behind the connection filter, the colouring properties
// and their notifications, the prefactor's synchronisation, the mesh-colouring decision, the behaviour and
// render-mode hand-over to the solid, the surface and query-radius helpers and the named timings.

#include "common/message_capture.h"
#include "core/objects/connection_slot_interface.h"
#include "core/objects/property_meta_info.h"
#include "core/sensors/mesh_sensor_helper.h"
#include "core/solvers/sph_liquid_solver.h"
#include "core/statistics/statistic_meta_info.h"
#include "core/statistics/statistic_register_item_base.h"
#include "sensors/mesh_sensor_test_support.h"
#include "sensors/sensor_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace Merix::Test {
namespace {

using namespace Core;

constexpr double kBaseNaN = std::numeric_limits<double>::quiet_NaN();

/// A sensor with a solid and a fluid, so that it colours the solid's mesh.
struct ColoringSetup
{
    ColoringSetup()
        : solid(4)
        , fluid(0.1)
    {
        // The fluid first: the solid asks its sensors whether they colour it when one is connected.
        ConnectionSlotInterface::connect_throw(&fluid.particlesOutput(), &sensor.particlesInputSlot());
        connectSolid(solid.solid, sensor);
    }

    SampledSolid solid;
    ParticleCloud fluid;
    TestForceSensor sensor;
};

/// Clears the sensor's lazy-update flag; outside a scene the deferred update fails, which clears it as well.
void settleLazyUpdate(Sensor& sensor)
{
    MessageCapture quiet;
    try {
        sensor.prepareLazyAccess();
    } catch (const std::runtime_error&) { }
}

enum class Kind { Force, Height, Thermal, YPlus, SensorMesh };

/// A node of the kind with its "TriangleMesh" input.
struct AnyMeshSensor
{
    explicit AnyMeshSensor(Kind kind)
    {
        switch (kind) {
        case Kind::Force:
            sensor = std::make_unique<TestForceSensor>();
            break;
        case Kind::Height:
            sensor = std::make_unique<TestHeightSensor>();
            break;
        case Kind::Thermal:
            sensor = std::make_unique<TestThermalSensor>();
            break;
        case Kind::YPlus:
            sensor = std::make_unique<TestYPlusSensor>();
            break;
        case Kind::SensorMesh:
            mesh = std::make_unique<TestSensorMesh>();
            break;
        }
    }
    ConnectionSlotInterface* input()
    {
        return sensor ? static_cast<ConnectionSlotInterface*>(&sensor->rigidInputSlot()) : &mesh->rigidInputSlot();
    }

    std::unique_ptr<MeshSensorBase> sensor;
    std::unique_ptr<TestSensorMesh> mesh;
};

TEST(MeshSensorBase, ASolidTakesOneSensorOfEachClassAndASensorMeshAlone)
{
    struct Case
    {
        Kind first;
        Kind second;
        bool accepted;
    };
    const std::vector<Case> cases = {
        { Kind::Force, Kind::Force, false },
        { Kind::Height, Kind::Height, false },
        { Kind::Thermal, Kind::Thermal, false },
        { Kind::YPlus, Kind::YPlus, false },
        { Kind::Force, Kind::Height, true },
        { Kind::Height, Kind::Force, true },
        { Kind::Thermal, Kind::YPlus, true },
        { Kind::YPlus, Kind::Height, true },
        { Kind::Force, Kind::SensorMesh, false },
        { Kind::SensorMesh, Kind::Force, false },
        { Kind::SensorMesh, Kind::Thermal, false },
        { Kind::YPlus, Kind::SensorMesh, false },
    };
    for (const Case& c : cases) {
        const std::string what
            = std::to_string(static_cast<int>(c.first)) + " then " + std::to_string(static_cast<int>(c.second));
        SampledSolid solid(2);
        AnyMeshSensor first(c.first);
        AnyMeshSensor second(c.second);
        ASSERT_TRUE(ConnectionSlotInterface::tryConnect(&solid.solid.triangleMeshOutputSlot(), first.input())) << what;
        EXPECT_EQ(
            ConnectionSlotInterface::tryConnect(&solid.solid.triangleMeshOutputSlot(), second.input()), c.accepted)
            << what;
        EXPECT_EQ(solid.solid.triangleMeshOutputSlot().size(), c.accepted ? 2u : 1u) << what;
        EXPECT_EQ(second.input()->size(), c.accepted ? 1u : 0u) << what;
    }
}

TEST(MeshSensorBase, TakesOneSolidAndNoClippingObject)
{
    TestForceSensor sensor;
    EXPECT_EQ(sensor.rigidInputSlot().numAllowedConnections(), 1);
    EXPECT_EQ(sensor.rigidInputSlot().getTypeName(), QStringLiteral("TriangleMesh"));
    EXPECT_EQ(sensor.clippingInputSlot().numAllowedConnections(), 0);

    SampledSolid first(2);
    SampledSolid second(2);
    connectSolid(first.solid, sensor);
    EXPECT_FALSE(ConnectionSlotInterface::tryConnect(&second.solid.triangleMeshOutputSlot(), &sensor.rigidInputSlot()));
    EXPECT_EQ(sensor.connectedRigid(), &first.solid);
}

TEST(MeshSensorBase, RegistersItsPropertiesWithTheirTextsGroupsAndDefaults)
{
    TestForceSensor sensor;
    sensor.initializeProperties();
    struct Case
    {
        const char* name;
        const char* displayName;
        const char* group;
        const char* description;
    };
    const std::vector<Case> cases = {
        { "volumeScaleFactorPrefactor", "volumeScaleFactor prefactor", "General",
            "Manipulates the volume scale factor to be applied to the surface area." },
        { "automaticRange", "automatic range", "Coloring", "If true, the coloring range is determined automatically." },
        { "minColoringRange", "min color range", "Coloring",
            "Values lower and equal to this are colorized with the minimum color." },
        { "midColoringRange", "mid color range", "Coloring", "Defines the medium value for the coloring range." },
        { "maxColoringRange", "max color range", "Coloring",
            "Values higher and equal to this are colorized with the maximum color." },
        { "minRangeColor", "min color", "Coloring", "The minimum color." },
        { "midRangeColor", "mid color", "Coloring", "The medium color." },
        { "maxRangeColor", "max color", "Coloring", "The maximum color." },
        { "coloringExponent", "exponent", "Coloring", "Higher values increase the contrast." },
    };
    for (const Case& c : cases) {
        const PropertyMetaInfo* info = sensor.propertyMetaInfo(QString::fromUtf8(c.name));
        ASSERT_NE(info, nullptr) << c.name;
        EXPECT_EQ(info->m_DisplayName, QString::fromUtf8(c.displayName)) << c.name;
        EXPECT_EQ(info->m_Group, QString::fromUtf8(c.group)) << c.name;
        EXPECT_EQ(info->m_Description, QString::fromUtf8(c.description)) << c.name;
        EXPECT_FALSE(info->m_Keyable) << c.name;
    }
    EXPECT_EQ(
        sensor.propertyMetaInfo(QStringLiteral("volumeScaleFactorPrefactor"))->m_Visibility, Visibility::Advanced);
    EXPECT_FALSE(sensor.isPropertyGroupEnabled(QStringLiteral("Transformation")));

    EXPECT_EQ(sensor.property("volumeScaleFactorPrefactor").toDouble(), 0.75);
    EXPECT_TRUE(sensor.property("automaticRange").toBool());
    EXPECT_EQ(sensor.minColoringRange(), 0.0);
    EXPECT_EQ(sensor.midColoringRange(), 0.5);
    EXPECT_EQ(sensor.maxColoringRange(), 1.0);
    EXPECT_EQ(sensor.minRangeColor(), Color32(0, 0, 255, 255));
    EXPECT_EQ(sensor.midRangeColor(), Color32(0, 255, 0, 255));
    EXPECT_EQ(sensor.maxRangeColor(), Color32(255, 0, 0, 255));
    EXPECT_EQ(sensor.coloringExponent(), 1.0);
    EXPECT_EQ(sensor.color(), Color32(100, 127, 127, 255));
    EXPECT_TRUE(sensor.gathersStatsInPostprocessing());
}

TEST(MeshSensorBase, RangeAndExponentWritesNotifyOnlyOnChangeWhileColoursAlwaysDo)
{
    struct Case
    {
        const char* property;
        QVariant value;
        int notifications;
    };
    // Each case starts from the defaults: range 0, 0.5, 1, exponent 1, blue, green and red.
    const std::vector<Case> cases = {
        { "minColoringRange", 0.0, 0 },
        { "minColoringRange", 0.25, 1 },
        { "midColoringRange", 0.5, 0 },
        { "maxColoringRange", 2.0, 1 },
        { "maxColoringRange", kBaseNaN, 1 },
        { "coloringExponent", 1.0, 0 },
        { "coloringExponent", 2.0, 1 },
        { "coloringExponent", kBaseNaN, 1 },
        { "minRangeColor", QVariant::fromValue(Color32(0, 0, 255, 255)), 1 },
        { "maxRangeColor", QVariant::fromValue(Color32(1, 2, 3, 255)), 1 },
        { "automaticRange", true, 0 },
        { "automaticRange", false, 1 },
    };
    for (const Case& c : cases) {
        TestForceSensor sensor;
        ASSERT_TRUE(sensor.setProperty(c.property, c.value)) << c.property;
        EXPECT_EQ(sensor.coloringChanges, c.notifications) << c.property << " " << c.value.toString().toStdString();
    }

    // A NaN key counts as changed on the next write too.
    TestForceSensor sensor;
    sensor.setMinColoringRange(kBaseNaN);
    sensor.setMinColoringRange(kBaseNaN);
    EXPECT_EQ(sensor.coloringChanges, 2);
    EXPECT_TRUE(std::isnan(sensor.minColoringRange()));
}

TEST(MeshSensorBase, RangePropertiesAreReadOnlyWhileTheRangeIsAutomatic)
{
    TestForceSensor sensor;
    sensor.initializeProperties();
    const auto writable = [&sensor] {
        std::vector<bool> flags;
        for (const char* name : { "minColoringRange", "midColoringRange", "maxColoringRange" })
            flags.push_back(sensor.propertyMetaInfo(QString::fromUtf8(name))->m_Writable);
        return flags;
    };
    EXPECT_EQ(writable(), (std::vector<bool> { false, false, false }));
    sensor.setAutomaticRange(false);
    EXPECT_EQ(writable(), (std::vector<bool> { true, true, true }));
    sensor.setAutomaticRange(true);
    EXPECT_EQ(writable(), (std::vector<bool> { false, false, false }));
}

TEST(MeshSensorBase, APrefactorChangeSynchronisesTheSensorAndRecoloursItsSolid)
{
    struct Case
    {
        double value;
        bool synchronised;
    };
    const std::vector<Case> cases = { { 0.75, false }, { 0.5, true }, { kBaseNaN, true } };
    for (const Case& c : cases) {
        TestForceSensor sensor;
        SampledSolid solid(2);
        connectSolid(solid.solid, sensor);
        settleLazyUpdate(sensor);
        solid.solid.m_colorsOutdated = false;
        ASSERT_FALSE(sensor.lazyUpdateRequired());

        sensor.setProperty("volumeScaleFactorPrefactor", c.value);
        EXPECT_EQ(sensor.lazyUpdateRequired(), c.synchronised) << c.value;
        EXPECT_EQ(solid.solid.m_colorsOutdated, c.synchronised) << c.value;
    }
    // Without a solid only the sensor is marked.
    TestForceSensor alone;
    settleLazyUpdate(alone);
    alone.setVolumeScaleFactorPrefactor(2.0);
    EXPECT_TRUE(alone.lazyUpdateRequired());
}

TEST(MeshSensorBase, ColoursTheMeshOnlyWhileActiveVisibleAndConnectedOnBothSides)
{
    {
        ColoringSetup setup;
        EXPECT_TRUE(setup.sensor.enableMeshColoring());
        setup.sensor.setBehavior(Node::NodeState::cache);
        EXPECT_TRUE(setup.sensor.enableMeshColoring());
        setup.sensor.setBehavior(Node::NodeState::inactive);
        EXPECT_FALSE(setup.sensor.enableMeshColoring());
    }
    {
        ColoringSetup setup;
        setup.sensor.setRenderMode(Spatial::RenderMode::invisible);
        EXPECT_FALSE(setup.sensor.enableMeshColoring());
        setup.sensor.setRenderMode(Spatial::RenderMode::wireframe);
        EXPECT_TRUE(setup.sensor.enableMeshColoring());
    }
    {
        TestForceSensor sensor;
        SampledSolid solid(2);
        connectSolid(solid.solid, sensor);
        EXPECT_FALSE(sensor.enableMeshColoring()) << "no fluid";
    }
    {
        TestForceSensor sensor;
        ParticleCloud fluid(0.1);
        ConnectionSlotInterface::connect_throw(&fluid.particlesOutput(), &sensor.particlesInputSlot());
        EXPECT_FALSE(sensor.enableMeshColoring()) << "no solid";
    }
}

TEST(MeshSensorBase, BehaviourAndRenderModeChangesHandTheColouringBackToTheSolid)
{
    ColoringSetup setup;
    SphRigid& solid = setup.solid.solid;
    ASSERT_TRUE(solid.enableMeshColoring());

    struct Step
    {
        std::function<void(TestForceSensor&)> change;
        bool meshColoring;
        bool recoloured;
    };
    const std::vector<Step> steps = {
        { [](TestForceSensor& s) { s.setBehavior(Node::NodeState::cache); }, true, false },
        { [](TestForceSensor& s) { s.setBehavior(Node::NodeState::inactive); }, false, true },
        { [](TestForceSensor& s) { s.setBehavior(Node::NodeState::inactive); }, false, false },
        { [](TestForceSensor& s) { s.setBehavior(Node::NodeState::active); }, true, true },
        { [](TestForceSensor& s) { s.setRenderMode(Spatial::RenderMode::wireframe); }, true, false },
        { [](TestForceSensor& s) { s.setRenderMode(Spatial::RenderMode::invisible); }, false, true },
        { [](TestForceSensor& s) { s.setRenderMode(Spatial::RenderMode::smoothShaded); }, true, true },
    };
    for (std::size_t i = 0; i < steps.size(); ++i) {
        solid.m_colorsOutdated = false;
        steps[i].change(setup.sensor);
        EXPECT_EQ(solid.enableMeshColoring(), steps[i].meshColoring) << "step " << i;
        EXPECT_EQ(solid.m_colorsOutdated, steps[i].recoloured) << "step " << i;
    }
}

TEST(MeshSensorBase, SurfaceAreaFollowsTheSolverDimension)
{
    struct Case
    {
        ParticleSolver::SolverDimension dimension;
        double area;
    };
    const std::vector<Case> cases = {
        { ParticleSolver::ThreeDimensional, 0.01 },
        { ParticleSolver::TwoDimensional, 0.1 },
        { ParticleSolver::OneDimensional, 0.0 },
        { static_cast<ParticleSolver::SolverDimension>(7), 0.0 },
    };
    for (const Case& c : cases)
        EXPECT_NEAR(MeshSensorBase::computeParticleSurfaceArea(0.1, c.dimension), c.area, 1e-15)
            << static_cast<int>(c.dimension);
}

TEST(MeshSensorBase, QueryRadiusIsZeroWithoutSolversAndNeedsARadiusFunction)
{
    SampledSolid solid(2);
    TestForceSensor sensor;
    int calls = 0;
    const MeshSensorBase::RadiusFunction counting = [&calls](ParticleSolver*, RigidParticleSubsampling*) {
        ++calls;
        return 5.0;
    };
    EXPECT_EQ(sensor.maxQueryRadius(solid.cell, counting), 0.0);
    EXPECT_EQ(sensor.maxQueryRadius(solid.cell, {}), 0.0);

    // A fluid that is no particle solver contributes nothing, but the function must exist.
    ParticleCloud fluid(0.1);
    ConnectionSlotInterface::connect_throw(&fluid.particlesOutput(), &sensor.particlesInputSlot());
    EXPECT_EQ(sensor.maxQueryRadius(solid.cell, counting), 0.0);
    EXPECT_EQ(calls, 0);
    EXPECT_THROW(sensor.maxQueryRadius(solid.cell, {}), std::bad_function_call);
}

TEST(MeshSensorBase, QueryRadiusIsTheLargestOverTheConnectedSolversAndNeverBelowZero)
{
    SampledSolid solid(2);
    TestForceSensor sensor;
    SphLiquidSolver coarse;
    SphLiquidSolver fine;
    coarse.setSpacing(0.2);
    fine.setSpacing(0.05);
    ConnectionSlotInterface::connect_throw(&coarse.particlesOutputSlot(), &sensor.particlesInputSlot());
    ConnectionSlotInterface::connect_throw(&fine.particlesOutputSlot(), &sensor.particlesInputSlot());

    struct Case
    {
        double coarseRadius;
        double fineRadius;
        double expected;
    };
    const std::vector<Case> cases = { { 0.3, 0.7, 0.7 }, { 0.9, 0.1, 0.9 }, { -1.0, -2.0, 0.0 } };
    for (const Case& c : cases) {
        std::vector<RigidParticleSubsampling*> cells;
        const double result
            = sensor.maxQueryRadius(solid.cell, [&](ParticleSolver* solver, RigidParticleSubsampling* cell) {
                  cells.push_back(cell);
                  return solver == &coarse ? c.coarseRadius : c.fineRadius;
              });
        EXPECT_EQ(result, c.expected) << c.coarseRadius << " " << c.fineRadius;
        EXPECT_EQ(cells, (std::vector<RigidParticleSubsampling*> { solid.cell, solid.cell }));
    }

    const MeshSensorBase::RadiusFunction pairwise = MeshSensorBase::defaultPairwiseQueryRadiusFunc();
    EXPECT_EQ(pairwise(&coarse, solid.cell), static_cast<double>(coarse.neighborQueryRadiusPairwise(solid.cell)));
    EXPECT_EQ(sensor.maxQueryRadius(solid.cell, pairwise),
        std::max(pairwise(&coarse, solid.cell), pairwise(&fine, solid.cell)));
}

TEST(MeshSensorBase, AConnectedOrSeparatedSolidUpdatesTheSensorInItsSceneAndItsRenderModeTheDisplay)
{
    SensorScene scene;
    Manager::PluginTable table;
    scene.sensors.addFactoriesToMaps(table, new RecordingFactory<TestForceSensor>(QStringLiteral("Test force sensor")));
    auto* sensor = scene.add<TestForceSensor>(QStringLiteral("Test force sensor"), QStringLiteral("Force"));
    ASSERT_NE(sensor, nullptr);
    SampledSolid solid(2);

    const int before = sensor->updates;
    connectSolid(solid.solid, *sensor);
    EXPECT_EQ(sensor->updates, before + 1);

    sensor->setOsdChanged(false);
    solid.solid.setRenderMode(Spatial::RenderMode::invisible);
    EXPECT_TRUE(sensor->isOsdChanged());

    ConnectionSlotInterface::disconnect(&solid.solid.triangleMeshOutputSlot(), &sensor->rigidInputSlot());
    EXPECT_EQ(sensor->updates, before + 2);
    EXPECT_EQ(sensor->connectedRigid(), nullptr);

    // Outside a scene nothing is measured.
    TestForceSensor loose;
    connectSolid(solid.solid, loose);
    EXPECT_EQ(loose.updates, 0);
}

TEST(MeshSensorBase, ATimingIsRegisteredOnceAndLoggedOnEveryCall)
{
    TestForceSensor sensor;
    const auto start = std::chrono::system_clock::now() - std::chrono::milliseconds(5);
    StatisticRegisterItemBase* first = MeshSensorHelper::setTiming(&sensor, "Update Sensor", start);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(sensor.getBaseByIdentifier(StatisticMetaInfo::Identifier("Update Sensor", StatisticType::None())), first);
    ASSERT_EQ(first->statisticsSnapshot().size(), 1u);
    EXPECT_GE(first->statisticsSnapshot().begin()->second.value().toFloat(), 5.0f);

    first->clearSnapshot();
    StatisticRegisterItemBase* second = MeshSensorHelper::setTiming(&sensor, "Update Sensor", start);
    EXPECT_EQ(second, first);
    EXPECT_EQ(second->statisticsSnapshot().size(), 1u);
    EXPECT_NE(MeshSensorHelper::setTiming(&sensor, "Update Collider", start), first);
}

} // namespace
} // namespace Merix::Test
