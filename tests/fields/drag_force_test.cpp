// The drag force: its exposure weight, region, turned wind, drag models (the deformed-droplet model among them),
// setters and property records.

#include "common/message_capture.h"
#include "core/fields/drag_force.h"
#include "core/fields/gravity.h"
#include "core/objects/connection_slot_interface.h"
#include "core/solids/rigid.h"
#include "core/units/unit_types.h"
#include "fields/field_scene_support.h"
#include "solvers/merix_forces_support.h"

#include <gmock/gmock.h>

#include <cmath>
#include <limits>
#include <vector>

namespace DragForceTest {
namespace {

using Merix::Core::DragForce;
using Merix::Core::ForceField;
using Merix::Core::Gravity;
using Merix::Math::quatd;
using Merix::Math::vec3d;
using Merix::Math::vec3f;
using Merix::Test::ForceLiquid;
using Merix::Test::NeighborPoolScope;
using Model = DragForce::CdCalculation;

void expectNear(const vec3f& actual, const vec3f& expected, float tolerance)
{
    for (int k = 0; k < 3; ++k)
        EXPECT_NEAR(actual[k], expected[k], tolerance) << "component " << k;
}

/// A main liquid (spacing 0.1, rest density 1000, particle mass 1 kg) under a standard gravity, with a drag force
/// of the model given, alpha 1.
struct DragSetup
{
    explicit DragSetup(Model model = Model::TerminalVelocity)
    {
        Merix::Core::ConnectionSlotInterface::connect(&gravity.forceFieldOutputSlot(), &liquid.forceFieldInputSlot());
        drag.setCdCalculation(model);
        drag.setAlpha(1.0);
    }
    vec3f accelerationOf(unsigned i)
    {
        const auto data = drag.prepareParticleAccelerationAccess(&liquid);
        return drag.particleAcceleration(i, data.get());
    }
    float weightOf(unsigned i, const vec3f& direction)
    {
        const auto data = drag.prepareParticleAccelerationAccess(&liquid);
        return drag.neighborWeighting(i, direction, static_cast<DragForce::CachedFluidData&>(*data));
    }

    NeighborPoolScope pool;
    ForceLiquid liquid;
    Gravity gravity;
    DragForce drag;
};

TEST(DragForceModels, TerminalVelocityDeceleratesByGravityAtTheTerminalSpeed)
{
    DragSetup setup;
    setup.liquid.place({ vec3f(0.0f, 0.0f, 0.0f) });
    setup.liquid.velocity(0) = vec3f(-20.0f, 0.0f, 0.0f);
    expectNear(setup.accelerationOf(0), vec3f(9.81f, 0.0f, 0.0f), 1e-5f);

    // Half the speed: a quarter of the drag, still towards the air velocity.
    setup.liquid.velocity(0) = vec3f(0.0f, 10.0f, 0.0f);
    expectNear(setup.accelerationOf(0), vec3f(0.0f, -9.81f / 4.0f, 0.0f), 1e-5f);
    // Moving with the air: nothing.
    setup.drag.setVelocity(vec3d(0.0, 10.0, 0.0));
    EXPECT_EQ(setup.accelerationOf(0), vec3f(0.0f, 0.0f, 0.0f));
}

TEST(DragForceModels, OtherModelsFollowTheirFactors)
{
    // A lone particle at rest in a wind of 2 m/s along x: a = c · 4 along x.
    struct Case
    {
        Model model;
        double factor; // c
    };
    const double g = 9.81;
    const double h = 0.1;
    const double ratio = static_cast<double>(1.2041f / 1000.0f);
    const Case cases[] = {
        { Model::Constant, 0.5 * 1.0 * ratio / h },
        { Model::AutomaticViaTerminalVelocity, g / h / 8100.0 },
    };
    for (const Case& c : cases) {
        DragSetup setup(c.model);
        setup.liquid.place({ vec3f(0.0f, 0.0f, 0.0f) });
        setup.drag.setVelocity(vec3d(2.0, 0.0, 0.0));
        const vec3f a = setup.accelerationOf(0);
        EXPECT_NEAR(a[0], c.factor * 4.0, 1e-6 * c.factor * 4.0) << static_cast<int>(c.model);
        EXPECT_EQ(a[1], 0.0f);
        EXPECT_EQ(a[2], 0.0f);
    }
}

TEST(DragForceModels, ATerminalVelocityOfZeroIsKeptButGivesNoDrag)
{
    DragSetup setup;
    Merix::Test::MessageCapture capture;
    setup.drag.setTerminalVelocity(0.0);
    EXPECT_EQ(setup.drag.terminalVelocity(), 0.0) << "stored files keep their value";
    EXPECT_EQ(capture.texts(QtWarningMsg).size(), 1u);
    // An exposed particle (factor +inf) and one shielded by a neighbour exactly upwind (0 · inf): neither may
    // corrupt the velocities.
    setup.liquid.place({ vec3f(0.0f, 0.0f, 0.0f), vec3f(5.0f, 0.0f, 0.0f), vec3f(4.9f, 0.0f, 0.0f) });
    setup.liquid.linkOwn(1, 2);
    setup.liquid.finalizeLists();
    setup.liquid.velocity(0) = vec3f(-1.0f, 0.0f, 0.0f);
    setup.liquid.velocity(1) = vec3f(-1.0f, 0.0f, 0.0f);
    EXPECT_EQ(setup.accelerationOf(0), vec3f(0.0f, 0.0f, 0.0f));
    EXPECT_EQ(setup.accelerationOf(1), vec3f(0.0f, 0.0f, 0.0f));
    setup.drag.setTerminalVelocity(20.0);
    EXPECT_EQ(setup.drag.inverseSquaredTerminalVelocity(), 1.0 / 400.0);
    EXPECT_GT(setup.accelerationOf(0)[0], 0.0f);
}

TEST(DragForceExposure, NeighboursOnTheWindwardSideShield)
{
    // The wind blows along +x (air minus particle); particle 0 sits at the origin with one neighbour.
    struct Case
    {
        const char* name;
        vec3f neighbor;
        float weight;
    };
    const float diagonal = 1.0f - std::sqrt(0.5f);
    const Case cases[] = {
        { "exactly upwind", vec3f(-0.1f, 0.0f, 0.0f), 0.0f },
        { "downwind", vec3f(0.1f, 0.0f, 0.0f), 1.0f },
        { "beside", vec3f(0.0f, 0.1f, 0.0f), 1.0f },
        { "upwind at 45 degrees", vec3f(-0.1f, 0.1f, 0.0f), diagonal },
        { "at the particle's own place", vec3f(0.0f, 0.0f, 0.0f), 1.0f },
    };
    for (const Case& c : cases) {
        DragSetup setup;
        setup.liquid.place({ vec3f(0.0f, 0.0f, 0.0f), c.neighbor });
        setup.liquid.linkOwn(0, 1);
        setup.liquid.finalizeLists();
        EXPECT_NEAR(setup.weightOf(0, vec3f(1.0f, 0.0f, 0.0f)), c.weight, 1e-6f) << c.name;
    }
}

TEST(DragForceExposure, BulkParticlesFeelNoDrag)
{
    // 25 or 26 neighbours all downwind: the weight is 1 until the particle counts as bulk.
    for (const std::size_t count : { std::size_t { 25 }, std::size_t { 26 } }) {
        DragSetup setup;
        std::vector<vec3f> positions { vec3f(0.0f, 0.0f, 0.0f) };
        for (std::size_t k = 0; k < count; ++k)
            positions.push_back(vec3f(0.05f, 0.002f * static_cast<float>(k), 0.0f));
        setup.liquid.place(positions);
        for (std::size_t k = 1; k <= count; ++k)
            setup.liquid.linkOwn(0, k);
        setup.liquid.finalizeLists();
        setup.liquid.velocity(0) = vec3f(-20.0f, 0.0f, 0.0f);
        const float expected = count == 25 ? 1.0f : 0.0f;
        EXPECT_EQ(setup.weightOf(0, vec3f(1.0f, 0.0f, 0.0f)), expected) << count;
        EXPECT_NEAR(setup.accelerationOf(0)[0], 9.81f * expected, 1e-5f) << count;
    }
}

TEST(DragForceExposure, SolidAndOtherLiquidNeighboursShieldToo)
{
    DragSetup setup;
    ForceLiquid other(0.1, 2);
    other.place({ vec3f(-0.1f, 0.0f, 0.0f) });
    setup.liquid.place({ vec3f(0.0f, 0.0f, 0.0f), vec3f(0.0f, 1.0f, 0.0f) });
    setup.liquid.linkFluid(0, other);
    Merix::Test::SampleCell wall({ vec3f(-0.1f, 1.0f, 0.0f) });
    setup.liquid.linkRigid(1, *wall.cell);
    setup.liquid.finalizeLists();
    EXPECT_NEAR(setup.weightOf(0, vec3f(1.0f, 0.0f, 0.0f)), 0.0f, 1e-6f) << "the other liquid's particle upwind";
    EXPECT_NEAR(setup.weightOf(1, vec3f(1.0f, 0.0f, 0.0f)), 0.0f, 1e-6f) << "a boundary particle upwind";
    wall.cell->setObjectMask(0);
    EXPECT_EQ(setup.weightOf(1, vec3f(1.0f, 0.0f, 0.0f)), 1.0f) << "cells with mask 0 take no part";
}

TEST(DragForceRegion, TheBoxCountsItsFacesAsInside)
{
    DragSetup setup;
    setup.drag.setApplyForceEverywhere(false);
    setup.drag.updateAABB();
    setup.drag.setPosition(vec3d(1.0, 0.0, 0.0));
    ASSERT_EQ(setup.drag.setScale(vec3d(2.0, 1.0, 1.0)), Merix::Core::Constants::ReturnType::ReturnSuccess);
    const float beyond = std::nextafter(2.0f, 3.0f);
    setup.liquid.place({ vec3f(2.0f, 0.0f, 0.0f), vec3f(beyond, 0.0f, 0.0f), vec3f(0.0f, 0.5f, -0.5f) });
    for (unsigned i = 0; i < 3; ++i)
        setup.liquid.velocity(i) = vec3f(-20.0f, 0.0f, 0.0f);
    EXPECT_NEAR(setup.accelerationOf(0)[0], 9.81f, 1e-5f) << "on the face x = 2";
    EXPECT_EQ(setup.accelerationOf(1), vec3f(0.0f, 0.0f, 0.0f)) << "just beyond it";
    EXPECT_NEAR(setup.accelerationOf(2)[0], 9.81f, 1e-5f) << "on an edge";
    EXPECT_TRUE(setup.drag.worldIsInside(vec3d(0.0, 0.5, -0.5)));
    EXPECT_FALSE(setup.drag.worldIsInside(vec3d(1.0, 0.6, 0.0)));
    setup.drag.setApplyForceEverywhere(true);
    EXPECT_NEAR(setup.accelerationOf(1)[0], 9.81f, 1e-5f);
    EXPECT_TRUE(setup.drag.worldIsInside(vec3d(100.0, 0.0, 0.0)));
}

TEST(DragForceRegion, TurningTheNodeTurnsTheWind)
{
    DragSetup setup(Model::Constant);
    setup.drag.setVelocity(vec3d(1.0, 0.0, 0.0));
    const double half = std::sqrt(0.5);
    setup.drag.setGlobalOrientation(quatd(half, 0.0, 0.0, half)); // 90 degrees about z
    setup.liquid.place({ vec3f(0.0f, 0.0f, 0.0f) });
    const vec3f a = setup.accelerationOf(0);
    const vec3d global = setup.drag.globalVelocity();
    EXPECT_NEAR(global[0], 0.0, 1e-12);
    EXPECT_NEAR(global[1], 1.0, 1e-12);
    EXPECT_NEAR(global[2], 0.0, 1e-12);
    EXPECT_GT(a[1], 0.0f);
    EXPECT_NEAR(a[0], 0.0f, 1e-6f * a[1]);
    EXPECT_NEAR(a[2], 0.0f, 1e-6f * a[1]);

    // The box turns with the node: (0, 0.75) lies in the turned box only when it is 2 long along local x.
    setup.drag.setApplyForceEverywhere(false);
    setup.drag.setScale(vec3d(2.0, 1.0, 1.0));
    setup.liquid.position(0) = vec3f(0.0f, 0.75f, 0.0f);
    EXPECT_GT(setup.accelerationOf(0)[1], 0.0f);
    setup.liquid.position(0) = vec3f(0.75f, 0.0f, 0.0f);
    EXPECT_EQ(setup.accelerationOf(0), vec3f(0.0f, 0.0f, 0.0f));
}

TEST(LiuDragModel, SphereDragCorrelation)
{
    const DragForce::LiuDragModel model;
    EXPECT_EQ(model.cdSphere(0.0f), 0.0f);
    EXPECT_EQ(model.cdSphere(5e-7f), 0.0f);
    EXPECT_FLOAT_EQ(model.cdSphere(1.0f), 28.0f);
    EXPECT_NEAR(model.cdSphere(1000.0f), 0.424f, 1e-6f) << "continuous at the limit";
    EXPECT_EQ(model.cdSphere(1001.0f), 0.424f);
    EXPECT_FLOAT_EQ(model.cd(1.0f, 0.5f), 28.0f * (1.0f + 2.632f * 0.5f));
}

/// The distortion of the Taylor analogy at time t for the Weber number per squared speed `weberPerSpeed2`.
double tabDistortion(double squaredSpeed, double radius, double liquidDensity, double airDensity)
{
    const double viscosity = 0.00102;
    const double tension = 0.0724;
    const double td = 2.0 * liquidDensity * radius * radius / (5.0 * viscosity);
    const double omega = std::sqrt(8.0 * tension / (liquidDensity * radius * radius * radius) - 1.0 / (td * td));
    const double pi = 3.14159265358979;
    const double t = (-2.0 / omega) * (std::atan(td * omega + std::sqrt(td * td * omega * omega + 1.0)) - pi);
    const double weber = airDensity * squaredSpeed * radius / tension;
    return weber / 12.0 * (1.0 - std::exp(-t / td) * (std::cos(omega * t) + std::sin(omega * t) / (omega * td)));
}

TEST(LiuDragModel, WaterDropletsDistortWithTheSquaredSpeedUpToOne)
{
    NeighborPoolScope pool;
    ForceLiquid water(0.01);
    water.place({ vec3f(0.0f, 0.0f, 0.0f) });
    DragForce::LiuDragModel model;
    model.prepareCalculations(&water, 1.2041f, 1.845e-5f);
    EXPECT_FLOAT_EQ(model.radius(), 0.005f);
    EXPECT_FLOAT_EQ(model.faceArea(), 1e-4f);
    EXPECT_EQ(model.deformation(0.0f), 0.0f);
    for (const double speed : { 1.0, 3.0, 8.0 }) {
        const double expected = tabDistortion(speed * speed, 0.005, 1000.0, 1.2041);
        ASSERT_LT(expected, 1.0);
        EXPECT_NEAR(model.deformation(static_cast<float>(speed * speed)), expected, 1e-4 * expected) << speed;
    }
    EXPECT_EQ(model.deformation(400.0f), 1.0f) << "capped";
    EXPECT_FLOAT_EQ(model.reynoldsFactor(), 2.0f * 1.2041f * 0.005f / 1.845e-5f);
    EXPECT_FLOAT_EQ(model.accelerationFactor(), 1.2041f * 0.5f / 1e-3f);
}

TEST(LiuDragModel, ADropletTooDampedToOscillateIsFullyDeformed)
{
    NeighborPoolScope pool;
    ForceLiquid thin(0.01);
    thin.setRestDensity(0.001);
    thin.setMass();
    DragForce::LiuDragModel model;
    model.prepareCalculations(&thin, 1.2041f, 1.845e-5f);
    for (const float squaredSpeed : { 0.0f, 1.0f, 100.0f })
        EXPECT_EQ(model.deformation(squaredSpeed), 1.0f) << squaredSpeed;
}

TEST(LiuDragModel, TheFrontalAreaBlendsDiscAndFaceByNeighbourCount)
{
    NeighborPoolScope pool;
    ForceLiquid liquid(0.01);
    std::vector<vec3f> positions(31, vec3f(1.0f, 1.0f, 1.0f));
    liquid.place(positions);
    const std::size_t counts[] = { 0, 10, 25, 30 };
    for (std::size_t i = 0; i < 4; ++i)
        for (std::size_t k = 0; k < counts[i]; ++k)
            liquid.linkOwn(i, 4 + k);
    liquid.finalizeLists();
    DragForce::LiuDragModel model;
    model.prepareCalculations(&liquid, 1.2041f, 1.845e-5f);
    const float pi = 3.1415927f;
    const float disc = pi * (0.005f * 1.25f) * (0.005f * 1.25f); // distortion 0.5
    const float face = 1e-4f;
    EXPECT_FLOAT_EQ(model.deformedParticleArea(0, 0.5f), disc);
    EXPECT_FLOAT_EQ(model.deformedParticleArea(1, 0.5f), 0.6f * disc + 0.4f * face);
    EXPECT_FLOAT_EQ(model.deformedParticleArea(2, 0.5f), face);
    EXPECT_FLOAT_EQ(model.deformedParticleArea(3, 0.5f), face);
}

TEST(LiuDragModel, DragsALoneDropletByItsDeformedDisc)
{
    DragSetup setup(Model::LiuModel);
    ForceLiquid& liquid = setup.liquid;
    liquid.place({ vec3f(0.0f, 0.0f, 0.0f) });
    liquid.velocity(0) = vec3f(0.0f, 0.0f, 2.0f);
    const vec3f a = setup.accelerationOf(0);

    // R 0.05, mass 1 kg: Re = 2 ρa R s / μa, Cd = Cd_sphere (1 + 2.632 y), A = π (R (1 + y/2))².
    const double rhoA = 1.2041;
    const double radius = 0.05;
    const double s = 2.0;
    const double reynolds = 2.0 * rhoA * radius * s / 1.845e-5;
    const double sphere = reynolds <= 1000.0 ? (24.0 + 4.0 * std::pow(reynolds, 2.0 / 3.0)) / reynolds : 0.424;
    const double y = std::min(tabDistortion(s * s, radius, 1000.0, rhoA), 1.0);
    const double area = 3.14159265358979 * std::pow(radius * (1.0 + 0.5 * y), 2.0);
    const double expected = sphere * (1.0 + 2.632 * y) * area * rhoA / 2.0 * s * s;
    EXPECT_NEAR(a[2], -expected, 1e-4 * expected);
    EXPECT_EQ(a[0], 0.0f);
}

TEST(DragForceSetters, ScaleVelocityAndCaption)
{
    DragForce drag;
    using ReturnType = Merix::Core::Constants::ReturnType;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (const vec3d& refused :
        { vec3d(0.0, 1.0, 1.0), vec3d(1.0, -2.0, 1.0), vec3d(1.0, 1.0, 1e-15), vec3d(nan, 1.0, 1.0) })
        EXPECT_EQ(drag.setScale(refused), ReturnType::ReturnNotChanged) << refused[0] << refused[1] << refused[2];
    EXPECT_EQ(drag.scale(), vec3d(1.0, 1.0, 1.0));
    EXPECT_EQ(drag.setScale(vec3d(1.0, 2.0, 3.0)), ReturnType::ReturnSuccess);

    EXPECT_EQ(drag.rotationDraggerCaption(), "");
    int x = 0;
    int y = 0;
    int z = 0;
    float lastY = 0.0f;
    QObject::connect(&drag, &DragForce::velocityXChanged, [&](float) { ++x; });
    QObject::connect(&drag, &DragForce::velocityYChanged, [&](float v) {
        ++y;
        lastY = v;
    });
    QObject::connect(&drag, &DragForce::velocityZChanged, [&](float) { ++z; });
    drag.setVelocityY(0.0);
    EXPECT_EQ(x + y + z, 0) << "an unchanged component emits nothing";
    drag.setVelocityY(3.0);
    EXPECT_EQ(x, 1);
    EXPECT_EQ(y, 1);
    EXPECT_EQ(z, 1);
    EXPECT_EQ(lastY, 3.0f);
    EXPECT_EQ(drag.velocity(), vec3d(0.0, 3.0, 0.0));
    drag.setVelocity(vec3d(0.0, 3.0, 0.0));
    EXPECT_EQ(y, 1);
    const std::string caption = drag.rotationDraggerCaption();
    EXPECT_EQ(caption.rfind("global velocity: ", 0), 0u) << caption;
    EXPECT_NE(caption.find('3'), std::string::npos) << caption;
    const std::string unit = " " + Merix::Core::Units::Unit(units::velocity::meters_per_second {}).abbreviation();
    EXPECT_EQ(caption.substr(caption.size() - unit.size()), unit) << caption;
}

struct DragScene : Merix::Test::FieldScene
{ };

TEST_F(DragScene, RecordsAndGroupsFollowTheDragModel)
{
    auto* drag = create<DragForce>("Drag Force");
    ASSERT_NE(drag, nullptr);
    struct Record
    {
        const char* name;
        const char* display;
        const char* group;
        bool keyable;
    };
    const Record records[] = {
        { "velocity", "air velocity", "General", true },
        { "globalVelocity", "global velocity", "Information", false },
        { "applyForceEverywhere", "apply force everywhere", "General", true },
        { "cdCalculation", "drag model", "General", false },
        { "airDensity", "density", "Liu Model Settings", true },
        { "airDynamicViscosity", "dynamic viscosity", "Liu Model Settings", false },
        { "constantCd", "Cd", "Constant Cd Settings", true },
        { "terminalVelocity", "terminal velocity", "Terminal Velocity Settings", true },
        { "alpha", "force factor", "Force Factor Settings", true },
    };
    for (const Record& r : records) {
        const Merix::Core::PropertyMetaInfo* info = drag->propertyMetaInfo(QString::fromLatin1(r.name));
        ASSERT_NE(info, nullptr) << r.name;
        EXPECT_EQ(info->m_DisplayName, QString::fromLatin1(r.display)) << r.name;
        EXPECT_EQ(info->m_Group, QString::fromLatin1(r.group)) << r.name;
        EXPECT_EQ(info->m_Keyable, r.keyable) << r.name;
    }
    EXPECT_EQ(
        drag->propertyMetaInfo(QStringLiteral("airDynamicViscosity"))->m_Visibility, Merix::Core::Visibility::Advanced);
    EXPECT_EQ(drag->cdCalculation(), Model::LiuModel);

    const char* groups[]
        = { "Force Factor Settings", "Constant Cd Settings", "Terminal Velocity Settings", "Liu Model Settings" };
    struct Enabled
    {
        Model model;
        bool enabled[4];
    };
    const Enabled table[] = {
        { Model::Constant, { true, true, false, false } },
        { Model::TerminalVelocity, { true, false, true, false } },
        { Model::AutomaticViaTerminalVelocity, { true, false, false, false } },
        { Model::LiuModel, { false, false, false, true } },
    };
    for (const Enabled& row : table) {
        drag->setProperty("cdCalculation", QVariant::fromValue(row.model));
        for (int k = 0; k < 4; ++k)
            EXPECT_EQ(drag->isPropertyGroupEnabled(QString::fromLatin1(groups[k])), row.enabled[k])
                << static_cast<int>(row.model) << " " << groups[k];
    }
}

TEST_F(DragScene, ConnectsToLiquidsOnly)
{
    auto* liquid = create<Merix::Core::SphLiquidSolver>("Merix Solver");
    auto* solid = create<Merix::Core::Rigid>("Box");
    auto* drag = create<DragForce>("Drag Force");
    ASSERT_TRUE(liquid && solid && drag);
    EXPECT_THAT(fieldsOf(*liquid), testing::Contains(drag));
    EXPECT_THAT(fieldsOf(*solid), testing::Not(testing::Contains(drag)));
    EXPECT_FALSE(
        Merix::Core::ConnectionSlotInterface::tryConnect(&drag->forceFieldOutputSlot(), &solid->forceFieldInputSlot()));
}

} // namespace
} // namespace DragForceTest
