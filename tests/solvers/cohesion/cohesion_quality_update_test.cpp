// The quality cohesion step: the tree-walking pass over a liquid's node chunks against itself, liquids of other
// spacings and solid samplings, compared with sums over all pairs; excluded particles, the running maximum and the
// independence of the thread count.

#include "core/solvers/cohesion/cohesion_quality_update.h"

#include "core/parallel/op_list.h"
#include "core/solids/rigid_particle_subsampling.h"
#include "core/solids/sph_rigid.h"
#include "core/solvers/cohesion/cohesion_model.h"
#include "core/solvers/sph_liquid_solver.h"
#include "core/steps/particle_world_state.h"
#include "solvers/sph_test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

using namespace Merix::Core;
using Merix::Math::vec3d;
using Merix::Math::vec3f;

namespace QualityCohesionTest {

namespace {

constexpr double kRestDensity = 998.2071;

/// A liquid with potential-force cohesion in quality mode, its accelerations kept, particles placed by the test.
class QualityLiquid : public Merix::Test::PlacedSph<SphLiquidSolver>
{
public:
    explicit QualityLiquid(double spacing, std::uint32_t id = 1)
        : PlacedSph(spacing)
    {
        setUniqueID(id);
        setMass();
        setCohesionModel(CohesionModel::PotentialForce);
        setCohesionPerformanceMode(PerformanceMode::Quality);
        setProperty("cohesion", 0.5);
        setProperty("adhesion", 0.25);
    }
    void place(const std::vector<vec3f>& points, const vec3f& start = vec3f(1.0f, -2.0f, 0.5f))
    {
        addSimulationBuffers();
        assign(points);
        for (std::size_t i = 0; i < count(); ++i)
            m_accelerations[i] = start;
    }
    vec3f& acceleration(std::size_t i) { return m_accelerations[i]; }
    void resetAccelerations()
    {
        for (std::size_t i = 0; i < count(); ++i)
            m_accelerations[i] = vec3f(0.0f, 0.0f, 0.0f);
    }
    const CohesionModelInterface& model() const { return *getCohesionModelImpl(OtherUse); }
    /// The cohesion and adhesion prefactors and kernels follow the spacing and the gap flag.
    void prepare() { preprocess(); }
};

/// A jittered n³ block of spacing h from `origin`.
std::vector<vec3f> block(int n, float h, const vec3f& origin = vec3f(0.0f, 0.0f, 0.0f), unsigned seed = 3)
{
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> jitter(-0.2f * h, 0.2f * h);
    std::vector<vec3f> points;
    for (int z = 0; z < n; ++z)
        for (int y = 0; y < n; ++y)
            for (int x = 0; x < n; ++x)
                points.push_back(origin
                    + vec3f(static_cast<float>(x) * h + jitter(random), static_cast<float>(y) * h + jitter(random),
                        static_cast<float>(z) * h + jitter(random)));
    return points;
}

/// Σ over the other particles of `liquid` of the model's force density, in double.
vec3d ownSum(QualityLiquid& liquid, std::size_t i)
{
    const CohesionModelInterface& model = liquid.model();
    const auto support = static_cast<float>(model.supportRadius());
    vec3d sum(0.0, 0.0, 0.0);
    for (std::size_t j = 0; j < liquid.count(); ++j) {
        const vec3f d = liquid.position(i) - liquid.position(j);
        const float r = d.length();
        if (j == i || r == 0.0f || r >= support)
            continue;
        const vec3f f = model.forceDensityFluid(r, d);
        sum += vec3d(f[0], f[1], f[2]);
    }
    return sum;
}

void runStep(QualityLiquid& liquid)
{
    CohesionQualityUpdate step("Solvers: Compute Quality Cohesions");
    step.addInstance(&liquid);
    ParticleWorldState state;
    step.execute(state);
}

void expectNear(const vec3f& actual, const vec3d& expected, double tolerance)
{
    for (int c = 0; c < 3; ++c)
        EXPECT_NEAR(actual[c], expected[c], tolerance) << "component " << c;
}

} // namespace

TEST(QualityCohesion, OneLiquidAddsTheSumOverItsOwnPairsWithTheQualityPrefactor)
{
    constexpr double h = 0.01;
    QualityLiquid liquid(h);
    Merix::Test::ColliderScene scene;
    scene.add(liquid);
    liquid.place(block(6, static_cast<float>(h)));
    scene.step();
    liquid.prepare();
    // The quality potential in three dimensions: cohesion × 0.00044357638888888886 / h³, at the rest density of
    // water the density factor is 1.
    const double prefactor = 0.5 * 0.00044357638888888886 / (h * h * h);
    ASSERT_NEAR(liquid.model().fluidPrefactor(0.5), prefactor, 1e-12 * prefactor);
    ASSERT_DOUBLE_EQ(liquid.model().supportRadius(), 4.0 * h);

    runStep(liquid);
    double largest = 0.0;
    for (std::size_t i = 0; i < liquid.count(); ++i) {
        SCOPED_TRACE(i);
        const vec3d sum = ownSum(liquid, i);
        const vec3d expected = vec3d(1.0, -2.0, 0.5) + sum * prefactor;
        expectNear(liquid.acceleration(i), expected, 1e-5 * (1.0 + sum.length() * prefactor));
        largest = std::max(largest, static_cast<double>(liquid.acceleration(i).length()));
    }
    EXPECT_NEAR(liquid.maxAcceleration(), largest, 1e-5 * largest);
}

TEST(QualityCohesion, TheSumsAreBitIdenticalForAnyThreadCount)
{
    constexpr float h = 0.01f;
    QualityLiquid liquid(h);
    Merix::Test::ColliderScene scene;
    scene.add(liquid);
    liquid.place(block(9, h));
    scene.step();
    liquid.prepare();
    liquid.setupOwnQueryObject();
    std::vector<std::vector<vec3f>> results;
    std::vector<double> maxima;
    for (const int threads : { 1, 3, 4 }) {
        liquid.resetAccelerations();
        SPHEngine::QueryObject query = liquid.ownQueryObject();
        double maximum = 0.0;
        CohesionQualityUpdate::computeCohesion(query, 4.0 * h, threads, maximum)->execute();
        EXPECT_EQ(query.m_chunkSize, 256u);
        EXPECT_EQ(query.m_chunkCount, 3u) << "729 particles";
        std::vector<vec3f> a;
        for (std::size_t i = 0; i < liquid.count(); ++i)
            a.push_back(liquid.acceleration(i));
        results.push_back(a);
        maxima.push_back(maximum);
    }
    EXPECT_GT(maxima[0], 0.0);
    for (std::size_t k = 1; k < results.size(); ++k) {
        EXPECT_EQ(results[k], results[0]) << "run " << k;
        EXPECT_EQ(maxima[k], maxima[0]);
    }
}

TEST(QualityCohesion, ExcludedParticlesEndWithoutAccelerationAndTheMaximumOnlyRises)
{
    struct Case
    {
        std::uint8_t flags;
        bool excluded;
    };
    const Case cases[] = { { 1, true }, { 0x02, true }, { 0x40, true }, { 0x05, false }, { 0x20, false } };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.flags));
        constexpr float h = 0.01f;
        QualityLiquid liquid(h);
        Merix::Test::ColliderScene scene;
        scene.add(liquid);
        liquid.place({ vec3f(0.0f, 0.0f, 0.0f), vec3f(1.5f * h, 0.0f, 0.0f) });
        scene.step();
        liquid.prepare();
        const std::size_t i = liquid.indexAt(vec3f(0.0f, 0.0f, 0.0f));
        liquid.flag(i) = c.flags;
        liquid.setMaxAcceleration(1e9);
        runStep(liquid);
        EXPECT_EQ(liquid.maxAcceleration(), 1e9) << "never lowered";
        const vec3f start(1.0f, -2.0f, 0.5f);
        if (c.excluded)
            EXPECT_EQ(liquid.acceleration(i), vec3f(0.0f, 0.0f, 0.0f));
        else
            EXPECT_NE(liquid.acceleration(i), start);
        EXPECT_NE(liquid.acceleration(1 - i), start) << "the neighbour feels the excluded particle";
    }
}

TEST(QualityCohesion, AnEmptyLiquidRunsOnlyTheFold)
{
    QualityLiquid liquid(0.01);
    Merix::Test::ColliderScene scene;
    scene.add(liquid);
    liquid.place({});
    scene.step();
    liquid.prepare();
    liquid.setMaxAcceleration(0.0);
    EXPECT_NO_THROW(runStep(liquid));
    EXPECT_EQ(liquid.maxAcceleration(), 0.0);
}

TEST(QualityCohesion, SolidsAdhereWithTheSquaredRatioOfTheirSamplingSpacing)
{
    struct Case
    {
        const char* name;
        bool noBoundaryGap;
        double sampling;
        double ratio;
    };
    constexpr double h = 0.01;
    const Case cases[] = {
        { "gap, sampled at the spacing", false, h, 1.0 },
        { "gap, sampled at half the spacing", false, 0.5 * h, 0.25 },
        { "no gap, sampled at half the spacing", true, 0.5 * h, 1.0 },
        { "no gap, sampled at a quarter", true, 0.25 * h, 0.25 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QualityLiquid liquid(h);
        liquid.setNoBoundaryGap(c.noBoundaryGap);
        Merix::Test::ColliderScene scene;
        scene.add(liquid);
        liquid.place({ vec3f(0.0f, 0.0f, static_cast<float>(1.2 * h)) }, vec3f(0.0f, 0.0f, 0.0f));
        std::vector<vec3f> plate;
        const auto step = static_cast<float>(c.sampling);
        const int n = static_cast<int>(std::lround(4.0 * h / c.sampling));
        for (int y = -n; y <= n; ++y)
            for (int x = -n; x <= n; ++x)
                plate.emplace_back(static_cast<float>(x) * step, static_cast<float>(y) * step, 0.0f);
        SphRigid solid;
        RigidParticleSubsampling* cell = scene.addSolid(solid, c.sampling, plate);
        scene.step();
        liquid.prepare();
        for (std::size_t k = 0; k < cell->getNumParticles(); ++k)
            cell->volumeScales()[k] = 0.5f + 0.01f * static_cast<float>(k % 7);

        runStep(liquid);
        const CohesionModelInterface& model = liquid.model();
        const vec3f* samples = cell->positionRef().data();
        vec3d sum(0.0, 0.0, 0.0);
        for (std::size_t k = 0; k < cell->getNumParticles(); ++k) {
            const vec3f d = liquid.position(0) - samples[k];
            const float r = d.length();
            if (r >= static_cast<float>(model.supportRadius()))
                continue;
            const vec3f f = model.forceDensityBoundary(r, d);
            sum += vec3d(f[0], f[1], f[2]) * static_cast<double>(cell->volumeScales()[k]);
        }
        const double prefactor = liquid.effectiveAdhesionCoefficient(solid) * liquid.samplingCorrection();
        ASSERT_GT(std::abs(sum[2] * prefactor), 1e-3);
        expectNear(liquid.acceleration(0), sum * (prefactor * c.ratio), 1e-5 * std::abs(sum[2] * prefactor));
    }
}

TEST(QualityCohesion, ALiquidOfAnotherSpacingNeedsItsPairwiseKernelAndModel)
{
    struct Case
    {
        const char* name;
        bool kernel;
        bool model;
    };
    const Case cases[] = {
        { "both entries", true, true },
        { "no pairwise kernel", false, true },
        { "no pairwise cohesion model", true, false },
    };
    constexpr double fineSpacing = 0.01;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QualityLiquid fine(fineSpacing, 1);
        QualityLiquid coarse(2.0 * fineSpacing, 2);
        Merix::Test::ColliderScene scene;
        scene.add(fine);
        scene.add(coarse);
        const double pair = SphSolver::pairSpacing(fineSpacing, 2.0 * fineSpacing);
        if (c.kernel)
            fine.SphSolver::addPairwiseKernel(&coarse, pair);
        if (c.model)
            coarse.addPairwiseKernel(&fine, pair);
        fine.place({ vec3f(0.0f, 0.0f, 0.0f) }, vec3f(0.0f, 0.0f, 0.0f));
        coarse.place({ vec3f(0.025f, 0.0f, 0.0f) }, vec3f(0.0f, 0.0f, 0.0f));
        scene.step();
        fine.prepare();
        coarse.prepare();
        runStep(fine);
        if (c.kernel && c.model) {
            const CohesionModelInterface* model = coarse.findPairwiseCohesionModel(&fine, SphLiquidSolver::OtherUse);
            ASSERT_NE(model, nullptr);
            const Kernel::CubicSplineKernel* kernel = fine.cubicSplineKernels().pairwise().get(coarse.uniqueID());
            const double ratio = static_cast<float>(
                coarse.particleVolume() / std::pow(kernel->spacing(), static_cast<double>(kernel->dimension())));
            const double prefactor = 0.5
                * (model->fluidPrefactor(coarse.totalCohesion(&fine))
                    + model->fluidPrefactor(fine.totalCohesion(&coarse)))
                * ratio * model->densityPrefactor(kRestDensity);
            const vec3f f = model->forceDensityFluid(0.025f, vec3f(-0.025f, 0.0f, 0.0f));
            ASSERT_GT(f[0], 0.0f) << "within the pairwise support";
            expectNear(fine.acceleration(0), vec3d(f[0], 0.0, 0.0) * prefactor, 1e-5 * f[0] * prefactor);
        } else {
            EXPECT_EQ(fine.acceleration(0), vec3f(0.0f, 0.0f, 0.0f));
        }
    }
}

} // namespace QualityCohesionTest
