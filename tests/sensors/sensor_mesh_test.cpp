// The sensor mesh: its settings and answers, what connecting and separating a solid does to it, the
// interpolation of a liquid at its samples (values, statistics, threads, flow rate), the colouring with the
// automatic range, the rows of its exports and its errors.

#include "common/expect_critical.h"
#include "common/max_threads_guard.h"
#include "common/message_capture.h"
#include "core/objects/connection_slot_interface.h"
#include "core/objects/typed_connection_slot_impl.h"
#include "core/sensors/sensor_mesh.h"
#include "core/solids/rigid_particle_subsampling.h"
#include "sensors/liquid_wall_support.h"
#include "sensors/mesh_sensor_test_support.h"
#include "solvers/test_particle_solver.h"

#include <gtest/gtest.h>

#include <units.h>

#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>
#include <vector>

namespace Merix::Test {
namespace {

using namespace Core;
using Math::vec3f;
using Property = SensorMesh::PropertyMapper;

constexpr double kMeshSpacing = 0.05;
constexpr float kLowest = std::numeric_limits<float>::lowest();

/// A plate of 12 × 12 samples in z = 0 (normals +z) inside a liquid block of 16 × 16 × 9 particles around it
/// that all move with `velocity`, and four samples far away from any liquid (the last four).
struct PlateInLiquid : LiquidAndSolid<SensorMesh>
{
    explicit PlateInLiquid(const vec3f& velocity = vec3f(2.0f, 0.0f, 0.0f), float pressure = 100.0f)
        : LiquidAndSolid(kMeshSpacing, samples(), particles(), std::vector<float>(particles().size(), pressure), velocity)
    {
        BufferSet& set = *cell()->particles();
        if (!set.getTypedBuffer<vec3f>("objectSpaceNormal", true))
            set.addUniqueBuffer<vec3f>("objectSpaceNormal", false, nullptr, vec3f(0, 0, 0));
        vec3f* normals = set.getTypedBuffer<vec3f>("objectSpaceNormal")->typedData();
        for (std::size_t i = 0; i < set.numItems(); ++i)
            normals[i] = vec3f(0, 0, 1);
    }
    static std::vector<vec3f> samples()
    {
        std::vector<vec3f> points;
        for (int i = 0; i < 12; ++i)
            for (int j = 0; j < 12; ++j)
                points.emplace_back((i + 2.5f) * 0.05f, (j + 2.5f) * 0.05f, 0.0f);
        for (int k = 0; k < 4; ++k)
            points.emplace_back(10.0f + k, 10.0f, 10.0f);
        return points;
    }
    static std::vector<vec3f> particles()
    {
        std::vector<vec3f> points;
        for (int i = 0; i < 16; ++i)
            for (int j = 0; j < 16; ++j)
                for (int k = -4; k <= 4; ++k)
                    points.emplace_back((i + 0.5f) * 0.05f, (j + 0.5f) * 0.05f, (k + 0.5f) * 0.05f);
        return points;
    }
    static constexpr std::size_t kPlateSamples = 144;
    std::vector<float> data() const { return column("SensorMeshData"); }
    /// Whether sample i (in the cell's current order, which the collider may change) lies on the plate.
    bool onPlate(std::size_t i) const
    {
        return cell()->particlesConst()->getTypedBuffer<vec3f>("Position")->typedData()[i][2] == 0.0f;
    }
    const SensorPlanePropertyStatistics& statistics(Property property) const
    {
        return sensor.fluidProperties().m_mappers[static_cast<std::size_t>(property)]->statistics();
    }
};

/// Raises a node's initialised flag as its initialisation does, without running one.
struct InitialisedFlag : Node
{
    using Node::setInitializedFlag;
};

void markInitialised(Node& node)
{
    (node.*(&InitialisedFlag::setInitializedFlag))(true);
}

TEST(SensorMeshObject, SettingsLegendAndCapabilities)
{
    SensorMesh sensor;
    EXPECT_EQ(sensor.propertyMapper(), Property::FlowRate);
    EXPECT_EQ(sensor.flowRateOptions(), SensorMesh::FlowRateOptions::TwoSided_Sum);
    EXPECT_TRUE(sensor.automaticRange());
    EXPECT_EQ(sensor.asymmetricScaleDimensionsBitmask(), 0);
    EXPECT_TRUE(sensor.supportsMPISubstepUpdates());
    EXPECT_FALSE(sensor.supportsLazySampling());
    EXPECT_FALSE(sensor.supportsAdaptiveSampling());
    EXPECT_FALSE(sensor.compatibleWith(&sensor));
    TestSensorMesh other;
    EXPECT_FALSE(sensor.compatibleWith(&other));

    sensor.setPropertyMapper(Property::Pressure);
    EXPECT_EQ(sensor.getColorGradientLabel(), QStringLiteral("Pressure"));
    EXPECT_EQ(sensor.getColorGradientUnit(), Units::Unit { units::pressure::pascals() });
    sensor.setPropertyMapper(Property::VelocityX);
    EXPECT_EQ(sensor.getColorGradientLabel(), QStringLiteral("Velocity x"));
    EXPECT_EQ(sensor.getColorGradientUnit(), Units::Unit { units::velocity::meters_per_second() });

    // The same property marks nothing; another one, and any flow-rate setting, marks the samples.
    sensor.clearLazyUpdateRequired();
    sensor.setPropertyMapper(Property::VelocityX);
    EXPECT_FALSE(sensor.lazyUpdateRequired());
    sensor.setPropertyMapper(Property::Density);
    EXPECT_TRUE(sensor.lazyUpdateRequired());
    sensor.clearLazyUpdateRequired();
    sensor.setFlowRateOptions(SensorMesh::FlowRateOptions::TwoSided_Sum);
    EXPECT_TRUE(sensor.lazyUpdateRequired());
}

TEST(SensorMeshObject, ColouringIsEnabledOnlyWhenNotInactiveVisibleAndConnectedBothWays)
{
    PlateInLiquid plate;
    SensorMesh& sensor = plate.sensor;
    EXPECT_TRUE(sensor.enableMeshColoring());
    sensor.setBehavior(Node::NodeState::cache);
    EXPECT_TRUE(sensor.enableMeshColoring());
    sensor.setBehavior(Node::NodeState::inactive);
    EXPECT_FALSE(sensor.enableMeshColoring());
    sensor.setBehavior(Node::NodeState::active);
    sensor.setRenderMode(Spatial::RenderMode::invisible);
    EXPECT_FALSE(sensor.enableMeshColoring());
    sensor.setRenderMode(Spatial::RenderMode::smoothShaded);
    ConnectionSlotInterface::disconnect(&plate.liquid.particlesOutputSlot(), &sensor.particlesInputSlot());
    EXPECT_FALSE(sensor.enableMeshColoring());
    SensorMesh alone;
    EXPECT_FALSE(alone.enableMeshColoring());
}

TEST(SensorMeshConnections, AnInitialisedSolidTurnsPassiveAndItsCountsReturnAfterSeparationAndDestruction)
{
    for (const bool destroySensor : { false, true }) {
        SampledSolid solid(4);
        markInitialised(solid.solid);
        const std::int32_t users = solid.solid.colliderRequirementCount();
        const std::int32_t postprocessing = solid.solid.postprocessingColliderUseCount();
        auto sensor = std::make_unique<SensorMesh>();
        connectSolid(solid.solid, *sensor);
        EXPECT_EQ(solid.solid.behavior(), Node::NodeState::inactive);
        EXPECT_EQ(solid.solid.color(), Color32(0, 0, 0, 255));
        EXPECT_EQ(solid.solid.colliderRequirementCount(), users + 1);
        EXPECT_EQ(solid.solid.postprocessingColliderUseCount(), postprocessing + 1);
        sensor->ensureHasRigidBuffers();
        EXPECT_NE(solid.cell->particles()->findBuffer("SensorMeshData"), nullptr);
        EXPECT_EQ(solid.solid.particleNormalUserCount(), 1);
        if (destroySensor)
            sensor.reset();
        else
            ConnectionSlotInterface::disconnect(&solid.solid.triangleMeshOutputSlot(), &sensor->rigidInputSlot());
        EXPECT_EQ(solid.solid.colliderRequirementCount(), users) << destroySensor;
        EXPECT_EQ(solid.solid.postprocessingColliderUseCount(), postprocessing) << destroySensor;
        EXPECT_EQ(solid.solid.particleNormalUserCount(), 0) << destroySensor;
        EXPECT_EQ(solid.cell->particles()->findBuffer("SensorMeshData"), nullptr) << destroySensor;
        EXPECT_TRUE(solid.solid.resamplingListeners().empty()) << destroySensor;
    }
    // A solid whose initialisation has not run keeps its behaviour and colour.
    SampledSolid fresh(2);
    const Color32 colour = fresh.solid.color();
    SensorMesh sensor;
    connectSolid(fresh.solid, sensor);
    EXPECT_EQ(fresh.solid.behavior(), Node::NodeState::active);
    EXPECT_EQ(fresh.solid.color(), colour);
}

TEST(SensorMeshConnections, NoOtherMeshSensorSharesItsSolidAndOnlyLiquidsMeasure)
{
    {
        SampledSolid solid(2);
        SensorMesh sensor;
        TestForceSensor force;
        connectSolid(solid.solid, force);
        EXPECT_ANY_THROW(connectSolid(solid.solid, sensor));
        EXPECT_EQ(sensor.rigidInputSlot().size(), 0u);
    }
    {
        SampledSolid solid(2);
        SensorMesh sensor;
        TestHeightSensor height;
        connectSolid(solid.solid, sensor);
        EXPECT_ANY_THROW(connectSolid(solid.solid, height));
        SensorMesh second;
        EXPECT_ANY_THROW(connectSolid(solid.solid, second));
    }
    // A particle solver that is no liquid.
    TestParticleSolver other;
    SensorMesh sensor;
    EXPECT_ANY_THROW(
        ConnectionSlotInterface::connect_throw(&other.particlesOutputSlot(), &sensor.particlesInputSlot()));
    EXPECT_EQ(sensor.particlesInputSlot().size(), 0u);
}

TEST(SensorMeshConnections, ASolidTornDownLeavesNothingAttachedForTheNextOne)
{
    SensorMesh sensor;
    auto first = std::make_unique<SampledSolid>(3);
    connectSolid(first->solid, sensor);
    sensor.ensureHasRigidBuffers();
    ASSERT_TRUE(sensor.hasRigidBuffers());
    first.reset();
    EXPECT_FALSE(sensor.hasRigidBuffers());
    SampledSolid second(3);
    connectSolid(second.solid, sensor);
    sensor.ensureHasRigidBuffers();
    EXPECT_NE(second.cell->particles()->findBuffer("SensorMeshData"), nullptr);
    EXPECT_EQ(second.solid.particleNormalUserCount(), 1);
}

TEST(SensorMeshConnections, TheSamplesValuesAndNormalsFollowTheirSamplesWhenTheColliderSortsThem)
{
    SampledSolid solid(5);
    SensorMesh sensor;
    connectSolid(solid.solid, sensor);
    sensor.ensureHasRigidBuffers();
    BufferSet& set = *solid.cell->particles();
    vec3f* normals = set.getTypedBuffer<vec3f>("objectSpaceNormal")->typedData();
    float* values = set.getTypedBuffer<float>("SensorMeshData")->typedData();
    for (std::size_t i = 0; i < 5; ++i) {
        normals[i] = vec3f(static_cast<float>(i), 0.0f, 1.0f);
        values[i] = static_cast<float>(i);
    }
    // The collider's sort of a cell: the columns it marks as sorted follow the permutation.
    set.reorderItems(std::vector<unsigned int> { 4, 3, 2, 1, 0 }, BufferSet::kFlagReordered, 0, false);
    const vec3f* positions = set.getTypedBuffer<vec3f>("Position")->typedData();
    normals = set.getTypedBuffer<vec3f>("objectSpaceNormal")->typedData();
    values = set.getTypedBuffer<float>("SensorMeshData")->typedData();
    EXPECT_EQ(positions[0][0], 4.0f);
    for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(normals[i][0], positions[i][0]) << i;
        EXPECT_EQ(values[i], positions[i][0]) << i;
    }
}

TEST(SensorMeshConnections, GoingInactiveFreesTheSolidsBufferAndCacheChangesNothing)
{
    PlateInLiquid plate;
    plate.update();
    BufferSet& set = *plate.cell()->particles();
    ASSERT_NE(set.findBuffer("SensorMeshData"), nullptr);
    plate.sensor.setBehavior(Node::NodeState::cache);
    EXPECT_NE(set.findBuffer("SensorMeshData"), nullptr);
    plate.sensor.setBehavior(Node::NodeState::inactive);
    EXPECT_EQ(set.findBuffer("SensorMeshData"), nullptr);
    EXPECT_EQ(plate.wall->particleNormalUserCount(), 0);
    plate.sensor.setBehavior(Node::NodeState::active);
    plate.update();
    EXPECT_NE(set.findBuffer("SensorMeshData"), nullptr);
}

TEST(SensorMeshMeasurement, AMovingLiquidReadsItsVelocityAtEverySampleItReaches)
{
    PlateInLiquid plate;
    plate.sensor.setPropertyMapper(Property::VelocityX);
    plate.update();
    const std::vector<float> values = plate.data();
    ASSERT_EQ(values.size(), PlateInLiquid::kPlateSamples + 4);
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (plate.onPlate(i))
            EXPECT_NEAR(values[i], 2.0f, 1e-5f) << i;
        else
            EXPECT_EQ(values[i], kLowest) << i;
    }

    const SensorPlanePropertyStatistics& vx = plate.statistics(Property::VelocityX);
    EXPECT_NEAR(vx.min, 2.0, 1e-5);
    EXPECT_NEAR(vx.max, 2.0, 1e-5);
    EXPECT_NEAR(vx.average, 2.0, 1e-5);
    EXPECT_EQ(vx.count, PlateInLiquid::kPlateSamples);
    EXPECT_NEAR(plate.statistics(Property::VelocityY).max, 0.0, 1e-6);
    EXPECT_NEAR(plate.statistics(Property::Pressure).average, 100.0, 1e-3);
    // The liquid's density estimate inside the block: the rest density within the lattice's kernel sum.
    EXPECT_NEAR(
        plate.statistics(Property::Density).average, plate.liquid.restDensity(), 0.03 * plate.liquid.restDensity());

    // No temperature is delivered: its statistics read 0 and are not logged.
    const SensorPlanePropertyStatistics& temperature = plate.statistics(Property::Temperature);
    EXPECT_EQ(temperature.count, 0u);
    EXPECT_EQ(temperature.min, 0.0);
    EXPECT_EQ(temperature.max, 0.0);
    EXPECT_EQ(temperature.average, 0.0);
    const auto snapshots = plate.sensor.statisticsSnapshots();
    bool velocityLogged = false;
    for (const auto& [name, statistic] : snapshots) {
        EXPECT_EQ(name.find("emperature"), std::string::npos) << name;
        velocityLogged = velocityLogged || name.find("Velocity X") != std::string::npos;
    }
    EXPECT_TRUE(velocityLogged);
    EXPECT_NE(snapshots.find("Update Sensor"), snapshots.end());
}

TEST(SensorMeshMeasurement, LiquidsOfTwoSpacingsAreWeightedOverTheirCommonSupport)
{
    // A coarser liquid of twice the spacing in the same block, both moving at 2 m/s along x.
    PlateInLiquid plate;
    PlacedLiquid coarse(2.0 * kMeshSpacing);
    coarse.setUniqueID(201);
    std::vector<vec3f> points;
    for (int i = 0; i < 8; ++i)
        for (int j = 0; j < 8; ++j)
            for (int k = -2; k <= 2; ++k)
                points.emplace_back((i + 0.5f) * 0.1f, (j + 0.5f) * 0.1f, (k + 0.25f) * 0.1f);
    coarse.place(points, std::vector<float>(points.size(), 300.0f), vec3f(2.0f, 0.0f, 0.0f));
    plate.collider->subscribeObject(Constants::ObjectType::ObjectParticleFluid, &coarse);
    ConnectionSlotInterface::connect_throw(&coarse.particlesOutputSlot(), &plate.sensor.particlesInputSlot());
    plate.sensor.setPropertyMapper(Property::VelocityX);
    plate.update();
    const std::vector<float> values = plate.data();
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (plate.onPlate(i))
            EXPECT_NEAR(values[i], 2.0f, 1e-5f) << i;
        else
            EXPECT_EQ(values[i], kLowest) << i;
    }
    // The pressure is the weighted mean of the two liquids' 100 and 300 Pa.
    const SensorPlanePropertyStatistics& pressure = plate.statistics(Property::Pressure);
    EXPECT_GT(pressure.min, 100.0);
    EXPECT_LT(pressure.max, 300.0);
    EXPECT_EQ(pressure.count, PlateInLiquid::kPlateSamples);
    plate.sensor.particlesInputSlot().deleteAllConnections(false);
    plate.collider->unsubscribeObject(Constants::ObjectType::ObjectParticleFluid, &coarse);
}

TEST(SensorMeshMeasurement, TheSameAtOneAndEightThreads)
{
    std::vector<std::vector<float>> runs;
    std::vector<double> sums;
    for (const int threads : { 1, 8 }) {
        MaxThreadsGuard guard(threads);
        PlateInLiquid plate(vec3f(0.3f, -0.2f, 1.5f));
        plate.sensor.setPropertyMapper(Property::Pressure);
        plate.update();
        runs.push_back(plate.data());
        sums.push_back(plate.statistics(Property::FlowRate).sum);
    }
    EXPECT_EQ(runs[0], runs[1]);
    EXPECT_EQ(sums[0], sums[1]);
}

TEST(SensorMeshMeasurement, TheFlowRateIsTheVolumeFluxThroughTheSamples)
{
    // Flow along the normal at 1.5 m/s: each sample passes 1.5 m/s times its area, the spacing² scaled by 0.7
    // over the solid's own kernel sum there (larger at the sheet's free edges).
    for (const auto& [options, expected] : { std::pair { SensorMesh::FlowRateOptions::TwoSided_Sum, 1.5 },
             std::pair { SensorMesh::FlowRateOptions::TwoSided_Diff, -1.5 },
             std::pair { SensorMesh::FlowRateOptions::OneSided, 0.0 },
             std::pair { SensorMesh::FlowRateOptions::OneSided_Flipped, 1.5 } }) {
        PlateInLiquid plate(vec3f(0.0f, 0.0f, 1.5f));
        plate.sensor.setFlowRateIsRelative(false);
        plate.sensor.setFlowRateOptions(options);
        plate.update();
        const std::vector<float> kernelSums = plate.column("AgnosticAdaptedKernelSum");
        const vec3f* positions = plate.cell()->particles()->getTypedBuffer<vec3f>("Position")->typedData();
        double area = 0.0;
        for (std::size_t i = 0; i < kernelSums.size(); ++i)
            if (positions[i][2] == 0.0f) {
                ASSERT_GT(kernelSums[i], 0.0f);
                area += kMeshSpacing * kMeshSpacing / kernelSums[i] * 0.699999988079071;
            }
        ASSERT_GT(area, 0.5 * PlateInLiquid::kPlateSamples * kMeshSpacing * kMeshSpacing);
        const double flux = plate.statistics(Property::FlowRate).sum;
        EXPECT_NEAR(flux, expected * area, 0.01 * 1.5 * area) << static_cast<int>(options);
    }
}

TEST(SensorMeshColouring, TheAutomaticRangeFollowsTheSelectedPropertyAndEmptySamplesKeepTheSolidsColour)
{
    PlateInLiquid plate;
    plate.sensor.setPropertyMapper(Property::VelocityX);
    plate.update();
    plate.sensor.clearLazyUpdateRequired();
    SensorPlanePropertyStatistics& statistics
        = plate.sensor.fluidProperties().m_mappers[static_cast<std::size_t>(Property::VelocityX)]->statistics();
    statistics.min = 2.0;
    statistics.max = 6.0;
    plate.wall->m_colorsOutdated = false;
    plate.sensor.colorizeRigidParticles(plate.wall.get());
    EXPECT_EQ(plate.sensor.minColoringRange(), 2.0);
    EXPECT_EQ(plate.sensor.midColoringRange(), 4.0);
    EXPECT_EQ(plate.sensor.maxColoringRange(), 6.0);
    EXPECT_TRUE(plate.wall->m_colorsOutdated);
    plate.wall->m_colorsOutdated = false;
    plate.sensor.colorizeRigidParticles(plate.wall.get());
    EXPECT_FALSE(plate.wall->m_colorsOutdated) << "the same range changes no key";

    const Color32* colors = plate.cell()->particles()->getTypedBuffer<Color32>("Color")->typedData();
    const std::vector<float> values = plate.data();
    for (std::size_t i = 0; i < values.size(); ++i)
        EXPECT_EQ(colors[i],
            plate.onPlate(i) ? plate.sensor.getColorMapper().interpolateColor(values[i]) : plate.wall->color())
            << i;
}

TEST(SensorMeshColouring, ASolidWithoutItsColourBufferIsReportedAndAForeignOneIgnored)
{
    PlateInLiquid plate;
    plate.update();
    SampledSolid foreign(2);
    foreign.cell->particles()->removeBuffer(foreign.cell->particles()->findBuffer("Color"));
    plate.sensor.colorizeRigidParticles(nullptr);
    plate.sensor.colorizeRigidParticles(&foreign.solid);

    BufferSet& set = *plate.cell()->particles();
    set.removeBuffer(set.findBuffer("Color"));
    expectCriticalThrow<std::invalid_argument>(
        [&] { plate.sensor.colorizeRigidParticles(plate.wall.get()); }, "Buffer Color does not exist!");
    set.addUniqueBuffer<float>("Color", false);
    expectCriticalThrow<std::invalid_argument>(
        [&] { plate.sensor.colorizeRigidParticles(plate.wall.get()); }, "Buffer has wrong type!");
}

TEST(SensorMeshExport, RowsInWorldOrObjectSpaceAndErrorsOfARowReachTheCaller)
{
    PlateInLiquid plate;
    plate.wall->setGlobalPosition(Math::vec3d(0.05, 0.0, 0.0));
    plate.update();
    std::vector<std::string> names(FluidPropertySensor::kNumMappers);
    names[static_cast<std::size_t>(Property::VelocityX)] = "VelocityX";
    const std::unique_ptr<BufferSet> world = plate.sensor.exportSampleDataToBufferSet(false, names);
    const std::unique_ptr<BufferSet> local = plate.sensor.exportSampleDataToBufferSet(true, names);
    ASSERT_NE(world, nullptr);
    ASSERT_NE(local, nullptr);
    ASSERT_EQ(world->numItems(), PlateInLiquid::kPlateSamples + 4);
    const vec3f* w = world->getTypedBuffer<vec3f>("Position")->typedData();
    const vec3f* l = local->getTypedBuffer<vec3f>("Position")->typedData();
    for (std::size_t i = 0; i < world->numItems(); ++i) {
        EXPECT_NEAR(l[i][0], w[i][0] - 0.05f, 1e-5f) << i;
        EXPECT_NEAR(l[i][1], w[i][1], 1e-5f) << i;
    }
    const float* vx = world->getTypedBuffer<float>("VelocityX")->typedData();
    for (std::size_t i = 0; i < world->numItems(); ++i) {
        if (w[i][2] == 0.0f)
            EXPECT_NEAR(vx[i], 2.0f, 1e-5f) << i;
        else
            EXPECT_EQ(vx[i], 0.0f) << "far from the liquid " << i;
    }

    // A row the receiver refuses ends the gathering with its error on the calling thread.
    EXPECT_THROW(plate.sensor.gatherCSVSensorData(
                     false, [](std::size_t) {},
                     [](std::size_t row, const vec3f&, const FluidPropertySensor::DensityPropertyResult&) {
                         if (row == 7)
                             throw std::out_of_range("SensorPlaneData::write: row out of range");
                     }),
        std::out_of_range);
}

TEST(SensorMeshErrors, MissingConnectionsAndASolidOutsideTheCollider)
{
    SensorMesh lonely;
    MessageCapture capture;
    int rows = 0;
    lonely.gatherCSVSensorData(
        false, [&](std::size_t) { ++rows; }, [&](std::size_t, const vec3f&, const auto&) { ++rows; });
    EXPECT_EQ(rows, 0);
    EXPECT_TRUE(
        capture.contains(QtCriticalMsg, QStringLiteral("Can't gather CSV data because connections are missing!")));

    PlateInLiquid plate;
    plate.wall->setObjectName(QStringLiteral("Plate"));
    plate.collider->unsubscribeObject(Constants::ObjectType::ObjectParticleRigid, plate.wall.get());
    expectCriticalThrow<std::runtime_error>([&] { plate.update(); }, "Could not find rigid Plate in collider!");
}

} // namespace
} // namespace Merix::Test
