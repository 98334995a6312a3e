// The car suspension node: its settings, the per-axle spring-damper step and the analysis of the car's geometry.

#include "car_suspension_test_support.h"
#include "common/max_threads_guard.h"
#include "common/message_capture.h"
#include "core/geometry/line_geometry.h"
#include "core/objects/connection_slot_interface.h"
#include "core/objects/property_meta_info.h"
#include "core/objects/transform_group.h"
#include "core/solids/car_suspension_model.h"
#include "core/solids/rigid_particle_subsampling.h"
#include "core/statistics/statistic_meta_info.h"
#include "core/workers/mpi_world.h"
#include "spatial/rigid_collider_support.h"

#include <gtest/gtest.h>

#include <QtCore/QVariant>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace Merix::Test {
namespace {

using Core::CarSuspensionModel;
using Core::ConnectionSlotInterface;
using Math::vec3d;
using Math::vec3f;

TEST_F(CarScene, ANewNodeHasItsDefaultsAndDrawsNothing)
{
    const std::vector<std::pair<const char*, double>> defaults {
        { "sprungMass", 1200.0 },
        { "weightDistribution", 0.5 },
        { "centerOfMassHeight", 0.0 },
        { "frontCompressionMax", 0.1 },
        { "rearExpansionMax", 0.0 },
        { "frontSpringConstant", 60000.0 },
        { "rearDamperConstant", 2100.0 },
        { "frontSpringNonlinear", 60000.0 },
        { "rearSpringNonlinearCoefficient", 60000.0 },
        { "frontDamperNonlinear", 2100.0 },
    };
    for (const auto& [name, value] : defaults)
        EXPECT_DOUBLE_EQ(car->property(name).toDouble(), value) << name;
    EXPECT_EQ(car->referencePoint(), CarSuspensionModel::CompressedState);
    EXPECT_EQ(car->mappedUnit(), CarSuspensionModel::Force);
    EXPECT_FALSE(car->nonlinearSprings());
    EXPECT_EQ(car->renderMode(), Core::Spatial::RenderMode::invisible);
    EXPECT_TRUE(car->partitioningDirty());
    EXPECT_TRUE(car->drawablesDirty());
    EXPECT_EQ(car->propertyMetaInfo(QStringLiteral("frontCompressionMax"))->m_Description,
        QStringLiteral("Defines the per-wheel maximum possible compressive deflection of the front axle springs "
                       "relative to the static deflection."));
    EXPECT_EQ(car->propertyMetaInfo(QStringLiteral("rearSpringConstant"))->m_Group, QStringLiteral("Rear"));
    EXPECT_EQ(car->propertyMetaInfo(QStringLiteral("frontDamperNonlinear"))->m_KeyframeInfo.m_MappedQuantity,
        QStringLiteral("velocity"));
}

TEST_F(CarScene, SettersRefuseValuesOutsideTheirRange)
{
    car->setSprungMass(0.0);
    car->setSprungMass(-5.0);
    EXPECT_DOUBLE_EQ(car->sprungMass(), 1200.0);
    for (double refused : { 0.0, 1.0, -0.2, std::numeric_limits<double>::quiet_NaN() }) {
        car->setWeightDistribution(refused);
        EXPECT_DOUBLE_EQ(car->weightDistribution(), 0.5) << refused;
    }
    car->setWeightDistribution(0.6);
    EXPECT_DOUBLE_EQ(car->weightDistribution(), 0.6);
    EXPECT_TRUE(car->partitioningDirty());
    EXPECT_TRUE(car->drawablesDirty());
}

TEST_F(CarScene, TheEditorShowsTheSettingsOfTheChosenSpringAndDamperModels)
{
    struct Case
    {
        bool springs;
        CarSuspensionModel::MappedUnit unit;
        bool dampers;
        bool mapped, constant, force, coefficient, damperConstant, damperCurve;
    };
    const Case cases[] = {
        { false, CarSuspensionModel::Force, false, false, true, false, false, true, false },
        { true, CarSuspensionModel::Force, false, true, false, true, false, true, false },
        { true, CarSuspensionModel::Coefficient, true, true, false, false, true, false, true },
    };
    for (const Case& c : cases) {
        car->setNonlinearSprings(c.springs);
        car->setMappedUnit(c.unit);
        car->setNonlinearDampers(c.dampers);
        EXPECT_EQ(shown("mappedUnit"), c.mapped);
        for (const char* prefix : { "front", "rear" }) {
            const std::string p(prefix);
            EXPECT_EQ(shown((p + "SpringConstant").c_str()), c.constant) << p;
            EXPECT_EQ(shown((p + "SpringNonlinear").c_str()), c.force) << p;
            EXPECT_EQ(shown((p + "SpringNonlinearCoefficient").c_str()), c.coefficient) << p;
            EXPECT_EQ(shown((p + "DamperConstant").c_str()), c.damperConstant) << p;
            EXPECT_EQ(shown((p + "DamperNonlinear").c_str()), c.damperCurve) << p;
        }
    }
}

TEST_F(CarScene, StatisticsAreRegisteredFrontBeforeRear)
{
    std::vector<std::string> names;
    car->forEachStatisticMetaInfo([&names](const std::shared_ptr<Core::StatisticMetaInfo>& info) {
        const std::string& name = info->identifier().name();
        if (name.find("Front") != std::string::npos || name.find("Rear") != std::string::npos || name == "Wheelbase")
            names.push_back(name);
    });
    const std::vector<std::string> expected { "Deflection Front", "Fluid Pressure Force Front", "Gravity Force Front",
        "Spring Force Front", "Damper Force Front", "Velocity Front", "Deflection Rear", "Fluid Pressure Force Rear",
        "Gravity Force Rear", "Spring Force Rear", "Damper Force Rear", "Velocity Rear", "Wheelbase" };
    EXPECT_EQ(names, expected);
}

TEST_F(CarScene, TheWeightDistributionSplitsTheSprungMass)
{
    car->setSprungMass(1000.0);
    car->setWeightDistribution(0.6);
    car->setParameters();
    EXPECT_FLOAT_EQ(car->axle(0).massShare, 600.0f);
    EXPECT_FLOAT_EQ(car->axle(1).massShare, 400.0f);
}

TEST_F(CarScene, AFirstStepSinksOnlyAnUncompressedReference)
{
    struct Case
    {
        CarSuspensionModel::ReferencePoint reference;
        float deflection, velocity;
    };
    const Case cases[] = {
        { CarSuspensionModel::UncompressedState, -0.000981f, -0.0981f },
        { CarSuspensionModel::CompressedState, 0.0f, 0.0f },
    };
    for (const Case& c : cases) {
        car->setReferencePoint(c.reference);
        car->axle(0).deflection = car->axle(0).deflectionVelocity = 0.0f;
        car->setParameters();
        car->stepAxle(0, kGravity, kGravity, Math::vec3f(0.0f, 0.0f, 1.0f), 0.01f);
        EXPECT_NEAR(car->axle(0).deflection, c.deflection, 1e-7f) << c.reference;
        EXPECT_NEAR(car->axle(0).deflectionVelocity, c.velocity, 1e-5f) << c.reference;
    }
}

TEST_F(CarScene, ASpringWithoutFiniteStiffnessKeepsTheDeflectionFinite)
{
    // A compressed reference divides by the stiffness at rest; without one the rest position is the geometric one.
    for (double stiffness :
        { 0.0, std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity() }) {
        car->setProperty("frontSpringConstant", stiffness);
        car->axle(0).deflection = car->axle(0).deflectionVelocity = 0.0f;
        car->setParameters();
        EXPECT_EQ(car->getInitialDeflection(kGravity, 0), 0.0f) << stiffness;
        for (int step = 0; step < 3; ++step)
            car->stepAxle(0, kGravity, kGravity, Math::vec3f(0.0f, 0.0f, 1.0f), 0.01f);
        EXPECT_TRUE(std::isfinite(car->axle(0).deflection)) << stiffness;
        EXPECT_TRUE(std::isfinite(car->axle(0).deflectionVelocity)) << stiffness;
        EXPECT_GE(car->axle(0).deflection, -0.1f) << stiffness;
    }
}

TEST_F(CarScene, ASpringWithoutStiffnessIsReportedOncePerRun)
{
    car->setProperty("frontSpringConstant", 0.0);
    car->setParameters();
    const auto warningsAfterSteps = [this](int steps) {
        MessageCapture capture;
        for (int step = 0; step < steps; ++step)
            car->stepAxle(0, kGravity, kGravity, Math::vec3f(0.0f, 0.0f, 1.0f), 0.01f);
        return capture.texts(QtWarningMsg).size();
    };
    EXPECT_EQ(warningsAfterSteps(3), 1U);
    EXPECT_EQ(warningsAfterSteps(2), 0U);
    car->reset();
    EXPECT_EQ(warningsAfterSteps(2), 1U);
}

TEST_F(CarScene, TheClampKeepsTheSpringTravelAndStopsTheMotion)
{
    struct Case
    {
        float before, after, velocityAfter;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Travel: 0.1 compression, 0.05 expansion.
    const Case cases[] = {
        { -0.05f, -0.05f, 1.0f },
        { -0.2f, -0.1f, 0.0f },
        { 0.06f, 0.05f, 0.0f },
        { nan, 0.0f, 0.0f },
    };
    car->setProperty("frontExpansionMax", 0.05);
    car->setParameters();
    for (const Case& c : cases) {
        car->axle(0).deflection = c.before;
        car->axle(0).deflectionVelocity = 1.0f;
        car->clampDeflection(0);
        EXPECT_EQ(car->axle(0).deflection, c.after) << c.before;
        EXPECT_EQ(car->axle(0).deflectionVelocity, c.velocityAfter) << c.before;
    }
}

TEST_F(CarScene, ForceModeWithoutKeysPushesWithTwiceTheSpringForce)
{
    car->setNonlinearSprings(true);
    car->setProperty("frontSpringNonlinear", 3000.0);
    car->setProperty("frontExpansionMax", 1.0);
    car->setParameters();
    EXPECT_EQ(car->getInitialDeflection(kGravity, 0), 0.0f);
    car->stepAxle(0, 0.0f, 0.0f, Math::vec3f(0.0f, 0.0f, 1.0f), 0.01f);
    // 2 · 3000 N on 600 kg for 0.01 s, damper at rest.
    EXPECT_NEAR(car->axle(0).deflectionVelocity, 2.0f * 3000.0f / 600.0f * 0.01f, 1e-5f);
}

TEST_F(CarScene, ThePoseFollowsTheHeaveAndThePitch)
{
    buildCar();
    ASSERT_TRUE(car->computeValidPartitioning(false));
    EXPECT_EQ(car->computeCsmLocalRot(0.02, 0.02).w(), 1.0);
    const Math::quatd pitch = car->computeCsmLocalRot(0.03, 0.0);
    EXPECT_NEAR(2.0
            * std::asin(
                pitch.x() * car->pitchAxis()[0] + pitch.y() * car->pitchAxis()[1] + pitch.z() * car->pitchAxis()[2]),
        0.03 / 3.0, 1e-4);
    const vec3d heave = car->computeCsmLocalPos(0.02, 0.04) + car->pivot();
    EXPECT_NEAR(heave[2], 0.03, 1e-6);
}

TEST_F(CarScene, TheAnalysisFindsTheAxesAndKeepsTheBodyInPlace)
{
    buildCar();
    car->setPosition(vec3d(0.2, 0.0, 0.0));
    const vec3d before = body->globalPosition();
    ASSERT_TRUE(car->computeValidPartitioning(false));
    EXPECT_NEAR(car->wheelbase(), 3.0f, 1e-6f);
    EXPECT_NEAR(car->drivingAxis()[0], 1.0f, 1e-6f);
    EXPECT_NEAR(car->upAxis()[2], 1.0f, 1e-6f) << "the up axis points against gravity";
    EXPECT_NEAR(std::fabs(car->pitchAxis()[1]), 1.0f, 1e-6f) << "the widest extent of the front axle";
    const vec3d after = body->globalPosition();
    for (int i = 0; i < 3; ++i)
        EXPECT_NEAR(after[i], before[i], 1e-9) << i;
    EXPECT_TRUE(car->aabb().isValid());
    EXPECT_FALSE(car->partitioningDirty());
}

TEST_F(CarScene, AnIncompleteSetUpIsReportedUnlessQuiet)
{
    ConnectionSlotInterface::connect(
        &car->frontAxleSlot(), &wheel(QStringLiteral("Front"), 1.5, 0.0)->triangleMeshOutputSlot());
    EXPECT_FALSE(car->computeValidPartitioning(true));
    try {
        car->computeValidPartitioning(false);
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& error) {
        EXPECT_NE(std::string(error.what()).find("You have to connect axle/wheel geometry"), std::string::npos);
    }
    EXPECT_THROW(car->update(0.01), std::runtime_error);
}

TEST_F(CarScene, AZeroWheelbaseThrowsEvenForQuietCallers)
{
    buildCar();
    ConnectionSlotInterface::disconnect(&car->rearAxleSlot(), car->rearAxleSlot().getConnection(0));
    ConnectionSlotInterface::disconnect(&car->rearAxleSlot(), car->rearAxleSlot().getConnection(0));
    for (double y : { -0.8, 0.8 })
        ConnectionSlotInterface::connect(
            &car->rearAxleSlot(), &wheel(QStringLiteral("Same"), 1.5, y)->triangleMeshOutputSlot());
    EXPECT_THROW(car->computeValidPartitioning(true), std::domain_error);
}

TEST_F(CarScene, SolidsBelowTheNodeAreGuidedAndHandedBackWhenTheyLeave)
{
    buildCar();
    car->updateConfiguration(true);
    EXPECT_EQ(body->rigidType(), Core::Rigid::guided);
    ASSERT_EQ(car->guidedRigidIds().size(), 1U);
    ConnectionSlotInterface::disconnect(&car->transformOutputSlot(), &body->transformInputSlot());
    car->updateConfiguration(true);
    EXPECT_EQ(body->rigidType(), Core::Rigid::scripted);
    EXPECT_TRUE(car->guidedRigidIds().empty());
}

TEST_F(CarScene, AStepWithoutFluidKeepsACompressedCarAtRest)
{
    buildCar();
    const vec3d before = body->globalPosition();
    car->update(0.01);
    car->update(0.01);
    EXPECT_NEAR(car->axle(0).deflection, 0.0f, 1e-6f);
    EXPECT_NEAR(car->axle(1).deflection, 0.0f, 1e-6f);
    const vec3d after = body->globalPosition();
    for (int i = 0; i < 3; ++i)
        EXPECT_NEAR(after[i], before[i], 1e-5) << i;

    car->setReferencePoint(CarSuspensionModel::UncompressedState);
    car->update(0.01);
    EXPECT_NEAR(car->axle(0).deflection, -0.000981f, 1e-6f);
    EXPECT_LT(body->globalPosition()[2], before[2]);
}

TEST(CarSetUp, EachMissingPieceOfTheCarHasItsOwnMessage)
{
    enum class Missing { body, axleMesh, bodySolid };
    struct Case
    {
        Missing missing;
        const char* message;
    };
    const Case cases[] = {
        { Missing::body,
            "Cannot model the car suspension. You have to connect axle/wheel geometry to the axle input slots (front "
            "and rear) as well as sprung mass geometry to the transform output slot." },
        { Missing::axleMesh,
            "Cannot model the car suspension. It seems the axle geometry connected to the axle input slots could not "
            "be loaded." },
        { Missing::bodySolid,
            "Cannot model the car suspension. You have to connect sprung mass geometry to the transform output slot." },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        Core::SphRigid meshless;
        Core::TransformGroup emptyGroup;
        CarRig rig;
        CarSuspensionModel& car = *rig.car;
        ConnectionSlotInterface::connect(
            &car.frontAxleSlot(), &rig.wheel(QStringLiteral("Front"), 1.5, 0.0)->triangleMeshOutputSlot());
        Core::SphRigid* rear
            = c.missing == Missing::axleMesh ? &meshless : rig.wheel(QStringLiteral("Rear"), -1.5, 0.0);
        ConnectionSlotInterface::connect(&car.rearAxleSlot(), &rear->triangleMeshOutputSlot());
        if (c.missing == Missing::bodySolid)
            ConnectionSlotInterface::connect(&car.transformOutputSlot(), &emptyGroup.transformInputSlot());
        else if (c.missing == Missing::axleMesh)
            ConnectionSlotInterface::connect(
                &car.transformOutputSlot(), &rig.world.add(QStringLiteral("Body"))->transformInputSlot());
        car.setRenderMode(Core::Spatial::RenderMode::wireframe);

        EXPECT_FALSE(car.computeValidPartitioning(true));
        std::vector<Core::GeometryProvider*> drawables;
        EXPECT_NO_THROW(car.getDrawables(drawables));
        EXPECT_TRUE(drawables.empty());
        try {
            car.update(0.01);
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(std::string(error.what()), c.message);
        }
        EXPECT_TRUE(car.partitioningDirty()) << "the next call tries again";
        if (c.missing != Missing::bodySolid) {
            EXPECT_EQ(car.pivot(), vec3d(0.0, 0.0, 0.0)) << "the frame is touched only after every check passed";
        }
        if (c.missing == Missing::bodySolid)
            ConnectionSlotInterface::disconnect(&car.transformOutputSlot(), &emptyGroup.transformInputSlot());
        ConnectionSlotInterface::disconnect(&car.rearAxleSlot(), &rear->triangleMeshOutputSlot());
    }
}

TEST(CarSetUp, MovingAWheelAsksForANewAnalysisOnlyOutsideASimulation)
{
    for (bool simulating : { false, true }) {
        CarRig rig;
        rig.buildCar();
        ASSERT_TRUE(rig.car->computeValidPartitioning(false));
        ASSERT_FALSE(rig.car->partitioningDirty());
        rig.world.scene.sceneState().m_isSimulating = simulating;
        Core::SphRigid* wheel = nullptr;
        rig.car->frontAxleSlot().forEachConnectedObject([&wheel](Core::SphRigid* solid) {
            if (!wheel)
                wheel = solid;
        });
        ASSERT_NE(wheel, nullptr);
        wheel->setPosition(wheel->position() + vec3d(0.0, 0.0, 0.2));
        wheel->updateWorldTransform();
        EXPECT_EQ(rig.car->partitioningDirty(), !simulating) << "simulating " << simulating;
        rig.world.scene.sceneState().m_isSimulating = false;
    }
}

TEST_F(CarScene, TheSceneHandsSolidsOverWhenItsConnectionsChange)
{
    buildCar();
    const auto sceneChanged = [this] {
        world.scene.changeFlag().setDirty();
        Q_EMIT world.scene.sceneChanged();
    };
    sceneChanged();
    EXPECT_EQ(body->rigidType(), Core::Rigid::guided);
    ConnectionSlotInterface::disconnect(&car->transformOutputSlot(), &body->transformInputSlot());
    sceneChanged();
    EXPECT_EQ(body->rigidType(), Core::Rigid::scripted);
    ConnectionSlotInterface::connect(&car->transformOutputSlot(), &body->transformInputSlot());
    sceneChanged();
    EXPECT_EQ(body->rigidType(), Core::Rigid::guided);
    EXPECT_EQ(car->guidedRigidIds(), std::vector<std::uint32_t> { body->uniqueID() });
}

/// A backend that reports a distributed run, for as long as it lives; the single-worker world has one node, so
/// the reductions keep the own value.
struct CarDistributedRun
{
    struct Backend : Core::MPI::WorldInterface
    {
        bool supportsDistributedComputation() const override { return true; }
    };
    /// A backend change rebuilds the worker nodes, so the box is set afterwards.
    explicit CarDistributedRun(const Core::AABB& ownership)
    {
        Core::MPI::World::Instance()->setMPIImplementation(std::make_unique<Backend>());
        Core::MPI::World::Instance()->ownWorkerNode().m_ownershipAABB = ownership;
    }
    ~CarDistributedRun() { Core::MPI::World::Instance()->setMPIImplementation(nullptr); }
    CarDistributedRun(const CarDistributedRun&) = delete;
    CarDistributedRun& operator=(const CarDistributedRun&) = delete;
};

TEST(CarForces, TheFluidForcesAreSplitAtThePlaneThroughTheCentreOfMass)
{
    struct Case
    {
        int threads;
        bool distributed;
        vec3f front, rear;
    };
    // Body and trailer, each with 1 behind the plane and 2 + 4 in front; a worker that owns only the particle on
    // the plane counts only that one.
    const Case cases[] = {
        { 1, false, vec3f(2.0f, 0.0f, 12.0f), vec3f(0.0f, 0.0f, 2.0f) },
        { 3, false, vec3f(2.0f, 0.0f, 12.0f), vec3f(0.0f, 0.0f, 2.0f) },
        { 3, true, vec3f(0.0f, 0.0f, 4.0f), vec3f(0.0f, 0.0f, 0.0f) },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.threads << " threads, distributed " << c.distributed);
        MaxThreadsGuard guard(c.threads);
        CarRig rig;
        rig.buildCar();
        CarSuspensionModel& car = *rig.car;
        // A solid below the body, and one beside it that does not take part in the coupling.
        Core::SphRigid* trailer = rig.world.add(QStringLiteral("Trailer"));
        ConnectionSlotInterface::connect(&rig.body->transformOutputSlot(), &trailer->transformInputSlot());
        Core::SphRigid* uncoupled = rig.world.add(QStringLiteral("Uncoupled"));
        ConnectionSlotInterface::connect(&car.transformOutputSlot(), &uncoupled->transformInputSlot());
        rig.body->setTwoWayCoupling(true);
        trailer->setTwoWayCoupling(true);
        uncoupled->setTwoWayCoupling(false);
        ASSERT_TRUE(car.computeValidPartitioning(false));
        car.updateConfiguration(true);
        ASSERT_TRUE(rig.body->requiresForces());
        ASSERT_FALSE(uncoupled->requiresForces());
        ASSERT_EQ(car.drivingAxis(), Math::vec3f(1.0f, 0.0f, 0.0f));
        car.updateWorldTransform();
        const auto plane = static_cast<float>(car.storedGlobalPosition()[0]);

        // Behind the plane, on it (which counts for the front) and in front of it.
        const std::vector<vec3f> points { vec3f(plane - 0.5f, 0.0f, 0.0f), vec3f(plane, 0.0f, 0.0f),
            vec3f(plane + 0.5f, 0.3f, 0.1f) };
        const std::vector<vec3f> loads { vec3f(0.0f, 0.0f, 1.0f), vec3f(0.0f, 0.0f, 2.0f), vec3f(1.0f, 0.0f, 4.0f) };
        for (Core::SphRigid* solid : { rig.body, trailer, uncoupled }) {
            Core::RigidParticleSubsampling* cell = firstCell(*solid);
            fill(cell, points);
            cell->particles()->setBufferEnabled(cell->particles()->findBuffer("Forces"), true);
            std::copy(loads.begin(), loads.end(), cell->forces());
            ASSERT_EQ(solid->getNumParticleChunks(), 1U);
        }
        car.setProperty("frontExpansionMax", 1.0);
        car.setProperty("rearExpansionMax", 1.0);
        {
            // The maximum is outside the box: the front particle at x = plane + 0.5 belongs to the next worker.
            std::unique_ptr<CarDistributedRun> distributed;
            if (c.distributed)
                distributed = std::make_unique<CarDistributedRun>(
                    Core::AABB(vec3f(plane - 0.25f, -1.0f, -1.0f), vec3f(plane + 0.5f, 1.0f, 1.0f)));
            car.update(0.01);
        }
        EXPECT_EQ(car.axle(0).fluidForce, c.front);
        EXPECT_EQ(car.axle(1).fluidForce, c.rear);
        // Lifted along the up axis by its share of the vertical load on 600 kg for 0.01 s.
        EXPECT_NEAR(car.axle(0).deflectionVelocity, c.front[2] / 600.0f * 0.01f, 1e-6f);
        ConnectionSlotInterface::disconnect(&rig.body->transformOutputSlot(), &trailer->transformInputSlot());
    }
}

TEST(CarSetUp, RepositioningMovesOnlyAnAncestorGroupAndKeepsTheSettings)
{
    // Declared before the rig, so that the groups outlive the scene they are entered in.
    Core::TransformGroup top;
    Core::TransformGroup parent;
    Core::TransformGroup unrelated;
    CarRig rig;
    CarSuspensionModel& car = *rig.car;
    for (Core::TransformGroup* group : { &top, &parent, &unrelated })
        rig.world.managed.enter(group);
    ConnectionSlotInterface::connect(&top.transformOutputSlot(), &parent.transformInputSlot());
    ConnectionSlotInterface::connect(&parent.transformOutputSlot(), &car.transformInputSlot());
    rig.buildCar();
    car.setWeightDistribution(0.6);
    car.setCenterOfMassHeight(0.2);
    try {
        car.repositionParentTransform(&unrelated, Math::vec3f(1.0f, 2.0f, 3.0f));
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()),
            "CarSuspensionModel::repositionParentTransform: The transform group given as first parameter is no "
            "transform parent of the car suspension model.");
    }
    EXPECT_EQ(unrelated.position(), vec3d(0.0, 0.0, 0.0));
    for (Core::TransformGroup* group : { &parent, &top }) {
        car.repositionParentTransform(group, Math::vec3f(1.0f, 2.0f, 3.0f));
        EXPECT_EQ(group->position(), vec3d(1.0, 2.0, 3.0));
        EXPECT_DOUBLE_EQ(car.weightDistribution(), 0.6);
        EXPECT_DOUBLE_EQ(car.centerOfMassHeight(), 0.2);
        EXPECT_EQ(car.transformParent(), &parent) << "the hierarchy is connected again";
        EXPECT_EQ(rig.body->transformParent(), &car);
    }
}

TEST_F(CarScene, BetweenTwoUpdatesThePoseIsExtrapolatedOnlyWhileRunning)
{
    buildCar();
    ASSERT_TRUE(car->computeValidPartitioning(false));
    car->axle(0).deflection = 0.01f;
    car->axle(0).deflectionVelocity = 0.5f;
    car->axle(1).deflection = -0.01f;
    car->axle(1).deflectionVelocity = 0.0f;
    struct Case
    {
        bool running;
        double ahead;
        bool extrapolated;
    };
    const Case cases[] = { { true, 0.02, true }, { true, 1e-11, false }, { false, 0.02, false } };
    Core::SceneState& state = world.scene.sceneState();
    state.m_time = 1.0;
    for (const Case& c : cases) {
        state.m_isRunning = c.running;
        const vec3d marker(7.0, 8.0, 9.0);
        vec3d position = marker;
        Math::quatd orientation(0.0, 1.0, 0.0, 0.0);
        vec3d third = marker;
        car->interpolateLocalPoseAt(state.m_time + c.ahead, position, orientation, third);
        EXPECT_EQ(third, marker);
        if (c.extrapolated) {
            const double front = 0.01f + 0.5 * c.ahead;
            const double rear = -0.01f;
            const vec3d expected = car->computeCsmLocalPos(front, rear);
            for (int k = 0; k < 3; ++k)
                EXPECT_NEAR(position[k], expected[k], 1e-12) << k;
            EXPECT_NEAR(orientation.w(), car->computeCsmLocalRot(front, rear).w(), 1e-12);
        } else {
            EXPECT_EQ(position, marker) << c.ahead;
            EXPECT_EQ(orientation, Math::quatd(0.0, 1.0, 0.0, 0.0));
        }
    }
    state.m_isRunning = false;
}

TEST_F(CarScene, LoadingFrameDataDuringASimulationKeepsTheAxleStates)
{
    car->axle(0).deflection = 0.02f;
    car->axle(1).deflectionVelocity = -0.3f;
    Core::SceneState state;
    state.m_isSimulating = true;
    car->loadFrameData(state);
    EXPECT_EQ(car->axle(0).deflection, 0.02f);
    EXPECT_EQ(car->axle(1).deflectionVelocity, -0.3f);
}

} // namespace
} // namespace Merix::Test
