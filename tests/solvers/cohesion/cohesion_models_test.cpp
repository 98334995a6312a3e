// The cohesion models: the cohesion and no-gap splines, each model's factors, radii and prefactors after
// preprocess, the boundary forms with and without a boundary gap, and the four-lane forms against the scalar ones.

#include "common/message_capture.h"
#include "core/solvers/cohesion/cohesion_model.h"
#include "core/solvers/cohesion/pairwise_force_kernel.h"
#include "core/solvers/cohesion/potential_force_cohesion.h"
#include "core/solvers/merix_solver.h"
#include "scene/scene_managers_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <numbers>

using namespace Merix::Core;
using Merix::Math::simd_float4;
using Merix::Math::vec3f;
using Merix::Math::vec3s;
using Merix::Test::ManagedScene;
using Merix::Test::MessageCapture;
namespace PF = Kernel::PairwiseForce;

namespace {

struct CohesionScene
{
    CohesionScene()
    {
        liquid = static_cast<MerixSolver*>(managed.create(QStringLiteral("Merix Solver"), QStringLiteral("Water")));
        liquid->initialize(Constants::InitMode::New);
    }
    ManagedScene managed;
    MerixSolver* liquid = nullptr;
};

vec3s packLanes(const vec3f (&a)[4])
{
    return vec3s(simd_float4(a[0][0], a[1][0], a[2][0], a[3][0]), simd_float4(a[0][1], a[1][1], a[2][1], a[3][1]),
        simd_float4(a[0][2], a[1][2], a[2][2], a[3][2]));
}

} // namespace

TEST(CohesionKernels, SplineValuesAndTheirFourLaneForms)
{
    // H = 2 so that x = r.
    const Kernel::PairwiseForceKernel<float, PF::Akinci> f(1.0, 3);
    const Kernel::PairwiseForceKernel<float, PF::AkinciNoGap> g(1.0, 3);
    struct Case
    {
        float x, value;
    };
    for (const Case& c : { Case { 0.0f, -1.0f }, Case { 0.5f, -0.15625f }, Case { 1.0f, 1.0f },
             Case { 1.5f, 0.421875f }, Case { 2.0f, 0.0f }, Case { 2.5f, 0.0f } })
        EXPECT_FLOAT_EQ(f.spline(c.x), c.value) << c.x;
    for (const Case& c : { Case { 0.0f, -1.0f }, Case { 0.25f, -0.15625f }, Case { 0.5f, 1.0f },
             Case { 1.0f, 512.0f / 729.0f }, Case { 2.0f, 0.0f } })
        EXPECT_FLOAT_EQ(g.spline(c.x), c.value) << c.x;
    // The branches of g meet at 0.5.
    EXPECT_NEAR(g.spline(std::nextafter(0.5f, 0.0f)), 1.0f, 1e-5f);
    EXPECT_EQ(f.normalisation(), static_cast<float>(9.0 / (64.0 * std::numbers::pi)));
    EXPECT_EQ(g.normalisation(), static_cast<float>(99.0 / (640.0 * std::numbers::pi)));
    EXPECT_EQ(g.joinFactor(), static_cast<float>(64.0 / 729.0));
    const Kernel::PairwiseForceKernel<float, PF::PotentialQuality> quality(0.1, 3);
    EXPECT_DOUBLE_EQ(quality.supportRadius(), 0.4);

    const float xs[8] = { 0.0f, 0.25f, 0.499f, 0.5f, 0.999f, 1.0f, 1.7f, 2.0f };
    for (int k0 = 0; k0 < 8; k0 += 4) {
        const simd_float4 x(xs[k0], xs[k0 + 1], xs[k0 + 2], xs[k0 + 3]);
        for (int k = 0; k < 4; ++k) {
            EXPECT_EQ(f.spline(x).lane(k), f.spline(xs[k0 + k]));
            EXPECT_EQ(g.spline(x).lane(k), g.spline(xs[k0 + k]));
        }
    }
}

TEST(CohesionModels, PreprocessSetsFactorsRadiiAndOffsets)
{
    CohesionScene scene;
    MerixSolver* liquid = scene.liquid;
    const double h = 0.02;
    const double h3 = h * h * h;
    for (const bool noGap : { false, true }) {
        liquid->setNoBoundaryGap(noGap);
        PotentialForceCohesionSpeed speed(liquid, h, 3);
        PotentialForceCohesionQuality quality(liquid, h, 3);
        speed.preprocess(h);
        quality.preprocess(h);
        EXPECT_DOUBLE_EQ(speed.fluidPrefactor(2.0), 2.0 * 0.016944444444444443 / h3);
        EXPECT_DOUBLE_EQ(quality.fluidPrefactor(2.0), 2.0 * 0.00044357638888888886 / h3);
        EXPECT_DOUBLE_EQ(speed.supportRadius(), 2.0 * h);
        EXPECT_DOUBLE_EQ(quality.supportRadius(), 4.0 * h);
        const double boundary = noGap ? 0.25 : 1.0;
        EXPECT_DOUBLE_EQ(speed.boundaryPrefactor(3.0, 5.0), 3.0 * boundary * 5.0);
        EXPECT_DOUBLE_EQ(quality.boundaryPrefactor(3.0, 5.0), 3.0 * boundary * 5.0);
        EXPECT_DOUBLE_EQ(speed.boundaryDistanceOffset(), noGap ? 0.5 * h : 0.0);
        EXPECT_DOUBLE_EQ(quality.densityPrefactor(500.0), 998.2071 / 500.0);

        MerixCohesion merix(liquid, h, 3);
        PairwiseForceCohesion pairwise(liquid, h, 3);
        merix.preprocess(h);
        pairwise.preprocess(h);
        EXPECT_DOUBLE_EQ(merix.fluidPrefactor(1.0), 1.0 / h);
        EXPECT_DOUBLE_EQ(pairwise.fluidPrefactor(1.0), 1.0 / (h * h));
        EXPECT_DOUBLE_EQ(merix.boundaryPrefactor(2.0, 99.0), 2.0 * (noGap ? 0.25 / h : 1.0 / h));
        EXPECT_DOUBLE_EQ(pairwise.boundaryPrefactor(2.0, 99.0), 2.0 * (noGap ? 0.25 / (h * h) : 1.0 / (h * h)));
        EXPECT_DOUBLE_EQ(merix.supportRadius(), 2.0 * h);
        EXPECT_DOUBLE_EQ(merix.densityPrefactor(500.0), 1.0);
        EXPECT_DOUBLE_EQ(merix.boundaryDistanceOffset(), 0.0);
    }

    // h^d uses the dimension the kernels held when preprocess started; the liquid's is loaded afterwards.
    liquid->setNoBoundaryGap(false);
    PotentialForceCohesionSpeed planar(liquid, h, 2);
    planar.preprocess(h);
    EXPECT_DOUBLE_EQ(planar.fluidPrefactor(1.0), 0.016944444444444443 / (h * h));
    EXPECT_EQ(planar.fluidKernel().dimension(), liquid->dimensionExponent());
    planar.preprocess(h);
    EXPECT_DOUBLE_EQ(planar.fluidPrefactor(1.0), 0.016944444444444443 / h3);
}

TEST(CohesionModels, BoundaryFormsWithAndWithoutAGap)
{
    CohesionScene scene;
    MerixSolver* liquid = scene.liquid;
    const float h = 0.02f;
    const vec3f d(0.01f, 0.004f, -0.002f);
    const float r = d.length();
    const float c1 = static_cast<float>(9.0 / (64.0 * std::numbers::pi));
    const float c3 = static_cast<float>(99.0 / (640.0 * std::numbers::pi));
    const float inverseH = static_cast<float>(1.0 / (2.0 * h));
    const Kernel::PairwiseForceKernel<float, PF::Akinci> f(h, 3);
    const Kernel::PairwiseForceKernel<float, PF::AkinciNoGap> g(h, 3);

    liquid->setNoBoundaryGap(false);
    PotentialForceCohesionSpeed speed(liquid, h, 3);
    PairwiseForceCohesion akinci(liquid, h, 3);
    speed.preprocess(h);
    akinci.preprocess(h);
    for (const CohesionModelInterface* model :
        { static_cast<const CohesionModelInterface*>(&speed), static_cast<const CohesionModelInterface*>(&akinci) }) {
        EXPECT_EQ(model->forceDensityBoundary(r, d)[0], model->forceDensityFluid(r, d)[0]);
        EXPECT_FLOAT_EQ(model->forceDensityFluid(r, d)[1], -c1 * f.spline(2.0f * r * inverseH) * d[1]);
        EXPECT_EQ(model->forceDensityFluid(0.0f, vec3f())[0], 0.0f);
    }

    liquid->setNoBoundaryGap(true);
    speed.preprocess(h);
    // The potential model evaluates the boundary neighbour h/2 farther away and lengthens d accordingly.
    const float offset = 0.5f * h;
    const vec3f expected = d * ((r + offset) / r) * -(c1 * f.spline(2.0f * (r * inverseH + 0.25f)));
    for (int c = 0; c < 3; ++c)
        EXPECT_FLOAT_EQ(speed.forceDensityBoundary(r, d)[c], expected[c]);
    EXPECT_EQ(speed.forceDensityBoundary(0.0f, vec3f())[0], 0.0f);
    // The Akinci-based models switch to the no-gap spline.
    EXPECT_FLOAT_EQ(akinci.forceDensityBoundary(r, d)[2], -c3 * g.spline(2.0f * r * inverseH) * d[2]);

    // Four lanes equal the scalar forms, r = 0 and beyond the support included.
    PotentialForceCohesionQuality quality(liquid, h, 3);
    quality.preprocess(h);
    const vec3f ds[4] = { vec3f(), d, vec3f(0.03f, 0.01f, 0.0f), vec3f(0.09f, 0.0f, 0.0f) };
    float rs[4];
    for (int k = 0; k < 4; ++k)
        rs[k] = ds[k].length();
    const simd_float4 r4(rs[0], rs[1], rs[2], rs[3]);
    for (const bool noGap : { true, false }) {
        liquid->setNoBoundaryGap(noGap);
        for (CohesionModelInterface* model : { static_cast<CohesionModelInterface*>(&speed),
                 static_cast<CohesionModelInterface*>(&quality), static_cast<CohesionModelInterface*>(&akinci) }) {
            model->preprocess(h);
            const vec3s fluid = model->forceDensityFluid(r4, packLanes(ds));
            const vec3s boundary = model->forceDensityBoundary(r4, packLanes(ds));
            for (int k = 0; k < 4; ++k)
                for (int c = 0; c < 3; ++c) {
                    EXPECT_EQ(fluid[c].lane(k), model->forceDensityFluid(rs[k], ds[k])[c]) << k;
                    EXPECT_EQ(boundary[c].lane(k), model->forceDensityBoundary(rs[k], ds[k])[c]) << k;
                }
        }
    }
}

TEST(CohesionModels, NoneAnswersZeroAndAnUnknownModeFallsBackToIt)
{
    CohesionScene scene;
    CohesionModelNone none(scene.liquid);
    none.preprocess(0.02);
    EXPECT_EQ(none.forceDensityFluid(0.01f, vec3f(0.01f, 0, 0))[0], 0.0f);
    EXPECT_EQ(none.forceDensityBoundary(0.01f, vec3f(0.01f, 0, 0))[0], 0.0f);
    EXPECT_EQ(none.forceDensityBoundary(simd_float4(0.01f), vec3s())[0].lane(2), 0.0f);
    EXPECT_EQ(none.boundaryPrefactor(1.0, 1.0), 0.0);
    EXPECT_EQ(none.fluidPrefactor(1.0), 0.0);
    EXPECT_EQ(none.supportRadius(), 0.0);
    EXPECT_EQ(none.densityPrefactor(500.0), 1.0);

    MessageCapture capture;
    std::unique_ptr<CohesionModelInterface> model;
    EXPECT_NO_THROW(model = PotentialForceCohesionFactory::create(
                        scene.liquid, static_cast<SphLiquidSolver::PerformanceMode>(7), 0.02, 3));
    EXPECT_NE(dynamic_cast<CohesionModelNone*>(model.get()), nullptr);
    EXPECT_TRUE(capture.contains(QtCriticalMsg, QStringLiteral("Unknown cohesion performance mode for Water")));
    EXPECT_NE(dynamic_cast<PotentialForceCohesionSpeed*>(
                  PotentialForceCohesionFactory::create(scene.liquid, SphLiquidSolver::PerformanceMode::Speed, 0.02, 3)
                      .get()),
        nullptr);
}
