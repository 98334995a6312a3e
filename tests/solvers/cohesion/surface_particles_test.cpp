// Surface detection of liquids: the surface rule, the normals and gradient lengths from the stored neighbour
// lists, and the areas from neighbour coverage.

#include "core/solvers/cohesion/surface_particles_and_area.h"
#include "core/solvers/cohesion/surface_particles_and_normal.h"

#include "core/solvers/sph_liquid_solver.h"
#include "solvers/sph_test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <mutex>
#include <numbers>
#include <vector>

using namespace Merix::Core;
using Merix::Math::vec3d;
using Merix::Math::vec3f;

namespace SurfaceParticlesTest {

namespace {

constexpr float kSpacing = 0.01f;

/// A liquid whose particles a test places on a lattice, with the lists of a stepped collider.
struct LatticeLiquid
{
    /// side³ particles at the spacing from the origin.
    explicit LatticeLiquid(int side)
    {
        scene.add(liquid);
        std::vector<vec3f> points;
        for (int z = 0; z < side; ++z)
            for (int y = 0; y < side; ++y)
                for (int x = 0; x < side; ++x)
                    points.emplace_back(static_cast<float>(x) * kSpacing, static_cast<float>(y) * kSpacing,
                        static_cast<float>(z) * kSpacing);
        liquid.assign(points);
        scene.step();
    }
    struct Report
    {
        bool onSurface = false;
        vec3f normal;
        float length = -1.0f;
        int calls = 0;
    };
    std::vector<Report> normals(bool includeOtherObjects = false)
    {
        std::vector<Report> reports(liquid.count());
        std::mutex guard;
        SurfaceParticlesAndNormal::compute(
            liquid, static_cast<int>(liquid.count()),
            [&](int i, bool on, vec3f n, float g) {
                const std::lock_guard<std::mutex> lock(guard);
                reports[i] = { on, n, g, reports[i].calls + 1 };
            },
            includeOtherObjects);
        return reports;
    }

    Merix::Test::PlacedSph<SphLiquidSolver> liquid { kSpacing };
    Merix::Test::ColliderScene scene;
};

/// |Σ ∇W| over the other particles: the cubic spline of support 2h in three dimensions without the 1/h³.
double gradientLength(const LatticeLiquid& l, std::size_t i)
{
    const double support = 2.0 * kSpacing;
    vec3d sum(0.0, 0.0, 0.0);
    for (std::size_t j = 0; j < l.liquid.count(); ++j) {
        const vec3f x = l.liquid.position(i) - l.liquid.position(j);
        const double d = x.length();
        const double q = d / support;
        if (j == i || q >= 1.0)
            continue;
        const double derivative = q < 0.5 ? (18.0 * q - 12.0) * q : -6.0 * (1.0 - q) * (1.0 - q);
        sum += vec3d(x[0], x[1], x[2]) * (derivative / (std::numbers::pi * support * d));
    }
    return sum.length();
}

} // namespace

TEST(SurfaceParticles, TheSurfaceRuleWeighsCountAndAsymmetry)
{
    struct Case
    {
        float count;
        float asymmetry;
        bool expected;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const Case cases[] = {
        { 23.0f, 0.0f, true },
        { 24.0f, 0.99f, false },
        { 24.0f, 1.0f, true },
        { 30.0f, 1.0f, true },
        { 31.0f, 1.99f, false },
        { 31.0f, 2.0f, true },
        { nan, 0.5f, false },
        { 40.0f, nan, false },
        { nan, 2.0f, true },
        { 20.0f, nan, true },
    };
    for (const Case& c : cases)
        EXPECT_EQ(isOnSurface(c.count, c.asymmetry), c.expected) << c.count << " " << c.asymmetry;
}

TEST(SurfaceParticles, ALoneParticleIsOnTheSurfaceWithTheZeroNormal)
{
    LatticeLiquid l(1);
    const auto reports = l.normals(true);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].calls, 1);
    EXPECT_TRUE(reports[0].onSurface);
    EXPECT_EQ(reports[0].normal, vec3f(0.0f, 0.0f, 0.0f));
    EXPECT_EQ(reports[0].length, 0.0f);
}

TEST(SurfaceParticles, FaceParticlesPointOutwardsAndTheBulkIsInside)
{
    LatticeLiquid l(5);
    const auto reports = l.normals();
    const std::size_t centre = l.liquid.indexAt(vec3f(2 * kSpacing, 2 * kSpacing, 2 * kSpacing));
    const std::size_t top = l.liquid.indexAt(vec3f(2 * kSpacing, 2 * kSpacing, 4 * kSpacing));
    const std::size_t side = l.liquid.indexAt(vec3f(0.0f, 2 * kSpacing, 2 * kSpacing));
    for (const auto& report : reports)
        EXPECT_EQ(report.calls, 1);
    EXPECT_FALSE(reports[centre].onSurface) << "26 neighbours around it, symmetric";
    EXPECT_EQ(reports[centre].normal, vec3f(0.0f, 0.0f, 0.0f));
    EXPECT_EQ(reports[centre].length, 0.0f);
    ASSERT_TRUE(reports[top].onSurface);
    EXPECT_NEAR(reports[top].normal[2], 1.0f, 1e-5);
    EXPECT_NEAR(reports[top].length, gradientLength(l, top), 1e-4 * gradientLength(l, top));
    ASSERT_TRUE(reports[side].onSurface);
    EXPECT_NEAR(reports[side].normal[0], -1.0f, 1e-5);
}

// Areas from neighbour coverage.

namespace {

struct Coverage
{
    std::vector<float> areas;
    std::vector<int> onSurface;
    float total = 0.0f;
};

Coverage coverage(Merix::Test::PlacedSph<SphLiquidSolver>& liquid, bool includeOtherObjects = true)
{
    Coverage c;
    c.areas.assign(liquid.count(), -1.0f);
    c.onSurface.assign(liquid.count(), -1);
    c.total = SurfaceParticlesAndArea::compute(
        liquid, static_cast<int>(liquid.count()),
        [&](int i, bool on, float area) {
            c.areas[i] = area;
            c.onSurface[i] = on ? 1 : 0;
        },
        includeOtherObjects);
    return c;
}

} // namespace

TEST(SurfaceCoverage, ALoneParticleExposesTheWholeCubeAndACoveredOneNothing)
{
    const float r = 0.5f * kSpacing;
    {
        LatticeLiquid l(1);
        const Coverage c = coverage(l.liquid);
        EXPECT_EQ(c.onSurface[0], 1);
        EXPECT_FLOAT_EQ(c.areas[0], 6.0f * (2.0f * r) * (2.0f * r));
        EXPECT_EQ(c.total, c.areas[0]);
    }
    LatticeLiquid l(3);
    const Coverage c = coverage(l.liquid);
    const std::size_t centre = l.liquid.indexAt(vec3f(kSpacing, kSpacing, kSpacing));
    EXPECT_EQ(c.onSurface[centre], 0) << "neighbours on all six sides";
    EXPECT_EQ(c.areas[centre], 0.0f);
    float sum = 0.0f;
    for (std::size_t i = 0; i < l.liquid.count(); ++i) {
        ASSERT_GE(c.areas[i], 0.0f) << "every particle reported";
        if (i != centre) {
            EXPECT_EQ(c.onSurface[i], 1);
        }
        sum += c.areas[i];
    }
    EXPECT_NEAR(c.total, sum, 1e-6f * sum);
}

TEST(SurfaceCoverage, AFaceTurnedByTheNeighboursLosesTheCoveredFace)
{
    // Two particles one spacing apart: each covers the face towards the other, m = one spacing.
    LatticeLiquid l(1);
    l.liquid.assign({ vec3f(0.0f, 0.0f, 0.0f), vec3f(0.0f, kSpacing, 0.0f) });
    l.scene.step();
    const Coverage c = coverage(l.liquid);
    const float w = 0.5f * (kSpacing + kSpacing);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(c.onSurface[i], 1);
        EXPECT_NEAR(c.areas[i], w * w * 5.0f, 1e-9f) << "five of six faces exposed";
    }
}

TEST(SurfaceCoverage, OnlyLiquidsAreMeasuredAndTheMeshPassNeedsABvhCollider)
{
    Merix::Test::PlacedSph<SphSolver> solver(kSpacing);
    solver.assign({ vec3f(0.0f, 0.0f, 0.0f) });
    int calls = 0;
    EXPECT_EQ(SurfaceParticlesAndArea::compute(
                  solver, 1, [&](int, bool, float) { ++calls; }, true),
        0.0f);
    EXPECT_EQ(calls, 0);

    Merix::Test::PlacedSph<SphLiquidSolver> liquid(kSpacing);
    liquid.assign({ vec3f(0.0f, 0.0f, 0.0f) });
    BufferSet::TypedBuffer<float>* areas = liquid.particleSet().getTypedBuffer<float>("surfaceArea");
    const bool enabled = areas->isEnabled();
    EXPECT_EQ(SurfaceParticlesAndArea::compute(&liquid, true, false), 0.0);
    EXPECT_EQ(areas->isEnabled(), enabled) << "the columns stay as they are";
}

} // namespace SurfaceParticlesTest
