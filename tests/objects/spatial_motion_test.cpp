#include "node_test_support.h"
#include "pose_expectations.h"

#include "core/keyframes/key_sequence.h"
#include "core/objects/keyframe_manager.h"
#include "core/objects/keyframes.h"
#include "core/objects/spatial.h"
#include "core/utility/math/rotation_utils.h"

#include "common/expect_critical.h"

#include <gtest/gtest.h>

#include <cmath>
#include <initializer_list>
#include <memory>
#include <numbers>
#include <stdexcept>
#include <string>
#include <utility>

using namespace Merix::Core;
using Merix::Math::eulerd;
using Merix::Math::quatd;
using Merix::Math::vec3d;
using Merix::Test::expectNear;
using Merix::Test::expectSameRotation;

namespace {

std::shared_ptr<KeySequence> sequence(Spatial& spatial, const char* name)
{
    return KeyframeManager::getOrCreateKeyframes(&spatial)->getOrCreateKeySequence(&spatial, name);
}

void key(Spatial& spatial, const char* name, std::initializer_list<std::pair<double, double>> keys)
{
    // Linear segments, as written: smoothing would reshape the keyed motion.
    const std::shared_ptr<KeySequence> keyed = sequence(spatial, name);
    keyed->setSmoothed(false);
    for (const auto& [time, value] : keys)
        keyed->createKeyframe(time, QVariant(value));
}

double valueAt(Spatial& spatial, const char* name, double time)
{
    const std::shared_ptr<KeySequence> keyed = KeyframeManager::keyframes(&spatial)->getKeySequence(name);
    if (!keyed)
        throw std::runtime_error(std::string("no sequence ") + name);
    return keyed->interpolateValue(time).toDouble();
}

} // namespace

TEST(SpatialMotion, WithoutKeyframesTheLocalPoseStaysAsGiven)
{
    Spatial spatial;
    spatial.setOrientationControlMode(Spatial::OrientationControl::revolution);
    spatial.setCurrentRotation(0.5);
    vec3d position(1, 2, 3);
    quatd orientation(0.5, 0.5, 0.5, 0.5);
    vec3d scale(4, 5, 6);
    EXPECT_TRUE(spatial.interpolateLocalPoseAt(1.0, position, orientation, scale));
    EXPECT_EQ(position, vec3d(1, 2, 3));
    EXPECT_EQ(orientation, quatd(0.5, 0.5, 0.5, 0.5));
    EXPECT_EQ(scale, vec3d(4, 5, 6));
}

TEST(SpatialMotion, RevolutionWithoutKeysRewritesTheOrientation)
{
    Spatial spatial;
    spatial.setOrientationControlMode(Spatial::OrientationControl::revolution);
    spatial.setLocalRotationAxis(vec3d(0, 0, 0));
    spatial.setCurrentRotation(0.5);
    KeyframeManager::getOrCreateKeyframes(&spatial);
    vec3d position;
    quatd orientation;
    vec3d scale(1, 1, 1);
    EXPECT_TRUE(spatial.interpolateLocalPoseAt(0.0, position, orientation, scale));
    expectSameRotation(orientation, quatd(0, 1, 0, 0));
}

TEST(SpatialMotion, KeyedEulerAngleMixesWithTheProperties)
{
    Spatial spatial;
    spatial.setOrientationAsEulerAngles(eulerd(10, 0, 30));
    key(spatial, "orientationTHETA", { { 0.0, 0.0 }, { 1.0, 40.0 } });
    key(spatial, "positionY", { { 0.0, 0.0 }, { 1.0, 8.0 } });
    vec3d position(1, 2, 3);
    quatd orientation;
    vec3d scale(1, 1, 1);
    EXPECT_FALSE(spatial.interpolateLocalPoseAt(0.5, position, orientation, scale));
    expectNear(position, vec3d(1, 4, 3));
    expectSameRotation(orientation, Merix::Math::RotationUtils::quaternionsFromEulerAngles(eulerd(10, 20, 30)));
    EXPECT_EQ(scale, vec3d(1, 1, 1));
}

TEST(SpatialMotion, ConstantVelocityIntegratesFromTheStartPosition)
{
    Spatial spatial;
    spatial.setPositionControlMode(Spatial::PositionControl::velocity);
    spatial.setStartPosition(vec3d(1, 2, 3));
    spatial.setObjectVelocity(vec3d(0.5, 0, 0));
    spatial.computeTransformFromDerivatives(true);
    for (double t : { 0.0, 1.0, 4.0 }) {
        EXPECT_NEAR(valueAt(spatial, "positionX", t), 1 + 0.5 * t, 1e-12);
        EXPECT_NEAR(valueAt(spatial, "positionY", t), 2, 1e-12);
        EXPECT_NEAR(valueAt(spatial, "positionZ", t), 3, 1e-12);
    }
    EXPECT_FALSE(spatial.hasStaticTransform());
}

TEST(SpatialMotion, KeyedVelocityIntegratesAndContinuesItsLastValue)
{
    Spatial spatial;
    spatial.setPositionControlMode(Spatial::PositionControl::velocity);
    key(spatial, "objectVelocityX", { { 0.0, 1.0 }, { 2.0, 3.0 } });
    spatial.computeTransformFromDerivatives(true);
    EXPECT_NEAR(valueAt(spatial, "positionX", 1.0), 1.5, 1e-9);
    EXPECT_NEAR(valueAt(spatial, "positionX", 2.0), 4.0, 1e-9);
    EXPECT_NEAR(valueAt(spatial, "positionX", 3.0), 7.0, 1e-9);

    // Integrated again only when an input changed: a source edit sets the observer it registered with.
    sequence(spatial, "positionX")->removeAllKeyframes(false);
    spatial.computeTransformFromDerivatives(true);
    EXPECT_TRUE(sequence(spatial, "positionX")->keys().empty());
    const std::shared_ptr<KeySequence> velocity = sequence(spatial, "objectVelocityX");
    velocity->setKeyframeValue(velocity->keys().back().get(), QVariant(5.0));
    spatial.computeTransformFromDerivatives(true);
    EXPECT_NEAR(valueAt(spatial, "positionX", 2.0), 6.0, 1e-9);
}

TEST(SpatialMotion, PositionModeDerivesNothing)
{
    Spatial spatial;
    key(spatial, "objectVelocityX", { { 0.0, 1.0 } });
    spatial.computeTransformFromDerivatives(true);
    EXPECT_EQ(KeyframeManager::keyframes(&spatial)->getKeySequence("positionX"), nullptr);
    EXPECT_TRUE(spatial.hasStaticTransform());
}

TEST(SpatialMotion, AccelerationIntegratesTwice)
{
    Spatial spatial;
    spatial.setPositionControlMode(Spatial::PositionControl::acceleration);
    spatial.setAcceleration(vec3d(0, 0, -9.81));
    spatial.computeTransformFromDerivatives(true);
    for (double t : { 0.5, 1.0, 2.0 }) {
        EXPECT_NEAR(valueAt(spatial, "objectVelocityZ", t), -9.81 * t, 1e-9);
        EXPECT_NEAR(valueAt(spatial, "positionZ", t), -4.905 * t * t, 1e-9);
        EXPECT_NEAR(valueAt(spatial, "positionX", t), 0.0, 1e-12);
    }
}

TEST(SpatialMotion, RevolutionRateTurnsAboutTheAxis)
{
    Spatial spatial;
    spatial.setOrientationControlMode(Spatial::OrientationControl::revolutions_PerSecond);
    spatial.setLocalRotationAxis(vec3d(0, 0, 2));
    spatial.setRotationsPerSecond(0.25);
    EXPECT_EQ(spatial.rotationsPerMinute(), 15.0);
    spatial.computeTransformFromDerivatives(true);
    EXPECT_NEAR(valueAt(spatial, "currentRotation", 2.0), 0.5, 1e-12);
    vec3d position;
    quatd orientation;
    vec3d scale(1, 1, 1);
    EXPECT_FALSE(spatial.interpolateLocalPoseAt(2.0, position, orientation, scale));
    expectSameRotation(orientation, quatd(0, 0, 0, 1));
    EXPECT_FALSE(spatial.hasStaticTransform());
}

TEST(SpatialMotion, StaticTransformFollowsTheKeyedSequences)
{
    using P = Spatial::PositionControl;
    using O = Spatial::OrientationControl;
    struct Case
    {
        const char* keyed;
        P position;
        O orientation;
        bool isStatic;
    };
    const Case cases[] = {
        { "objectVelocityX", P::position, O::eulerAngles, true },
        { "scaleY", P::position, O::eulerAngles, false },
        { "scaleY", P::position, O::revolution, false },
        { "positionZ", P::position, O::revolution, false },
        { "currentRotation", P::position, O::eulerAngles, true },
        { "currentRotation", P::position, O::revolution, false },
        { "orientationPSI", P::position, O::eulerAngles, false },
        { "orientationPSI", P::position, O::revolution, true },
        { "rotationsPerSecond", P::position, O::revolution, true },
    };
    for (const Case& c : cases) {
        Spatial spatial;
        spatial.setPositionControlMode(c.position);
        spatial.setOrientationControlMode(c.orientation);
        key(spatial, c.keyed, { { 0.0, 1.0 } });
        EXPECT_EQ(spatial.hasStaticTransform(), c.isStatic) << c.keyed;
    }
    // A sequence without a valid keyframe counts as not keyed.
    Spatial empty;
    sequence(empty, "scaleX");
    EXPECT_TRUE(empty.hasStaticTransform());
}

TEST(SpatialMotion, GlobalPoseAppliesParentRotationButNotParentScale)
{
    Spatial parent;
    Spatial child;
    ConnectionSlotInterface::connect(&child.transformInputSlot(), &parent.transformOutputSlot());
    parent.setPosition(vec3d(10, 0, 0));
    parent.setScale(vec3d(5, 5, 5));
    key(parent, "orientationPSI", { { 0.0, 0.0 }, { 1.0, 90.0 } });
    child.setPosition(vec3d(1, 0, 0));
    child.setScale(vec3d(2, 2, 2));
    child.setPivotOrientationQuat(Merix::Math::RotationUtils::quaternionsFromEulerAngles(eulerd(90, 0, 0)));

    vec3d position;
    quatd orientation;
    vec3d scale;
    EXPECT_FALSE(Keyframes::interpolateGlobalPoseAt(&child, 1.0, &position, &orientation, &scale));
    expectNear(position, vec3d(10, 1, 0));
    expectSameRotation(orientation, Merix::Math::RotationUtils::quaternionsFromEulerAngles(eulerd(0, 0, 90)));
    EXPECT_EQ(scale, vec3d(2, 2, 2));

    // Without keys anywhere on the chain the pose is static and has no velocities.
    Spatial still;
    still.setPosition(vec3d(3, 0, 0));
    EXPECT_TRUE(Keyframes::interpolateGlobalPoseAt(&still, 5.0, &position, &orientation, &scale));
    expectNear(position, vec3d(3, 0, 0));
    vec3d linear(9, 9, 9);
    vec3d angular(9, 9, 9);
    vec3d scaling(9, 9, 9);
    Keyframes::keyframeVelocities(&still, &linear, &angular, &scaling, 0.0, 0.1);
    EXPECT_EQ(linear, vec3d(0, 0, 0));
    EXPECT_EQ(angular, vec3d(0, 0, 0));
    EXPECT_EQ(scaling, vec3d(0, 0, 0));
}

TEST(SpatialMotion, KeyframeVelocitiesAreForwardDifferences)
{
    Spatial spatial;
    key(spatial, "positionX", { { 0.0, 0.0 }, { 1.0, 2.0 } });
    key(spatial, "orientationPSI", { { 0.0, 0.0 }, { 1.0, 90.0 } });
    key(spatial, "scaleZ", { { 0.0, 1.0 }, { 1.0, 3.0 } });
    vec3d linear;
    vec3d angular;
    vec3d scaling;
    Keyframes::keyframeVelocities(&spatial, &linear, &angular, &scaling, 0.25, 1e-4);
    expectNear(linear, vec3d(2, 0, 0), 1e-6);
    expectNear(scaling, vec3d(0, 0, 2), 1e-6);
    expectNear(angular, vec3d(0, 0, std::numbers::pi / 2), 1e-3);
}

// The angular velocity is the world-frame vector: a turn about the local X axis of an object that its
// parent has turned by 90 degrees about Z is a turn about the world Y axis.
TEST(SpatialMotion, AngularVelocityIsGivenInTheWorldFrame)
{
    Spatial parent;
    parent.setOrientationPSI(90);
    Spatial child;
    ConnectionSlotInterface::connect(&child.transformInputSlot(), &parent.transformOutputSlot());
    key(child, "orientationPHI", { { 0.0, 0.0 }, { 1.0, 90.0 } });
    vec3d linear;
    vec3d angular;
    vec3d scaling;
    Keyframes::keyframeVelocities(&child, &linear, &angular, &scaling, 0.5, 1e-5);
    expectNear(angular, vec3d(0, std::numbers::pi / 2, 0), 1e-3);
    expectNear(linear, vec3d(0, 0, 0), 1e-9);
}

TEST(SpatialMotion, ChangingThePositionModeOnANewObjectKeepsTheKeys)
{
    Spatial spatial;
    key(spatial, "positionX", { { 0.0, 1.0 } });
    spatial.setPosition(vec3d(4, 5, 6));
    spatial.setObjectVelocity(vec3d(1, 1, 1));
    spatial.setPositionControlMode(Spatial::PositionControl::velocity);
    EXPECT_NE(KeyframeManager::keyframes(&spatial)->getKeySequence("positionX"), nullptr);
    EXPECT_EQ(spatial.objectVelocity(), vec3d(1, 1, 1));
    EXPECT_EQ(spatial.startPosition(), vec3d(0, 0, 0));
}

// Showing the instantaneous values needs the scene's time: without a scene this is the node's error.
TEST(SpatialMotion, ApplyingDerivedValuesWithoutASceneFails)
{
    Spatial spatial;
    spatial.setPositionControlMode(Spatial::PositionControl::velocity);
    Merix::Test::expectCriticalThrow<std::runtime_error>(
        [&] { spatial.computeTransformFromDerivatives(false); }, Merix::Test::kNoScene);
    spatial.computeTransformFromDerivatives(true);
    EXPECT_NE(KeyframeManager::keyframes(&spatial)->getKeySequence("positionX"), nullptr);
}
