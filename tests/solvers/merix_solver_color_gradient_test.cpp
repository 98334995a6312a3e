// The main liquid's colour gradients towards other liquids, the columns "color gradient" and "isOnSurface" that
// follow its settings, and its colouring by colour gradient.

#include "common/max_threads_guard.h"
#include "common/message_capture.h"
#include "core/buffers/buffer_set.h"
#include "core/parallel/op_list.h"
#include "core/scene/scene.h"
#include "core/solvers/thermodynamics/air.h"
#include "core/solvers/thermodynamics/thermo_solver_fluid.h"
#include "core/spatial/bvh_collider.h"
#include "core/steps/particle_world_state.h"
#include "core/timing/scene_state.h"
#include "solvers/merix_forces_support.h"
#include "solvers/merix_solver_test_support.h"
#include "solvers/sph_test_support.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <utility>
#include <vector>

using namespace Merix::Core;
using Merix::Math::vec3f;
using Merix::Test::ForceLiquid;
using Merix::Test::MessageCapture;
using Merix::Test::NeighborPoolScope;
using Merix::Test::SampleCell;
using Cohesion = SphLiquidSolver::CohesionModel;
using KernelType = SphSolver::DensityKernelType;

// Named, so that the helpers do not meet those of other tests in a unity build.
namespace MerixColorGradientTest {

namespace {

/// σ₃ of the cubic spline, 8/π.
constexpr double kCubicSigma3 = 2.5464790894703255;

/// C f'(q) of the cubic spline at spacing s in 3D, C = σ₃ / (2⁴ s): the colour gradient along the line to one
/// neighbour of equal rest density at q = δ / 2s.
double cubicGradient(double q, double spacing)
{
    const double derivative = q < 0.5 ? (18.0 * q - 12.0) * q : -6.0 * (1.0 - q) * (1.0 - q);
    return kCubicSigma3 / (16.0 * spacing) * derivative;
}

/// Particle 0 of `liquid` at the origin with one block of `other`'s particle at (−0.1, 0, 0).
void pairWithNeighbour(ForceLiquid& liquid, ForceLiquid& other, const vec3f& at = vec3f(-0.1f, 0.0f, 0.0f))
{
    liquid.place({ vec3f(0.0f, 0.0f, 0.0f) });
    other.place({ at });
    liquid.linkFluid(0, other);
    liquid.finalizeLists();
}

vec3f gradientOf(ForceLiquid& liquid, std::size_t i)
{
    liquid.computeColorGradient_FluidParticle(i);
    return liquid.gradient(i);
}

void expectNear(const vec3f& actual, const vec3f& expected, float tolerance)
{
    for (int k = 0; k < 3; ++k)
        EXPECT_NEAR(actual[k], expected[k], tolerance) << "component " << k;
}

const BufferSet::AbstractBuffer& columnOf(const MerixSolver& liquid, const char* name)
{
    return *liquid.particlesConst()->findBuffer(name);
}

/// `count` points drawn uniformly from the cube [-0.15, 0.15]³.
std::vector<vec3f> randomCloud(std::mt19937& random, std::size_t count)
{
    std::uniform_real_distribution<float> coordinate(-0.15f, 0.15f);
    std::vector<vec3f> points(count);
    for (vec3f& p : points)
        p = vec3f(coordinate(random), coordinate(random), coordinate(random));
    return points;
}

/// Runs the pass on each thread count over a column full of NaN: every particle marked in `interface` must get
/// the bits of its particle sum and every other one exactly (0,0,0); more than `leastNonZero` sums are not zero.
void expectScanningPassGivesInterfaceSums(ForceLiquid& liquid, const std::vector<bool>& interface,
    std::initializer_list<int> threadCounts, std::size_t leastNonZero)
{
    ParticleWorldState state;
    for (const int threads : threadCounts) {
        SCOPED_TRACE(testing::Message() << threads << " threads");
        const Merix::Test::MaxThreadsGuard guard(threads);
        const float garbage = std::numeric_limits<float>::quiet_NaN();
        for (std::size_t i = 0; i < liquid.getNumParticles(); ++i)
            liquid.gradient(i) = vec3f(garbage, garbage, garbage);
        liquid.computeColorGradientFluid(state)->execute();
        // Copied first: the particle sum below writes the column.
        std::vector<vec3f> pass(liquid.getNumParticles());
        for (std::size_t i = 0; i < pass.size(); ++i)
            pass[i] = liquid.gradient(i);
        std::size_t nonZero = 0;
        for (std::size_t i = 0; i < pass.size(); ++i) {
            const vec3f expected = interface[i] ? gradientOf(liquid, i) : vec3f(0.0f, 0.0f, 0.0f);
            nonZero += expected.squaredLength() > 0.0f ? 1 : 0;
            for (int c = 0; c < 3; ++c)
                ASSERT_EQ(std::bit_cast<std::uint32_t>(pass[i][c]), std::bit_cast<std::uint32_t>(expected[c]))
                    << "particle " << i << (interface[i] ? " (interface)" : "") << " component " << c;
        }
        EXPECT_GT(nonZero, leastNonZero);
    }
}

} // namespace

// Colour gradients.

TEST(ColorGradient, OnlyParticlesOfOtherLiquidsCount)
{
    struct Case
    {
        const char* name;
        std::uint32_t mask;
        bool samePhaseMaster;
        double neighbourRestDensity;
        float expected;
    };
    const Case cases[] = {
        { "liquid of equal rest density", 0x0B, false, 1000.0, -2.3873241f },
        { "liquid twice as dense", 0x0B, false, 2000.0, -1.5915494f },
        { "own resolution level", 0x0B, true, 1000.0, 0.0f },
        { "snow", 0x10, false, 1000.0, 0.0f },
        { "solid volume", 0x20, false, 1000.0, 0.0f },
        { "void particles", 0x200, false, 1000.0, 0.0f },
    };
    EXPECT_FLOAT_EQ(static_cast<float>(cubicGradient(0.5, 0.1)), -2.3873241f);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NeighborPoolScope pool;
        ForceLiquid liquid;
        ForceLiquid other(0.1, 2);
        other.setMask(c.mask);
        other.setRestDensity(c.neighbourRestDensity);
        if (c.samePhaseMaster)
            other.m_phaseMaster = &liquid;
        pairWithNeighbour(liquid, other);
        expectNear(gradientOf(liquid, 0), vec3f(c.expected, 0.0f, 0.0f), 1e-6f);
    }
}

TEST(ColorGradient, ALiquidAloneOrBesideSolidsAndItsOwnCopyHasNone)
{
    NeighborPoolScope pool;
    ForceLiquid liquid;
    ForceLiquid copy(0.1, 2);
    copy.m_isMpiRemoteObject = true;
    copy.m_phaseMaster = &liquid;
    SampleCell samples({ vec3f(0.05f, 0.0f, 0.0f), vec3f(-0.05f, 0.0f, 0.0f) });
    liquid.place({ vec3f(0.0f, 0.0f, 0.0f), vec3f(0.1f, 0.0f, 0.0f), vec3f(5.0f, 0.0f, 0.0f) });
    copy.place({ vec3f(-0.1f, 0.0f, 0.0f) });
    liquid.linkOwn(0, 1);
    liquid.linkOwn(1, 0);
    liquid.linkFluid(0, copy);
    liquid.linkRigid(0, *samples.cell);
    liquid.linkRigid(1, *samples.cell);
    liquid.finalizeLists();
    for (std::size_t i = 0; i < 3; ++i)
        EXPECT_EQ(gradientOf(liquid, i), vec3f(0.0f, 0.0f, 0.0f)) << i;
}

TEST(ColorGradient, TheDensityKernelFamilyShapesTheGradientAndAnUnknownOneGivesNone)
{
    // x_i − x_j = (0.1, 0, 0): G = C f'(q) with C = σ₃ / (k⁴ s).
    const auto wendland = [](double q) { return -22.0 * q * (16.0 * q * q + 7.0 * q + 1.0) * std::pow(1.0 - q, 7.0); };
    struct Case
    {
        KernelType type;
        double expected;
    };
    const Case cases[] = {
        { KernelType::CubicSpline, cubicGradient(0.5, 0.1) },
        { KernelType::WendlandC6, 5.9742786763120215 / (16.0 * 0.1) * wendland(0.5) },
        { KernelType::WendlandC6_24, 6.6056513091495415 / (std::pow(2.4, 4.0) * 0.1) * wendland(0.1 / 0.24) },
        { static_cast<KernelType>(7), 0.0 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.type));
        NeighborPoolScope pool;
        ForceLiquid liquid;
        ForceLiquid other(0.1, 2);
        liquid.setProperty("densityKernelType", QVariant::fromValue(c.type));
        ASSERT_EQ(liquid.densityKernelType(), c.type);
        pairWithNeighbour(liquid, other);
        expectNear(gradientOf(liquid, 0), vec3f(static_cast<float>(c.expected), 0.0f, 0.0f), 2e-6f);
    }
}

TEST(ColorGradient, AtTheKernelsEdgeAndOnTopOfAParticleNothingCounts)
{
    for (const vec3f& at :
        { vec3f(-0.2f, 0.0f, 0.0f), vec3f(-0.3f, 0.0f, 0.0f), vec3f(0.0f, 0.0f, 0.0f), vec3f(0.0f, 0.0f, 5e-7f) }) {
        NeighborPoolScope pool;
        ForceLiquid liquid;
        ForceLiquid other(0.1, 2);
        pairWithNeighbour(liquid, other, at);
        EXPECT_EQ(gradientOf(liquid, 0), vec3f(0.0f, 0.0f, 0.0f)) << at[0] << " " << at[2];
    }
}

TEST(ColorGradient, PerParticleRestDensitiesWeighEachPairAndANonPositiveSumWeighsNothing)
{
    struct Case
    {
        float neighbour;
        float weight;
    };
    const Case cases[] = { { 1000.0f, 1.0f }, { 3000.0f, 0.5f }, { -1000.0f, 0.0f }, { -4000.0f, 0.0f } };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.neighbour);
        NeighborPoolScope pool;
        ForceLiquid liquid;
        ForceLiquid other(0.1, 2);
        other.setUsePerParticleRestDensity(true, true);
        pairWithNeighbour(liquid, other);
        other.restDensityOf(0) = c.neighbour;
        expectNear(gradientOf(liquid, 0), vec3f(c.weight * -2.3873241f, 0.0f, 0.0f), 1e-6f);
    }
}

TEST(ColorGradient, MixedSpacingsUseThePairwiseKernelScaledByTheInterfaceFactor)
{
    NeighborPoolScope pool;
    ForceLiquid liquid(0.1, 1);
    ForceLiquid fine(0.05, 2);
    ForceLiquid same(0.1, 3);
    ForceLiquid unpaired(0.05, 4);
    const double pair = SphSolver::pairSpacing(0.1, 0.05);
    ASSERT_DOUBLE_EQ(pair, 0.082);
    liquid.addPairwiseKernel(&fine, pair);
    liquid.setMixedSpacing(true);
    // One particle of each at q = 0.5 of the kernel that applies: the pairwise one (H = 2 × 0.082) for the finer
    // liquid, the own one for the liquid of the same spacing; the finer liquid without a kernel is left out.
    liquid.place({ vec3f(0.0f, 0.0f, 0.0f) });
    fine.place({ vec3f(-static_cast<float>(pair), 0.0f, 0.0f) });
    same.place({ vec3f(0.0f, -0.1f, 0.0f) });
    unpaired.place({ vec3f(0.0f, 0.0f, -0.05f) });
    for (ForceLiquid* other : { &fine, &same, &unpaired })
        liquid.linkFluid(0, *other);
    liquid.finalizeLists();

    const float lambda = static_cast<float>(1.04) * static_cast<float>(std::pow(0.05 / pair, 3.0));
    const auto expected = vec3f(lambda * static_cast<float>(cubicGradient(0.5, pair)), -2.3873241f, 0.0f);
    ParticleWorldState state;
    MessageCapture capture;
    for (int run = 1; run <= 2; ++run) {
        liquid.computeColorGradientFluid(state)->execute();
        expectNear(liquid.gradient(0), expected, 1e-5f);
        int warnings = 0;
        for (const QString& text : capture.texts(QtWarningMsg))
            warnings += text.contains(QStringLiteral("no pairwise kernel")) ? 1 : 0;
        EXPECT_EQ(warnings, run) << "one warning per pass, not per particle";
    }

    // With one common spacing the own kernel serves every neighbour: the finer liquids at q = 0.41 along x and
    // q = 0.25 along z.
    liquid.setMixedSpacing(false);
    liquid.computeColorGradientFluid(state)->execute();
    expectNear(liquid.gradient(0),
        vec3f(static_cast<float>(cubicGradient(pair / 0.2, 0.1)), -2.3873241f,
            static_cast<float>(cubicGradient(0.25, 0.1))),
        1e-5f);
}

// The pass and the columns.

TEST(ColorGradient, ThePassEnablesTheColumnForAModelChosenAfterPreparationAndWithoutCssBuildsNothing)
{
    NeighborPoolScope pool;
    ForceLiquid liquid(0.1, 1, Cohesion::None);
    ForceLiquid other(0.1, 2);
    pairWithNeighbour(liquid, other);
    EXPECT_FALSE(columnOf(liquid, "color gradient").isEnabled());
    ParticleWorldState state;
    EXPECT_EQ(liquid.computeColorGradientFluid(state), nullptr);

    liquid.setCohesionModel(Cohesion::CSS);
    std::unique_ptr<ParallelUtils::AbstractQueue> pass = liquid.computeColorGradientFluid(state);
    ASSERT_NE(pass, nullptr);
    EXPECT_TRUE(columnOf(liquid, "color gradient").isEnabled());
    pass->execute();
    expectNear(liquid.gradient(0), vec3f(-2.3873241f, 0.0f, 0.0f), 1e-6f);
}

// The pass runs its own loop over the particles; it must give each one the bits of the particle sum, over blocks
// of one to nine neighbours (full groups of four and last groups of one to three), several blocks per particle,
// per-particle rest densities on either side and blocks that add nothing.
TEST(ColorGradient, ThePassGivesEveryParticleTheBitsOfItsParticleSum)
{
    NeighborPoolScope pool;
    std::mt19937 random(7);
    const auto cloud = [&](std::size_t count) { return randomCloud(random, count); };
    ForceLiquid liquid;
    liquid.place(cloud(40));
    std::vector<std::unique_ptr<ForceLiquid>> others;
    const std::size_t sizes[] = { 1, 2, 3, 4, 5, 7, 9, 6 };
    for (std::size_t k = 0; k < std::size(sizes); ++k) {
        others.push_back(std::make_unique<ForceLiquid>(0.1, static_cast<std::uint32_t>(k + 2)));
        others.back()->place(cloud(sizes[k]));
    }
    others[4]->setRestDensity(2000.0);
    others[5]->setUsePerParticleRestDensity(true, true);
    for (std::size_t j = 0; j < sizes[5]; ++j)
        others[5]->restDensityOf(j) = j == 2 ? -1500.0f : 500.0f + 250.0f * static_cast<float>(j);
    others[6]->m_phaseMaster = &liquid;
    others[7]->setMask(0x10);
    // Particle i links the others whose bit is set in 37 i mod 256: none for particle 0.
    for (std::size_t i = 0; i < liquid.getNumParticles(); ++i)
        for (std::size_t k = 0; k < others.size(); ++k)
            if ((((i * 37) % 256) >> k & 1) != 0)
                liquid.linkFluid(i, *others[k]);
    liquid.finalizeLists();

    ParticleWorldState state;
    for (const bool perParticle : { false, true }) {
        SCOPED_TRACE(perParticle ? "per-particle rest densities" : "one rest density");
        if (perParticle) {
            liquid.setUsePerParticleRestDensity(true, true);
            for (std::size_t i = 0; i < liquid.getNumParticles(); ++i)
                liquid.restDensityOf(i) = 800.0f + 10.0f * static_cast<float>(i);
        }
        liquid.computeColorGradientFluid(state)->execute();
        std::vector<vec3f> pass(liquid.getNumParticles());
        for (std::size_t i = 0; i < pass.size(); ++i)
            pass[i] = liquid.gradient(i);
        std::size_t nonZero = 0;
        for (std::size_t i = 0; i < pass.size(); ++i) {
            const vec3f expected = gradientOf(liquid, i);
            nonZero += expected.squaredLength() > 0.0f ? 1 : 0;
            for (int c = 0; c < 3; ++c)
                EXPECT_EQ(std::bit_cast<std::uint32_t>(pass[i][c]), std::bit_cast<std::uint32_t>(expected[c]))
                    << "particle " << i << " component " << c;
        }
        EXPECT_GT(nonZero, pass.size() / 2);
        EXPECT_EQ(pass[0], vec3f(0.0f, 0.0f, 0.0f));
    }
}

// The four-lane sum at xi over one fluid block of a liquid at `x`, each term times the density weight, laid out as
// the lanes are: groups of four in list order, the last one to three neighbours padded with
// lanes at the far sentinel, lanes paired (0 + 1) + (2 + 3) at the end.
template <class K>
vec3f laneReference(const K& kernel, const vec3f& xi, const std::vector<vec3f>& x, float weight)
{
    using Merix::Math::simd_float4;
    using Merix::Math::vec3s;
    const vec3s xI { simd_float4(xi[0]), simd_float4(xi[1]), simd_float4(xi[2]) };
    vec3s sum;
    for (std::size_t k = 0; k < x.size(); k += 4) {
        float lanes[3][4];
        for (int lane = 0; lane < 4; ++lane)
            for (int c = 0; c < 3; ++c)
                lanes[c][lane] = k + lane < x.size() ? x[k + lane][c] : Kernel::kSentinelCoordinate;
        const vec3s p { simd_float4(lanes[0][0], lanes[0][1], lanes[0][2], lanes[0][3]),
            simd_float4(lanes[1][0], lanes[1][1], lanes[1][2], lanes[1][3]),
            simd_float4(lanes[2][0], lanes[2][1], lanes[2][2], lanes[2][3]) };
        sum += kernel.radiusAgnosticGradient(xI - p) * simd_float4(weight);
    }
    vec3f result;
    for (int c = 0; c < 3; ++c)
        result[c] = (sum[c].lane(0) + sum[c].lane(1)) + (sum[c].lane(2) + sum[c].lane(3));
    return result;
}

// Lists of 1, 2, 5, 8 and 9 neighbours (a lone last neighbour, padded last groups, full groups only) in every kernel
// family, towards a denser liquid: the pass gives the bits of the four-lane layout.
TEST(ColorGradient, EveryListLengthGivesTheBitsOfTheFourLaneLayout)
{
    std::mt19937 random(5);
    std::uniform_real_distribution<float> coordinate(-0.12f, 0.12f);
    for (const KernelType type : { KernelType::CubicSpline, KernelType::WendlandC6, KernelType::WendlandC6_24 }) {
        for (const std::size_t n : { 1, 2, 5, 8, 9 }) {
            SCOPED_TRACE(testing::Message() << "kernel " << static_cast<int>(type) << ", " << n << " neighbours");
            NeighborPoolScope pool;
            ForceLiquid liquid;
            ForceLiquid other(0.1, 2);
            other.setRestDensity(1500.0);
            liquid.setProperty("densityKernelType", QVariant::fromValue(type));
            std::vector<vec3f> x(n);
            for (vec3f& p : x)
                p = vec3f(coordinate(random), coordinate(random), coordinate(random));
            // Particle 0 near the others, where the kernel is not zero; particle 1 on top of one of them.
            liquid.place({ vec3f(0.01f, -0.02f, 0.015f), x[n / 2] });
            other.place(x);
            liquid.linkFluid(0, other);
            liquid.linkFluid(1, other);
            liquid.finalizeLists();
            ParticleWorldState state;
            liquid.computeColorGradientFluid(state)->execute();
            liquid.withDensityKernels([&](const auto& kernels) {
                for (std::size_t i = 0; i < 2; ++i) {
                    // 2 ρ_i / (ρ_i + ρ_j), the division in double.
                    const float weight = 2.0f * static_cast<float>(1000.0 / 2500.0);
                    const vec3f expected = laneReference(kernels.own(), liquid.position(i), x, weight);
                    for (int c = 0; c < 3; ++c)
                        EXPECT_EQ(std::bit_cast<std::uint32_t>(liquid.gradient(i)[c]),
                            std::bit_cast<std::uint32_t>(expected[c]))
                            << "particle " << i << " component " << c;
                }
            });
            EXPECT_GT(liquid.gradient(0).squaredLength(), 0.0f);
        }
    }
}

// The pass scans ahead of the particle in hand and queues the interface particles; on one thread and on several
// (many blocks, each scanning past its end) every particle must get the bits of its particle sum, and every other
// particle exactly (0,0,0), whatever the column held. Interface runs of 1 to 40 particles between gaps of 0 to 70
// fill the queue past its depth and empty it again.
TEST(ColorGradient, TheScanningPassGivesInterfaceRunsTheirSumsAndTheRestZeroOnAnyThreadCount)
{
    NeighborPoolScope pool;
    std::mt19937 random(11);
    const auto cloud = [&](std::size_t count) { return randomCloud(random, count); };
    ForceLiquid liquid;
    liquid.place(cloud(3000));
    ForceLiquid lone(0.1, 2);
    lone.place(cloud(1));
    ForceLiquid few(0.1, 3);
    few.place(cloud(6));
    std::uniform_int_distribution<int> gap(0, 70);
    std::uniform_int_distribution<int> run(1, 40);
    std::vector<bool> interface(liquid.getNumParticles(), false);
    for (std::size_t i = static_cast<std::size_t>(gap(random)); i < interface.size();) {
        for (int k = run(random); k > 0 && i < interface.size(); --k, ++i) {
            interface[i] = true;
            liquid.linkFluid(i, i % 3 == 0 ? lone : few);
            if (i % 5 == 0)
                liquid.linkFluid(i, i % 3 == 0 ? few : lone);
        }
        i += static_cast<std::size_t>(gap(random));
    }
    liquid.finalizeLists();

    expectScanningPassGivesInterfaceSums(liquid, interface, { 1, 4 }, liquid.getNumParticles() / 4);
}

// Long interface runs and gaps around the 64-particle steps of the scan: a step whose every particle is an
// interface particle (the queue then holds its largest count), runs and gaps that end one before, at and one after
// a step boundary, and a run that crosses the blocks of several threads. Every interface particle gets the bits of
// its particle sum and every other one exactly (0,0,0).
TEST(ColorGradient, LongInterfaceRunsAndGapsAcrossTheScanStepsKeepEveryParticlesSum)
{
    NeighborPoolScope pool;
    std::mt19937 random(23);
    const auto cloud = [&](std::size_t count) { return randomCloud(random, count); };
    ForceLiquid liquid;
    liquid.place(cloud(1400));
    ForceLiquid other(0.1, 2);
    other.place(cloud(5));
    // (first, count) of each interface run.
    const std::pair<std::size_t, std::size_t> runs[] = { { 0, 1 }, { 63, 2 }, { 127, 1 }, { 129, 64 }, { 256, 200 },
        { 520, 63 }, { 640, 65 }, { 767, 130 }, { 1000, 300 }, { 1336, 64 } };
    std::vector<bool> interface(liquid.getNumParticles(), false);
    for (const auto& [first, count] : runs)
        for (std::size_t i = first; i < first + count; ++i) {
            interface[i] = true;
            liquid.linkFluid(i, other);
        }
    liquid.finalizeLists();

    expectScanningPassGivesInterfaceSums(liquid, interface, { 1, 3 }, 500);
}

// In a scene the pass resolves the other liquids once, in the collider's table, and sums a particle whose only
// fluid block is such a liquid without resolving it again. Particles in runs that border one liquid, then
// another, then the first again; two liquids at once; a liquid with per-particle rest densities, a copy of the
// own liquid, a set that is not a liquid and a liquid the collider does not hold: every particle gets the bits of
// its particle sum, which resolves each block on its own.
TEST(ColorGradient, LiquidsOfTheCollidersTableGiveTheBitsOfTheParticleSum)
{
    NeighborPoolScope pool;
    std::mt19937 random(31);
    const auto cloud = [&](std::size_t count) { return randomCloud(random, count); };
    Merix::Test::SteppedCollider collider;
    ForceLiquid liquid;
    ForceLiquid equal(0.1, 2);
    ForceLiquid denser(0.1, 3);
    ForceLiquid perParticle(0.1, 4);
    ForceLiquid copy(0.1, 5);
    ForceLiquid notLiquid(0.1, 6);
    ForceLiquid outside(0.1, 7);
    ForceLiquid* const held[] = { &liquid, &equal, &denser, &perParticle, &copy, &notLiquid };
    for (ForceLiquid* fluid : held)
        collider.addFluidToCollider(fluid);
    liquid.place(cloud(900));
    equal.place(cloud(6));
    denser.place(cloud(9));
    denser.setRestDensity(2000.0);
    perParticle.place(cloud(5));
    perParticle.setUsePerParticleRestDensity(true, true);
    for (std::size_t j = 0; j < 5; ++j)
        perParticle.restDensityOf(j) = 600.0f + 300.0f * static_cast<float>(j);
    copy.place(cloud(4));
    copy.m_phaseMaster = &liquid;
    notLiquid.place(cloud(3));
    notLiquid.setMask(0x10);
    outside.place(cloud(7));

    // The fluid blocks of a particle, in list order, by pattern; the patterns follow each other in runs of one to
    // six particles, with gaps of particles without any.
    const std::vector<std::vector<ForceLiquid*>> patterns = { { &equal }, { &denser }, { &equal }, { &equal, &denser },
        { &denser, &equal }, { &perParticle }, { &equal }, { &copy }, { &notLiquid }, { &outside }, { &denser },
        { &copy, &equal }, { &equal, &outside }, { &denser } };
    std::uniform_int_distribution<int> run(1, 6);
    std::uniform_int_distribution<int> gap(0, 3);
    std::vector<bool> interface(liquid.getNumParticles(), false);
    std::size_t pattern = 0;
    for (std::size_t i = 0; i < interface.size(); ++pattern) {
        for (int k = run(random); k > 0 && i < interface.size(); --k, ++i) {
            interface[i] = true;
            for (ForceLiquid* other : patterns[pattern % patterns.size()])
                liquid.linkFluid(i, *other);
        }
        i += static_cast<std::size_t>(gap(random));
    }
    liquid.finalizeLists();

    expectScanningPassGivesInterfaceSums(liquid, interface, { 1, 3 }, liquid.getNumParticles() / 3);
    for (ForceLiquid* fluid : held) {
        collider.removeFluidFromCollider(fluid);
        fluid->m_collider = nullptr;
    }
}

TEST(ColorGradient, TheColumnExistsExactlyWhileTheModelIsCss)
{
    ForceLiquid liquid(0.1, 1, Cohesion::PotentialForce);
    liquid.place({ vec3f(), vec3f(), vec3f() });
    const BufferSet::AbstractBuffer& column = columnOf(liquid, "color gradient");
    EXPECT_FALSE(column.isEnabled());
    EXPECT_EQ(column.size(), 0u);

    liquid.setCohesionModel(Cohesion::CSS);
    liquid.updateHasColorGradientBuffer();
    ASSERT_TRUE(column.isEnabled());
    EXPECT_EQ(column.size(), 3u);
    EXPECT_EQ(liquid.gradient(2), vec3f(0.0f, 0.0f, 0.0f));
    liquid.gradient(1) = vec3f(1.0f, 2.0f, 3.0f);
    liquid.updateHasColorGradientBuffer();
    EXPECT_EQ(liquid.gradient(1), vec3f(1.0f, 2.0f, 3.0f)) << "a repeated call changes nothing";

    liquid.setCohesionModel(Cohesion::MerixCohesion);
    liquid.updateHasColorGradientBuffer();
    EXPECT_FALSE(column.isEnabled());
    EXPECT_EQ(column.size(), 0u);
}

TEST(SurfaceColumn, FollowsAirAndEvaporationAndEveryCallIsAnnounced)
{
    using Type = ThermoEnums::ThermodynamicSystemType;
    struct Case
    {
        const char* name;
        Type type;
        bool air;
        bool evaporation;
        bool forceDisable;
        bool enabled;
    };
    const Case cases[] = {
        { "nothing", Type::None, false, false, false, false },
        { "evaporation", Type::None, false, true, false, true },
        { "evaporation, forced off", Type::None, false, true, true, false },
        { "closed with air", Type::Closed, true, false, false, true },
        { "constant temperature with air", Type::ConstantTemperature, true, false, false, true },
        { "constant heat flux with air, forced off", Type::ConstantHeatflux, true, false, true, false },
        { "isolated with air", Type::Isolated, true, false, false, false },
        { "closed with an inactive air object", Type::Closed, false, false, false, false },
    };
    Merix::Test::MerixSolverScene scene;
    MerixSolver* liquid = scene.add();
    liquid->resizeParticlesVector(4, false);
    auto* air
        = dynamic_cast<Air*>(scene.scene.createObject(QStringLiteral("Air Object"), {}, Constants::InitMode::New, 0));
    ASSERT_NE(air, nullptr);
    air->setThermodynamicsEnabled(true);
    // A new air object is connected to every liquid by default.
    ConnectionSlotInterface::tryConnect(&air->airOutputSlot(), &liquid->airInputSlot());
    int announced = 0;
    QObject::connect(liquid, &SphLiquidSolver::surfaceBufferUpdated, [&announced] { ++announced; });
    const BufferSet::AbstractBuffer& column = columnOf(*liquid, "isOnSurface");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        liquid->setThermodynamicSystemType(c.type);
        air->setBehavior(c.air ? Node::NodeState::active : Node::NodeState::inactive);
        liquid->setPerformEvaporation(c.evaporation);
        liquid->thermoSolverFluid()->updateAirInteraction();
        ASSERT_EQ(liquid->thermoSolverFluid()->hasAirInteraction(), c.air && c.type != Type::Isolated);
        const int before = announced;
        for (int call = 0; call < 2; ++call)
            liquid->updateOnSurfaceBuffer(c.forceDisable);
        EXPECT_EQ(announced, before + 2);
        EXPECT_EQ(column.isEnabled(), c.enabled);
        EXPECT_EQ(column.size(), c.enabled ? 4u : 0u);
        // A forced call always leaves it off.
        liquid->updateOnSurfaceBuffer(true);
        EXPECT_FALSE(column.isEnabled());
    }
}

TEST(SurfaceColumn, AChangedAirInteractionReevaluatesTheColumn)
{
    Merix::Test::MerixSolverScene scene;
    MerixSolver* liquid = scene.add();
    liquid->resizeParticlesVector(2, false);
    liquid->setThermodynamicSystemType(ThermoEnums::ThermodynamicSystemType::Closed);
    auto* air
        = dynamic_cast<Air*>(scene.scene.createObject(QStringLiteral("Air Object"), {}, Constants::InitMode::New, 0));
    ASSERT_NE(air, nullptr);
    ConnectionSlotInterface::tryConnect(&air->airOutputSlot(), &liquid->airInputSlot());
    ASSERT_EQ(liquid->getActiveAndUpdatedAirObjects(), std::vector<Air*> { air });
    ThermoSolverFluid* thermo = liquid->thermoSolverFluid();
    thermo->updateAirInteraction();
    EXPECT_FALSE(thermo->hasAirInteraction()) << "the air's thermodynamics is off by default";
    air->setThermodynamicsEnabled(true);
    thermo->updateAirInteraction();
    EXPECT_TRUE(thermo->hasAirInteraction());
    EXPECT_TRUE(columnOf(*liquid, "isOnSurface").isEnabled());
    air->setBehavior(Node::NodeState::inactive);
    thermo->updateAirInteraction();
    EXPECT_FALSE(thermo->hasAirInteraction());
    EXPECT_FALSE(columnOf(*liquid, "isOnSurface").isEnabled());
}

// Colouring.

namespace {

/// The liquid "Water" (CSS) with particle 0 next to a liquid of the same spacing, 1 (with `fine`) next to one of
/// another spacing, 2 alone; in a scene, with a collider that holds no fluids (the lists stay as set).
struct ColoringScene
{
    ColoringScene()
    {
        manager.setScene(&scene);
        water.setScene(&scene);
        water.setManager(&manager);
        water.setObjectName(QStringLiteral("Water"));
        water.m_collider = &collider;
        oil.place({ vec3f(-0.1f, 0.0f, 0.0f) });
        fine.place({ vec3f(1.05f, 0.0f, 0.0f) });
        link(false);
    }
    ~ColoringScene()
    {
        water.m_collider = nullptr;
        water.setScene(nullptr);
        water.setManager(nullptr);
    }
    void link(bool withFine)
    {
        water.place({ vec3f(0.0f, 0.0f, 0.0f), vec3f(1.0f, 0.0f, 0.0f), vec3f(3.0f, 0.0f, 0.0f) });
        water.linkFluid(0, oil);
        if (withFine)
            water.linkFluid(1, fine);
        water.finalizeLists();
    }
    std::pair<double, double> range() const
    {
        return { water.getColorMapper().m_keys.front().m_value, water.getColorMapper().m_keys.back().m_value };
    }

    Merix::Core::Scene scene;
    Merix::Test::PlainManager manager;
    Merix::Test::SteppedCollider collider;
    NeighborPoolScope pool;
    ForceLiquid water;
    ForceLiquid oil { 0.1, 2 };
    ForceLiquid fine { 0.05, 3 };
};

} // namespace

TEST(ColorGradientColoring, ColoursByLengthOrComponentOverAFreshGradient)
{
    ColoringScene s;
    struct Case
    {
        ParticleSolver::ParticleColoring mode;
        const char* label;
        float minimum;
        float maximum;
    };
    const Case cases[] = {
        { ParticleSolver::CSSGradientBased, "CSSGradientMagnitude", 0.0f, 2.3873241f },
        { ParticleSolver::xCSSGradientBased, "CSSGradient X", -2.3873241f, 0.0f },
        { ParticleSolver::yCSSGradientBased, "CSSGradient Y", 0.0f, 0.0f },
        { ParticleSolver::zCSSGradientBased, "CSSGradient Z", 0.0f, 0.0f },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        s.water.gradient(0) = vec3f(7.0f, 7.0f, 7.0f);
        s.water.setColoring(c.mode);
        s.water.colorizeParticles();
        EXPECT_EQ(s.water.getColorGradientLabel(), QString::fromLatin1(c.label));
        EXPECT_NEAR(s.range().first, c.minimum, 1e-6);
        EXPECT_NEAR(s.range().second, c.maximum, 1e-6);
    }

    // A NaN gradient (particle 1 next to the liquid of another spacing, scaled by NaN) changes neither end.
    s.link(true);
    s.water.addPairwiseKernel(&s.fine, SphSolver::pairSpacing(0.1, 0.05));
    s.water.setMixedSpacing(true);
    s.water.setProperty("levelInterfaceGradientScale", std::numeric_limits<double>::quiet_NaN());
    s.water.setColoring(ParticleSolver::xCSSGradientBased);
    s.water.colorizeParticles();
    ASSERT_TRUE(std::isnan(s.water.gradient(1)[0]));
    EXPECT_NEAR(s.range().first, -2.3873241, 1e-6);
    EXPECT_NEAR(s.range().second, 0.0, 1e-6);

    // Without the automatic range the user's range stays.
    s.water.setAutomaticRange(false);
    s.water.setMinColoringRange(-7.0);
    s.water.setMaxColoringRange(9.0);
    s.water.colorizeParticles();
    EXPECT_EQ(s.range(), std::make_pair(-7.0, 9.0));
}

TEST(ColorGradientColoring, AnEmptyLiquidGetsTheWidestInvertedRange)
{
    ColoringScene s;
    s.water.place({});
    s.water.colorizeCSSGradientBased(std::nullopt);
    const double largest = std::numeric_limits<float>::max();
    EXPECT_EQ(s.range(), std::make_pair(largest, -largest));
    EXPECT_EQ(s.water.getColorGradientLabel(), QStringLiteral("CSSGradientMagnitude"));
}

TEST(ColorGradientColoring, WithoutCssACriticalMessageAndPlainColours)
{
    ColoringScene s;
    s.water.setCohesionModel(Cohesion::MerixCohesion);
    MessageCapture capture;
    s.water.colorizeCSSGradientBased(1);
    EXPECT_EQ(capture.texts(QtCriticalMsg),
        std::vector<QString> { QStringLiteral("\"Water\" : Cohesion model CSS is not activated.") });
    Color32 own = s.water.color();
    own.setAlpha(255);
    const Color32* colors = s.water.particlesConst()->getTypedBuffer<Color32>("Color")->typedData();
    for (std::size_t i = 0; i < 3; ++i)
        EXPECT_EQ(colors[i], own) << i;
}

TEST(ColorGradientColoring, WithoutColliderOrSceneNothingChanges)
{
    for (const bool dropCollider : { false, true }) {
        SCOPED_TRACE(dropCollider ? "no collider" : "no scene");
        ColoringScene s;
        s.water.colorizeCSSGradientBased(0);
        ASSERT_EQ(s.water.getColorGradientLabel(), QStringLiteral("CSSGradient X"));
        if (dropCollider)
            s.water.m_collider = nullptr;
        else
            s.water.setScene(nullptr);
        s.water.gradient(0) = vec3f(7.0f, 0.0f, 0.0f);
        MessageCapture capture;
        s.water.colorizeCSSGradientBased(std::nullopt);
        EXPECT_EQ(s.water.getColorGradientLabel(), QStringLiteral("CSSGradient X"));
        EXPECT_EQ(s.water.gradient(0), vec3f(7.0f, 0.0f, 0.0f)) << "no pass ran";
        EXPECT_TRUE(capture.messages().empty());
    }
}

} // namespace MerixColorGradientTest
