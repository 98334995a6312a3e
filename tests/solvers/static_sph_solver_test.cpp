// The static SPH solver: particles kept in object space that follow their object's placement.

#include "core/timing/scene_state.h"
#include "solvers/sph_test_support.h"
#include "solvers/test_particle_solver.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <random>
#include <vector>

using namespace Merix::Core;
using Merix::Math::quatd;
using Merix::Math::vec3d;
using Merix::Math::vec3f;
using Merix::Test::SphManagerScene;
using Merix::Test::TestStaticSphSolver;

namespace {

const vec3f kSentinel(9999999.0f, 9999999.0f, 9999999.0f);

vec3f& item(TestStaticSphSolver& solver, const char* column, std::size_t i)
{
    return solver.particleSet().getTypedBuffer<vec3f>(column)->typedData()[i];
}

void expectNear(const vec3f& a, const vec3f& b, float tolerance)
{
    for (int c = 0; c < 3; ++c)
        EXPECT_NEAR(a[c], b[c], tolerance) << "component " << c;
}

struct StaticScene
{
    StaticScene()
        : solver(scene.add<TestStaticSphSolver>(QStringLiteral("Static"), QStringLiteral("Test static SPH")))
    { }

    /// Moves the object to `position`, turned by a quarter turn about z.
    void place(const vec3d& position)
    {
        const double half = 0.25 * std::numbers::pi;
        solver->setGlobalOrientation(quatd(std::cos(half), 0.0, 0.0, std::sin(half)));
        solver->setGlobalPosition(position);
        solver->updateWorldTransform();
    }

    SphManagerScene scene;
    TestStaticSphSolver* solver;
};

} // namespace

TEST(StaticSphSolver, AddedParticlesGetObjectSpacePositionsAndFollowThePlacement)
{
    StaticScene s;
    s.place(vec3d(1.0, 2.0, 3.0));
    s.solver->addParticles_withoutmpiFiltering(
        Merix::Test::particleBatch({ vec3f(1.0f, 3.0f, 3.0f), kSentinel }), false, false);
    s.solver->updateObjectSpaceParticles();
    // (1, 3, 3) is one unit along world y from the origin of the quarter-turned object: object-space x.
    expectNear(item(*s.solver, "objectSpacePosition", 0), vec3f(1.0f, 0.0f, 0.0f), 1e-6f);
    EXPECT_EQ(item(*s.solver, "objectSpacePosition", 1), kSentinel);

    s.place(vec3d(0.0, 0.0, 0.0));
    expectNear(item(*s.solver, "Position", 0), vec3f(0.0f, 1.0f, 0.0f), 1e-6f);
    EXPECT_EQ(item(*s.solver, "Position", 1), kSentinel);
    EXPECT_FALSE(s.solver->worldSpaceParticlesOutdated());

    // Scale 1, pivot 0: both directions are inverse to each other up to single precision.
    item(*s.solver, "Position", 0) = vec3f(0.25f, -4.0f, 7.5f);
    s.solver->updateObjectSpaceParticles();
    s.solver->updateWorldSpaceParticles()->execute();
    expectNear(item(*s.solver, "Position", 0), vec3f(0.25f, -4.0f, 7.5f), 1e-5f);
    EXPECT_EQ(item(*s.solver, "Position", 1), kSentinel);
}

TEST(StaticSphSolver, PlacementChangesDuringARunAreDeferred)
{
    StaticScene s;
    s.solver->addParticles_withoutmpiFiltering(Merix::Test::particleBatch({ vec3f(1.0f, 0.0f, 0.0f) }), false, false);
    s.solver->updateObjectSpaceParticles();
    s.scene.scene.sceneState().m_isRunning = true;
    s.place(vec3d(5.0, 0.0, 0.0));
    EXPECT_EQ(item(*s.solver, "Position", 0), vec3f(1.0f, 0.0f, 0.0f)) << "unchanged during the run";
    EXPECT_TRUE(s.solver->worldSpaceParticlesOutdated());

    s.solver->updateWorldSpaceParticles()->execute();
    EXPECT_FALSE(s.solver->worldSpaceParticlesOutdated());
    expectNear(item(*s.solver, "Position", 0), vec3f(5.0f, 1.0f, 0.0f), 1e-6f);
    s.scene.scene.sceneState().m_isRunning = false;
}

TEST(StaticSphSolver, WorldSpaceUpdateEnablesADisabledPositionColumn)
{
    StaticScene s;
    s.solver->addParticles_withoutmpiFiltering(Merix::Test::particleBatch({ vec3f(0.5f, 0.0f, 0.0f) }), false, false);
    s.solver->updateObjectSpaceParticles();
    BufferSet::AbstractBuffer* position = s.solver->particleSet().findBuffer("Position");
    s.solver->particleSet().setBufferEnabled(position, false);
    s.place(vec3d(0.0, 0.0, 1.0));
    ASSERT_TRUE(position->isEnabled());
    expectNear(item(*s.solver, "Position", 0), vec3f(0.0f, 0.5f, 1.0f), 1e-6f);
}

TEST(StaticSphSolver, EmptyBatchLeavesObjectSpaceAlone)
{
    StaticScene s;
    s.solver->addParticles(Merix::Test::particleBatch({ vec3f(0.5f, 0.0f, 0.0f) }), false);
    ASSERT_EQ(s.solver->getNumParticles(), 1u);
    EXPECT_EQ(item(*s.solver, "objectSpacePosition", 0), vec3f(0.5f, 0.0f, 0.0f));
    item(*s.solver, "objectSpacePosition", 0) = vec3f(9.0f, 9.0f, 9.0f);
    s.solver->addParticles(Merix::Test::particleBatch({}), false);
    EXPECT_EQ(item(*s.solver, "objectSpacePosition", 0), vec3f(9.0f, 9.0f, 9.0f));
    EXPECT_EQ(s.solver->transformInputSlot().numAllowedConnections(), 1);
}

TEST(StaticSphSolver, WorldSpaceUpdateOfManyParticlesMatchesTheScalarTransformBitForBit)
{
    // Enough particles for several work items and four-particle blocks with a tail; sentinels, partial sentinels
    // and a NaN at different places within the blocks, a pivot scaled by the object's scale.
    StaticScene s;
    s.solver->setGlobalOrientation(quatd(0.8, 0.2, -0.4, 0.4));
    s.solver->setGlobalPosition(vec3d(1.0, -2.0, 3.5));
    s.solver->setPivot(vec3d(0.3, -1.7, 2.1));
    s.solver->setScale(vec3d(2.0, 0.5, 1.25));
    s.solver->setApplyScaleOnPivot(true);
    s.solver->updateWorldTransform();

    constexpr std::size_t kCount = 2 * 1024 + 7;
    s.solver->particleSet().resize(kCount);
    vec3f* local = s.solver->particleSet().getTypedBuffer<vec3f>("objectSpacePosition")->typedData();
    std::mt19937 random(7);
    std::uniform_real_distribution<float> coordinate(-20.0f, 20.0f);
    for (std::size_t i = 0; i < kCount; ++i)
        local[i] = vec3f(coordinate(random), coordinate(random), coordinate(random));
    for (std::size_t i : { 0u, 5u, 10u, 15u, 1024u, 2053u })
        local[i] = kSentinel;
    local[6] = vec3f(kSentinel[0], kSentinel[1], 1.0f);
    local[7] = vec3f(kSentinel[0], 2.0f, kSentinel[2]);
    local[9][1] = std::numeric_limits<float>::quiet_NaN();
    s.solver->updateWorldSpaceParticles()->execute();

    const vec3d pivot(0.3 * 2.0, -1.7 * 0.5, 2.1 * 1.25);
    const quatd orientation = s.solver->storedGlobalOrientation();
    const vec3d translation = s.solver->storedGlobalPosition();
    const vec3f* world = s.solver->particleSet().getTypedBuffer<vec3f>("Position")->typedData();
    for (std::size_t i = 0; i < kCount; ++i) {
        const vec3f& p = local[i];
        vec3f expected = kSentinel;
        if (p != kSentinel) {
            const vec3d w = orientation.rotatedVector(vec3d(
                                double { p[0] } + pivot[0], double { p[1] } + pivot[1], double { p[2] } + pivot[2]))
                + translation;
            expected = vec3f(static_cast<float>(w[0]), static_cast<float>(w[1]), static_cast<float>(w[2]));
        }
        for (int c = 0; c < 3; ++c)
            ASSERT_EQ(std::bit_cast<std::uint32_t>(world[i][c]), std::bit_cast<std::uint32_t>(expected[c]))
                << "particle " << i << " component " << c;
    }
}
