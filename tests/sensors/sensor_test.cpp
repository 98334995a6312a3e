#include "common/expect_critical.h"
#include "core/objects/property_meta_info.h"
#include "core/timing/scene_state.h"
#include "sensors/sensor_test_support.h"

#include <gtest/gtest.h>

namespace {

using Merix::Core::Node;
using Merix::Core::Sensor;
using Merix::Math::vec3d;
using Merix::Test::ParticleCloud;
using Merix::Test::RecordingSensor;
using Merix::Test::SensorScene;
using NodeState = Merix::Core::Node::NodeState;

TEST(SensorBase, RecordsAndShowsItsStatisticsWithoutTheTrackingSetting)
{
    SensorScene fixture;
    RecordingSensor* sensor = fixture.recording(QStringLiteral("Probe"));
    EXPECT_TRUE(sensor->trackStatistics());
    EXPECT_TRUE(sensor->showStatistics());
    EXPECT_EQ(sensor->propertyMetaInfo(QStringLiteral("trackStatistics")), nullptr);
    ASSERT_NE(sensor->propertyMetaInfo(QStringLiteral("statistics")), nullptr);
    EXPECT_TRUE(sensor->usesViewFramerate());
    EXPECT_FALSE(sensor->lazyUpdateRequired()) << "a new sensor is not stale";

    // The individual frame rate is offered; its rate shows only while it is enabled.
    sensor->enableDisableProperties();
    EXPECT_TRUE(sensor->propertyMetaInfo(QStringLiteral("enableIndividualFramerate"))->m_ShowInPropertyEditor);
    EXPECT_FALSE(sensor->propertyMetaInfo(QStringLiteral("individualFramerate"))->m_ShowInPropertyEditor);
    sensor->setEnableIndividualFramerate(true);
    sensor->enableDisableProperties();
    EXPECT_TRUE(sensor->propertyMetaInfo(QStringLiteral("individualFramerate"))->m_ShowInPropertyEditor);
}

TEST(SensorBase, ChangesSetTheLazyFlagAndOneAccessMeasuresAtTheSceneTime)
{
    SensorScene fixture;
    fixture.scene.sceneState().m_time = 2.5;
    RecordingSensor* sensor = fixture.recording(QStringLiteral("Probe"));
    const auto access = [sensor] {
        sensor->prepareLazyAccess();
        return sensor->updates;
    };

    sensor->setPosition(vec3d(1.0, 0.0, 0.0));
    sensor->updateWorldTransform();
    EXPECT_TRUE(sensor->lazyUpdateRequired()) << "moving the sensor";
    {
        Merix::Test::CallLog log;
        sensor->log = &log;
        EXPECT_EQ(access(), 1);
        EXPECT_EQ(log, Merix::Test::CallLog { "Probe.update(0.000000)" });
        EXPECT_EQ(sensor->lastState, &fixture.scene.sceneState());
        EXPECT_FALSE(sensor->lazyUpdateRequired());
        EXPECT_EQ(access(), 1) << "a second access does nothing";
        sensor->log = nullptr;
    }

    sensor->updateLazy();
    EXPECT_EQ(access(), 2) << "the slot";
    sensor->setBehavior(NodeState::cache);
    EXPECT_EQ(access(), 3) << "a behaviour change";
    sensor->setBehavior(NodeState::cache);
    EXPECT_EQ(access(), 4) << "also an unchanged behaviour";
}

TEST(SensorBase, WithoutSceneTheAccessFailsAndTheFlagIsCleared)
{
    RecordingSensor sensor;
    Merix::Test::expectCriticalThrow<std::runtime_error>(
        [&sensor] { sensor.updateAtCurrentTime(); }, "Trying to access scene pointer which is a nullptr.");
    sensor.updateLazy();
    Merix::Test::expectCriticalThrow<std::runtime_error>(
        [&sensor] { sensor.prepareLazyAccess(); }, "Trying to access scene pointer which is a nullptr.");
    EXPECT_FALSE(sensor.lazyUpdateRequired());
    EXPECT_EQ(sensor.updates, 0);
}

TEST(SensorBase, FrameDataLoadingFollowsTheBehaviour)
{
    struct Case
    {
        NodeState behavior;
        bool simulationAdvancing;
        bool required;
    };
    const Case cases[] = {
        { NodeState::inactive, true, false },
        { NodeState::inactive, false, false },
        { NodeState::cache, true, true },
        { NodeState::cache, false, true },
        { NodeState::active, true, false },
        { NodeState::active, false, true },
    };
    RecordingSensor sensor;
    for (const Case& c : cases) {
        sensor.setBehavior(c.behavior);
        EXPECT_EQ(sensor.frameDataLoadingRequired(c.simulationAdvancing), c.required)
            << static_cast<int>(c.behavior) << " advancing " << c.simulationAdvancing;
    }
    EXPECT_TRUE(sensor.singleWorkerProcessesSynchronizedFrames());
    EXPECT_FALSE(sensor.supportsMPISubstepUpdates());
}

TEST(SensorBase, StatisticsPerSubstepNeedTheScenesSubstepUpdates)
{
    struct Case
    {
        bool stored;
        bool inScene;
        bool sceneSubsteps;
        bool expected;
    };
    const Case cases[] = {
        { true, false, false, true },
        { false, false, true, false },
        { true, true, true, true },
        { true, true, false, false },
        { false, true, true, false },
    };
    SensorScene fixture;
    RecordingSensor* inScene = fixture.recording(QStringLiteral("Probe"));
    RecordingSensor standalone;
    for (const Case& c : cases) {
        RecordingSensor* sensor = c.inScene ? inScene : &standalone;
        fixture.scene.setUpdateSensorsAtSubsteps(c.sceneSubsteps);
        sensor->setStoreStatisticsPerSubstep(c.stored);
        EXPECT_EQ(sensor->storeStatisticsPerSubstep(), c.expected)
            << c.stored << " " << c.inScene << " " << c.sceneSubsteps;
    }
}

TEST(SensorBase, AParticleSensorTakesAnyNumberOfProviders)
{
    Merix::Core::ParticleSensor sensor;
    EXPECT_EQ(sensor.particlesInputSlot().getLabel(), QStringLiteral("Particles"));
    EXPECT_EQ(sensor.particlesInputSlot().numAllowedConnections(), -1);
    std::vector<std::unique_ptr<ParticleCloud>> clouds;
    for (int i = 0; i < 5; ++i) {
        clouds.push_back(std::make_unique<ParticleCloud>(0.1));
        EXPECT_TRUE(Merix::Core::ConnectionSlotInterface::tryConnect(
            &clouds.back()->particlesOutput(), &sensor.particlesInputSlot()));
    }
    EXPECT_EQ(sensor.particlesInputSlot().size(), 5u);
    clouds.erase(clouds.begin() + 2);
    EXPECT_EQ(sensor.particlesInputSlot().size(), 4u) << "a destroyed provider leaves the slot";
}

} // namespace
