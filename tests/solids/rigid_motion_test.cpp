// A solid's motion and mass: surface velocity in both precisions, the scaling velocity of an animated scale,
// mass from density and volume, where the inertia tensor comes from, when forces are gathered and when the
// transform counts as static, and the pivot system of the mesh's best-fitting box.

#include "core/solids/particle_rigid_body_object.h"
#include "core/solids/rigid.h"
#include "core/utility/math/matrix.h"
#include "core/utility/math/rotation_utils.h"
#include "core/utility/math/vec.h"
#include "solids/solid_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <vector>

using namespace Merix::Core;
namespace Math = Merix::Math;
using Math::vec3d;
using Math::vec3s;
using Merix::Test::CubeSolid;
using Merix::Test::SolidScene;

namespace {

void expectNearVec(const vec3d& actual, const vec3d& expected, double tolerance)
{
    for (int i = 0; i < 3; ++i)
        EXPECT_NEAR(actual[i], expected[i], tolerance) << "component " << i;
}

} // namespace

TEST(RigidMotion, PointVelocityTurnsAboutTheGlobalPositionInBothPrecisions)
{
    CubeSolid solid;
    solid.setAngularVelocity(vec3d(0.0, 0.0, 2.0));
    EXPECT_EQ(solid.pointVelocity(vec3d(1.0, 0.0, 0.0)), vec3d(0.0, 2.0, 0.0));

    // A general motion about a displaced solid: the four lanes agree with the double form to float precision.
    solid.setPosition(vec3d(0.5, -1.0, 2.0));
    solid.setLinearVelocity(vec3d(0.3, -0.2, 0.1));
    solid.setAngularVelocity(vec3d(1.5, -0.5, 2.0));
    solid.setScalingVelocity(vec3d(0.4, 0.2, -0.6));
    const vec3d g = solid.globalPosition();
    expectNearVec(solid.pointVelocity(g), solid.linearVelocity(), 1e-15);
    const std::vector<vec3d> points
        = { { 1.0, 0.0, 0.0 }, { -2.5, 3.0, 0.25 }, { 0.5, -1.0, 2.0 }, { 10.0, 7.0, -4.0 } };
    vec3s lanes;
    for (int i = 0; i < 3; ++i)
        lanes[i] = Math::simd_float4(static_cast<float>(points[0][i]), static_cast<float>(points[1][i]),
            static_cast<float>(points[2][i]), static_cast<float>(points[3][i]));
    const vec3s fast = solid.pointVelocitySimd(lanes);
    for (int lane = 0; lane < 4; ++lane) {
        const vec3d exact = solid.pointVelocity(points[static_cast<std::size_t>(lane)]);
        for (int i = 0; i < 3; ++i)
            EXPECT_NEAR(fast[i].lane(lane), exact[i], 1e-5 * (1.0 + std::abs(exact[i]))) << lane << " " << i;
    }

    CubeSolid resting;
    const vec3s still = resting.pointVelocitySimd(lanes);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(still[i].lane(1), 0.0f);
}

TEST(RigidMotion, AScalingRateMovesTheFarFaceAtHalfTheRate)
{
    SolidScene scene;
    CubeSolid* solid = scene.add();
    solid->setScalingVelocity(vec3d(0.4, 0.2, -0.6));
    // The cube spans ±0.5 about its global position (0, 0, 0).
    expectNearVec(solid->pointVelocity(vec3d(0.5, 0.5, 0.5)), vec3d(0.2, 0.1, -0.3), 1e-12);
    expectNearVec(solid->pointVelocity(vec3d(0.25, 0.0, 0.0)), vec3d(0.1, 0.0, 0.0), 1e-12);

    // Half the rate equal to the stored factors: nothing is recomputed, not even the box.
    solid->setBoundingBoxDirty();
    solid->setScalingVelocity(solid->scalingVelocity() * 2.0);
    EXPECT_TRUE(solid->isBoundingBoxDirty());

    // A flat axis at the global position has no lever: its factor is 0 whatever the rate.
    solid->setPosition(vec3d(0.0, 0.0, 0.5));
    solid->setScale(vec3d(1.0, 1.0, 0.0));
    solid->setScalingVelocity(vec3d(1.0, 1.0, 5.0));
    EXPECT_EQ(solid->scalingVelocity()[2], 0.0);
    EXPECT_DOUBLE_EQ(solid->scalingVelocity()[0], 1.0);
    solid->setScalingVelocity(vec3d(0.0, 0.0, 0.0));
    EXPECT_EQ(solid->scalingVelocity(), vec3d(0.0, 0.0, 0.0));
}

TEST(RigidMass, NeverNegativeAndFollowingDensityVolumeAndScale)
{
    CubeSolid solid;
    struct Case
    {
        double written;
        double stored;
    };
    for (const Case& c :
        { Case { -5.0, 0.0 }, Case { std::numeric_limits<double>::quiet_NaN(), 0.0 }, Case { 7.0, 7.0 } }) {
        solid.setMass(c.written);
        EXPECT_EQ(solid.mass(), c.stored) << c.written;
    }
    solid.setProperty("density", 500.0);
    EXPECT_DOUBLE_EQ(solid.mass(), 500.0);
    solid.setScale(vec3d(2.0, 1.0, 1.0));
    EXPECT_DOUBLE_EQ(solid.mass(), 1000.0);
    solid.setProperty("density", -3.0);
    EXPECT_DOUBLE_EQ(solid.density(), -3.0) << "stored as written";
    EXPECT_EQ(solid.mass(), 0.0);
    CubeSolid empty(0.0);
    empty.setDensity(1e6);
    EXPECT_EQ(empty.mass(), 0.0);
}

TEST(RigidMass, TheInertiaTensorComesFromTheWorldThatHoldsTheSolid)
{
    CubeSolid solid;
    EXPECT_EQ(solid.inertiaTensor(), Math::SymmetricMatrix33d());
    solid.setUserDefinedInertiaTensor(Math::SymmetricMatrix33d(5, 0, 0, 5, 0, 5));
    EXPECT_EQ(solid.inertiaTensor(), Math::SymmetricMatrix33d()) << "the custom tensor is the worlds' to read";

    solid.addBulletPhysicsObject(nullptr);
    EXPECT_EQ(solid.inertiaTensor(), Math::SymmetricMatrix33d()) << "no body yet";

    solid.addParticleRigidBodyPhysicsObject();
    solid.particleRigidBodyObject()->m_inertiaTensor = Math::matrix33d { 1, 2, 3, 4, 5, 6, 7, 8, 9 };
    // The lower triangle, column by column.
    EXPECT_EQ(solid.inertiaTensor(), Math::SymmetricMatrix33d(1, 4, 7, 5, 8, 9));
    solid.removeParticleRigidBodyPhysicsObject();
    EXPECT_EQ(solid.inertiaTensor(), Math::SymmetricMatrix33d()) << "the Bullet object has no body yet";
}

TEST(RigidMotion, ForcesAreGatheredForCoupledMovingActiveSolids)
{
    using State = Node::NodeState;
    struct Case
    {
        Rigid::RigidType type;
        bool coupled;
        State behavior;
        bool forces;
    };
    for (const Case& c : {
             Case { Rigid::dynamic, true, State::active, true },
             Case { Rigid::guided, true, State::active, true },
             Case { Rigid::dynamic, false, State::active, false },
             Case { Rigid::scripted, true, State::active, false },
             Case { Rigid::stationary, true, State::active, false },
             Case { Rigid::dynamic, true, State::inactive, false },
             Case { Rigid::guided, true, State::cache, false },
         }) {
        CubeSolid solid;
        solid.setRigidType(c.type);
        solid.setTwoWayCoupling(c.coupled);
        solid.setBehavior(c.behavior);
        EXPECT_EQ(solid.requiresForces(), c.forces) << c.type << " " << c.coupled << " " << int(c.behavior);
    }
}

TEST(RigidMotion, DynamicAndCachedSolidsNeverHaveAStaticTransform)
{
    using State = Node::NodeState;
    struct Case
    {
        Rigid::RigidType type;
        State behavior;
        bool moving;
        bool isStatic;
    };
    for (const Case& c : {
             Case { Rigid::stationary, State::active, false, true },
             Case { Rigid::scripted, State::inactive, false, true },
             Case { Rigid::dynamic, State::active, false, false },
             Case { Rigid::stationary, State::cache, false, false },
             Case { Rigid::scripted, State::active, true, false },
         }) {
        CubeSolid solid;
        solid.setRigidType(c.type);
        solid.setBehavior(c.behavior);
        if (c.moving)
            solid.setProperty("positionControlMode", QVariant::fromValue(Spatial::PositionControl::velocity));
        EXPECT_EQ(solid.hasStaticTransform(), c.isStatic) << c.type << " " << int(c.behavior) << " " << c.moving;
    }
}

TEST(RigidMotion, ThePivotSystemFollowsTheBestFittingBoxAndKeepsThePlacement)
{
    // A 4 × 1 × 1 box about (2, 1, 0), turned by 30 degrees about z, on a scaled solid.
    CubeSolid solid;
    IndexedTriMesh box;
    const Math::quatd turn = Math::RotationUtils::quaternionsFromEulerAngles(Math::eulerd(0.0, 0.0, 30.0));
    for (const double x : { -2.0, 2.0 })
        for (const double y : { -0.5, 0.5 })
            for (const double z : { -0.5, 0.5 }) {
                const vec3d p = turn.rotatedVector(vec3d(x, y, z)) + vec3d(2.0, 1.0, 0.0);
                TNPVertex vertex;
                vertex.position
                    = Math::vec3f(static_cast<float>(p[0]), static_cast<float>(p[1]), static_cast<float>(p[2]));
                box.appendVertex(vertex);
            }
    solid.setTriMesh(box);
    solid.setScale(vec3d(2.0, 3.0, 1.0));
    const Math::matrix44d before = solid.transform();

    solid.computeSystem();
    expectNearVec(solid.pivot(), vec3d(-4.0, -3.0, 0.0), 1e-5);
    const Math::matrix44d after = solid.transform();
    for (int i = 0; i < 16; ++i)
        EXPECT_NEAR(after[i], before[i], 1e-5) << "placement element " << i;
    // One of the pivot frame's axes is the box's long axis (the fit orders and signs its axes itself).
    const vec3d longAxis = turn.rotatedVector(vec3d(1.0, 0.0, 0.0));
    double best = 0.0;
    for (const vec3d& axis : { vec3d(1.0, 0.0, 0.0), vec3d(0.0, 1.0, 0.0), vec3d(0.0, 0.0, 1.0) })
        best = std::max(best, std::abs(solid.pivotOrientationQuat().rotatedVector(axis).dot(longAxis)));
    EXPECT_NEAR(best, 1.0, 1e-5);
}

TEST(RigidMotion, ASolidThatGoesBeforeItsChildLeavesTheChildAtItsWorldPose)
{
    // The child detaches while the parent's spatial part tears down its connections, and asks the parent for a
    // world pose that has not been worked out since the parent moved: the parent then announces it, after its
    // solid part is gone.
    SolidScene world;
    CubeSolid* child = world.add(QStringLiteral("Child"));
    auto parent = std::make_unique<CubeSolid>();
    parent->setObjectName(QStringLiteral("Parent"));
    world.managed.enter(parent.get());
    parent->initialize(Constants::InitMode::New);
    ConnectionSlotInterface::connect(&parent->transformOutputSlot(), &child->transformInputSlot());
    child->setPosition(vec3d(1.0, 0.0, 0.0));
    parent->setPosition(vec3d(1.0, 2.0, 3.0));
    world.managed.leaveScene();
    parent.reset();
    expectNearVec(child->globalPosition(), vec3d(2.0, 2.0, 3.0), 1e-12);
}

