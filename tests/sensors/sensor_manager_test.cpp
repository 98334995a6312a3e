#include "common/replay_mpi_backend.h"
#include "common/scene_time.h"
#include "core/objects/post_processing_whitelist.h"
#include "core/sensors/sensor_plane.h"
#include "core/solids/mesh_sensor_interface.h"
#include "core/timing/frame_mapper.h"
#include "core/timing/scene_state.h"
#include "sensors/sensor_test_support.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>

#include <cstdint>

#include <gtest/gtest.h>

namespace {

using Merix::Core::ConnectionSlotInterface;
using Merix::Core::PostProcessingWhitelist;
using Merix::Core::SceneState;
using Merix::Test::CallLog;
using Merix::Test::RecordingSensor;
using Merix::Test::SensorScene;
using NodeState = Merix::Core::Node::NodeState;

/// A recording sensor that is also a mesh sensor.
class RecordingMeshSensor : public RecordingSensor, public Merix::Core::MeshSensorInterface
{
public:
    using RecordingSensor::RecordingSensor;
    bool enableMeshColoring() const override { return false; }
    void colorizeRigidParticles(Merix::Core::SphRigid*) override { }
    bool compatibleWith(MeshSensorInterface*) const override { return true; }
    int getVisualizationPriority() const override { return 0; }
};

class SensorLoop : public testing::Test
{
protected:
    SceneState& state() { return fixture.scene.sceneState(); }
    /// The start time of view frame `frame`.
    double frameStart(int frame) { return state().m_viewFrameMapper.computeFrameTime(frame); }
    void moveTo(double time) { Merix::Test::setSceneTime(state(), time); }
    void runLoop(bool advanceTime = true, bool everyCall = false, const PostProcessingWhitelist& whitelist = {})
    {
        fixture.sensors.update(&state(), advanceTime, everyCall, whitelist);
    }

    SensorScene fixture;
    CallLog log;
};

TEST_F(SensorLoop, EachSensorIsDueOncePerFrameOfItsOwnRate)
{
    RecordingSensor* view = fixture.recording(QStringLiteral("View"));
    RecordingSensor* own = fixture.recording(QStringLiteral("Own"));
    own->setEnableIndividualFramerate(true);
    // Twice the view rate: the own frames change at the half of every view frame as well.
    own->setIndividualFramerate(2.0 / (frameStart(1) - frameStart(0)));
    const double half = (frameStart(1) - frameStart(0)) / 2.0;

    struct Step
    {
        double time;
        int viewUpdates;
        int ownUpdates;
    };
    moveTo(frameStart(3));
    ASSERT_LT(state().m_previousTime, 0.0);
    const Step steps[] = {
        { frameStart(3), 1, 1 }, // no previous time: every sensor
        { frameStart(3) + 0.2 * half, 1, 1 }, // a sub-step of the same frames
        { frameStart(3) + 1.2 * half, 1, 2 }, // the own frame changes
        { frameStart(4) + 0.1 * half, 2, 3 }, // both change
        { frameStart(4) + 0.3 * half, 2, 3 },
    };
    bool first = true;
    for (const Step& step : steps) {
        if (!first)
            moveTo(step.time);
        first = false;
        runLoop();
        EXPECT_EQ(view->updates, step.viewUpdates) << step.time;
        EXPECT_EQ(own->updates, step.ownUpdates) << step.time;
    }
    runLoop(true, true);
    EXPECT_EQ(view->updates, 3) << "updating at every call";
    EXPECT_EQ(own->updates, 4);
}

TEST_F(SensorLoop, OnlyActiveWhitelistedSensorsAreUpdated)
{
    RecordingSensor* active = fixture.recording(QStringLiteral("Active"));
    RecordingSensor* inactive = fixture.recording(QStringLiteral("Inactive"));
    RecordingSensor* cached = fixture.recording(QStringLiteral("Cached"));
    inactive->setBehavior(NodeState::inactive);
    cached->setBehavior(NodeState::cache);
    moveTo(1.0);
    runLoop(true, true);
    EXPECT_EQ(active->updates, 1);
    EXPECT_EQ(inactive->updates, 0);
    EXPECT_EQ(cached->updates, 0);

    RecordingSensor* listed = fixture.recording(QStringLiteral("Listed"));
    PostProcessingWhitelist whitelist;
    whitelist.addNode(listed);
    runLoop(true, true, whitelist);
    EXPECT_EQ(listed->updates, 1);
    EXPECT_EQ(active->updates, 1) << "not on the whitelist";
}

TEST_F(SensorLoop, DistributedRunsFollowTheSynchronisationAndTheRank)
{
    RecordingSensor* plain = fixture.recording(QStringLiteral("Plain"));
    RecordingSensor* substeps = fixture.recording(QStringLiteral("Substeps"));
    substeps->substeps = true;
    RecordingSensor* everyWorker = fixture.recording(QStringLiteral("EveryWorker"));
    everyWorker->everyWorker = true;
    struct Case
    {
        std::uint32_t rank;
        bool synchronized;
        bool plain;
        bool substeps;
        bool everyWorker;
    };
    const Case cases[] = {
        { 0, true, true, true, true },
        { 0, false, false, true, false },
        { 1, true, false, false, true },
        { 1, false, false, true, false },
    };
    for (const Case& c : cases) {
        Merix::Test::ReplayMpiBackend::Traffic traffic;
        const Merix::Test::ReplayMpiBackend::Installed backend(2, c.rank, &traffic);
        const int before[] = { plain->updates, substeps->updates, everyWorker->updates };
        moveTo(state().m_time + 1.0);
        state().m_synchronizedMPIData = c.synchronized;
        runLoop(true, true);
        EXPECT_EQ(plain->updates - before[0], c.plain ? 1 : 0) << c.rank << " " << c.synchronized;
        EXPECT_EQ(substeps->updates - before[1], c.substeps ? 1 : 0) << c.rank << " " << c.synchronized;
        EXPECT_EQ(everyWorker->updates - before[2], c.everyWorker ? 1 : 0) << c.rank << " " << c.synchronized;
        EXPECT_EQ(fixture.sensors.lastUpdateTime(), state().m_time);
        EXPECT_EQ(fixture.sensors.lastSynchronizedTime() == state().m_time, c.synchronized)
            << "only a synchronised state moves the synchronised time";
    }
    state().m_synchronizedMPIData = true;
}

TEST_F(SensorLoop, TimeStepsCountFromThePreviousUpdates)
{
    RecordingSensor* plain = fixture.recording(QStringLiteral("Plain"), &log);
    RecordingSensor* substeps = fixture.recording(QStringLiteral("Substeps"), &log);
    substeps->substeps = true;
    moveTo(1.0);
    runLoop(true, true);
    EXPECT_EQ(fixture.sensors.lastUpdateTime(), 1.0);
    EXPECT_EQ(fixture.sensors.lastSynchronizedTime(), 1.0);
    // The scene handler moves the last update time at the start of a run; the synchronised time stays.
    fixture.sensors.setLastUpdateTime(1.5);
    moveTo(2.0);
    log.clear();
    runLoop(true, true);
    EXPECT_EQ(log,
        (CallLog { "Plain.update(1.000000)", "Plain.deferred(1.000000)", "Substeps.update(0.500000)",
            "Substeps.deferred(0.500000)" }));
    moveTo(3.0);
    log.clear();
    runLoop(false, true);
    EXPECT_EQ(log,
        (CallLog { "Plain.update(0.000000)", "Plain.deferred(0.000000)", "Substeps.update(0.000000)",
            "Substeps.deferred(0.000000)" }))
        << "time not advanced";
    EXPECT_EQ(plain->lastState, &state());
}

TEST_F(SensorLoop, ThermalSensorsWaitingForAValueRunAfterTheDeferredWork)
{
    RecordingSensor* first = fixture.recording(QStringLiteral("First"), &log);
    first->defers = true;
    auto* waiting = fixture.add<Merix::Test::RecordingThermalSensor>(
        QStringLiteral("Recording thermal sensor"), QStringLiteral("Waiting"));
    auto* plain = fixture.add<Merix::Test::RecordingThermalSensor>(
        QStringLiteral("Recording thermal sensor"), QStringLiteral("Plain"));
    waiting->log = &log;
    plain->log = &log;
    fixture.recording(QStringLiteral("Last"), &log);
    // The thermal sensor takes its reference temperature from a sensor plane.
    Merix::Core::SensorPlane plane;
    Merix::Core::ScalarValueSlot::Output& value = plane.measuredValueOutputSlot();
    ASSERT_TRUE(ConnectionSlotInterface::tryConnect(&value, &waiting->scalarValueInputSlot()));

    moveTo(1.0);
    runLoop(true, true);
    EXPECT_EQ(log,
        (CallLog { "First.update(1.000000)", "First.deferred(1.000000)", "Plain.update(1.000000)",
            "Plain.deferred(1.000000)", "Last.update(1.000000)", "Last.deferred(1.000000)", "First.queue",
            "Waiting.update(1.000000)" }));
    value.deleteAllConnections(true);
}

TEST_F(SensorLoop, BothTimesAreWrittenWhenNothingIsDue)
{
    fixture.recording(QStringLiteral("Off"))->setBehavior(NodeState::inactive);
    moveTo(4.0);
    runLoop();
    EXPECT_EQ(fixture.sensors.lastUpdateTime(), 4.0);
    EXPECT_EQ(fixture.sensors.lastSynchronizedTime(), 4.0);
    EXPECT_EQ(fixture.sensors.updateDeltaTime(state(), true), std::make_pair(0.0, 0.0));
    EXPECT_EQ(fixture.sensors.updateDeltaTime(state(), false), std::make_pair(0.0, 0.0));
}

TEST_F(SensorLoop, AFailingSensorDropsTheCollectedWorkAndPassesItsErrorOn)
{
    RecordingSensor* first = fixture.recording(QStringLiteral("First"), &log);
    first->defers = true;
    RecordingSensor* failing = fixture.recording(QStringLiteral("Failing"), &log);
    failing->failing = true;
    RecordingSensor* last = fixture.recording(QStringLiteral("Last"), &log);
    moveTo(1.0);
    try {
        runLoop(true, true);
        ADD_FAILURE() << "expected the sensor's error";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "measurement failed");
    }
    EXPECT_EQ(log, (CallLog { "First.update(1.000000)", "First.deferred(1.000000)", "Failing.update(1.000000)" }))
        << "the first sensor's queue must not run while the error unwinds";
    EXPECT_EQ(last->updates, 0);

    // The next pass runs normally.
    failing->failing = false;
    log.clear();
    runLoop(true, true);
    EXPECT_EQ(log.back(), "First.queue");
}

TEST(SensorFrameData, SavingCreatesAFolderPerActiveSensorAndRecordsTheFrame)
{
    SensorScene fixture;
    EXPECT_TRUE(fixture.sensors.saveFrameData(true));
    EXPECT_FALSE(QFileInfo::exists(fixture.sensorDataDir())) << "no sensors: no folder";

    RecordingSensor* plane = fixture.recording(QStringLiteral("Plane"));
    RecordingSensor* inactive = fixture.recording(QStringLiteral("Inactive"));
    inactive->setBehavior(NodeState::inactive);
    RecordingSensor* unsaved = fixture.recording(QStringLiteral("Unsaved"));
    unsaved->setDontSaveFrameData(true);
    Merix::Test::setSceneTime(fixture.scene.sceneState(), plane->objectFrameMapper().computeFrameTime(7));

    EXPECT_TRUE(fixture.sensors.saveFrameData(false));
    EXPECT_TRUE(QFileInfo(fixture.sensorDataDir() + QStringLiteral("/Plane")).isDir());
    EXPECT_FALSE(QFileInfo::exists(fixture.sensorDataDir() + QStringLiteral("/Inactive")));
    EXPECT_FALSE(QFileInfo::exists(fixture.sensorDataDir() + QStringLiteral("/Unsaved")));
    EXPECT_EQ(plane->saves, 1);
    EXPECT_EQ(inactive->saves + unsaved->saves, 0);
    EXPECT_EQ(plane->frameInfo().first, 7);
    EXPECT_EQ(plane->frameInfo().last, 7);

    // A name that cannot name a folder saves nothing and creates nothing outside "SensorData".
    RecordingSensor* invalid = fixture.recording(QStringLiteral("Valid"));
    invalid->QObject::setObjectName(QStringLiteral("../escape"));
    fixture.sensors.saveFrameData(true);
    EXPECT_EQ(invalid->saves, 0);
    EXPECT_FALSE(QFileInfo::exists(fixture.temp.path() + QStringLiteral("/a/cache/escape")));
}

TEST(SensorFrameData, LoadingFollowsEachSensorsNeedAndCleaningForgetsTheFrames)
{
    SensorScene fixture;
    RecordingSensor* active = fixture.recording(QStringLiteral("Active"));
    RecordingSensor* cached = fixture.recording(QStringLiteral("Cached"));
    cached->setBehavior(NodeState::cache);
    RecordingSensor* inactive = fixture.recording(QStringLiteral("Inactive"));
    inactive->setBehavior(NodeState::inactive);

    fixture.sensors.loadFrameData(true, true);
    EXPECT_EQ(active->loads, 0) << "an active sensor computes while the simulation advances";
    EXPECT_EQ(cached->loads, 1);
    fixture.sensors.loadFrameData(true, false);
    EXPECT_EQ(active->loads, 1);
    EXPECT_EQ(cached->loads, 2);
    EXPECT_EQ(inactive->loads, 0);

    active->updateFrameCachingInformation(3);
    EXPECT_TRUE(fixture.sensors.cleanSavedData());
    EXPECT_EQ(active->frameInfo().first, -1);
    EXPECT_EQ(active->cleans + cached->cleans + inactive->cleans, 3);
}

TEST(SensorManagerSetup, MeshSensorTypesAreFoundWithoutLeavingObjects)
{
    SensorScene fixture;
    Merix::Core::Manager::PluginTable table;
    fixture.sensors.addFactoriesToMaps(
        table, new Merix::Test::RecordingFactory<RecordingMeshSensor>(QStringLiteral("Recording mesh sensor")));
    const std::size_t before = fixture.sensors.objects().size();
    fixture.sensors.registerMeshSensors();
    EXPECT_EQ(fixture.sensors.objects().size(), before);
    EXPECT_TRUE(fixture.sensors.meshSensorNames().contains(QStringLiteral("Recording mesh sensor")));
    EXPECT_FALSE(fixture.sensors.meshSensorNames().contains(QStringLiteral("Recording sensor")));
    EXPECT_FALSE(fixture.sensors.meshSensorNames().contains(QStringLiteral("Distance sensor")));
    EXPECT_EQ(fixture.sensors.cachePathSuffix(), QStringLiteral("SensorData"));
}

TEST(SensorManagerSetup, RemoteBuffersAreNeededBySubstepSensorsThatAreNotInactive)
{
    SensorScene fixture;
    RecordingSensor* substeps = fixture.recording(QStringLiteral("Substeps"));
    substeps->substeps = true;
    fixture.recording(QStringLiteral("Plain"));
    fixture.sensors.updateAnySensorNeedsMpiRemoteBuffers();
    EXPECT_TRUE(fixture.sensors.anySensorNeedsMpiRemoteBuffers());
    substeps->setBehavior(NodeState::inactive);
    fixture.sensors.updateAnySensorNeedsMpiRemoteBuffers();
    EXPECT_FALSE(fixture.sensors.anySensorNeedsMpiRemoteBuffers());
    substeps->setBehavior(NodeState::cache);
    fixture.sensors.updateAnySensorNeedsMpiRemoteBuffers();
    EXPECT_TRUE(fixture.sensors.anySensorNeedsMpiRemoteBuffers());
}

} // namespace
