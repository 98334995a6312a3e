// A solid's Bullet body: the body each rigid type and behaviour gets, the pose, velocities and loads it is given
// before a Bullet step, the fluid forces summed over the boundary particles, what is written back, frozen axes,
// waking, and the rebuild after a shape change.

#include "common/max_threads_guard.h"
#include "core/solids/rigid_particle_subsampling.h"
#include "solids/bullet_test_support.h"
#include "spatial/rigid_collider_support.h"

#include <btBulletDynamicsCommon.h>

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

using namespace Merix::Core;
using namespace Merix::Test;
using Merix::Math::quatd;
using Merix::Math::vec3d;
using Merix::Math::vec3f;

namespace BulletPhysicsObjectTest {

namespace {

using State = Node::NodeState;

void expectNear(const btVector3& actual, const vec3d& expected, double tolerance, const char* what)
{
    for (int k = 0; k < 3; ++k)
        EXPECT_NEAR(actual[k], expected[k], tolerance) << what << " " << k;
}

/// A solid whose shape builder hands back no shape at all.
class ShapelessSolid : public CubeSolid
{
public:
    BulletPointers computeBulletCollisionShape() override { return {}; }
};

} // namespace

TEST(BulletBody, EachRigidTypeAndBehaviourGetsItsKindOfBody)
{
    struct Row
    {
        Rigid::RigidType type;
        State behavior;
        bool dynamic;
        bool kinematic;
        bool inWorld;
    };
    const std::vector<Row> rows = {
        { Rigid::dynamic, State::active, true, false, true },
        { Rigid::dynamic, State::cache, true, false, true },
        { Rigid::scripted, State::active, false, true, true },
        { Rigid::scripted, State::inactive, false, false, false },
        { Rigid::scripted, State::cache, false, false, true },
        { Rigid::stationary, State::active, false, false, true },
        { Rigid::guided, State::active, false, false, true },
    };
    for (const Row& row : rows) {
        BulletScene b;
        ProbeSolid* solid = b.add(row.type, row.behavior);
        b.world->updateExplicitForces(0.01);
        BulletPhysicsObject* object = solid->bulletPhysicsObject();
        ASSERT_NE(object, nullptr);
        btRigidBody* body = object->body();
        ASSERT_NE(body, nullptr);
        const int type = static_cast<int>(row.type);
        const int behavior = static_cast<int>(row.behavior);
        SCOPED_TRACE(testing::Message() << "type " << type << ", behaviour " << behavior);
        EXPECT_EQ(object->isDynamic(), row.dynamic) << type << " " << behavior;
        EXPECT_FLOAT_EQ(body->getInvMass(), row.dynamic ? 1.0f / 1000.0f : 0.0f) << type << " " << behavior;
        EXPECT_EQ(body->isStaticObject(), !row.dynamic) << type << " " << behavior;
        EXPECT_EQ(body->isKinematicObject(), row.kinematic) << type << " " << behavior;
        if (row.kinematic) {
            EXPECT_EQ(body->getActivationState(), DISABLE_DEACTIVATION);
        }
        EXPECT_EQ(object->isInPhysicsWorld(), row.inWorld) << type << " " << behavior;
        EXPECT_EQ(object->getRigidMass(), row.dynamic ? 1000.0 : 0.0);
    }
}

TEST(BulletBody, OnlyDynamicSolidsTakeBulletsResultsBack)
{
    BulletScene b;
    b.world->setAdaptiveTimeStepping(true);
    ProbeSolid* dynamic = b.add(Rigid::dynamic);
    ProbeSolid* scripted = b.add(Rigid::scripted);
    for (ProbeSolid* solid : { dynamic, scripted })
        solid->setLinearVelocity(vec3d(1.0, 0.0, 0.0));
    scripted->setPosition(vec3d(5.0, 0.0, 0.0));
    b.step(0.1);

    EXPECT_NEAR(dynamic->globalPosition()[0], 0.1, 1e-6);
    EXPECT_EQ(scripted->globalPosition(), vec3d(5.0, 0.0, 0.0)) << "never written back";
    EXPECT_EQ(scripted->linearVelocity(), vec3d(1.0, 0.0, 0.0));

    // The kinematic body meets the others where its solid is, before every step.
    scripted->setPosition(vec3d(7.0, 0.0, 0.0));
    b.step(0.1);
    expectNear(scripted->bulletPhysicsObject()->body()->getWorldTransform().getOrigin(), vec3d(7.0, 0.0, 0.0), 1e-6,
        "kinematic origin");
}

TEST(BulletBody, TheRotationComesBackFromTheBodyForEveryBranchOfTheConversion)
{
    BulletScene b;
    ProbeSolid* solid = b.add();
    b.world->updateExplicitForces(0.01);
    BulletPhysicsObject* object = solid->bulletPhysicsObject();
    ASSERT_NE(object->body(), nullptr);
    struct Row
    {
        btVector3 axis;
        float degrees;
    };
    // Positive trace, and the largest diagonal element at x, y and z.
    for (const Row& row :
        { Row { btVector3(0, 0, 1), 30.0f }, Row { btVector3(1, 0, 0), 180.0f }, Row { btVector3(0, 1, 0), 170.0f },
            Row { btVector3(0, 0, 1), 175.0f }, Row { btVector3(1, 2, 2).normalized(), 160.0f } }) {
        const btQuaternion q(row.axis, row.degrees * SIMD_PI / 180.0f);
        btTransform pose(q, btVector3(1.0f, -2.0f, 3.0f));
        object->motionState()->setWorldTransform(pose);
        object->syncToMerix();
        const quatd& got = solid->globalOrientation();
        // q and −q are one rotation.
        const double sign = got.w() * q.w() + got.x() * q.x() + got.y() * q.y() + got.z() * q.z() < 0.0 ? -1.0 : 1.0;
        EXPECT_NEAR(sign * got.w(), q.w(), 1e-6) << row.degrees;
        EXPECT_NEAR(sign * got.x(), q.x(), 1e-6) << row.degrees;
        EXPECT_NEAR(sign * got.y(), q.y(), 1e-6) << row.degrees;
        EXPECT_NEAR(sign * got.z(), q.z(), 1e-6) << row.degrees;
        EXPECT_NEAR(solid->globalPosition()[1], -2.0, 1e-6);

        // And into the body again: the solid's pose is the body's.
        object->syncFromMerix();
        const btQuaternion back = object->body()->getWorldTransform().getRotation();
        EXPECT_NEAR(std::abs(back.dot(q)), 1.0, 1e-6) << row.degrees;
    }
}

TEST(BulletBody, FrozenAxesDropVelocitiesAndLoadsAlongThem)
{
    BulletScene b;
    ProbeSolid* solid = b.add();
    WrenchField field;
    field.perKilogram = vec3d(1.0, 2.0, 3.0);
    field.torque = vec3d(4.0, 5.0, 6.0);
    field.pushOn(*solid);
    solid->setFreezeMovementY(true);
    solid->setFreezeRotationX(true);
    b.world->updateExplicitForces(0.01);
    solid->setLinearVelocity(vec3d(1.0, 2.0, 3.0));
    solid->setAngularVelocity(vec3d(0.5, 0.25, 0.125));
    BulletPhysicsObject* object = solid->bulletPhysicsObject();
    object->syncFromMerix();

    btRigidBody* body = object->body();
    expectNear(body->getLinearFactor(), vec3d(1.0, 0.0, 1.0), 0.0, "linear factor");
    expectNear(body->getAngularFactor(), vec3d(0.0, 1.0, 1.0), 0.0, "angular factor");
    expectNear(body->getLinearVelocity(), vec3d(1.0, 0.0, 3.0), 0.0, "linear velocity");
    expectNear(body->getAngularVelocity(), vec3d(0.0, 0.25, 0.125), 0.0, "angular velocity");
    expectNear(body->getTotalForce(), vec3d(1000.0, 0.0, 3000.0), 0.0, "force");
    expectNear(body->getTotalTorque(), vec3d(0.0, 5.0, 6.0), 0.0, "torque");
    EXPECT_FLOAT_EQ(body->getInvMass(), 1.0f / 1000.0f);
}

TEST(BulletBody, ALoadWakesASleepingBodyAndNoLoadLetsItSleep)
{
    for (const bool loaded : { false, true }) {
        BulletScene b;
        ProbeSolid* solid = b.add();
        WrenchField field;
        field.perKilogram = loaded ? vec3d(0.0, 0.0, -1.0) : vec3d(0.0, 0.0, 0.0);
        field.pushOn(*solid);
        b.world->updateExplicitForces(0.01);
        btRigidBody* body = solid->bulletPhysicsObject()->body();
        body->setActivationState(ISLAND_SLEEPING);
        solid->bulletPhysicsObject()->syncFromMerix();
        EXPECT_EQ(body->getActivationState(), loaded ? ACTIVE_TAG : ISLAND_SLEEPING) << loaded;
    }
}

TEST(BulletBody, TheFluidForcesOfTheBoundaryParticlesLoadOnlyCoupledActiveDynamicSolids)
{
    struct Row
    {
        Rigid::RigidType type;
        State behavior;
        bool twoWay;
        bool fluid;
        bool fields;
    };
    const std::vector<Row> rows = {
        { Rigid::dynamic, State::active, true, true, true },
        { Rigid::dynamic, State::active, false, false, true },
        { Rigid::dynamic, State::cache, true, false, true },
        { Rigid::guided, State::active, true, false, false },
    };
    MaxThreadsGuard threads(3);
    for (const Row& row : rows) {
        BulletScene b;
        ProbeSolid* solid = b.add(row.type, row.behavior);
        solid->setTwoWayCoupling(row.twoWay);
        solid->setPosition(vec3d(1.0, 1.0, 0.0));
        WrenchField field;
        field.perKilogram = vec3d(0.0, 0.0, -2.0);
        field.pushOn(*solid);
        b.world->updateExplicitForces(0.01);

        // Three chunks of boundary particles on a lattice, each with a force of its own, the column enabled
        // whether or not the solid asks for forces.
        RigidParticleSubsampling* cell = firstCell(*solid);
        std::vector<vec3f> points;
        for (int i = 0; i < 2500; ++i)
            points.push_back(vec3f(static_cast<float>(i % 10), static_cast<float>((i / 10) % 10), 0.5f));
        fill(cell, points);
        cell->particles()->setBufferEnabled(cell->particles()->findBuffer("Forces"), true);
        ASSERT_EQ(solid->getNumParticleChunks(), 3u);
        vec3f* forces = cell->forces();
        vec3d force(0.0, 0.0, 0.0);
        vec3d torque(0.0, 0.0, 0.0);
        for (int i = 0; i < 2500; ++i) {
            const vec3f f(0.25f * static_cast<float>(i % 3), -0.5f, static_cast<float>(i % 2));
            forces[i] = f;
            const vec3d fd(f[0], f[1], f[2]);
            const vec3d r(points[i][0] - 1.0, points[i][1] - 1.0, points[i][2]);
            force = force + fd;
            torque = torque + vec3d::crossProduct(r, fd);
        }
        if (!row.fluid)
            force = torque = vec3d(0.0, 0.0, 0.0);
        if (row.fields)
            force = force + vec3d(0.0, 0.0, -2000.0);

        BulletPhysicsObject* object = solid->bulletPhysicsObject();
        object->syncFromMerix();
        SCOPED_TRACE(testing::Message() << "type " << static_cast<int>(row.type) << ", behaviour "
                                        << static_cast<int>(row.behavior) << ", coupled " << row.twoWay);
        expectNear(object->body()->getTotalForce(), force, 1e-3, "force");
        expectNear(object->body()->getTotalTorque(), torque, 1e-3, "torque");
    }
}

TEST(BulletBody, ASolidWithoutBoundaryParticlesFeelsOnlyItsForceFields)
{
    BulletScene b;
    ProbeSolid* solid = b.add();
    WrenchField field;
    field.pushOn(*solid);
    b.world->updateExplicitForces(0.01);
    ASSERT_EQ(solid->getNumParticleChunks(), 0u);
    solid->bulletPhysicsObject()->syncFromMerix();
    expectNear(solid->bulletPhysicsObject()->body()->getTotalForce(), vec3d(0.0, 0.0, -9810.0), 1e-2, "force");
}

TEST(BulletBody, BoundaryParticlesWhoseForcesWereNotGatheredAddNothing)
{
    BulletScene b;
    ProbeSolid* solid = b.add();
    WrenchField field;
    field.pushOn(*solid);
    b.world->updateExplicitForces(0.01);
    RigidParticleSubsampling* cell = firstCell(*solid);
    fill(cell, std::vector<vec3f>(10, vec3f(1.0f, 0.0f, 0.0f)));
    BufferSet::AbstractBuffer* column = cell->particles()->findBuffer("Forces");
    ASSERT_NE(column, nullptr);
    cell->particles()->setBufferEnabled(column, false);
    ASSERT_EQ(solid->getNumParticleChunks(), 1u);
    BulletPhysicsObject* object = solid->bulletPhysicsObject();
    object->syncFromMerix();
    expectNear(object->body()->getTotalForce(), vec3d(0.0, 0.0, -9810.0), 1e-2, "disabled column");
    expectNear(object->body()->getTotalTorque(), vec3d(0.0, 0.0, 0.0), 0.0, "disabled column");
}

TEST(BulletBody, AShapeChangeRebuildsShapeAndBodyAtTheNextPreparation)
{
    BulletScene b;
    ProbeSolid* solid = b.add();
    BulletPhysicsObject* object = solid->bulletPhysicsObject();
    EXPECT_EQ(object->initialInertiaTensor(), Merix::Math::SymmetricMatrix33d()) << "no shape yet";
    b.world->updateExplicitForces(0.01);
    const btCollisionShape* first = object->pointers().m_shape.get();
    ASSERT_NE(first, nullptr);
    // A unit cube of 1000 kg: m (1² + 1²) / 12 about every axis.
    const Merix::Math::SymmetricMatrix33d inertia = solid->inertiaTensor();
    EXPECT_NEAR(inertia.xx(), 1000.0 / 6.0, 1e-3);
    EXPECT_NEAR(inertia.zz(), 1000.0 / 6.0, 1e-3);
    EXPECT_EQ(inertia.xy(), 0.0);

    b.world->updateExplicitForces(0.01);
    EXPECT_EQ(object->pointers().m_shape.get(), first) << "nothing changed, nothing rebuilt";

    solid->setDensity(2000.0);
    b.world->updateExplicitForces(0.01);
    EXPECT_NE(object->pointers().m_shape.get(), first);
    EXPECT_FLOAT_EQ(object->body()->getInvMass(), 1.0f / 2000.0f);
    EXPECT_TRUE(object->isInPhysicsWorld());
    EXPECT_EQ(b.world->dynamicsWorld()->getNumCollisionObjects(), 1);

    solid->setRigidType(Rigid::stationary);
    b.world->updateExplicitForces(0.01);
    EXPECT_EQ(object->initialInertiaTensor(), Merix::Math::SymmetricMatrix33d()) << "not dynamic";
    EXPECT_TRUE(object->body()->isStaticObject());
}

TEST(BulletBody, ASolidWithoutAShapeGetsAnEmptyOneAndCanJoinTheWorld)
{
    BulletScene b;
    ShapelessSolid solid;
    solid.setRigidType(Rigid::dynamic);
    solid.setBehavior(State::active);
    {
        BulletPhysicsObject object(&solid, b.world.get());
        object.createBulletRigid();
        ASSERT_NE(object.body(), nullptr);
        ASSERT_NE(object.pointers().m_shape, nullptr);
        EXPECT_TRUE(object.isInPhysicsWorld());
        b.world->dynamicsWorld()->stepSimulation(0.01f, 0, 0.01f);
    }
    EXPECT_EQ(b.world->dynamicsWorld()->getNumCollisionObjects(), 0) << "the object takes its body along";
}

} // namespace BulletPhysicsObjectTest
