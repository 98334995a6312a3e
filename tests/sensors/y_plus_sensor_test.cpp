// The y+ sensor: its records on a solid, the kernel-weighted y+ of the liquid next to each sample, the statistics
// over the samples and workers, and the export of the samples.

#include "common/max_threads_guard.h"
#include "common/message_capture.h"
#include "common/replay_mpi_backend.h"
#include "core/sensors/positional_sensor_data.h"
#include "core/sensors/y_plus_sensor.h"
#include "core/solvers/viscosity/y_plus.h"
#include "core/statistics/statistic.h"
#include "sensors/liquid_wall_support.h"
#include "sensors/mesh_sensor_test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <vector>

namespace Merix::Test {
namespace {

using namespace Core;
using Merix::Math::vec3f;
using YPlusStats = YPlusSensor::YPlusStatistics;
using NormalSide = YPlusSensor::NormalOptions;

constexpr float kNoYPlus = std::numeric_limits<float>::infinity();
constexpr double kPlateSpacing = 0.05;

std::map<std::string, float> yPlusLogged(const YPlusSensor& sensor)
{
    std::map<std::string, float> values;
    for (const auto& [name, statistic] : sensor.statisticsSnapshots())
        values[name] = statistic.value().toFloat();
    return values;
}

TEST(YPlusSensorObject, StartsTwoSidedAtFullRadiusAndKeepsOneCurrentColumnPerCell)
{
    YPlusSensor sensor(nullptr);
    EXPECT_EQ(sensor.normalOptions(), NormalSide::TwoSided);
    EXPECT_EQ(sensor.radiusScale(), 1.0);
    EXPECT_EQ(sensor.getColorGradientLabel().toStdString(), "y+");
    EXPECT_EQ(sensor.getVisualizationPriority(), 3);
    EXPECT_FALSE(sensor.supportsLazySampling());
    EXPECT_TRUE(sensor.supportsMPISubstepUpdates());
    EXPECT_EQ(sensor.namesOfMeasuredValues(), (std::vector<std::string> { "CurrentY+", "EvaluatedNormal" }));

    SampledSolid solid(5);
    for (int round = 0; round < 2; ++round) {
        connectSolid(solid.solid, sensor);
        EXPECT_EQ(sensor.connectedRigid(), &solid.solid);
        EXPECT_EQ(solid.column("CurrentY+"), std::vector<float>(5, kNoYPlus)) << round;
        sensor.notifyResampling(&solid.solid);
        EXPECT_NE(solid.cell->findComponent<YPlusMapSamplingExtension>(), nullptr);
        sensor.rigidInputSlot().deleteAllConnections(false);
        EXPECT_EQ(solid.cell->findComponent<YPlusMapSamplingExtension>(), nullptr);
        EXPECT_EQ(solid.cell->particles()->findBuffer("CurrentY+"), nullptr);
        EXPECT_EQ(sensor.connectedRigid(), nullptr);
        EXPECT_EQ(solid.solid.postprocessingColliderUseCount(), 0);
    }
}

TEST(YPlusStatistics, MinimumMaximumAndMeanOfTheMeasuredSamples)
{
    YPlusStats s;
    s.addYPlusStatsAtRelativePosition(10.0);
    YPlusStats other;
    other.addYPlusStatsAtRelativePosition(30.0);
    s += other;
    s += YPlusStats {};
    s.finalizeStatistics(false);
    EXPECT_EQ(s.minimum, 10.0);
    EXPECT_EQ(s.maximum, 30.0);
    EXPECT_EQ(s.sum, 20.0);

    YPlusStats dry;
    dry.finalizeStatistics(false);
    EXPECT_EQ(dry.minimum, 0.0);
    EXPECT_EQ(dry.maximum, 0.0);
    EXPECT_EQ(dry.sum, 0.0);
    EXPECT_EQ(dry.visualizedMax, 0.0);
}

TEST(YPlusStatistics, TwoWorkersShareOneMergedRecord)
{
    ReplayMpiBackend::Traffic traffic;
    YPlusStats other;
    other.addYPlusStatsAtRelativePosition(30.0);
    traffic.inbox[1].push_back(ReplayMpiBackend::bytesOf(other));
    YPlusStats own;
    own.addYPlusStatsAtRelativePosition(10.0);
    {
        ReplayMpiBackend::Installed installed(2, 0, &traffic);
        own.finalizeStatistics(true);
    }
    EXPECT_EQ(own.count, 2);
    EXPECT_EQ(own.minimum, 10.0);
    EXPECT_EQ(own.maximum, 30.0);
    EXPECT_EQ(own.sum, 20.0);
    EXPECT_EQ(traffic.sent.size(), 1u);
}

/// A y+ sensor on a single sample at the origin with normal +x, and liquid particles moving along y at 2 m/s.
struct OneSample : LiquidAndSolid<YPlusSensor>
{
    explicit OneSample(const std::vector<vec3f>& particles)
        : LiquidAndSolid(kPlateSpacing, { vec3f(0, 0, 0) }, particles, std::vector<float>(particles.size(), 0.0f),
            vec3f(0.0f, 2.0f, 0.0f))
    {
        auto* normals = cell()->particles()->getTypedBuffer<vec3f>("objectSpaceNormal", true);
        if (!normals)
            cell()->particles()->addUniqueBuffer<vec3f>("objectSpaceNormal", false, nullptr, vec3f(0, 0, 0));
        cell()->particles()->getTypedBuffer<vec3f>("objectSpaceNormal")->typedData()[0] = vec3f(1, 0, 0);
    }
    /// The liquid's y+ of a particle at wall distance `distance`.
    double yPlusAt(double distance) const
    {
        return YPlusComputer::computeYPlus(
            &liquid, distance, vec3f(0.0f, 2.0f, 0.0f), vec3f(1, 0, 0), wall->wallFunctionRoughnessFactor());
    }
    float h() const { return 1.0f / liquid.cubicSplineKernels().boundary().inverseSupportRadius(); }
};

TEST(YPlusMeasurement, OneContributingParticleGivesItsOwnYPlus)
{
    OneSample one({ vec3f(-0.03f, 0.0f, 0.0f) });
    one.update();
    const double expected = one.yPlusAt(0.03);
    ASSERT_GT(expected, 0.0);
    EXPECT_NEAR(one.column("CurrentY+")[0], expected, 1e-4 * expected);
    const auto values = yPlusLogged(one.sensor);
    EXPECT_NEAR(values.at("Avg. y+"), expected, 1e-4 * expected);
    EXPECT_NEAR(values.at("Min. y+"), expected, 1e-4 * expected);
}

TEST(YPlusMeasurement, TheMeanIsKernelWeightedWithinTheScaledRadius)
{
    // Two particles behind the sample's plane at 0.3 h and 0.6 h: weights c f(0.3) and c 2 (0.4)^3.
    OneSample probe({});
    const float h = probe.h();
    OneSample two({ vec3f(-0.3f * h, 0, 0), vec3f(-0.6f * h, 0, 0) });
    two.update();
    const auto f = [](double q) { return q < 0.5 ? 6.0 * (q * q * q - q * q) + 1.0 : 2.0 * std::pow(1.0 - q, 3); };
    const double expected = (f(0.3) * two.yPlusAt(0.3 * h) + f(0.6) * two.yPlusAt(0.6 * h)) / (f(0.3) + f(0.6));
    EXPECT_NEAR(two.column("CurrentY+")[0], expected, 1e-3 * expected);

    // With radius scale 0.5 only the nearer one counts.
    two.sensor.setRadiusScale(0.5);
    two.update();
    EXPECT_NEAR(two.column("CurrentY+")[0], two.yPlusAt(0.3 * h), 1e-3 * two.yPlusAt(0.3 * h));
}

TEST(YPlusMeasurement, TheNormalOptionsChooseTheSideAndThePlaneCountsForTheFlippedSideOnly)
{
    OneSample probe({});
    const float h = probe.h();
    // In front of the normal (t < 0 for d = x_s - x_f) at 0.3 h, behind it at 0.4 h, and in the plane.
    struct Case
    {
        NormalSide options;
        std::vector<vec3f> particles;
        bool measured;
    };
    const std::vector<Case> cases = {
        { NormalSide::OneSided, { vec3f(-0.3f * h, 0, 0) }, true },
        { NormalSide::OneSided, { vec3f(0.3f * h, 0, 0) }, false },
        { NormalSide::OneSided_Flipped, { vec3f(0.3f * h, 0, 0) }, true },
        { NormalSide::OneSided_Flipped, { vec3f(-0.3f * h, 0, 0) }, false },
        { NormalSide::OneSided, { vec3f(0, 0.3f * h, 0) }, false },
        { NormalSide::OneSided_Flipped, { vec3f(0, 0.3f * h, 0) }, true },
        { NormalSide::TwoSided, { vec3f(0, 0.3f * h, 0) }, true },
    };
    for (const Case& c : cases) {
        OneSample one(c.particles);
        one.sensor.setNormalOptions(c.options);
        one.update();
        EXPECT_EQ(one.column("CurrentY+")[0] != kNoYPlus, c.measured)
            << static_cast<int>(c.options) << " " << c.particles[0][0] << " " << c.particles[0][1];
    }
}

TEST(YPlusMeasurement, WithoutLiquidNearTheSamplesShowNothingAndTheStatisticsAreZero)
{
    OneSample far({ vec3f(3.0f, 0, 0) });
    far.update();
    EXPECT_EQ(far.column("CurrentY+")[0], kNoYPlus);
    const auto values = yPlusLogged(far.sensor);
    for (const char* name : { "Min. y+", "Max. y+", "Avg. y+" })
        EXPECT_EQ(values.at(name), 0.0f) << name;
    // The export gives such a sample 0.
    const std::unique_ptr<BufferSet> set = far.sensor.exportSampleDataToBufferSet(false, { "CurrentY+", "" });
    ASSERT_NE(set, nullptr);
    EXPECT_EQ(set->getTypedBuffer<float>("CurrentY+")->typedData()[0], 0.0f);
}

TEST(YPlusMeasurement, ACellWithoutTheSensorsRecordIsPassedOver)
{
    OneSample one({ vec3f(-0.03f, 0.0f, 0.0f) });
    one.cell()->removeComponent<YPlusMapSamplingExtension>();
    one.update();
    const auto values = yPlusLogged(one.sensor);
    EXPECT_EQ(values.at("Max. y+"), 0.0f);
    EXPECT_EQ(values.at("Avg. y+"), 0.0f);
}

TEST(YPlusMeasurement, TheSameAtOneAndEightThreads)
{
    // A plate of 400 samples (several chunks) under a layer of liquid.
    std::vector<vec3f> samples;
    std::vector<vec3f> particles;
    for (int j = 0; j < 20; ++j)
        for (int k = 0; k < 20; ++k) {
            samples.emplace_back(0.0f, (j + 0.5f) * 0.05f, (k + 0.5f) * 0.05f);
            for (int i = 1; i < 3; ++i)
                particles.emplace_back(i * 0.05f, (j + 0.5f) * 0.05f, (k + 0.5f) * 0.05f);
        }
    std::vector<std::map<std::string, float>> runs;
    for (int threads : { 1, 8 }) {
        MaxThreadsGuard guard(threads);
        LiquidAndSolid<YPlusSensor> plate(
            kPlateSpacing, samples, particles, std::vector<float>(particles.size(), 0.0f), vec3f(0, 1, 0));
        BufferSet& set = *plate.cell()->particles();
        if (!set.getTypedBuffer<vec3f>("objectSpaceNormal", true))
            set.addUniqueBuffer<vec3f>("objectSpaceNormal", false, nullptr, vec3f(0, 0, 0));
        vec3f* normals = set.getTypedBuffer<vec3f>("objectSpaceNormal")->typedData();
        for (std::size_t i = 0; i < set.numItems(); ++i)
            normals[i] = vec3f(-1, 0, 0);
        plate.update();
        runs.push_back(yPlusLogged(plate.sensor));
        EXPECT_GT(plate.collider->getRigidChunkIndexRange(*plate.wall).second
                - plate.collider->getRigidChunkIndexRange(*plate.wall).first,
            1u);
    }
    EXPECT_GT(runs[0].at("Avg. y+"), 0.0f);
    EXPECT_EQ(runs[0].at("Avg. y+"), runs[1].at("Avg. y+"));
    EXPECT_EQ(runs[0].at("Max. y+"), runs[1].at("Max. y+"));
}

TEST(YPlusExport, TheTableHoldsTheRequestedColumnsInTheOrderAsked)
{
    OneSample one({ vec3f(-0.03f, 0.0f, 0.0f) });
    one.update();
    const std::vector<float> before = one.column("CurrentY+");
    const std::unique_ptr<BufferSet> set
        = one.sensor.exportSampleDataToBufferSet(false, { "EvaluatedNormal", "CurrentY+", "Unknown" });
    ASSERT_NE(set, nullptr);
    EXPECT_EQ(set->getTypedBuffer<vec3f>("Position")->typedData()[0], vec3f(0, 0, 0));
    EXPECT_EQ(set->getTypedBuffer<vec3f>("EvaluatedNormal")->typedData()[0], vec3f(1, 0, 0));
    EXPECT_NEAR(set->getTypedBuffer<float>("CurrentY+")->typedData()[0], one.yPlusAt(0.03), 1e-4 * one.yPlusAt(0.03));
    EXPECT_EQ(set->getTypedBuffer<float>("Unknown")->typedData()[0], 0.0f);
    EXPECT_EQ(one.column("CurrentY+"), before) << "the export leaves the sensor's own column alone";
}

/// A solid that counts as initialised, as one in a set-up scene does.
struct InitialisedSolid : SphRigid
{
    InitialisedSolid()
    {
        setObjectName(QStringLiteral("Hull"));
        setInitializedFlag(true);
    }
};

TEST(YPlusSensorObject, AnInitialisedSolidWithoutWallFunctionsIsWarnedAboutAtConnectionAndAfterEachChange)
{
    const std::string warning = "Y+: The connected rigid Hull does not have wall functions enabled.";
    YPlusSensor sensor(nullptr);
    sensor.setObjectName(QStringLiteral("Y+"));
    InitialisedSolid solid;
    {
        MessageCapture capture;
        connectSolid(solid, sensor);
        ASSERT_EQ(capture.texts(QtWarningMsg).size(), 1u);
        EXPECT_EQ(capture.texts(QtWarningMsg)[0].toStdString(), warning);
    }
    {
        MessageCapture capture;
        solid.setUseMomentumWallFunction(true);
        EXPECT_TRUE(capture.texts(QtWarningMsg).empty()) << "one wall function is on";
        solid.setUseThermalWallFunction(true);
        solid.setUseMomentumWallFunction(false);
        EXPECT_TRUE(capture.texts(QtWarningMsg).empty()) << "the thermal one is still on";
        solid.setUseThermalWallFunction(false);
        ASSERT_EQ(capture.texts(QtWarningMsg).size(), 1u);
        EXPECT_EQ(capture.texts(QtWarningMsg)[0].toStdString(), warning);
    }
    sensor.rigidInputSlot().deleteAllConnections(false);
    {
        MessageCapture capture;
        solid.setUseMomentumWallFunction(true);
        solid.setUseMomentumWallFunction(false);
        EXPECT_TRUE(capture.texts(QtWarningMsg).empty()) << "a disconnected sensor no longer watches the solid";
        connectSolid(solid, sensor);
        EXPECT_EQ(capture.texts(QtWarningMsg).size(), 1u) << "reconnected";
    }
    sensor.rigidInputSlot().deleteAllConnections(false);

    SampledSolid uninitialised(3);
    MessageCapture capture;
    connectSolid(uninitialised.solid, sensor);
    EXPECT_TRUE(capture.texts(QtWarningMsg).empty()) << "a solid not yet set up is not judged";
    sensor.rigidInputSlot().deleteAllConnections(false);
}

TEST(YPlusExport, ALocalExportGivesTheMovedSolidsSamplesInItsOwnFrame)
{
    OneSample one({ vec3f(-0.03f, 0.3f, 0.0f) });
    one.wall->setPosition(Math::vec3d(0.0, 0.3, 0.0));
    one.update();
    const std::unique_ptr<BufferSet> world = one.sensor.exportSampleDataToBufferSet(false, { "CurrentY+" });
    const std::unique_ptr<BufferSet> local = one.sensor.exportSampleDataToBufferSet(true, { "CurrentY+" });
    ASSERT_NE(world, nullptr);
    ASSERT_NE(local, nullptr);
    const vec3f w = world->getTypedBuffer<vec3f>("Position")->typedData()[0];
    const vec3f l = local->getTypedBuffer<vec3f>("Position")->typedData()[0];
    EXPECT_NEAR(w[1], 0.3f, 1e-6f) << "the sample moved with its solid";
    EXPECT_NEAR((l - (w - vec3f(0.0f, 0.3f, 0.0f))).length(), 0.0f, 1e-6f) << "world minus the translation";
    const float yPlus = world->getTypedBuffer<float>("CurrentY+")->typedData()[0];
    EXPECT_NEAR(yPlus, one.yPlusAt(0.03), 1e-4 * one.yPlusAt(0.03)) << "measured where it is now";
    EXPECT_EQ(local->getTypedBuffer<float>("CurrentY+")->typedData()[0], yPlus);
}

TEST(YPlusExport, ARowErrorInsideTheParallelPassReachesTheCaller)
{
    MaxThreadsGuard guard(8);
    OneSample one({ vec3f(-0.03f, 0.0f, 0.0f) });
    one.update();
    const std::unique_ptr<PositionalSensorData> table = one.sensor.initForExport({ "CurrentY+" });
    MessageCapture capture;
    EXPECT_THROW(one.sensor.updateStats(
                     false, one.wall.get(), [](unsigned long) {}, [](YPlusMapSamplingExtension*, unsigned long) {},
                     [&](unsigned long, YPlusMapSamplingExtension* record, unsigned long index, vec3f position,
                         YPlusSensor::YPlusSensorResult* result) {
                         one.sensor.updateForExport(false, *table, record, index, position, {}, result, one.wall.get());
                     }),
        std::out_of_range)
        << "an empty table has no row for the sample";
}

} // namespace
} // namespace Merix::Test
