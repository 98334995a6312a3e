// The Bullet rigid-body world: its settings and the Bullet objects they build, its plug-in, the time-step limit
// and its warnings, the refusal of distributed runs, the membership of the solids' bodies and one falling solid.

#include "common/expect_critical.h"
#include "common/message_capture.h"
#include "core/objects/property_meta_info.h"
#include "core/solids/rigid_manager.h"
#include "core/workers/mpi_world.h"
#include "solids/bullet_test_support.h"

#include <BulletCollision/CollisionDispatch/btManifoldResult.h>
#include <btBulletDynamicsCommon.h>

#include <gtest/gtest.h>

#include <QtCore/QMetaProperty>

#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

using namespace Merix::Core;
using namespace Merix::Test;
using Merix::Math::vec3d;

namespace BulletWorldTest {

namespace {

using State = Node::NodeState;

constexpr double kNoLimit = std::numeric_limits<double>::max();

const QString kTooShort = QStringLiteral(
    "The Merix time step is smaller than a single Bullet time step. This can lead to inaccurate rigid body "
    "simulations. Please decrease the Bullet time step in the settings.");
const QString kTooFew = QStringLiteral(
    "There are too few Bullet substeps allowed. This can lead to inaccurate rigid body simulations. Please increase "
    "the allowed number of Bullet substeps in the settings.");
const std::string kMpiRefusal
    = "Rigid body simulations with Bullet are not supported in MPI mode. Consider switching to the RBPS solver.";

/// A backend that reports a distributed run; the single-worker backend returns when the test ends.
class DistributedBackend : public MPI::WorldInterface
{
public:
    bool supportsDistributedComputation() const override { return true; }
};

struct DistributedRun
{
    DistributedRun() { MPI::World::Instance()->setMPIImplementation(std::make_unique<DistributedBackend>()); }
    ~DistributedRun() { MPI::World::Instance()->setMPIImplementation(nullptr); }
};

/// The solver values every build of the Bullet world must carry.
void expectBuiltFrom(const Bullet& world, int iterations, bool split, float threshold, bool spu)
{
    ASSERT_NE(world.dynamicsWorld(), nullptr);
    const btContactSolverInfo& info = world.dynamicsWorld()->getSolverInfo();
    EXPECT_EQ(info.m_numIterations, iterations);
    EXPECT_EQ(info.m_splitImpulse != 0, split);
    EXPECT_EQ(info.m_splitImpulsePenetrationThreshold, threshold);
    EXPECT_EQ(world.dynamicsWorld()->getDispatchInfo().m_enableSPU, spu);
    EXPECT_EQ(info.m_erp2, 0.8f);
    EXPECT_EQ(info.m_restitutionVelocityThreshold, 0.0f);
    EXPECT_EQ(world.dynamicsWorld()->getGravity(), btVector3(0.0f, 0.0f, 0.0f));
}

} // namespace

// --- Settings ----------------------------------------------------------------------------------------------------

TEST(BulletWorld, SevenSettingsWithTheirTextsDefaultsAndIndexOrder)
{
    RigidScene s;
    Bullet world(&s.rigids);
    world.initializeProperties();
    EXPECT_EQ(world.objectName(), "bullet");
    EXPECT_EQ(world.uniqueID(), 53u);
    EXPECT_FALSE(world.consoleDebug());
    EXPECT_EQ(world.osdPosition(), Object::OsdPos::Right);
    EXPECT_FALSE(world.propertyMetaInfo(QStringLiteral("objectName"))->m_ShowInPropertyEditor);

    struct Row
    {
        const char* name;
        const char* display;
        QVariant value;
        const char* help;
        Visibility visibility;
    };
    const std::vector<Row> rows = {
        { "subStepSize", "substep size", 0.001, "Time for a substep of the bullet solver in seconds.",
            Visibility::Standard },
        { "maxNrSubSteps", "nr sub steps", 40, "Maximum number substeps the bullet solver does.",
            Visibility::Standard },
        { "splitImpulse", "split impulse", true,
            "Positional constraints and velocity contraints are solved seperatly when true.", Visibility::Standard },
        { "splitImpulsePenetrationThreshold", "split impulse threshold", -0.02,
            "Only enable split impulse position correction when the penetration is deeper than this, otherwise use "
            "the regular velocity/position constraint coupling.",
            Visibility::Standard },
        { "enableSPU", "enable SPU", true, "???", Visibility::Advanced },
        { "solverIterations", "solver iterations", 10, "Number of iterations the solver does for constraint solving.",
            Visibility::Standard },
        { "adaptiveTimeStepping", "adaptive time stepping", false,
            "If true, Bullet timestep is adaptively synchronized with fluid simulation.", Visibility::Advanced },
    };
    const QMetaObject* meta = world.metaObject();
    const int first = meta->indexOfProperty("subStepSize");
    ASSERT_GE(first, 0);
    for (std::size_t k = 0; k < rows.size(); ++k) {
        const Row& row = rows[k];
        EXPECT_EQ(meta->indexOfProperty(row.name), first + static_cast<int>(k)) << row.name;
        EXPECT_EQ(world.property(row.name), row.value) << row.name;
        const PropertyMetaInfo* info = world.propertyMetaInfo(QString::fromLatin1(row.name));
        ASSERT_NE(info, nullptr) << row.name;
        EXPECT_EQ(info->m_DisplayName, row.display);
        EXPECT_EQ(info->m_Group, "General");
        EXPECT_EQ(info->m_Description, row.help);
        EXPECT_EQ(info->m_DefaultValue, row.value) << row.name;
        EXPECT_FALSE(info->m_Keyable) << row.name;
        EXPECT_EQ(info->m_Visibility, row.visibility) << row.name;
    }
}

TEST(BulletWorld, BuildSettingsActOnlyWhenTheWorldIsRebuilt)
{
    RigidScene s;
    Bullet world(&s.rigids);
    expectBuiltFrom(world, 10, true, -0.02f, true);

    world.setSolverIterations(25);
    world.setSplitImpulse(false);
    world.setSplitImpulsePenetrationThreshold(-0.5);
    world.setEnableSPU(false);
    world.integrate(0.01);
    expectBuiltFrom(world, 10, true, -0.02f, true);

    world.reset();
    expectBuiltFrom(world, 25, false, -0.5f, false);
}

TEST(BulletWorld, RollingFrictionOfAContactIsTheProductWithinTen)
{
    RigidScene s;
    Bullet world(&s.rigids);
    ASSERT_NE(gCalculateCombinedRollingFrictionCallback, nullptr);
    struct Row
    {
        float a, b, combined;
    };
    for (const Row& row : { Row { 2.0f, 3.0f, 6.0f }, Row { 4.0f, 5.0f, 10.0f }, Row { -4.0f, 5.0f, -10.0f },
             Row { 0.5f, 0.0f, 0.0f } }) {
        btCollisionObject a;
        btCollisionObject b;
        a.setRollingFriction(row.a);
        b.setRollingFriction(row.b);
        EXPECT_EQ(gCalculateCombinedRollingFrictionCallback(&a, &b), row.combined) << row.a << " " << row.b;
    }
}

// --- The plug-in -------------------------------------------------------------------------------------------------

TEST(BulletWorld, ThePlugInIsRegisteredOnRequestOnceAndBuildsTheWorld)
{
    RigidScene s;
    EXPECT_FALSE(s.rigids.worldFactories().contains(QStringLiteral("Bullet"))) << "nothing registers it by default";
    registerBulletWorldPlugin(s.rigids);
    RigidBodyWorldFactory* factory = s.rigids.worldFactories().value(QStringLiteral("Bullet"));
    ASSERT_NE(factory, nullptr);
    EXPECT_EQ(factory->saveDataName(), "merix_bullet");
    EXPECT_EQ(factory->pluginVersion().toString(), "3.1.0");
    registerBulletWorldPlugin(s.rigids);
    EXPECT_EQ(s.rigids.worldFactories().value(QStringLiteral("Bullet")), factory) << "the first registration stays";
    EXPECT_EQ(s.rigids.worldFactories().size(), 2);

    ProbeSolid* before = s.add();
    s.rigids.createPhysicsWorld(QStringLiteral("Bullet"), true);
    auto* world = dynamic_cast<Bullet*>(s.rigids.rigidBodyWorld());
    ASSERT_NE(world, nullptr);
    EXPECT_EQ(s.rigids.currentWorldFactory(), factory);
    EXPECT_EQ(world->rigidManager(), &s.rigids);
    ASSERT_NE(before->bulletPhysicsObject(), nullptr) << "a solid made before the world";
    EXPECT_EQ(before->bulletPhysicsObject()->world(), world);

    // Back to the particle world: the Bullet world takes its physics objects with it.
    s.rigids.createPhysicsWorld(QStringLiteral("Particle rigid body"), true);
    EXPECT_EQ(dynamic_cast<Bullet*>(s.rigids.rigidBodyWorld()), nullptr);
    EXPECT_EQ(before->bulletPhysicsObject(), nullptr);
}

// --- The step ----------------------------------------------------------------------------------------------------

TEST(BulletWorld, WithoutSolidsBulletStillStepsAndNothingIsLimited)
{
    BulletScene b;
    EXPECT_EQ(b.world->requiredTimestep(), kNoLimit);
    MessageCapture capture;
    b.step(0.5);
    EXPECT_FALSE(b.world->hasDynamicRigids());
    EXPECT_EQ(b.world->requiredTimestep(), kNoLimit);
    EXPECT_TRUE(capture.texts(QtWarningMsg).empty());
}

TEST(BulletWorld, ADynamicSolidFallsUnderItsForceFieldInOneAdaptiveStep)
{
    BulletScene b;
    ProbeSolid* solid = b.add();
    WrenchField gravity;
    gravity.pushOn(*solid);
    solid->setPosition(vec3d(1.0, 2.0, 3.0));
    b.world->setAdaptiveTimeStepping(true);

    EXPECT_EQ(b.world->requiredTimestep(), kNoLimit) << "no dynamic solid prepared yet";
    b.world->updateExplicitForces(0.1);
    EXPECT_DOUBLE_EQ(b.world->requiredTimestep(), 0.04) << "40 sub-steps of 1 ms, adaptive or not";
    b.world->updateImplicitForces(0.1);
    b.world->integrate(0.1);

    EXPECT_NEAR(solid->linearVelocity()[2], -0.981, 1e-5);
    EXPECT_NEAR(solid->linearVelocity()[0], 0.0, 1e-7);
    const vec3d p = solid->globalPosition();
    EXPECT_NEAR(p[2], 3.0 - 0.0981, 1e-5);
    EXPECT_NEAR(p[0], 1.0, 1e-6);
    EXPECT_NEAR(p[1], 2.0, 1e-6);
}

TEST(BulletWorld, EachStepWarningIsGivenOncePerRun)
{
    struct Row
    {
        double dt;
        bool adaptive;
        std::vector<QString> warnings;
    };
    const std::vector<Row> rows = {
        { 0.0005, false, { kTooShort } },
        { 0.05, false, { kTooFew } },
        { 0.04, false, {} },
        { 0.0005, true, {} },
        { 0.05, true, {} },
    };
    for (const Row& row : rows) {
        BulletScene b;
        b.add();
        b.world->setAdaptiveTimeStepping(row.adaptive);
        MessageCapture capture;
        b.step(row.dt);
        b.step(row.dt);
        EXPECT_EQ(capture.texts(QtWarningMsg), row.warnings) << row.dt << " adaptive " << row.adaptive;
        capture.clear();
        b.world->reset();
        b.step(row.dt);
        EXPECT_EQ(capture.texts(QtWarningMsg), row.warnings) << "again after the reset, dt " << row.dt;
    }
}

TEST(BulletWorld, SolidsThatAreNotDynamicNeitherWarnNorLimit)
{
    BulletScene b;
    b.add(Rigid::scripted);
    b.add(Rigid::stationary);
    b.add(Rigid::guided);
    DistributedRun distributed;
    MessageCapture capture;
    b.step(0.0005);
    b.step(0.5);
    EXPECT_TRUE(capture.texts(QtWarningMsg).empty());
    EXPECT_TRUE(capture.texts(QtCriticalMsg).empty()) << "a distributed run without dynamic solids goes on";
    EXPECT_EQ(b.world->requiredTimestep(), kNoLimit);
}

TEST(BulletWorld, SubStepSettingsActAtOnce)
{
    BulletScene b;
    b.add();
    b.world->updateExplicitForces(0.01);
    b.world->setSubStepSize(0.002);
    b.world->setMaxNrSubSteps(5);
    EXPECT_DOUBLE_EQ(b.world->requiredTimestep(), 0.01);
    MessageCapture capture;
    b.world->integrate(0.011);
    EXPECT_EQ(capture.texts(QtWarningMsg), std::vector<QString> { kTooFew });
}

TEST(BulletWorld, ADistributedRunWithADynamicSolidIsRefusedAfterThePreparation)
{
    BulletScene b;
    ProbeSolid* solid = b.add();
    DistributedRun distributed;
    expectCriticalThrow<std::runtime_error>([&] { b.world->updateExplicitForces(0.01); }, kMpiRefusal);
    BulletPhysicsObject* object = solid->bulletPhysicsObject();
    ASSERT_NE(object, nullptr);
    EXPECT_NE(object->body(), nullptr) << "prepared before the refusal";
    EXPECT_TRUE(object->isInPhysicsWorld());
}

// --- Membership ----------------------------------------------------------------------------------------------------

TEST(BulletWorld, BodiesJoinAndLeaveTheWorldWithTheSolidsBehaviour)
{
    BulletScene b;
    ProbeSolid* solid = b.add();
    BulletPhysicsObject* object = solid->bulletPhysicsObject();
    ASSERT_NE(object, nullptr) << "a solid made after the world gets its object at once";
    EXPECT_EQ(object->body(), nullptr) << "its body comes with the next explicit phase";
    btDiscreteDynamicsWorld* bullet = b.world->dynamicsWorld();

    b.world->updateExplicitForces(0.01);
    EXPECT_TRUE(object->isInPhysicsWorld());
    EXPECT_EQ(bullet->getNumCollisionObjects(), 1);

    solid->setBehavior(State::inactive);
    b.world->updateExplicitForces(0.01);
    EXPECT_FALSE(object->isInPhysicsWorld());
    EXPECT_EQ(bullet->getNumCollisionObjects(), 0);

    solid->setBehavior(State::active);
    b.world->updateExplicitForces(0.01);
    EXPECT_TRUE(object->isInPhysicsWorld());

    // A reset builds every body anew in the new Bullet world.
    b.world->reset();
    EXPECT_NE(b.world->dynamicsWorld(), nullptr);
    EXPECT_TRUE(object->isInPhysicsWorld());
    EXPECT_EQ(b.world->dynamicsWorld()->getNumCollisionObjects(), 1);

    // A deleted solid takes its body out of the world.
    ASSERT_TRUE(b.s.managed.remove(solid));
    EXPECT_EQ(b.world->dynamicsWorld()->getNumCollisionObjects(), 0);
}

TEST(BulletWorld, AnExcludedSolidKeepsItsObjectButNeverGetsABodyOrAPose)
{
    BulletScene b;
    ProbeSolid* solid = b.add();
    solid->setExcludeFromRBSimulation(true);
    solid->setPosition(vec3d(0.0, 0.0, 5.0));
    WrenchField gravity;
    gravity.pushOn(*solid);
    b.world->setAdaptiveTimeStepping(true);
    b.step(0.1);
    b.world->reset();
    b.step(0.1);
    ASSERT_NE(solid->bulletPhysicsObject(), nullptr);
    EXPECT_EQ(solid->bulletPhysicsObject()->body(), nullptr);
    EXPECT_EQ(solid->globalPosition(), vec3d(0.0, 0.0, 5.0));
    EXPECT_EQ(solid->linearVelocity(), vec3d(0.0, 0.0, 0.0));
    EXPECT_FALSE(b.world->hasDynamicRigids());
}

TEST(BulletWorld, TheWorldsDestructionTakesEveryPhysicsObject)
{
    BulletScene b;
    ProbeSolid* included = b.add();
    ProbeSolid* excluded = b.add();
    excluded->setExcludeFromRBSimulation(true);
    b.world->updateExplicitForces(0.01);
    ASSERT_NE(included->bulletPhysicsObject(), nullptr);
    ASSERT_NE(excluded->bulletPhysicsObject(), nullptr);
    b.world.reset();
    EXPECT_EQ(included->bulletPhysicsObject(), nullptr);
    EXPECT_EQ(excluded->bulletPhysicsObject(), nullptr);
}

} // namespace BulletWorldTest
