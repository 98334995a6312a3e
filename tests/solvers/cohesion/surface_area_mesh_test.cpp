// Surface areas of liquids from a dual-contouring mesh of their surface: the area against the shape's, the shares
// adding up to the mesh area, particles off the surface, triangles on walls, and the columns' states.

#include "core/solvers/cohesion/surface_particles_and_area.h"

#include "common/max_threads_guard.h"
#include "common/message_capture.h"
#include "common/treeless_collider.h"
#include "core/solids/sph_rigid.h"
#include "core/solvers/sph_liquid_solver.h"
#include "core/spatial/collider.h"
#include "solvers/sph_test_support.h"

#include <gtest/gtest.h>

#include <QtCore/QString>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <vector>

using namespace Merix::Core;
using Merix::Math::vec3f;

namespace SurfaceAreaMeshTest {

namespace {

constexpr float kSpacing = 0.01f;

/// A liquid at kSpacing in a stepped BVH collider, "isOnSurface" enabled unless asked otherwise.
struct MeshedLiquid
{
    explicit MeshedLiquid(const std::vector<vec3f>& points, bool noBoundaryGap = true, bool markColumn = true)
    {
        liquid.setNoBoundaryGap(noBoundaryGap);
        scene.add(liquid);
        liquid.assign(points);
        BufferSet& set = liquid.particleSet();
        if (markColumn)
            set.setBufferEnabled(set.findBuffer("isOnSurface"), true);
    }
    BufferSet::TypedBuffer<float>* areaColumn() { return liquid.particleSet().getTypedBuffer<float>("surfaceArea"); }
    BufferSet::TypedBuffer<bool>* markColumn() { return liquid.particleSet().getTypedBuffer<bool>("isOnSurface"); }
    float share(std::size_t i) { return areaColumn()->typedData()[i]; }
    bool marked(std::size_t i) { return markColumn()->typedData()[i]; }
    double sumOfShares()
    {
        double sum = 0.0;
        for (std::size_t i = 0; i < liquid.count(); ++i)
            sum += static_cast<double>(share(i));
        return sum;
    }

    Merix::Test::PlacedSph<SphLiquidSolver> liquid { kSpacing };
    Merix::Test::ColliderScene scene;
};

/// side³ particles from the origin.
std::vector<vec3f> block(int side)
{
    std::vector<vec3f> points;
    for (int z = 0; z < side; ++z)
        for (int y = 0; y < side; ++y)
            for (int x = 0; x < side; ++x)
                points.emplace_back(x * kSpacing, y * kSpacing, z * kSpacing);
    return points;
}

/// The lattice points within `radius` spacings of the origin.
std::vector<vec3f> ball(int radius)
{
    std::vector<vec3f> points;
    for (int z = -radius; z <= radius; ++z)
        for (int y = -radius; y <= radius; ++y)
            for (int x = -radius; x <= radius; ++x)
                if (x * x + y * y + z * z <= radius * radius)
                    points.emplace_back(x * kSpacing, y * kSpacing, z * kSpacing);
    return points;
}

/// The number after `prefix` in the one info message that starts with it; NaN without exactly one.
double loggedNumber(const Merix::Test::MessageCapture& capture, const QString& prefix)
{
    double value = std::nan("");
    int found = 0;
    for (const QString& text : capture.texts(QtInfoMsg)) {
        if (!text.startsWith(prefix))
            continue;
        ++found;
        value = text.mid(prefix.size()).split(QLatin1Char(' '), Qt::SkipEmptyParts).value(0).toDouble();
    }
    return found == 1 ? value : std::nan("");
}

} // namespace

TEST(SurfaceAreaMesh, AColliderWithoutTreesLeavesTheColumnsAsTheyAre)
{
    Merix::Test::PlacedSph<SphLiquidSolver> liquid(kSpacing);
    Merix::Test::TreelessCollider collider;
    collider.addFluidToCollider(&liquid);
    liquid.assign(block(3));
    BufferSet& set = liquid.particleSet();
    set.setBufferEnabled(set.findBuffer("isOnSurface"), true);
    set.setBufferEnabled(set.findBuffer("surfaceArea"), true);
    float* areas = set.getTypedBuffer<float>("surfaceArea")->typedData();
    bool* marks = set.getTypedBuffer<bool>("isOnSurface")->typedData();
    for (std::size_t i = 0; i < liquid.count(); ++i) {
        areas[i] = 0.25f;
        marks[i] = i % 2 == 0;
    }
    liquid.m_colorsOutdated = false;
    EXPECT_EQ(SurfaceParticlesAndArea::compute(&liquid, true, true), 0.0);
    for (std::size_t i = 0; i < liquid.count(); ++i) {
        EXPECT_EQ(areas[i], 0.25f);
        EXPECT_EQ(marks[i], i % 2 == 0);
    }
    EXPECT_FALSE(liquid.m_colorsOutdated);
    collider.removeFluidFromCollider(&liquid);
    liquid.m_collider = nullptr;
}

TEST(SurfaceAreaMesh, TheSharesOfABlockAndABallAddUpToTheMeshAreaOnTheirRimOnly)
{
    struct Case
    {
        const char* name;
        std::vector<vec3f> points;
        /// Whether a particle (in spacings) lies deep enough inside to be more than two spacings from the mesh,
        /// or on the outer layer, next to it.
        std::function<bool(const vec3f&)> deep;
        std::function<bool(const vec3f&)> rim;
    };
    const int side = 8;
    const int radius = 5;
    const auto layer = [&](const vec3f& p, int from, int to) {
        for (int axis = 0; axis < 3; ++axis)
            if (p[axis] < static_cast<float>(from) - 0.5f || p[axis] > static_cast<float>(to) + 0.5f)
                return false;
        return true;
    };
    const Case cases[] = {
        { "block", block(side), [&](const vec3f& p) { return layer(p, 2, side - 3); },
            [&](const vec3f& p) { return !layer(p, 1, side - 2); } },
        { "ball", ball(radius), [&](const vec3f& p) { return p.length() < radius - 2.5f; },
            [&](const vec3f& p) { return p.length() > radius - 0.5f; } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MeshedLiquid l(c.points);
        l.scene.step();
        Merix::Test::MessageCapture capture;
        const double total = SurfaceParticlesAndArea::compute(&l.liquid, false, true);
        const double triangles = loggedNumber(capture, QStringLiteral("Mesh has "));
        const double meshArea = loggedNumber(capture, QStringLiteral("Mesh area is "));
        EXPECT_GT(triangles, 100.0);
        // The messages print six digits; every triangle has surface particles within two spacings.
        EXPECT_NEAR(loggedNumber(capture, QStringLiteral("Surface area is ")), total, 1e-5 * total);
        EXPECT_NEAR(total, meshArea, 1e-5 * meshArea) << "every triangle hands out its whole area";
        EXPECT_NEAR(l.sumOfShares(), total, 1e-9 * total);

        int deep = 0;
        int rim = 0;
        for (std::size_t i = 0; i < l.liquid.count(); ++i) {
            const vec3f p = l.liquid.position(i) / kSpacing;
            if (c.deep(p)) {
                ++deep;
                EXPECT_EQ(l.share(i), 0.0f) << "off the surface";
                EXPECT_FALSE(l.marked(i));
            } else if (c.rim(p)) {
                ++rim;
                EXPECT_GT(l.share(i), 0.0f) << "on the outer layer";
                EXPECT_TRUE(l.marked(i));
            }
            EXPECT_EQ(l.marked(i), l.share(i) > 0.0f);
        }
        EXPECT_GT(deep, 0);
        EXPECT_GT(rim, 0);

        // Quiet without `verbose`; nothing is kept from the first call.
        capture.clear();
        EXPECT_NEAR(SurfaceParticlesAndArea::compute(&l.liquid, false, false), total, 1e-9 * total);
        EXPECT_TRUE(capture.messages().empty());
    }
}

TEST(SurfaceAreaMesh, ABlocksAreaIsTheSurfaceOfItsParticlesCells)
{
    // Each particle stands for a cube of one spacing, so a block of n³ particles for a cube of side n spacings. The
    // mesh lies about 0.44 to 0.64 spacings beyond the outer particles instead of 0.5, and its edges are rounded
    // over a cell of half a spacing; at eight particles a side that keeps it within 5% of the cube's area.
    const int side = 8;
    MeshedLiquid l(block(side));
    l.scene.step();
    const double edge = side * kSpacing;
    EXPECT_NEAR(SurfaceParticlesAndArea::compute(&l.liquid, false, false), 6.0 * edge * edge, 0.05 * 6.0 * edge * edge);
}

TEST(SurfaceAreaMesh, TheSharesDoNotDependOnTheThreadCount)
{
    std::vector<float> shares[2];
    double totals[2] = { 0.0, 0.0 };
    const int threads[2] = { 1, 4 };
    for (int run = 0; run < 2; ++run) {
        const Merix::Test::MaxThreadsGuard guard(threads[run]);
        MeshedLiquid l(ball(4));
        l.scene.step();
        totals[run] = SurfaceParticlesAndArea::compute(&l.liquid, false, false);
        // The collider orders the particles by position, the same way in both runs.
        for (std::size_t i = 0; i < l.liquid.count(); ++i)
            shares[run].push_back(l.share(i));
    }
    EXPECT_EQ(shares[0], shares[1]) << "each share is summed by one thread, in the tree's order";
    EXPECT_NEAR(totals[0], totals[1], 1e-12 * totals[0]) << "the per-thread sums meet in any order";
}

TEST(SurfaceAreaMesh, TrianglesOnAWallAreDroppedOnlyWhenAskedAndOnlyNearEnoughToItsParticles)
{
    // The mesh's bottom face of the block lies about 0.64 spacings below its lowest particles. Boundary particles
    // in a plane at half the spacing apart lie within the in-plane reach of every triangle there, so the plane's
    // distance decides: below 0.2 spacings with noBoundaryGap, below 0.75 spacings without.
    struct Case
    {
        bool noBoundaryGap;
        float plane;
        bool dropped;
    };
    const Case cases[] = {
        { true, -0.75f, true },
        { true, -0.95f, false },
        { false, -0.95f, true },
        { false, -1.55f, false },
    };
    const int side = 6;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "noBoundaryGap " << c.noBoundaryGap << ", plane at " << c.plane);
        MeshedLiquid l(block(side), c.noBoundaryGap);
        std::vector<vec3f> plate;
        for (int y = -1; y <= 2 * side - 1; ++y)
            for (int x = -1; x <= 2 * side - 1; ++x)
                plate.emplace_back(0.5f * x * kSpacing, 0.5f * y * kSpacing, c.plane * kSpacing);
        SphRigid solid;
        l.scene.addSolid(solid, 0.5 * kSpacing, plate);
        l.scene.step();

        const double all = SurfaceParticlesAndArea::compute(&l.liquid, false, false);
        std::vector<float> before(l.liquid.count());
        for (std::size_t i = 0; i < l.liquid.count(); ++i)
            before[i] = l.share(i);
        const double kept = SurfaceParticlesAndArea::compute(&l.liquid, true, false);
        EXPECT_NEAR(l.sumOfShares(), kept, 1e-9 * all);

        const double face = all / 6.0;
        if (c.dropped) {
            EXPECT_GT(all - kept, 0.8 * face) << "the bottom face is gone";
            EXPECT_LT(all - kept, 1.5 * face) << "the bottom face and the lowest rows of the sides at most";
        } else {
            // A few triangles of the rounded bottom edges, turned towards the plane, may still lie on it.
            EXPECT_NEAR(kept, all, 1e-3 * all);
        }
        for (std::size_t i = 0; i < l.liquid.count(); ++i) {
            const vec3f p = l.liquid.position(i) / kSpacing;
            const bool bottomMiddle = p[2] < 0.5f && std::abs(p[0] - 2.5f) < 1.0f && std::abs(p[1] - 2.5f) < 1.0f;
            const bool top = p[2] > side - 1.5f;
            if (bottomMiddle) {
                EXPECT_EQ(l.share(i) == 0.0f, c.dropped) << "only the bottom face reaches the middle of the bottom";
                EXPECT_EQ(l.marked(i), !c.dropped);
            } else if (top) {
                EXPECT_NEAR(l.share(i), before[i], 1e-6f * before[i]) << "the top face is far from the wall";
            }
        }
    }
}

TEST(SurfaceAreaMesh, TheAreaColumnIsEnabledAndSizedAndTheMarksOnlyWrittenWhenEnabled)
{
    {
        // One particle: its mesh is a small closed surface, and all of it goes to the particle.
        MeshedLiquid l({ vec3f(0.0f, 0.0f, 0.0f) }, true, false);
        l.scene.step();
        ASSERT_FALSE(l.areaColumn()->isEnabled());
        l.liquid.m_colorsOutdated = false;
        const double total = SurfaceParticlesAndArea::compute(&l.liquid, false, false);
        ASSERT_TRUE(l.areaColumn()->isEnabled());
        ASSERT_EQ(l.areaColumn()->size(), 1u);
        EXPECT_GT(total, 0.0);
        EXPECT_NEAR(l.share(0), total, 1e-6 * total);
        EXPECT_FALSE(l.markColumn()->isEnabled()) << "a disabled mark column stays as it is";
        EXPECT_TRUE(l.liquid.m_colorsOutdated);
    }
    // No particles: nothing to mesh.
    MeshedLiquid l({});
    l.scene.step();
    EXPECT_EQ(SurfaceParticlesAndArea::compute(&l.liquid, true, false), 0.0);
    EXPECT_TRUE(l.areaColumn()->isEnabled());
}

} // namespace SurfaceAreaMeshTest
