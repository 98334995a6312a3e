// The car suspension node: its settings, the per-axle spring-damper step and the analysis of the car's geometry.

#include "core/objects/connection_slot_interface.h"
#include "core/objects/property_meta_info.h"
#include "core/solids/car_suspension_model.h"
#include "core/statistics/statistic_meta_info.h"
#include "car_suspension_test_support.h"

#include <gtest/gtest.h>

#include <QtCore/QVariant>

#include <cmath>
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

} // namespace
} // namespace Merix::Test
