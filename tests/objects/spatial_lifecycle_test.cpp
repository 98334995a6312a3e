#include "node_test_support.h"
#include "pose_expectations.h"

#include "core/keyframes/key_sequence.h"
#include "core/objects/keyframe_manager.h"
#include "core/objects/keyframes.h"
#include "core/objects/physical.h"
#include "core/objects/spatial.h"
#include "core/solvers/sph_liquid_manager.h"
#include "core/timing/frame_mapper.h"

#include "common/message_capture.h"
#include "common/scene_time.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <memory>
#include <vector>

using namespace Merix::Core;
using Merix::Math::eulerd;
using Merix::Math::quatd;
using Merix::Math::vec3d;
using Merix::Test::expectNear;
using Merix::Test::MessageCapture;
using Merix::Test::setSceneTime;

namespace {

/// A class that asks to be turned upright in Z-up scenes.
class UprightSpatial : public Spatial
{
public:
    bool setMembersAccordingToUpAxis() override { return true; }
};

class SpatialScene : public Merix::Test::NodeScene
{
protected:
    template <class T = Spatial>
    T& add(const QString& name)
    {
        T& spatial = addNode<T>(name);
        spatial.initialize(Constants::InitMode::New);
        return spatial;
    }

    static void key(Spatial& spatial, const char* name, std::initializer_list<std::pair<double, double>> keys)
    {
        const std::shared_ptr<KeySequence> sequence
            = KeyframeManager::getOrCreateKeyframes(&spatial)->getOrCreateKeySequence(&spatial, name);
        sequence->setSmoothed(false);
        for (const auto& [time, value] : keys)
            sequence->createKeyframe(time, QVariant(value));
    }

    static std::shared_ptr<KeySequence> find(Spatial& spatial, const char* name)
    {
        Keyframes* keyframes = KeyframeManager::keyframes(&spatial);
        return keyframes ? keyframes->getKeySequence(name) : nullptr;
    }
};

} // namespace

TEST_F(SpatialScene, AttachingKeepsTheWorldPoseWhereBothSwitchesAllow)
{
    for (const bool parentAdjusts : { true, false }) {
        Spatial& parent = add(parentAdjusts ? "parentA" : "parentB");
        Spatial& child = add(parentAdjusts ? "childA" : "childB");
        parent.setPosition(vec3d(10, 0, 0));
        parent.setOrientationPSI(90);
        parent.setAllowAdjustChildTransform(parentAdjusts);
        child.setPosition(vec3d(1, 2, 0));
        child.setOrientationPSI(30);
        scene.setRedrawNeeded(false);

        ConnectionSlotInterface::connect(&child.transformInputSlot(), &parent.transformOutputSlot());
        EXPECT_TRUE(scene.redrawNeeded());
        if (parentAdjusts) {
            expectNear(child.globalPosition(), vec3d(1, 2, 0));
            expectNear(child.orientation(), eulerd(0, 0, -60));
        } else {
            // The child jumps by the parent's pose.
            expectNear(child.position(), vec3d(1, 2, 0));
            expectNear(child.globalPosition(), vec3d(8, 1, 0));
        }
    }
}

TEST_F(SpatialScene, AttachingInRevolutionModeLeavesTheOrientation)
{
    Spatial& parent = add("parent");
    Spatial& child = add("child");
    parent.setOrientationPSI(90);
    child.setOrientationControlMode(Spatial::OrientationControl::revolution);
    child.setLocalRotationAxis(vec3d(0, 0, 1));
    child.setCurrentRotation(0.125);
    ConnectionSlotInterface::connect(&child.transformInputSlot(), &parent.transformOutputSlot());
    EXPECT_DOUBLE_EQ(child.currentRotation(), 0.125);
    EXPECT_EQ(child.localRotationAxis(), vec3d(0, 0, 1));
}

TEST_F(SpatialScene, RotationWritesKeepBothRepresentationsOnceInitialised)
{
    Spatial& spatial = add("a");
    spatial.setLocalRotationAxis(vec3d(0, 0, 1));
    spatial.setCurrentRotation(0.5);
    EXPECT_NEAR(std::abs(spatial.orientation().psi()), 180.0, 1e-9);
    EXPECT_NEAR(spatial.orientation().phi(), 0.0, 1e-9);
    spatial.setOrientationAsEulerAngles(eulerd(90, 0, 0));
    expectNear(spatial.localRotationAxis(), vec3d(1, 0, 0));
    EXPECT_NEAR(spatial.currentRotation(), 0.25, 1e-12);
}

TEST_F(SpatialScene, SwitchingToVelocityRestartsWhereTheObjectStands)
{
    Spatial& spatial = add("a");
    spatial.setPosition(vec3d(1, 2, 3));
    key(spatial, "positionX", { { 0.0, 1.0 }, { 1.0, 5.0 } });
    key(spatial, "accelerationY", { { 0.0, 1.0 } });
    spatial.setObjectVelocity(vec3d(7, 7, 7));

    spatial.setPositionControlMode(Spatial::PositionControl::velocity);
    EXPECT_EQ(spatial.objectVelocity(), vec3d(0, 0, 0));
    EXPECT_EQ(spatial.acceleration(), vec3d(0, 0, 0));
    EXPECT_EQ(spatial.startPosition(), vec3d(1, 2, 3));
    EXPECT_EQ(find(spatial, "accelerationY"), nullptr);
    // The user's position keys are gone; the driven ones hold the motion from the start position.
    const std::shared_ptr<KeySequence> positionX = find(spatial, "positionX");
    ASSERT_NE(positionX, nullptr);
    EXPECT_TRUE(positionX->isIntegrated());
    EXPECT_DOUBLE_EQ(positionX->interpolateValue(5.0).toDouble(), 1.0);

    spatial.setObjectVelocityX(0.5);
    EXPECT_DOUBLE_EQ(find(spatial, "positionX")->interpolateValue(4.0).toDouble(), 3.0);
    EXPECT_FALSE(spatial.hasStaticTransform());

    // Back to plain positions: the driven sequences go, the position property keeps its value.
    spatial.setPositionControlMode(Spatial::PositionControl::position);
    EXPECT_EQ(find(spatial, "positionX"), nullptr);
    EXPECT_EQ(spatial.position(), vec3d(1, 2, 3));
    EXPECT_TRUE(spatial.hasStaticTransform());
}

TEST_F(SpatialScene, SettingTheSameModeOrAModeBeforeInitialisationKeepsTheKeys)
{
    Spatial& spatial = add("a");
    key(spatial, "positionX", { { 0.0, 1.0 } });
    spatial.setPositionControlMode(Spatial::PositionControl::position);
    EXPECT_NE(find(spatial, "positionX"), nullptr);

    Spatial& fresh = addNode<Spatial>("fresh");
    key(fresh, "orientationPSI", { { 0.0, 1.0 } });
    fresh.setOrientationControlMode(Spatial::OrientationControl::revolution);
    EXPECT_NE(find(fresh, "orientationPSI"), nullptr);
}

TEST_F(SpatialScene, SwitchingToARevolutionRateStartsAtTheCurrentAngle)
{
    Spatial& spatial = add("a");
    spatial.setOrientationControlMode(Spatial::OrientationControl::revolution);
    spatial.setCurrentRotation(0.3);
    key(spatial, "orientationTHETA", { { 0.0, 1.0 } });
    spatial.setRotationsPerSecond(2.0);

    spatial.setOrientationControlMode(Spatial::OrientationControl::revolutions_PerSecond);
    EXPECT_DOUBLE_EQ(spatial.rotationStart(), 0.3);
    EXPECT_DOUBLE_EQ(spatial.rotationsPerSecond(), 0.0);
    EXPECT_EQ(find(spatial, "orientationTHETA"), nullptr);
    const std::shared_ptr<KeySequence> revolution = find(spatial, "currentRotation");
    ASSERT_NE(revolution, nullptr);
    EXPECT_DOUBLE_EQ(revolution->interpolateValue(3.0).toDouble(), 0.3);
}

TEST_F(SpatialScene, ParameterWritesIntegrateAndShowTheValueAtTheSceneTime)
{
    Spatial& spatial = add("a");
    spatial.setPositionControlMode(Spatial::PositionControl::velocity);
    setSceneTime(scene.sceneState(), 2.0);
    scene.setRedrawNeeded(false);
    scene.setPropertyRefreshNeeded(false);

    spatial.setObjectVelocity(vec3d(1, 0, -1));
    expectNear(spatial.position(), vec3d(2, 0, -2));
    EXPECT_TRUE(scene.redrawNeeded());
    EXPECT_TRUE(scene.propertyRefreshNeeded());

    // While keyframes are being applied a write only stores the value.
    spatial.setKeyframeUpdateInProgress(true);
    spatial.setObjectVelocity(vec3d(5, 0, 0));
    spatial.setKeyframeUpdateInProgress(false);
    EXPECT_EQ(spatial.objectVelocity(), vec3d(5, 0, 0));
    EXPECT_DOUBLE_EQ(find(spatial, "positionX")->interpolateValue(2.0).toDouble(), 2.0);

    // Such a value comes from the velocity's own keys, whose edits set the observer; nothing else does.
    spatial.updateProperties();
    EXPECT_DOUBLE_EQ(find(spatial, "positionX")->interpolateValue(2.0).toDouble(), 2.0);
}

TEST_F(SpatialScene, NewObjectsTurnUprightInZUpScenesWhenTheyAsk)
{
    scene.setCameraUpAxis(Constants::CameraUpAxis::AXIS_Z);
    UprightSpatial& upright = add<UprightSpatial>("upright");
    EXPECT_EQ(upright.orientation(), eulerd(90, 0, 0));
    EXPECT_EQ(upright.localRotationAxis(), vec3d(1, 0, 0));
    EXPECT_DOUBLE_EQ(upright.currentRotation(), 0.25);
    EXPECT_TRUE(upright.isInitialized());

    Spatial& plain = add("plain");
    EXPECT_EQ(plain.orientation(), eulerd(0, 0, 0));

    UprightSpatial& loaded = addNode<UprightSpatial>("loaded");
    loaded.initializeWithoutProperties(Constants::InitMode::FromData);
    EXPECT_EQ(loaded.orientation(), eulerd(0, 0, 0));

    scene.setCameraUpAxis(Constants::CameraUpAxis::AXIS_Y);
    EXPECT_EQ(add<UprightSpatial>("yUp").orientation(), eulerd(0, 0, 0));
}

TEST(SpatialLifecycle, InitialisationWithoutASceneFails)
{
    MessageCapture capture;
    Spatial spatial;
    spatial.initializeWithoutProperties(Constants::InitMode::New);
    EXPECT_FALSE(spatial.isInitialized());
    EXPECT_TRUE(capture.contains(
        QtWarningMsg, "In JXSpatial::initInstance(): m_pScene is null! Might want to investigate this."));
}

TEST_F(SpatialScene, DataIntervalWidensByTheCachedFrames)
{
    Spatial& spatial = add("a");
    const std::pair<double, double> statistics = spatial.Object::getDataInterval();
    spatial.setCacheInformation(10, 10, false);
    EXPECT_EQ(spatial.getDataInterval(), statistics);
    spatial.setCacheInformation(10, 60, true);
    const std::pair<double, double> interval = spatial.getDataInterval();
    const FrameMapper& frames = spatial.objectFrameMapper();
    EXPECT_GT(frames.computeFrameTime(60), frames.computeFrameTime(10));
    EXPECT_DOUBLE_EQ(interval.first, std::min(statistics.first, frames.computeFrameTime(10)));
    EXPECT_DOUBLE_EQ(interval.second, std::max(statistics.second, frames.computeFrameTime(60)));

    Spatial loose;
    loose.setCacheInformation(10, 60, true);
    EXPECT_EQ(loose.getDataInterval(), loose.Object::getDataInterval());
}

TEST(PhysicalBehaviour, ActivityIsSignalledInMatchingPairs)
{
    Physical physical;
    SphLiquidManager manager;
    QObject::connect(
        &physical, &Physical::requireSimulationUpdate, &manager, &PhysicalEntityManager::setRequireSimulation);
    // The manager counts an object that is active when it is created.
    ASSERT_EQ(physical.behavior(), Node::NodeState::active);
    manager.setRequireSimulation(true);
    std::vector<bool> signals;
    QObject::connect(&physical, &Physical::requireSimulationUpdate, [&](bool on) { signals.push_back(on); });

    using State = Node::NodeState;
    using Result = Constants::ReturnType;
    EXPECT_EQ(physical.setBehavior(State::inactive), Result::ReturnSuccess);
    EXPECT_EQ(physical.setBehavior(State::cache), Result::ReturnSuccess);
    EXPECT_EQ(physical.setBehavior(State::active), Result::ReturnSuccess);
    EXPECT_EQ(physical.setBehavior(State::active), Result::ReturnNotChanged);
    EXPECT_EQ(physical.setBehavior(State::cache), Result::ReturnSuccess);
    EXPECT_EQ(signals, (std::vector<bool> { false, true, false }));
    EXPECT_EQ(manager.activeObjectCount(), 0);
}
