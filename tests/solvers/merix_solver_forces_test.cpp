// The main liquid's continuum-surface-stress tension and its explicit acceleration pass (viscosity and cohesion,
// force fields, surface tension) with the largest acceleration and the viscosity time-step limit it reduces.

#include "common/max_threads_guard.h"
#include "common/message_capture.h"
#include "core/fields/gravity.h"
#include "core/objects/connection_slot_interface.h"
#include "core/parallel/merged_execution.h"
#include "core/parallel/op_list.h"
#include "core/solvers/eos_sph_solver.h"
#include "core/steps/particle_world_state.h"
#include "solvers/exchange_support.h"
#include "solvers/merix_forces_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

using namespace Merix::Core;
using Merix::Math::vec3d;
using Merix::Math::vec3f;
using Merix::Test::ForceLiquid;
using Merix::Test::MessageCapture;
using Merix::Test::NeighborPoolScope;
using Cohesion = SphLiquidSolver::CohesionModel;

// Named, so that the helpers do not meet those of other tests in a unity build.
namespace MerixForcesTest {

namespace {

/// σ 0.072 / ρ0 1000 times the cubic-spline gradient 2.3873241 of a pair 0.1 apart (q = 0.5).
constexpr float kPairTension = 1.7188734e-4f;

void expectNear(const vec3f& actual, const vec3f& expected, float tolerance)
{
    for (int k = 0; k < 3; ++k)
        EXPECT_NEAR(actual[k], expected[k], tolerance) << "component " << k;
}

/// Particle 0 at the origin and particle 1 at `at`, each in the other's own list, with the gradients given.
void placePair(ForceLiquid& liquid, const vec3f& nI, const vec3f& nJ, const vec3f& at = vec3f(0.1f, 0.0f, 0.0f))
{
    liquid.place({ vec3f(0.0f, 0.0f, 0.0f), at });
    liquid.linkOwn(0, 1);
    liquid.linkOwn(1, 0);
    liquid.finalizeLists();
    liquid.gradient(0) = nI;
    liquid.gradient(1) = nJ;
}

/// A field whose acceleration at a particle is minus its position (and nothing uniform).
class SpringField : public ForceField
{
public:
    vec3d acceleration() const override { return vec3d(); }
    vec3d acceleration(const vec3d& position, const vec3d&) const override { return -1.0 * position; }
};

/// The per-step preparation the explicit pass relies on: models and viscosity sources.
void prepareStep(ForceLiquid& liquid)
{
    liquid.preprocess();
    ParticleWorldState state;
    if (std::unique_ptr<ParallelUtils::AbstractQueue> list = liquid.fillViscosityBuffer(state))
        list->execute();
}

void runExplicitPass(ForceLiquid& liquid, ParticleWorldState& state)
{
    liquid.computeExplicitAccelerationsFluid(state)->execute();
}

} // namespace

// Surface tension.

TEST(SurfaceTension, APairFollowsTheStressOfBothGradientsWithThresholdsForTheParticleOnly)
{
    const float tiny = 9.9e-7f;
    struct Case
    {
        const char* name;
        vec3f nI;
        vec3f nJ;
        float expected;
    };
    const Case cases[] = {
        { "neighbour's tensor only", vec3f(0.0f, 0.0f, 0.0f), vec3f(0.0f, 0.0f, 1.0f), kPairTension },
        { "particle's tensor only", vec3f(0.0f, 0.0f, 1.0f), vec3f(0.0f, 0.0f, 0.0f), kPairTension },
        { "both", vec3f(0.0f, 0.0f, 1.0f), vec3f(0.0f, 0.0f, 1.0f), 2.0f * kPairTension },
        { "normals along the pair", vec3f(1.0f, 0.0f, 0.0f), vec3f(2.0f, 0.0f, 0.0f), 0.0f },
        { "no gradients", vec3f(0.0f, 0.0f, 0.0f), vec3f(0.0f, 0.0f, 0.0f), 0.0f },
        { "particle at 1e-6 counts", vec3f(0.0f, 0.0f, 1e-6f), vec3f(0.0f, 0.0f, 0.0f), 1e-6f * kPairTension },
        { "particle below 1e-6 does not", vec3f(0.0f, 0.0f, tiny), vec3f(0.0f, 0.0f, 0.0f), 0.0f },
        { "neighbour below 1e-6 does", vec3f(0.0f, 0.0f, 0.0f), vec3f(0.0f, 0.0f, tiny), tiny * kPairTension },
        { "both below 1e-6: the neighbour's", vec3f(0.0f, 0.0f, tiny), vec3f(0.0f, 0.0f, tiny), tiny * kPairTension },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NeighborPoolScope pool;
        ForceLiquid liquid;
        placePair(liquid, c.nI, c.nJ);
        const vec3f a = liquid.computeSurfaceTension_FluidParticle(0);
        EXPECT_NEAR(a[0], c.expected, 1e-5f * c.expected);
        EXPECT_EQ(a[1], 0.0f);
        EXPECT_EQ(a[2], 0.0f);
    }
}

TEST(SurfaceTension, ScalesWithTheParticlesOwnCoefficientAndStopsAtTheKernelsEdge)
{
    NeighborPoolScope pool;
    ForceLiquid liquid;
    placePair(liquid, vec3f(0.0f, 0.0f, 0.0f), vec3f(0.0f, 0.0f, 1.0f));
    liquid.setSurfaceTensionCoefficient(0.144);
    EXPECT_NEAR(liquid.computeSurfaceTension_FluidParticle(0)[0], 2.0f * kPairTension, 1e-9f);
    liquid.setRestDensity(500.0);
    EXPECT_NEAR(liquid.computeSurfaceTension_FluidParticle(0)[0], 4.0f * kPairTension, 2e-9f);

    for (const vec3f& at : { vec3f(0.0f, 0.0f, 0.0f), vec3f(0.2f, 0.0f, 0.0f), vec3f(0.5f, 0.0f, 0.0f) }) {
        ForceLiquid apart;
        placePair(apart, vec3f(0.0f, 0.0f, 1.0f), vec3f(0.0f, 0.0f, 1.0f), at);
        EXPECT_EQ(apart.computeSurfaceTension_FluidParticle(0), vec3f(0.0f, 0.0f, 0.0f)) << at[0];
    }
}

TEST(SurfaceTension, AUniformGradientOverARegularLatticeBalances)
{
    NeighborPoolScope pool;
    ForceLiquid liquid;
    std::vector<vec3f> points;
    for (int z = 0; z < 5; ++z)
        for (int y = 0; y < 5; ++y)
            for (int x = 0; x < 5; ++x)
                points.emplace_back(
                    0.1f * static_cast<float>(x), 0.1f * static_cast<float>(y), 0.1f * static_cast<float>(z));
    liquid.place(points);
    liquid.linkAllOwn();
    liquid.finalizeLists();
    for (std::size_t i = 0; i < points.size(); ++i)
        liquid.gradient(i) = vec3f(0.0f, 0.0f, 3.0f);
    // The centre; a corner particle, whose neighbours lie on one side, is pulled.
    EXPECT_LT(liquid.computeSurfaceTension_FluidParticle(62).length(), 1e-3f * kPairTension);
    EXPECT_GT(liquid.computeSurfaceTension_FluidParticle(0).length(), 0.1f * kPairTension);
}

TEST(SurfaceTension, OtherLiquidsCountWithOrWithoutGradientsAndOtherKindsNever)
{
    struct Case
    {
        const char* name;
        std::uint32_t mask;
        bool css;
        bool samePhaseMaster;
        float expected;
    };
    // Particle i carries (0, 0, 1), the neighbour's particle, 0.1 away, (0, 0, 1) where it has gradients.
    const Case cases[] = {
        { "main liquid with CSS", 0x0B, true, false, 2.0f * kPairTension },
        { "main liquid without CSS: enters G only", 0x0B, false, false, kPairTension },
        { "own resolution level", 0x0B, true, true, 2.0f * kPairTension },
        { "snow", 0x10, true, false, 0.0f },
        { "solid volume", 0x20, true, false, 0.0f },
        { "void particles", 0x200, true, false, 0.0f },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NeighborPoolScope pool;
        ForceLiquid liquid;
        ForceLiquid other(0.1, 2, c.css ? Cohesion::CSS : Cohesion::None);
        other.setMask(c.mask);
        if (c.samePhaseMaster)
            other.m_phaseMaster = &liquid;
        liquid.place({ vec3f(0.0f, 0.0f, 0.0f) });
        other.place({ vec3f(0.1f, 0.0f, 0.0f) });
        if (c.css)
            other.gradient(0) = vec3f(0.0f, 0.0f, 1.0f);
        liquid.gradient(0) = vec3f(0.0f, 0.0f, 1.0f);
        liquid.linkFluid(0, other);
        liquid.finalizeLists();
        expectNear(liquid.computeSurfaceTension_FluidParticle(0), vec3f(c.expected, 0.0f, 0.0f), 1e-9f);
    }
}

TEST(SurfaceTension, AnEquationOfStateLiquidEntersTheGradientSumWithoutATensorAndSolidsNever)
{
    NeighborPoolScope pool;
    ForceLiquid liquid;
    EosSphSolver eos;
    eos.setSpacing(0.1);
    ASSERT_NE(eos.objectMask() & 0x08u, 0u);
    eos.resizeParticlesVector(1, false);
    eos.particleColumns().getTypedBuffer<vec3f>("Position")->typedData()[0] = vec3f(0.1f, 0.0f, 0.0f);
    Merix::Test::SampleCell samples({ vec3f(-0.05f, 0.0f, 0.0f), vec3f(0.0f, 0.05f, 0.0f) });
    liquid.place({ vec3f(0.0f, 0.0f, 0.0f) });
    liquid.gradient(0) = vec3f(0.0f, 0.0f, 1.0f);
    liquid.linkFluid(0, eos);
    liquid.linkRigid(0, *samples.cell);
    liquid.finalizeLists();
    expectNear(liquid.computeSurfaceTension_FluidParticle(0), vec3f(kPairTension, 0.0f, 0.0f), 1e-9f);
}

TEST(SurfaceTension, BetweenSpacingsTheInterfaceFactorScalesTheCoupling)
{
    NeighborPoolScope pool;
    ForceLiquid liquid(0.1, 1);
    ForceLiquid fine(0.05, 2);
    liquid.addPairwiseKernel(&fine, SphSolver::pairSpacing(0.1, 0.05));
    liquid.setMixedSpacing(true);
    liquid.place({ vec3f(0.0f, 0.0f, 0.0f), vec3f(-0.1f, 0.0f, 0.0f) });
    fine.place({ vec3f(0.082f, 0.0f, 0.0f) });
    liquid.linkOwn(0, 1);
    liquid.linkFluid(0, fine);
    liquid.finalizeLists();
    liquid.gradient(0) = vec3f(0.0f, 0.0f, 1.0f);
    liquid.gradient(1) = vec3f(0.0f, 0.0f, 1.0f);
    fine.gradient(0) = vec3f(0.0f, 0.0f, 1.0f);

    // The own neighbour at −x gives −2 kPairTension along x; the finer one at +x pulls back, scaled by the factor.
    const float coupled = liquid.computeSurfaceTension_FluidParticle(0)[0];
    liquid.setProperty("levelInterfaceGradientScale", 0.0);
    EXPECT_NEAR(liquid.computeSurfaceTension_FluidParticle(0)[0], -2.0f * kPairTension, 1e-9f);
    liquid.setProperty("levelInterfaceGradientScale", 2.08);
    const float doubled = liquid.computeSurfaceTension_FluidParticle(0)[0];
    EXPECT_GT(coupled, -2.0f * kPairTension);
    EXPECT_NEAR(doubled + 2.0f * kPairTension, 2.0f * (coupled + 2.0f * kPairTension), 1e-9f);
}

TEST(SurfaceTension, AnUnknownKernelFamilyOrAMissingPairwiseKernelAddsNothing)
{
    // A stored family outside the enumeration (a script can write one) never indexes the kernel sets.
    {
        NeighborPoolScope pool;
        ForceLiquid liquid;
        placePair(liquid, vec3f(0.0f, 0.0f, 0.0f), vec3f(0.0f, 0.0f, 1.0f));
        liquid.setProperty("densityKernelType", QVariant::fromValue(static_cast<SphSolver::DensityKernelType>(7)));
        EXPECT_EQ(liquid.computeSurfaceTension_FluidParticle(0), vec3f(0.0f, 0.0f, 0.0f));
    }
    // A finer liquid without a pairwise kernel is left out; the explicit pass warns once per run.
    NeighborPoolScope pool;
    ForceLiquid liquid(0.1, 1);
    ForceLiquid fine(0.05, 2);
    liquid.setMixedSpacing(true);
    liquid.place({ vec3f(0.0f, 0.0f, 0.0f), vec3f(-0.1f, 0.0f, 0.0f) });
    fine.place({ vec3f(0.05f, 0.0f, 0.0f) });
    liquid.linkOwn(0, 1);
    liquid.linkFluid(0, fine);
    liquid.finalizeLists();
    liquid.gradient(0) = vec3f(0.0f, 0.0f, 1.0f);
    liquid.gradient(1) = vec3f(0.0f, 0.0f, 1.0f);
    fine.gradient(0) = vec3f(0.0f, 0.0f, 1.0f);
    EXPECT_NEAR(liquid.computeSurfaceTension_FluidParticle(0)[0], -2.0f * kPairTension, 1e-9f);
    prepareStep(liquid);
    ParticleWorldState state;
    MessageCapture capture;
    for (int run = 1; run <= 2; ++run) {
        runExplicitPass(liquid, state);
        int warnings = 0;
        for (const QString& text : capture.texts(QtWarningMsg))
            warnings += text.contains(QStringLiteral("left out of the surface tension")) ? 1 : 0;
        EXPECT_EQ(warnings, run) << "one warning per run, not per particle";
    }
}

// The explicit pass.

TEST(ExplicitAccelerations, FlaggedParticlesGetNothingAndStayOutOfTheReductions)
{
    NeighborPoolScope pool;
    ForceLiquid liquid(0.1, 1, Cohesion::None);
    SpringField spring;
    ConnectionSlotInterface::connect_throw(&spring.forceFieldOutputSlot(), &liquid.forceFieldInputSlot());
    // Flags 0x00 and 0x04 take part; 0x01, 0x02, 0x03 and 0x40 do not, however far out the spring pulls them.
    const std::uint8_t flags[] = { 0x00, 0x04, 0x01, 0x02, 0x03, 0x40 };
    std::vector<vec3f> points;
    for (int k = 0; k < 6; ++k)
        points.emplace_back(k < 2 ? static_cast<float>(k + 1) : 10.0f * static_cast<float>(k), 0.0f, 0.0f);
    liquid.place(points);
    liquid.finalizeLists();
    for (std::size_t i = 0; i < 6; ++i) {
        liquid.flag(i) = flags[i];
        liquid.acceleration(i) = vec3f(5.0f, 5.0f, 5.0f);
    }
    prepareStep(liquid);
    liquid.setMaxTimestep(0.02);
    ParticleWorldState state;
    for (int run = 0; run < 2; ++run) {
        runExplicitPass(liquid, state);
        EXPECT_EQ(liquid.acceleration(0), vec3f(-1.0f, 0.0f, 0.0f));
        EXPECT_EQ(liquid.acceleration(1), vec3f(-2.0f, 0.0f, 0.0f));
        for (std::size_t i = 2; i < 6; ++i)
            EXPECT_EQ(liquid.acceleration(i), vec3f(0.0f, 0.0f, 0.0f)) << i;
        EXPECT_EQ(liquid.maxAcceleration(), 2.0) << "run " << run;
        EXPECT_EQ(liquid.viscosityTimestepLimit(), 0.02);
    }
}

TEST(ExplicitAccelerations, GravityAloneGivesGAndLeavesTheViscosityLimitAtTheMaximumStep)
{
    NeighborPoolScope pool;
    ForceLiquid liquid(0.1, 1, Cohesion::None);
    Gravity gravity;
    ConnectionSlotInterface::connect_throw(&gravity.forceFieldOutputSlot(), &liquid.forceFieldInputSlot());
    liquid.place({ vec3f(0.0f, 0.0f, 0.0f), vec3f(1.0f, 0.0f, 0.0f), vec3f(2.0f, 0.0f, 0.0f) });
    liquid.finalizeLists();
    prepareStep(liquid);
    ParticleWorldState state;
    runExplicitPass(liquid, state);
    for (std::size_t i = 0; i < 3; ++i)
        EXPECT_EQ(liquid.acceleration(i), vec3f(0.0f, 0.0f, -9.81f)) << i;
    EXPECT_NEAR(liquid.maxAcceleration(), 9.81, 1e-6);
    EXPECT_EQ(liquid.viscosityTimestepLimit(), liquid.maxTimestep());

    // Without particles nothing is summed: both values at their starts.
    liquid.place({});
    runExplicitPass(liquid, state);
    EXPECT_EQ(liquid.maxAcceleration(), 0.0);
    EXPECT_EQ(liquid.viscosityTimestepLimit(), liquid.maxTimestep());
}

TEST(ExplicitAccelerations, SumsViscositySurfaceTensionAndFieldsAndLimitsTheStepByTheViscousPart)
{
    NeighborPoolScope pool;
    ForceLiquid liquid;
    Gravity gravity;
    ConnectionSlotInterface::connect_throw(&gravity.forceFieldOutputSlot(), &liquid.forceFieldInputSlot());
    placePair(liquid, vec3f(0.0f, 0.0f, 0.0f), vec3f(0.0f, 0.0f, 1.0f));
    liquid.velocity(1) = vec3f(0.0f, 0.5f, 0.0f);
    liquid.setDynamicShearViscosity(50.0);
    prepareStep(liquid);
    liquid.setMaxTimestep(1.0);
    const SphLiquidSolver::ViscousCohesiveAcceleration viscous = liquid.viscosityAndCohesionAcceleration(0);
    ASSERT_GT(viscous.acceleration.length(), 0.0f);
    const vec3f surface = liquid.computeSurfaceTension_FluidParticle(0);
    ASSERT_GT(surface[0], 0.0f);

    ParticleWorldState state;
    runExplicitPass(liquid, state);
    EXPECT_EQ(liquid.acceleration(0), (viscous.acceleration + vec3f(0.0f, 0.0f, -9.81f)) + surface);
    const double measure
        = std::min(viscous.timestepMeasure, liquid.viscosityAndCohesionAcceleration(1).timestepMeasure);
    EXPECT_DOUBLE_EQ(liquid.viscosityTimestepLimit(), 0.5 * std::sqrt(measure));
    EXPECT_LT(liquid.viscosityTimestepLimit(), 1.0);
    EXPECT_NEAR(
        liquid.maxAcceleration(), std::max(liquid.acceleration(0).length(), liquid.acceleration(1).length()), 1e-5);

    // Without CSS the same pair gets no surface tension.
    liquid.setCohesionModel(Cohesion::None);
    prepareStep(liquid);
    runExplicitPass(liquid, state);
    EXPECT_EQ(
        liquid.acceleration(0), liquid.viscosityAndCohesionAcceleration(0).acceleration + vec3f(0.0f, 0.0f, -9.81f));
}

TEST(ExplicitAccelerations, BorderParticlesAfterTheExchangeGetWhatASinglePassGives)
{
    Merix::Test::MaxThreadsGuard threads(4);
    NeighborPoolScope pool;
    ForceLiquid liquid;
    Gravity gravity;
    ConnectionSlotInterface::connect_throw(&gravity.forceFieldOutputSlot(), &liquid.forceFieldInputSlot());
    std::vector<vec3f> points;
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x)
            points.emplace_back(0.1f * static_cast<float>(x), 0.1f * static_cast<float>(y), 0.0f);
    liquid.place(points);
    liquid.linkAllOwn();
    liquid.finalizeLists();
    for (std::size_t i = 0; i < points.size(); ++i) {
        liquid.gradient(i) = vec3f(0.0f, points[i][1], 1.0f);
        liquid.velocity(i) = vec3f(points[i][1], 0.0f, 0.0f);
    }
    prepareStep(liquid);
    liquid.setMaxTimestep(1.0);

    ParticleWorldState plain;
    runExplicitPass(liquid, plain);
    std::vector<vec3f> single;
    for (std::size_t i = 0; i < points.size(); ++i)
        single.push_back(liquid.acceleration(i));
    const double maxAcceleration = liquid.maxAcceleration();
    const double limit = liquid.viscosityTimestepLimit();

    for (const std::uint32_t i : { 2u, 5u, 11u })
        liquid.m_ownNeighbors[i].m_flags |= NeighborIndices::Remote;
    liquid.m_borderParticleIndices = { 2, 5, 11 };
    Merix::Test::ExchangingState exchange;
    for (std::size_t i = 0; i < points.size(); ++i)
        liquid.acceleration(i) = vec3f(9.0f, 9.0f, 9.0f);
    runExplicitPass(liquid, exchange.state);
    const std::vector<std::string> requested(exchange.log.begin(), exchange.log.begin() + 4);
    EXPECT_EQ(requested,
        (std::vector<std::string> { "request Velocity 1", "request shear viscosity 1", "request bullk viscosity 1",
            "request color gradient 1" }));
    for (std::size_t i = 0; i < points.size(); ++i)
        EXPECT_EQ(liquid.acceleration(i), single[i]) << i;
    EXPECT_EQ(liquid.maxAcceleration(), maxAcceleration);
    EXPECT_EQ(liquid.viscosityTimestepLimit(), limit);
}

TEST(ExplicitAccelerations, TwoLiquidsRunTogetherAsTheStepRunsThemGetWhatEachRunAloneGives)
{
    // The liquids' composite step hands both liquids' lists to one merged execution: their maps share the team's
    // chunks and their folds run together, which must change no gradient, acceleration or reduction.
    Merix::Test::MaxThreadsGuard threads(4);
    NeighborPoolScope pool;
    ForceLiquid a(0.1, 1);
    ForceLiquid b(0.1, 2);
    Gravity gravity;
    std::array<ForceLiquid*, 2> liquids { &a, &b };
    for (int k = 0; k < 2; ++k) {
        std::vector<vec3f> points;
        for (int z = 0; z < 3; ++z)
            for (int y = 0; y < 6; ++y)
                for (int x = 0; x < 3; ++x)
                    points.emplace_back(0.1f * static_cast<float>(x + 3 * k), 0.1f * static_cast<float>(y),
                        0.1f * static_cast<float>(z) + 0.01f * static_cast<float>(y % 2));
        ForceLiquid& liquid = *liquids[k];
        liquid.place(points);
        for (std::size_t i = 0; i < points.size(); ++i)
            liquid.velocity(i) = vec3f(points[i][1], 0.1f * points[i][0], 0.0f);
        ConnectionSlotInterface::connect_throw(&gravity.forceFieldOutputSlot(), &liquid.forceFieldInputSlot());
    }
    for (int k = 0; k < 2; ++k) {
        ForceLiquid& liquid = *liquids[k];
        liquid.linkAllOwn();
        for (std::size_t i = 0; i < liquid.getNumParticles(); ++i)
            liquid.linkFluid(i, *liquids[1 - k]);
        liquid.finalizeLists();
        liquid.setDynamicShearViscosity(50.0);
        prepareStep(liquid);
        liquid.setMaxTimestep(1.0);
    }

    struct Results
    {
        std::vector<vec3f> gradients;
        std::vector<vec3f> accelerations;
        std::vector<double> maxAccelerations;
        std::vector<double> limits;
    };
    const auto run = [&](bool merged) {
        ParticleWorldState state;
        const auto pass = [&](auto&& build) {
            std::vector<std::unique_ptr<ParallelUtils::AbstractQueue>> queues;
            for (ForceLiquid* liquid : liquids)
                queues.push_back(build(*liquid));
            if (merged) {
                ParallelUtils::mergedExecution(queues);
                return;
            }
            for (const std::unique_ptr<ParallelUtils::AbstractQueue>& queue : queues)
                queue->execute();
        };
        for (ForceLiquid* liquid : liquids)
            for (std::size_t i = 0; i < liquid->getNumParticles(); ++i) {
                liquid->gradient(i) = vec3f(7.0f, 7.0f, 7.0f);
                liquid->acceleration(i) = vec3f(9.0f, 9.0f, 9.0f);
            }
        pass([&](ForceLiquid& liquid) { return liquid.computeColorGradientFluid(state); });
        pass([&](ForceLiquid& liquid) { return liquid.computeExplicitAccelerationsFluid(state); });
        Results results;
        for (ForceLiquid* liquid : liquids) {
            for (std::size_t i = 0; i < liquid->getNumParticles(); ++i) {
                results.gradients.push_back(liquid->gradient(i));
                results.accelerations.push_back(liquid->acceleration(i));
            }
            results.maxAccelerations.push_back(liquid->maxAcceleration());
            results.limits.push_back(liquid->viscosityTimestepLimit());
        }
        return results;
    };
    const Results alone = run(false);
    const Results together = run(true);
    // The fixture has an interface: the gradients there are not zero, and the surface tension acts.
    float largest = 0.0f;
    for (const vec3f& n : alone.gradients)
        largest = std::max(largest, n.length());
    ASSERT_GT(largest, 0.1f);
    EXPECT_EQ(together.gradients, alone.gradients);
    EXPECT_EQ(together.accelerations, alone.accelerations);
    EXPECT_EQ(together.maxAccelerations, alone.maxAccelerations);
    EXPECT_EQ(together.limits, alone.limits);
    EXPECT_LT(alone.limits[0], 1.0);
}

TEST(ExplicitAccelerations, ConsoleDebugLogsOneInformationLinePerRun)
{
    NeighborPoolScope pool;
    ForceLiquid liquid(0.1, 1, Cohesion::None);
    Gravity gravity;
    ConnectionSlotInterface::connect_throw(&gravity.forceFieldOutputSlot(), &liquid.forceFieldInputSlot());
    liquid.place({ vec3f(0.0f, 0.0f, 0.0f), vec3f(1.0f, 0.0f, 0.0f) });
    liquid.finalizeLists();
    prepareStep(liquid);
    liquid.setMaxTimestep(0.01);
    ParticleWorldState state;
    for (const bool debug : { false, true }) {
        liquid.setProperty("consoleDebug", debug);
        MessageCapture capture;
        runExplicitPass(liquid, state);
        runExplicitPass(liquid, state);
        const std::vector<QString> lines = capture.texts(QtInfoMsg);
        if (!debug) {
            EXPECT_TRUE(lines.empty());
            continue;
        }
        ASSERT_EQ(lines.size(), 2u) << "one line per run";
        for (const QString& line : lines)
            EXPECT_EQ(line.toStdString(), "m_MaxAccel from explicit forces is  9.81 minimum ts for viscosity  0.01");
    }
}

TEST(ExplicitAccelerations, CssChosenAfterPreparationStillFindsItsColumn)
{
    NeighborPoolScope pool;
    ForceLiquid liquid(0.1, 1, Cohesion::None);
    liquid.place({ vec3f(0.0f, 0.0f, 0.0f), vec3f(0.1f, 0.0f, 0.0f) });
    liquid.linkOwn(0, 1);
    liquid.finalizeLists();
    prepareStep(liquid);
    liquid.setCohesionModel(Cohesion::CSS);
    ParticleWorldState state;
    runExplicitPass(liquid, state);
    EXPECT_EQ(liquid.acceleration(0), liquid.viscosityAndCohesionAcceleration(0).acceleration);
}

} // namespace MerixForcesTest
