// The void solver: its settings, groups and hidden properties as made by name, its solver-graph steps, the coverage
// of its particles by liquids and solid boundaries from the stored neighbour lists, and the colouring by coverage.

#include "core/objects/property_meta_info.h"
#include "core/parallel/op_list.h"
#include "core/solvers/cohesion/position_correction_step.h"
#include "core/solvers/sph_void_solver.h"
#include "core/steps/composite_solver_steps.h"
#include "core/steps/particle_world_state.h"
#include "core/steps/solver_graph.h"

#include "common/expect_critical.h"
#include "solvers/merix_solver_test_support.h"
#include "solvers/sph_engine_support.h"
#include "solvers/sph_test_support.h"
#include "solvers/stored_lists_liquid.h"
#include "solvers/void_solver_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <numbers>
#include <stdexcept>
#include <vector>

using namespace Merix::Core;
using Merix::Math::vec3f;
using Merix::Test::Voids;
using Merix::Test::StoredLists::Plate;
using Merix::Test::StoredLists::TestLiquid;

namespace {

/// The cubic spline of reference spacing s in three dimensions, in double precision, per reference volume s³:
/// 8 s³ / (π h³) f(r / h), h = 2s.
double spline(double r, double s)
{
    const double h = 2.0 * s;
    const double q = r / h;
    const double f = q < 0.5 ? 6.0 * (q * q * q - q * q) + 1.0 : (q < 1.0 ? 2.0 * std::pow(1.0 - q, 3.0) : 0.0);
    return 8.0 * s * s * s / (std::numbers::pi * h * h * h) * f;
}

double sumAround(const vec3f& x, const std::vector<vec3f>& points, double s, double factor)
{
    double sum = 0.0;
    for (const vec3f& p : points)
        sum += spline((p - x).length(), s) * factor;
    return sum;
}

double mapped(double sum, double low = 0.3, double high = 0.95)
{
    const double o = (sum - low) / (high - low);
    return o >= 1.0 ? 0.0 : (o <= 0.0 ? 1.0 : 1.0 - o);
}

/// A cube of side³ points at `step`, its corner at `origin`.
std::vector<vec3f> cube(int side, float step, const vec3f& origin)
{
    std::vector<vec3f> points;
    for (int z = 0; z < side; ++z)
        for (int y = 0; y < side; ++y)
            for (int x = 0; x < side; ++x)
                points.push_back(
                    origin + vec3f(static_cast<float>(x), static_cast<float>(y), static_cast<float>(z)) * step);
    return points;
}

/// A liquid of the test's object mask.
class MaskedLiquid : public TestLiquid
{
public:
    MaskedLiquid(double spacing, std::uint32_t id, std::uint32_t mask)
        : TestLiquid(spacing, id)
    {
        m_objectMask = mask;
    }
};

} // namespace

// Settings.

TEST(SphVoidSolver, MadeByNameWithItsSettingsGroupsAndHiddenProperties)
{
    Merix::Test::MerixSolverScene host;
    auto* voids = dynamic_cast<SphVoidSolver*>(
        host.scene.createObject(QStringLiteral("Void Solver"), QStringLiteral("Voids"), Constants::InitMode::New, 0));
    ASSERT_NE(voids, nullptr);
    EXPECT_DOUBLE_EQ(voids->voidForceFactor(), 1.0);
    EXPECT_DOUBLE_EQ(voids->fluidDensityThresholdMin(), 0.3);
    EXPECT_DOUBLE_EQ(voids->fluidDensityThresholdMax(), 0.95);
    EXPECT_NE(voids->objectMask() & 512u, 0u);
    EXPECT_EQ(voids->objectMask() & 8u, 0u);
    EXPECT_FALSE(voids->supportsRefinement());
    EXPECT_FALSE(voids->thermallyInteractsWithOtherObjects());
    voids->setProperty("maxTimestep", 0.004);
    for (double asked : { 0.0, 1e-6, 0.004, 5.0, std::numeric_limits<double>::infinity() })
        EXPECT_DOUBLE_EQ(voids->computeRequiredTimestep(asked), 0.004) << asked;

    struct Setting
    {
        const char* name;
        const char* group;
        Visibility visibility;
    };
    for (const Setting& s : { Setting { "voidForceFactor", "Void Handling", Visibility::Standard },
             Setting { "fluidDensityThresholdMin", "Void handling", Visibility::Advanced },
             Setting { "fluidDensityThresholdMax", "Void handling", Visibility::Advanced } }) {
        PropertyMetaInfo* info = voids->propertyMetaInfo(QString::fromLatin1(s.name));
        ASSERT_NE(info, nullptr) << s.name;
        EXPECT_EQ(info->m_Group, QString::fromLatin1(s.group)) << s.name;
        EXPECT_EQ(info->m_Visibility, s.visibility) << s.name;
        EXPECT_FALSE(info->m_Keyable) << s.name;
    }
    // Written unchanged: no clamping and no check against the other threshold.
    voids->setProperty("fluidDensityThresholdMin", 2.0);
    EXPECT_DOUBLE_EQ(voids->fluidDensityThresholdMin(), 2.0);

    for (const char* hidden :
        { "enableDeterministicMode", "restDensity", "levelInterfaceGradientScale", "serializeVelocity" }) {
        PropertyMetaInfo* info = voids->propertyMetaInfo(QString::fromLatin1(hidden));
        ASSERT_NE(info, nullptr) << hidden;
        EXPECT_FALSE(info->m_ShowInPropertyEditor) << hidden;
        EXPECT_FALSE(info->m_Keyable) << hidden;
    }
    for (const char* group : { "Boundary Handling", "Deletion Criteria", "Density Computation" })
        EXPECT_FALSE(voids->isPropertyGroupEnabled(QString::fromLatin1(group))) << group;
    EXPECT_TRUE(voids->isPropertyGroupEnabled(QStringLiteral("Void Handling")));
}

// Steps.

TEST(SphVoidSolver, VoidSolversShareOneCoverageStepAndOnlyTheCreatorFollowsThePositionCorrection)
{
    Voids first;
    Voids second;
    SolverGraph graph;
    graph.getOrCreateSolverStep<PositionCorrectionStep>(PositionCorrectionStep::kName);
    first.setupSolverGraphBeforeTimestepComputation(graph);
    second.setupSolverGraphBeforeTimestepComputation(graph);
    auto* step = dynamic_cast<ComputeVoidCoverageStep*>(graph.findSolverStep("Void Coverage"));
    ASSERT_NE(step, nullptr);
    EXPECT_NE(graph.findSolverStep("Preprocess"), nullptr);
    EXPECT_EQ(step->voidSolver(), &first);
    EXPECT_EQ(step->instances().size(), 2u);
    ASSERT_EQ(step->dependencies().count("Preprocess"), 1u);
    EXPECT_EQ(step->dependencies().at("Preprocess"), DependencyFlags::None);
    graph.generateOrderedSolverSteps();
    auto* correction = dynamic_cast<PositionCorrectionStep*>(graph.findSolverStep(PositionCorrectionStep::kName));
    ASSERT_EQ(correction->extraQueueFactories.size(), 1u);

    // The registered pass is the creator's: it writes the first solver's coverage only.
    first.place({ vec3f() });
    second.place({ vec3f() });
    first.coverage(0) = -1.0f;
    second.coverage(0) = -1.0f;
    ParticleWorldState state;
    correction->extraQueueFactories[0](state)->execute();
    EXPECT_EQ(first.coverage(0), 1.0f);
    EXPECT_EQ(second.coverage(0), -1.0f);
    // The step itself runs both passes merged.
    second.coverage(0) = -1.0f;
    step->execute(state);
    EXPECT_EQ(second.coverage(0), 1.0f);

    // Without a position correction the graph still orders, and nothing else is touched.
    SolverGraph plain;
    first.setupSolverGraphBeforeTimestepComputation(plain);
    plain.generateOrderedSolverSteps();
    EXPECT_EQ(plain.orderedSteps().size(), 2u);

    SolverGraph clash;
    clash.getOrCreateSolverStep<CompositeSynchronizedSolverStep>("Void Coverage");
    Merix::Test::expectCriticalThrow<std::runtime_error>(
        [&] { first.setupSolverGraphBeforeTimestepComputation(clash); },
        "A solver step with the name Void Coverage already exists, but has the wrong type!");
}

// Coverage.

TEST(SphVoidSolver, TheSumMapsToCoverageBetweenTheThresholds)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case
    {
        float sum, low, high, coverage;
    };
    const Case cases[] = {
        { 0.0f, 0.3f, 0.95f, 1.0f }, // nothing around: empty void
        { 0.3f, 0.3f, 0.95f, 1.0f },
        { 0.1f, 0.3f, 0.95f, 1.0f },
        { 0.95f, 0.3f, 0.95f, 0.0f },
        { 3.0f, 0.3f, 0.95f, 0.0f },
        { 0.5f, 0.5f, 0.5f, 0.0f }, // equal thresholds: 0/0 counts as filled
        { 0.6f, 0.5f, 0.5f, 0.0f },
        { 0.4f, 0.5f, 0.5f, 1.0f },
        { 1.0f, 0.95f, 0.3f, 1.0f }, // reversed thresholds reverse the mapping
        { 0.2f, 0.95f, 0.3f, 0.0f },
        { nan, 0.3f, 0.95f, 0.0f },
    };
    for (const Case& c : cases)
        EXPECT_EQ(SphVoidSolver::coverageFromSum(c.sum, c.low, c.high), c.coverage)
            << c.sum << " in " << c.low << " … " << c.high;
    EXPECT_NEAR(SphVoidSolver::coverageFromSum(0.625f, 0.3f, 0.95f), 0.5f, 1e-6f);
}

TEST(SphVoidSolver, LiquidOfTheVoidsSpacingCoversWithTheOwnKernelAndOnlyLiquidsCount)
{
    Merix::Test::NeighborPoolScope pools;
    TestLiquid liquid(0.1, 1);
    const std::vector<vec3f> points = cube(3, 0.1f, vec3f(-0.1f, -0.1f, -0.1f));
    liquid.place(points);
    // Particles that are not liquid (here a solid volume's mask) weigh nothing, whatever lies in their lists.
    MaskedLiquid solidVolume(0.1, 2, 32);
    solidVolume.place(points);

    Voids voids(0.1);
    const vec3f x0(0.15f, 0.0f, 0.0f);
    voids.place({ x0, vec3f(5.0f, 0.0f, 0.0f), vec3f(0.05f, 0.0f, 0.0f) });
    voids.listOwn();
    voids.list(0, { &liquid });
    voids.list(2, { &solidVolume });
    auto queue = voids.pass();
    queue->execute();

    const double sum = sumAround(x0, points, 0.1, 1.0);
    ASSERT_GT(sum, 0.3);
    ASSERT_LT(sum, 0.95) << "the fixture lies between the thresholds";
    EXPECT_NEAR(voids.coverage(0), mapped(sum), 1e-5);
    EXPECT_EQ(voids.coverage(1), 1.0f) << "no neighbours: empty void; void particles never cover each other";
    EXPECT_EQ(voids.coverage(2), 1.0f);

    // The same queue again reads the positions of its own run.
    std::vector<vec3f> moved = points;
    for (std::size_t j = 0; j < moved.size(); ++j) {
        moved[j] = moved[j] + vec3f(0.08f, 0.0f, 0.0f);
        liquid.position(j) = moved[j];
    }
    queue->execute();
    EXPECT_NEAR(voids.coverage(0), mapped(sumAround(x0, moved, 0.1, 1.0)), 1e-5);
    EXPECT_GT(std::abs(voids.coverage(0) - mapped(sum)), 1e-3);
}

TEST(SphVoidSolver, LiquidOfAnotherSpacingCoversWithThePairwiseKernelOrIsLeftOut)
{
    Merix::Test::NeighborPoolScope pools;
    TestLiquid fine(0.05, 7);
    const std::vector<vec3f> points = cube(5, 0.05f, vec3f(-0.1f, -0.1f, -0.1f));
    fine.place(points);
    Voids voids(0.1);
    const vec3f x0(0.12f, 0.0f, 0.0f);
    voids.place({ x0 });
    voids.list(0, { &fine });

    // No pairwise kernel for that liquid: its list cannot be weighed and is left out.
    voids.run();
    EXPECT_EQ(voids.coverage(0), 1.0f);

    const double pair = 0.082; // max(0.64 · 0.1 + 0.36 · 0.05, 0.82 · 0.1)
    voids.addPairwiseKernel(&fine, SphSolver::pairSpacing(0.1, 0.05));
    voids.run();
    const double d = std::pow(0.05, 3.0) / std::pow(pair, 3.0);
    const double sum = sumAround(x0, points, pair, d);
    ASSERT_GT(sum, 0.3);
    ASSERT_LT(sum, 0.95);
    EXPECT_NEAR(voids.coverage(0), mapped(sum), 1e-4);
}

TEST(SphVoidSolver, SolidBoundariesCoverWithTheirVolumeScalesAndTheSamplingsArea)
{
    Merix::Test::NeighborPoolScope pools;
    struct Case
    {
        double plateSpacing;
        bool noBoundaryGap;
    };
    // Sampling spacing equal to the rigid comparison spacing (g = 1), coarser (g = 4), and with no gap, where the
    // comparison spacing is half the void's.
    for (const Case& c : { Case { 0.1, false }, Case { 0.2, false }, Case { 0.05, true }, Case { 0.1, true } }) {
        const std::vector<vec3f> samples = Merix::Test::StoredLists::plateSamples(5, 0.05f);
        Plate plate(c.plateSpacing, samples);
        const float scale = 0.5f;
        for (std::size_t k = 0; k < samples.size(); ++k)
            plate.cell->volumeScales()[k] = scale;
        Voids voids(0.1);
        voids.setNoBoundaryGap(c.noBoundaryGap);
        const vec3f x0(0.0f, 0.0f, 0.06f);
        voids.place({ x0, x0 });
        voids.list(0, {}, { plate.cell });
        voids.setFluidDensityThresholdMin(0.0);
        voids.setFluidDensityThresholdMax(10.0);
        voids.run();
        const double reference = c.noBoundaryGap ? 0.05 : 0.1;
        const double t = plate.cell->sampling()->getSpacing();
        const double g = t == reference ? 1.0 : (t / reference) * (t / reference);
        const double sum = sumAround(x0, samples, reference, scale * g);
        ASSERT_GT(sum, 0.0);
        EXPECT_NEAR(voids.coverage(0), 1.0 - sum / 10.0, 1e-6) << c.plateSpacing << " " << c.noBoundaryGap;

        // A cell whose mask is 0 weighs nothing.
        plate.cell->setObjectMask(0);
        voids.run();
        EXPECT_EQ(voids.coverage(0), 1.0f);
    }
}

TEST(SphVoidSolver, AnEmptySolverBuildsAPassThatDoesNothing)
{
    Voids voids;
    voids.place({});
    auto queue = voids.pass();
    ASSERT_NE(queue, nullptr);
    queue->execute();
    EXPECT_EQ(voids.getNumParticles(), 0u);
}

// Colouring.

TEST(SphVoidSolver, ColoursByCoverageOverItsRange)
{
    Voids voids;
    voids.place({ vec3f(), vec3f(1.0f, 0.0f, 0.0f), vec3f(2.0f, 0.0f, 0.0f) });
    voids.coverage(0) = 0.5f;
    voids.coverage(1) = 0.2f;
    voids.coverage(2) = 0.7f;
    voids.setColoring(ParticleSolver::DensityBased);
    voids.colorizeParticles();
    EXPECT_EQ(voids.getColorGradientLabel(), QStringLiteral("Density"));
    EXPECT_FLOAT_EQ(static_cast<float>(voids.minColoringRange()), 0.2f);
    EXPECT_FLOAT_EQ(static_cast<float>(voids.maxColoringRange()), 0.7f);
}
