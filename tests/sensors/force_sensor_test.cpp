// The force sensor: its records and tracking switches on a solid, the force and torque accumulator, and the loads
// it measures against hydrostatics: a resting liquid against a wall.

#include "common/max_threads_guard.h"
#include "common/message_capture.h"
#include "common/replay_mpi_backend.h"
#include "core/objects/connection_slot_interface.h"
#include "core/scene/collision_manager.h"
#include "core/scene/manager_root.h"
#include "core/scene/scene.h"
#include "core/scene/simulation_manager.h"
#include "core/sensors/force_sensor.h"
#include "core/sensors/positional_sensor_data.h"
#include "core/solids/rigid_particle_subsampling.h"
#include "core/solvers/sph_liquid_solver.h"
#include "core/statistics/statistic.h"
#include "core/steps/particle_world_state.h"
#include "sensors/liquid_wall_support.h"
#include "sensors/mesh_sensor_test_support.h"
#include "spatial/rigid_collider_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace Merix::Test {
namespace {

using namespace Core;
using Merix::Math::vec3f;
using Statistics = ForceSensor::ForceAndTorqueStatistics;

constexpr float kInf = std::numeric_limits<float>::infinity();

/// The latest logged value of every statistic of the sensor, by name.
std::map<std::string, float> logged(const ForceSensor& sensor)
{
    std::map<std::string, float> values;
    for (const auto& [name, statistic] : sensor.statisticsSnapshots())
        values[name] = statistic.value().toFloat();
    return values;
}

// ---------------------------------------------------------------------------------------------------------------
// The object.

/// A force sensor whose initialised flag the tests set, as the scene does after its set-up.
struct InitialisableForceSensor : ForceSensor
{
    using ForceSensor::ForceSensor;
    using Node::setInitializedFlag;
};

struct ConnectedForceSensor
{
    ConnectedForceSensor()
        : solid(10)
    {
        connectSolid(solid.solid, sensor);
    }
    ~ConnectedForceSensor() { sensor.rigidInputSlot().deleteAllConnections(false); }
    ForceMapSamplingExtension* record() const { return solid.cell->findComponent<ForceMapSamplingExtension>(); }
    bool enabled(const char* name) const
    {
        const BufferSet::AbstractBuffer* column = solid.cell->particles()->findBuffer(name);
        return column && column->isEnabled();
    }

    SampledSolid solid;
    InitialisableForceSensor sensor { nullptr };
};

TEST(ForceSensorObject, StartsOnTheCurrentPressureWithoutTrackingAndColoursBeforeTheLowerSensors)
{
    ForceSensor sensor(nullptr);
    EXPECT_EQ(sensor.coloringMode(), ForceSensor::CurrentPressure);
    EXPECT_FALSE(sensor.trackMaxPressure());
    EXPECT_FALSE(sensor.trackMaxShearStress());
    EXPECT_EQ(sensor.getVisualizationPriority(), 5);
    EXPECT_TRUE(sensor.supportsMPISubstepUpdates());
    EXPECT_EQ(sensor.connectedRigid(), nullptr);
    const std::pair<ForceSensor::ColoringMode, const char*> labels[] = { { ForceSensor::CurrentPressure, "Pressure" },
        { ForceSensor::CurrentShearStress, "Shear stress" }, { ForceSensor::AccumulatedMaxPressure, "Pressure" },
        { ForceSensor::AccumulatedMaxShearStress, "Shear stress" } };
    for (const auto& [mode, label] : labels) {
        sensor.setColoringMode(mode);
        EXPECT_EQ(sensor.getColorGradientLabel().toStdString(), label) << mode;
    }
    EXPECT_EQ(sensor.getColorGradientUnit(), Units::Unit { units::pressure::pascals() });
}

TEST(ForceSensorObject, AConnectedSolidGetsACurrentColumnPerCellAndMaximaOnlyWhileTracked)
{
    ConnectedForceSensor f;
    EXPECT_EQ(f.sensor.connectedRigid(), &f.solid.solid);
    ASSERT_NE(f.record(), nullptr);
    EXPECT_EQ(f.solid.column("CurrentForce"), std::vector<float>(10, kInf));
    EXPECT_FALSE(f.enabled("AccumulatedMaxForce"));
    EXPECT_FALSE(f.enabled("AccumulatedMaxShearStress"));
    EXPECT_EQ(f.solid.solid.postprocessingColliderUseCount(), 1);
    for (const char* name : { "AccumulatedMaxForce", "AccumulatedMaxShearStress" })
        EXPECT_TRUE(
            f.solid.cell->particles()->findBuffer(name)->flags() & ForceMapSamplingExtension::kFlagAccumulatedMaxima)
            << name;

    f.sensor.setTrackMaxPressure(true);
    EXPECT_TRUE(f.enabled("AccumulatedMaxForce"));
    EXPECT_EQ(f.solid.column("AccumulatedMaxForce"), std::vector<float>(10, kInf));
    EXPECT_FALSE(f.enabled("AccumulatedMaxShearStress"));
    f.sensor.setTrackMaxPressure(false);
    EXPECT_FALSE(f.enabled("AccumulatedMaxForce"));
    EXPECT_EQ(f.solid.cell->particles()->findBuffer("AccumulatedMaxForce")->size(), 0u) << "storage released";

    // A resampling adds records to new cells only.
    f.sensor.setTrackMaxShearStress(true);
    f.sensor.notifyResampling(&f.solid.solid);
    EXPECT_TRUE(f.enabled("AccumulatedMaxShearStress"));

    f.sensor.rigidInputSlot().deleteAllConnections(false);
    EXPECT_EQ(f.record(), nullptr);
    EXPECT_EQ(f.solid.cell->particles()->findBuffer("CurrentForce"), nullptr);
    EXPECT_EQ(f.sensor.connectedRigid(), nullptr);
    EXPECT_EQ(f.solid.solid.postprocessingColliderUseCount(), 0);
}

TEST(ForceSensorObject, AMaximumModeWithItsTrackingOffShowsTheCurrentValues)
{
    // Before initialisation (a scene being read) the mode and the tracking are not coupled: the maximum's column
    // has no storage, so the colouring and the measurement must not be handed it.
    ConnectedForceSensor f;
    MessageCapture capture;
    f.sensor.setColoringMode(ForceSensor::AccumulatedMaxPressure);
    EXPECT_FALSE(f.sensor.trackMaxPressure());
    EXPECT_TRUE(capture.texts(QtWarningMsg).empty());
    EXPECT_EQ(&f.sensor.visualizedData(f.record()), &f.record()->m_currentForce);
    f.sensor.setColoringMode(ForceSensor::AccumulatedMaxShearStress);
    EXPECT_EQ(&f.sensor.visualizedData(f.record()), &f.record()->m_currentForce);

    f.sensor.setTrackMaxShearStress(true);
    EXPECT_EQ(&f.sensor.visualizedData(f.record()), &f.record()->m_accumulatedMaxShearStress);
    f.sensor.setColoringMode(ForceSensor::AccumulatedMaxPressure);
    f.sensor.setTrackMaxPressure(true);
    EXPECT_EQ(&f.sensor.visualizedData(f.record()), &f.record()->m_accumulatedMaxForce);
}

TEST(ForceSensorObject, OnceInitialisedAMaximumModeEnablesItsTrackingAndTrackingOffFallsBack)
{
    ConnectedForceSensor f;
    f.sensor.setInitializedFlag(true);
    {
        MessageCapture capture;
        f.sensor.setColoringMode(ForceSensor::AccumulatedMaxShearStress);
        EXPECT_TRUE(f.sensor.trackMaxShearStress());
        EXPECT_TRUE(f.enabled("AccumulatedMaxShearStress"));
        ASSERT_EQ(capture.texts(QtWarningMsg).size(), 1u);
        EXPECT_TRUE(capture.texts(QtWarningMsg)[0].contains(QStringLiteral("'track max shear stress'")));
        f.sensor.setColoringMode(ForceSensor::AccumulatedMaxShearStress);
        EXPECT_EQ(capture.texts(QtWarningMsg).size(), 1u) << "the same mode again does nothing";
    }
    {
        MessageCapture capture;
        f.sensor.setTrackMaxShearStress(false);
        EXPECT_EQ(f.sensor.coloringMode(), ForceSensor::CurrentShearStress);
        EXPECT_FALSE(f.enabled("AccumulatedMaxShearStress"));
        ASSERT_EQ(capture.texts(QtWarningMsg).size(), 1u);
        EXPECT_EQ(capture.texts(QtWarningMsg)[0].toStdString(),
            "Automatically set property 'coloring mode' to 'current shear "
            "stress' because 'track max shear stress' has been switched off.");
    }
    {
        MessageCapture capture;
        f.sensor.setColoringMode(ForceSensor::AccumulatedMaxPressure);
        EXPECT_TRUE(f.sensor.trackMaxPressure());
        f.sensor.setTrackMaxPressure(false);
        EXPECT_EQ(f.sensor.coloringMode(), ForceSensor::CurrentPressure);
        EXPECT_EQ(capture.texts(QtWarningMsg).size(), 2u);
    }
    f.sensor.setInitializedFlag(false);
}

TEST(ForceSensorObject, UntrackedFrameDataTouchesNoFile)
{
    ConnectedForceSensor f;
    SceneState state;
    // Without a scene the state file has no path; reaching for one would fail.
    EXPECT_EQ(f.sensor.saveFrameData(state), Constants::ReturnType::ReturnSuccess);
    EXPECT_EQ(f.sensor.loadFrameData(state), Constants::ReturnType::ReturnSuccess);
    EXPECT_EQ(f.solid.column("CurrentForce"), std::vector<float>(10, kInf));
}

TEST(ForceSensorObject, MeasuredValueNamesFollowTheTracking)
{
    ForceSensor sensor(nullptr);
    const std::vector<std::string> base { "PressureForce", "AdhesionForce", "FrictionForce", "Pressure",
        "ShearStress" };
    EXPECT_EQ(sensor.namesOfMeasuredValues(), base);
    sensor.setTrackMaxShearStress(true);
    sensor.setTrackMaxPressure(true);
    std::vector<std::string> both = base;
    both.emplace_back("MaxPressure");
    both.emplace_back("MaxShearStress");
    EXPECT_EQ(sensor.namesOfMeasuredValues(), both);
}

// ---------------------------------------------------------------------------------------------------------------
// The accumulator.

TEST(ForceAndTorqueStatistics, TorqueIsTheLeverArmCrossTheForce)
{
    Statistics s;
    s.addForceAtRelativePosition(vec3f(1, 0, 0), vec3f(0, 1, 0), vec3f(0, 0, 0), vec3f(0, 0, 0), 1.0, 1.0, 0.0);
    EXPECT_EQ(s.torque, vec3f(0, 0, 1));
    EXPECT_EQ(s.pressureTorque, vec3f(0, 0, 1));
    EXPECT_EQ(s.adhesionTorque, vec3f(0, 0, 0));
    EXPECT_EQ(s.force, vec3f(0, 1, 0));
    EXPECT_TRUE(s.hasData);
}

TEST(ForceAndTorqueStatistics, AveragesAreAreaWeightedAndDrySamplesCountTheirArea)
{
    ForceSensor sensor(nullptr);
    sensor.registerStatistics();
    ASSERT_EQ(sensor.forceStatistics().size(), 14u);
    Statistics s;
    const vec3f zero(0, 0, 0);
    s.addForceAtRelativePosition(zero, zero, zero, zero, 1.0, 10.0, 1.0);
    s.addForceAtRelativePosition(zero, zero, zero, zero, 3.0, 20.0, 3.0);
    Statistics wet = s;
    wet.finalizeStatistics(false);
    wet.write(&sensor);
    EXPECT_FLOAT_EQ(logged(sensor)["Avg. Pressure"], 17.5f);

    s.totalArea += 4.0;
    s.finalizeStatistics(false);
    s.write(&sensor);
    const auto values = logged(sensor);
    EXPECT_FLOAT_EQ(values.at("Avg. Pressure"), 8.75f);
    EXPECT_FLOAT_EQ(values.at("Min. Pressure"), 10.0f);
    EXPECT_FLOAT_EQ(values.at("Max. Pressure"), 20.0f);
    EXPECT_FLOAT_EQ(values.at("Max. Shear Stress"), 3.0f);
}

TEST(ForceAndTorqueStatistics, MergingKeepsExtremesAndAnUpdateWithoutContactLogsZeros)
{
    Statistics a;
    const vec3f zero(0, 0, 0);
    a.addForceAtRelativePosition(zero, vec3f(1, 0, 0), zero, zero, 1.0, 5.0, 2.0);
    Statistics b;
    b.addForceAtRelativePosition(zero, vec3f(2, 0, 0), zero, zero, 1.0, 7.0, 1.0);
    Statistics merged = a;
    merged += Statistics {};
    EXPECT_EQ(std::memcmp(&merged, &a, 169), 0) << "a neutral record changes nothing";
    merged += b;
    EXPECT_EQ(merged.maxPressure, 7.0);
    EXPECT_EQ(merged.minPressure, 5.0);
    EXPECT_EQ(merged.minShearStress, 1.0);
    EXPECT_EQ(merged.force, vec3f(3, 0, 0));

    ForceSensor sensor(nullptr);
    sensor.registerStatistics();
    Statistics dry;
    dry.totalArea = 2.0;
    dry.finalizeStatistics(false);
    dry.write(&sensor);
    for (const auto& [name, value] : logged(sensor))
        EXPECT_EQ(value, 0.0f) << name;
}

TEST(ForceAndTorqueStatistics, VectorsAreLoggedInThePivotFrame)
{
    ForceSensor sensor(nullptr);
    sensor.registerStatistics();
    const double half = std::sqrt(0.5);
    sensor.setPivotOrientationQuat(Math::quatd(half, 0.0, 0.0, half));
    Statistics s;
    s.force = vec3f(1, 0, 0);
    s.hasData = true;
    s.write(&sensor);
    const auto values = logged(sensor);
    EXPECT_NEAR(values.at("Tot. Force X"), 0.0f, 1e-6f);
    EXPECT_NEAR(values.at("Tot. Force Y"), -1.0f, 1e-6f);
    EXPECT_NEAR(values.at("Tot. Force Z"), 0.0f, 1e-6f);
}

TEST(ForceAndTorqueStatistics, TwoWorkersShareOneMergedRecord)
{
    ReplayMpiBackend::Traffic traffic;
    Statistics other;
    const vec3f zero(0, 0, 0);
    other.addForceAtRelativePosition(zero, vec3f(0, 0, 4), zero, zero, 2.0, 30.0, 1.0);
    traffic.inbox[1].push_back(ReplayMpiBackend::bytesOf(other));
    Statistics own;
    own.addForceAtRelativePosition(zero, vec3f(0, 0, 1), zero, zero, 1.0, 10.0, 1.0);
    {
        ReplayMpiBackend::Installed installed(2, 0, &traffic);
        own.finalizeStatistics(true);
    }
    EXPECT_EQ(own.force, vec3f(0, 0, 5));
    EXPECT_EQ(own.maxPressure, 30.0);
    EXPECT_EQ(own.minPressure, 10.0);
    EXPECT_EQ(own.totalArea, 3.0);
    ASSERT_EQ(traffic.sent.size(), 1u) << "the merged record is broadcast to the other worker";
    Statistics broadcast;
    ASSERT_EQ(traffic.sent[0].bytes.size(), sizeof(Statistics));
    std::memcpy(static_cast<void*>(&broadcast), traffic.sent[0].bytes.data(), sizeof(Statistics));
    EXPECT_EQ(broadcast.force, own.force);
    EXPECT_EQ(broadcast.averagePressure, own.averagePressure);
}

TEST(ForceSensorMeasurement, SmoothingBatchesShareTheChunksEvenly)
{
    EXPECT_EQ(ForceSensor::batchChunkCount(true, 7, 700000), 4u) << "batches of 4 and 3";
    EXPECT_EQ(ForceSensor::batchChunkCount(false, 7, 700000), 7u);
    EXPECT_EQ(ForceSensor::batchChunkCount(true, 7, 3), 7u) << "fewer samples than chunks";
    EXPECT_EQ(ForceSensor::batchChunkCount(true, 0, 0), 0u);
}

// ---------------------------------------------------------------------------------------------------------------
// The measurement against hydrostatics.

constexpr double kDensity = 1000.0;
constexpr double kGravity = 9.81;
constexpr double kDepth = 0.5;
constexpr double kWidth = 1.0;

/// A wall of samples of spacing h in the plane x = 0 over y in [0, 1] and z in [0, 0.5 + 2h], and a resting
/// liquid of the same spacing on its side x > 0, one spacing away (its rest distance with a boundary gap), under
/// hydrostatic pressure with its free surface at z = 0.5. The liquid reaches past the wall's sides and below its
/// bottom, so every sample sees liquid all round as in a wider tank.
struct WallScene : LiquidAndSolid<ForceSensor>
{
    explicit WallScene(double spacing, double gapInSpacings = 1.0)
        : LiquidAndSolid(spacing, samples(spacing), particles(spacing, gapInSpacings), pressures(spacing))
    { }

    static int count(double length, double spacing) { return static_cast<int>(std::lround(length / spacing)); }
    static float at(int k, double spacing) { return (static_cast<float>(k) + 0.5f) * static_cast<float>(spacing); }
    static std::vector<vec3f> samples(double s)
    {
        std::vector<vec3f> samples;
        for (int k = 0; k < count(kDepth + 2 * s, s); ++k)
            for (int j = 0; j < count(kWidth, s); ++j)
                samples.emplace_back(0.0f, at(j, s), at(k, s));
        return samples;
    }
    // Four spacings of liquid beyond the wall's sides and bottom, twice the kernel's reach; eight layers deep.
    static constexpr int kMargin = 4;
    static std::vector<vec3f> particles(double s, double gap)
    {
        std::vector<vec3f> positions;
        for (int k = -kMargin; k < count(kDepth, s); ++k)
            for (int j = -kMargin; j < count(kWidth, s) + kMargin; ++j)
                for (int i = 0; i < 8; ++i)
                    positions.emplace_back(static_cast<float>((gap + i) * s), at(j, s), at(k, s));
        return positions;
    }
    static std::vector<float> pressures(double s)
    {
        std::vector<float> values;
        for (int k = -kMargin; k < count(kDepth, s); ++k)
            for (int j = -kMargin; j < count(kWidth, s) + kMargin; ++j)
                for (int i = 0; i < 8; ++i)
                    values.push_back(static_cast<float>(kDensity * kGravity * (kDepth - at(k, s))));
        return values;
    }
};

/// Normal force (along -x), tangential force and moment about the bottom edge (the y axis through the origin,
/// the solid's position) of one update.
struct WallLoads
{
    double normal;
    double tangential;
    double moment;
    float maxPressure;
    std::uint64_t chunks;
};

WallLoads measureWall(double spacing, int threads)
{
    MaxThreadsGuard guard(threads);
    WallScene w(spacing);
    w.update();
    const auto values = logged(w.sensor);
    const auto [first, end] = w.collider->getRigidChunkIndexRange(*w.wall);
    return { -values.at("Tot. Force X"), std::hypot(values.at("Tot. Force Y"), values.at("Tot. Force Z")),
        -values.at("Tot. Torque Y"), values.at("Max. Pressure"), end - first };
}

TEST(ForceSensorMeasurement, AHydrostaticColumnPushesTheWallWithItsPressureIntegral)
{
    // rho g h^2 w / 2 and its moment rho g h^3 w / 6 about the bottom edge.
    const double normal = kDensity * kGravity * kDepth * kDepth * kWidth / 2.0;
    const double moment = kDensity * kGravity * kDepth * kDepth * kDepth * kWidth / 6.0;
    const WallLoads coarse = measureWall(0.05, 1);
    EXPECT_NEAR(coarse.normal, normal, 0.1 * normal);
    EXPECT_NEAR(coarse.moment, moment, 0.1 * moment);
    EXPECT_GT(coarse.maxPressure, 0.8 * kDensity * kGravity * kDepth);
    // The wall's own boundary volume in the pressure gradient pulls it up, an effect of order spacing / depth
    // (here 0.1) of the one-layer boundary: it must shrink with the spacing.
    EXPECT_LT(coarse.tangential, 0.06 * normal);
    const WallLoads fine = measureWall(0.025, 1);
    EXPECT_NEAR(fine.normal, normal, 0.12 * normal);
    EXPECT_LT(fine.tangential, 0.6 * coarse.tangential);
}

TEST(ForceSensorMeasurement, TheLoadsDoNotDependOnTheThreadCount)
{
    const WallLoads one = measureWall(0.05, 1);
    const WallLoads eight = measureWall(0.05, 8);
    ASSERT_GT(one.chunks, 1u);
    EXPECT_EQ(one.normal, eight.normal);
    EXPECT_EQ(one.tangential, eight.tangential);
    EXPECT_EQ(one.moment, eight.moment);
}

TEST(ForceSensorMeasurement, SamplesReachedOnlyBeyondTheCloseDistanceShowNoValue)
{
    // Two spacings and a quarter away: past the close distance (twice the spacing), inside the pairwise query
    // radius (two and a half spacings), where the liquid's kernels no longer reach.
    WallScene w(0.05, 2.25);
    w.update();
    EXPECT_EQ(logged(w.sensor).at("Tot. Force X"), 0.0f);
    const auto* column = firstCell(*w.wall)->particlesConst()->getTypedBuffer<float>("CurrentForce");
    for (std::size_t i = 0; i < column->size(); ++i)
        ASSERT_EQ(column->typedData()[i], kInf) << i;

    WallScene near(0.05, 1.0);
    near.update();
    const auto* touched = firstCell(*near.wall)->particlesConst()->getTypedBuffer<float>("CurrentForce");
    EXPECT_NE(touched->typedData()[0], kInf) << "the bottom row is in contact";
}

TEST(ForceSensorMeasurement, ACellWithoutTheSensorsRecordIsPassedOver)
{
    WallScene w(0.05);
    firstCell(*w.wall)->removeComponent<ForceMapSamplingExtension>();
    w.update();
    const auto values = logged(w.sensor);
    EXPECT_EQ(values.at("Tot. Force X"), 0.0f);
    EXPECT_EQ(values.at("Max. Pressure"), 0.0f);
}

TEST(ForceSensorMeasurement, TrackedMaximaKeepTheLargestValueOverUpdates)
{
    WallScene w(0.05);
    w.sensor.setTrackMaxPressure(true);
    w.update();
    const auto* column = firstCell(*w.wall)->particlesConst()->getTypedBuffer<float>("AccumulatedMaxForce");
    const auto* current = firstCell(*w.wall)->particlesConst()->getTypedBuffer<float>("CurrentForce");
    std::vector<float> first(column->typedData(), column->typedData() + column->size());
    ASSERT_FALSE(first.empty());
    std::size_t measured = 0;
    for (std::size_t i = 0; i < first.size(); ++i) {
        EXPECT_EQ(first[i], current->typedData()[i]) << i;
        measured += first[i] != kInf ? 1 : 0;
    }
    EXPECT_GT(measured, first.size() / 2);
    EXPECT_TRUE(firstCell(*w.wall)->findComponent<ForceMapSamplingExtension>()->hasAccumulatedData);

    // The liquid at half the pressure: the maxima stay.
    for (std::size_t i = 0; i < w.liquid.getNumParticles(); ++i)
        w.liquid.particleColumns().getTypedBuffer<float>("Pressure")->typedData()[i] *= 0.5f;
    w.update();
    for (std::size_t i = 0; i < first.size(); ++i)
        EXPECT_EQ(column->typedData()[i], first[i]) << i;
}

TEST(ForceSensorExport, TheBufferSetHoldsTheRequestedColumnsAndZerosForUnknownNames)
{
    WallScene w(0.05);
    w.update();
    const std::unique_ptr<BufferSet> set
        = w.sensor.exportSampleDataToBufferSet(false, { "Pressure", "PressureForce", "Unknown", "MaxPressure" });
    ASSERT_NE(set, nullptr);
    const std::size_t rows = w.wall->getNumParticles();
    ASSERT_EQ(set->numItems(), rows);
    const vec3f* positions = set->getTypedBuffer<vec3f>("Position")->typedData();
    const vec3f* samples = firstCell(*w.wall)->positionRef().data();
    const float* pressure = set->getTypedBuffer<float>("Pressure")->typedData();
    const vec3f* force = set->getTypedBuffer<vec3f>("PressureForce")->typedData();
    const vec3f* unknown = set->getTypedBuffer<vec3f>("Unknown")->typedData();
    const float* maxima = set->getTypedBuffer<float>("MaxPressure")->typedData();
    vec3f total(0, 0, 0);
    for (std::size_t i = 0; i < rows; ++i) {
        EXPECT_EQ(positions[i], samples[i]) << i;
        EXPECT_GE(pressure[i], 0.0f);
        EXPECT_EQ(unknown[i], vec3f(0, 0, 0));
        EXPECT_EQ(maxima[i], 0.0f) << "not tracked";
        total += force[i];
    }
    EXPECT_NEAR(total[0], logged(w.sensor).at("Pressure Force X"), 1e-3f * std::abs(total[0]));

    EXPECT_EQ(ForceSensor(nullptr).exportSampleDataToBufferSet(false, { "Pressure" }), nullptr) << "no solid";
}

TEST(ForceSensorExport, ARowBeyondTheTableIsRefused)
{
    ConnectedForceSensor f;
    bool pressure = false;
    bool shear = false;
    const std::unique_ptr<PositionalSensorData> table = f.sensor.initForExport({ "Pressure", "" }, pressure, shear);
    EXPECT_TRUE(pressure);
    EXPECT_FALSE(shear);
    table->setNumRows(3);
    ForceSensor::ForceSensorResult result;
    vec3f position(1, 2, 3);
    MessageCapture capture;
    f.sensor.updateForExport(false, true, false, *table, {}, {}, f.record(), 2, position, &result);
    EXPECT_THROW(f.sensor.updateForExport(false, true, false, *table, {}, {}, f.record(), 3, position, &result),
        std::out_of_range);
    ASSERT_FALSE(capture.texts(QtCriticalMsg).empty());
    EXPECT_EQ(capture.texts(QtCriticalMsg).back().toStdString(), "ForceSensorData::write: row out of range");
}

/// The smoothed pressure forces of a wall whose liquid keeps no boundary gap, worked out from the raw pair forces:
/// every sample's the weighted mean over the samples within the smoothing radius (itself included), weights the
/// mean of the two inverse kernel sums, faded out between 0.8 and 1 radius in the squared distance.
std::vector<vec3f> smoothedByHand(const std::vector<vec3f>& raw, const vec3f* positions, const float* kernelSums,
    std::size_t count, float radius)
{
    const double r2 = double(radius) * radius;
    const double a2 = 0.64 * r2;
    std::vector<vec3f> smoothed(count);
    for (std::size_t i = 0; i < count; ++i) {
        double sum[3] = { 0.0, 0.0, 0.0 };
        double weights = 0.0;
        for (std::size_t j = 0; j < count; ++j) {
            const double d2 = (positions[j] - positions[i]).squaredLength();
            if (!(d2 < r2))
                continue;
            double w = 0.5 * (1.0 / kernelSums[i] + 1.0 / kernelSums[j]);
            const double x = (d2 - a2) / (r2 - a2);
            if (x > 0.0)
                w *= std::max(1.0 - x, 0.0);
            for (int axis = 0; axis < 3; ++axis)
                sum[axis] += w * raw[j][axis];
            weights += w;
        }
        smoothed[i] = vec3f(float(sum[0] / weights), float(sum[1] / weights), float(sum[2] / weights));
    }
    return smoothed;
}

/// A wall scene whose liquid keeps no boundary gap: the liquid half a spacing from the wall, as it rests without
/// one; the solid takes half the liquid's spacing from it.
struct GaplessWall : WallScene
{
    GaplessWall()
        : WallScene(0.05, 0.5)
    {
        liquid.setNoBoundaryGap(true);
        keepNoGap();
    }
    void keepNoGap()
    {
        ConnectionSlotInterface::connect_throw(&liquid.particleSpacingOutputSlot(), &wall->particleSpacingInputSlot());
    }
};

/// Measures the gapless wall as it is and checks every sample's smoothed pressure force against the one worked out
/// from a raw measurement of the same samples (the gap given back for it, then taken away again).
void expectSmoothedAsByHand(GaplessWall& w)
{
    ASSERT_TRUE(w.wall->noBoundaryGap());
    const double spacing = w.wall->spacing();
    w.update();
    const auto [first, end] = w.collider->getRigidChunkIndexRange(*w.wall);
    ASSERT_GT(end - first, 1u) << "the smoothing reaches across chunks";
    const std::vector<std::string> names { "PressureForce", "FrictionForce" };
    const std::unique_ptr<BufferSet> smooth = w.sensor.exportSampleDataToBufferSet(false, names);
    ASSERT_NE(smooth, nullptr);
    const std::size_t count = smooth->numItems();
    const float* sums = w.cell()->kernelSums();
    const std::vector<float> kernelSums(sums, sums + count);
    const float radius = w.cell()->neighborQueryRadius();

    // The same wall and liquid measured raw: the solid keeps its spacing, but no liquid gives it its gap.
    w.wall->particleSpacingInputSlot().deleteAllConnections(false);
    ASSERT_FALSE(w.wall->noBoundaryGap());
    ASSERT_EQ(w.wall->spacing(), spacing);
    w.update();
    const std::unique_ptr<BufferSet> raw = w.sensor.exportSampleDataToBufferSet(false, names);
    ASSERT_NE(raw, nullptr);
    ASSERT_EQ(raw->numItems(), count);
    w.keepNoGap();

    // Matched by position, whatever order the collider keeps the samples in.
    std::map<std::array<float, 3>, std::size_t> rawRow;
    for (std::size_t i = 0; i < count; ++i) {
        const vec3f p = raw->getTypedBuffer<vec3f>("Position")->typedData()[i];
        rawRow[{ p[0], p[1], p[2] }] = i;
    }
    const vec3f* positions = smooth->getTypedBuffer<vec3f>("Position")->typedData();
    const auto rawOf = [&](const char* name, std::size_t i) {
        const vec3f& p = positions[i];
        return raw->getTypedBuffer<vec3f>(name)->typedData()[rawRow.at({ p[0], p[1], p[2] })];
    };
    std::vector<vec3f> rawForces(count);
    for (std::size_t i = 0; i < count; ++i)
        rawForces[i] = rawOf("PressureForce", i);
    const vec3f* forces = smooth->getTypedBuffer<vec3f>("PressureForce")->typedData();
    const std::vector<vec3f> expected = smoothedByHand(rawForces, positions, kernelSums.data(), count, radius);
    float largest = 0.0f;
    std::size_t changed = 0;
    for (std::size_t i = 0; i < count; ++i)
        largest = std::max(largest, rawForces[i].length());
    ASSERT_GT(largest, 0.0f);
    for (std::size_t i = 0; i < count; ++i) {
        for (int axis = 0; axis < 3; ++axis)
            ASSERT_NEAR(forces[i][axis], expected[i][axis], 1e-4f * largest) << i << " " << axis;
        changed += (forces[i] - rawForces[i]).length() > 1e-3f * largest ? 1 : 0;
        // Only the pressure force is smoothed.
        ASSERT_EQ(smooth->getTypedBuffer<vec3f>("FrictionForce")->typedData()[i], rawOf("FrictionForce", i)) << i;
    }
    EXPECT_GT(changed, count / 10);
}

TEST(ForceSensorMeasurement, WithoutABoundaryGapThePressureForceIsSmoothedOverTheNearbySamples)
{
    for (int threads : { 1, 8 }) {
        MaxThreadsGuard guard(threads);
        GaplessWall w;
        fill(w.cell(), WallScene::samples(w.wall->spacing()));
        expectSmoothedAsByHand(w);
    }
}

TEST(ForceSensorMeasurement, AMovedSolidIsSmoothedOverTheSameSamples)
{
    // The samples each sample is smoothed over are found once and kept while the solid moves: its samples keep
    // their distances. Moved along the wall (the liquid reaches its new place too), the smoothed pressure forces
    // are still the weighted means over the samples within the radius.
    GaplessWall w;
    fill(w.cell(), WallScene::samples(w.wall->spacing()));
    w.update();
    w.wall->setPosition(Math::vec3d(0.0, 0.1, 0.05));
    expectSmoothedAsByHand(w);
}

/// A wall scene whose solid was moved along the wall by `offset` before it was measured.
struct MovedWall : WallScene
{
    explicit MovedWall(const Math::vec3d& offset)
        : WallScene(0.05)
    {
        wall->setPosition(offset);
        update();
    }
};

TEST(ForceSensorExport, LocalExportsGiveTheSamplesInTheMovedSolidsOwnFrame)
{
    const Math::vec3d offset(0.0, 0.1, 0.05);
    MovedWall w(offset);
    const std::vector<std::string> names { "PressureForce", "Pressure" };
    const std::unique_ptr<BufferSet> world = w.sensor.exportSampleDataToBufferSet(false, names);
    const std::unique_ptr<BufferSet> local = w.sensor.exportSampleDataToBufferSet(true, names);
    ASSERT_NE(world, nullptr);
    ASSERT_NE(local, nullptr);
    const vec3f shift(static_cast<float>(offset[0]), static_cast<float>(offset[1]), static_cast<float>(offset[2]));
    const vec3f* own = w.cell()->objectSpacePositions();
    const vec3f* worldPositions = world->getTypedBuffer<vec3f>("Position")->typedData();
    const vec3f* localPositions = local->getTypedBuffer<vec3f>("Position")->typedData();
    float pushed = 0.0f;
    for (std::size_t i = 0; i < world->numItems(); ++i) {
        for (int axis = 0; axis < 3; ++axis) {
            ASSERT_NEAR(worldPositions[i][axis], own[i][axis] + shift[axis], 1e-5f) << i;
            ASSERT_NEAR(localPositions[i][axis], own[i][axis], 1e-5f) << i;
        }
        // Moved without turning: the forces are the same in both frames.
        ASSERT_EQ(local->getTypedBuffer<vec3f>("PressureForce")->typedData()[i],
            world->getTypedBuffer<vec3f>("PressureForce")->typedData()[i]);
        pushed = std::max(pushed, world->getTypedBuffer<float>("Pressure")->typedData()[i]);
    }
    EXPECT_GT(pushed, 0.0f) << "the moved wall still holds the liquid";
}

TEST(ForceSensorExport, ARowErrorInsideTheParallelPassReachesTheCaller)
{
    MaxThreadsGuard guard(8);
    WallScene w(0.05);
    w.update();
    bool pressure = false;
    bool shear = false;
    const std::unique_ptr<PositionalSensorData> table = w.sensor.initForExport({ "Pressure" }, pressure, shear);
    table->setNumRows(1);
    MessageCapture capture;
    EXPECT_THROW(w.sensor.updateStats(
                     false, w.collider, w.wall.get(), [](unsigned long) {},
                     [](ForceMapSamplingExtension*, unsigned long) {},
                     [&](unsigned long, ForceMapSamplingExtension* record, unsigned long index, vec3f position,
                         vec3f&, ForceSensor::ForceSensorResult* result) {
                         w.sensor.updateForExport(
                             false, pressure, shear, *table, {}, {}, record, index, position, result);
                     }),
        std::out_of_range);
}

} // namespace
} // namespace Merix::Test
