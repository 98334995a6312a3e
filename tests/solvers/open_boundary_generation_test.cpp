// The open-boundary generation pass: which liquid particles are mirrored or deleted, where their images land
// (mirror offset, its linear fall-off and the collision raise between segments), the boundary particles'
// velocities and IDs, and what the pass leaves behind after smaller passes and failures.

#include "solvers/open_boundary_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

using namespace Merix;
using namespace Merix::Core;
using Math::vec3f;
using Merix::Test::OpenBoundaryScene;

namespace OpenBoundaryGenerationTests {

/// The depth of a boundary or liquid position below the plane of a solver at the origin, identity orientation.
float depthOf(const vec3f& p)
{
    return p[1];
}

double distance(const Math::vec3d& a, const vec3f& b)
{
    return (a - Math::cast<double>(b)).length();
}

void countChanges(BoundarySolver& solver, int& count)
{
    QObject::connect(&solver, &BoundarySolver::particlesChanged, [&count] { ++count; });
}

TEST(OpenBoundaryGeneration, ObservedParticlesAreMirroredAndCrossedOnesDeleted)
{
    OpenBoundaryScene s(0.01);
    const float t = static_cast<float>(s.boundary->effectiveThickness());
    s.setLiquid({
        vec3f(-0.3f, -0.0025f, 0.0f) /* both slabs overlap: mirrored */,
        vec3f(0.0f, -0.6f * t, 0.0f) /* outer half: deleted */,
        vec3f(0.7f, 0.01f, 0.0f) /* beside the rectangle */,
        vec3f(0.3f, 0.05f, 0.0f) /* deeper than the slab */,
        vec3f(0.3f, -0.05f, 0.0f) /* beyond the outer half */,
    });
    s.generate();

    const std::uint8_t* flags = s.liquid->particleStates();
    EXPECT_EQ(std::vector<int>(flags, flags + 5), (std::vector<int> { 0, 1, 0, 0, 0 }));
    ASSERT_EQ(s.boundary->getNumParticles(), 1u);
    EXPECT_FLOAT_EQ(s.boundaryPositions()[0][0], -0.3f);
    EXPECT_LT(depthOf(s.boundaryPositions()[0]), -0.0025f);
    EXPECT_EQ(s.boundaryFlags()[0], 0) << "fixed only by the next preprocess";
}

TEST(OpenBoundaryGeneration, NearestParticleImageLiesOneEffectiveSpacingAway)
{
    OpenBoundaryScene s(0.01);
    const double h = 0.01;
    s.setLiquid({ vec3f(0.1f, static_cast<float>(h / 4.0), 0.2f) });
    s.generate();

    const BoundarySolver::SegmentData& segment
        = s.boundary->segmentData(s.boundary->segmentIndex(Math::vec3d(0.1, 0.0, 0.2)));
    EXPECT_FLOAT_EQ(segment.mirrorOffset, static_cast<float>(h / 4.0));
    EXPECT_FLOAT_EQ(segment.collisionFreeOffset, segment.mirrorOffset) << "no neighbouring segment holds particles";
    ASSERT_EQ(s.boundary->getNumParticles(), 1u);
    const vec3f image = s.boundaryPositions()[0];
    EXPECT_NEAR(depthOf(image), -(0.75 * h + 0.025 * h), 1e-7);
    EXPECT_NEAR(h / 4.0 - depthOf(image), s.boundary->effectiveSpacing(), 1e-7);
}

TEST(OpenBoundaryGeneration, OffsetFallsLinearlyToZeroAtTheSlabDepth)
{
    // Spacing 0.008 with factor 1 and thickness 3.75: T = 0.03, and the nearest particle at depth 0 gives the
    // segment the offset 0.004.
    OpenBoundaryScene s(0.008);
    BoundarySolver::Properties settings = OpenBoundaryScene::unitFactor();
    settings.thickness = 3.75;
    s.boundary->setProperties(settings);
    ASSERT_NEAR(s.boundary->effectiveThickness(), 0.03, 1e-15);
    s.setLiquid({ vec3f(0.001f, 0.0f, 0.001f), vec3f(0.002f, 0.015f, 0.001f) });
    s.generate();

    const BoundarySolver::SegmentData& segment
        = s.boundary->segmentData(s.boundary->segmentIndex(Math::vec3d(0.001, 0.0, 0.001)));
    EXPECT_FLOAT_EQ(segment.minPlaneDistance, 0.0f);
    EXPECT_FLOAT_EQ(segment.collisionFreeOffset, 0.004f);
    ASSERT_EQ(s.boundary->getNumParticles(), 2u);
    EXPECT_NEAR(depthOf(s.boundaryPositions()[0]), -0.008, 1e-7) << "the nearest particle takes the whole offset";
    EXPECT_NEAR(depthOf(s.boundaryPositions()[1]), -(0.015 + 2.0 * 0.002), 1e-7) << "u = 0.002 at depth 0.015";
}

TEST(OpenBoundaryGeneration, ImagesKeepTheCollisionDistanceFromNeighbouringSegments)
{
    // Segments 0.1 wide: a (segment 5) and b (segment 4) sit on either side of the border at x = 0.
    OpenBoundaryScene s(0.1);
    s.boundary->setProperties(OpenBoundaryScene::unitFactor());
    const vec3f a(0.01f, 0.025f, 0.05f);
    const vec3f b(-0.01f, 0.0f, 0.05f);
    s.setLiquid({ a, b });
    s.generate();

    const double d = 1.15 * 0.1;
    const BoundarySolver::SegmentData& sa = s.boundary->segmentData(s.boundary->segmentIndex(Math::cast<double>(a)));
    const BoundarySolver::SegmentData& sb = s.boundary->segmentData(s.boundary->segmentIndex(Math::cast<double>(b)));
    EXPECT_GT(sa.collisionFreeOffset, sa.mirrorOffset);
    EXPECT_NEAR(distance(s.boundary->mirrorPosition(Math::cast<double>(a), sa.collisionFreeOffset), b), d, 1e-6);
    EXPECT_FLOAT_EQ(sb.collisionFreeOffset, sb.mirrorOffset) << "b's image is already far enough from a";
    ASSERT_EQ(s.boundary->getNumParticles(), 2u);
    EXPECT_NEAR(distance(Math::cast<double>(s.boundaryPositions()[0]), b), d, 1e-6);
}

TEST(OpenBoundaryGeneration, IdsCarryTheColliderIndexModulo32Bits)
{
    OpenBoundaryScene s;
    s.setLiquid({ vec3f(0.0f, 0.01f, 0.0f), vec3f(0.2f, 0.01f, 0.0f) });
    s.liquidIds()[1] = 7;
    s.liquid->m_colliderIndex = 5;
    s.generate();
    ASSERT_EQ(s.boundary->getNumParticles(), 2u);
    EXPECT_EQ(s.boundaryIds()[0], 705032704u);
    EXPECT_EQ(s.boundaryIds()[1], 705032711u);
}

TEST(OpenBoundaryGeneration, VelocityOperations)
{
    struct Row
    {
        BoundarySolver::VelocityOperation operation;
        vec3f velocity;
        vec3f expected;
    };
    for (const Row& row : {
             Row { BoundarySolver::copy, vec3f(1.0f, 2.0f, 3.0f), vec3f(1.0f, 2.0f, 3.0f) },
             Row { BoundarySolver::project, vec3f(1.0f, 2.0f, 3.0f), vec3f(0.0f, 2.0f, 0.0f) },
             Row { BoundarySolver::project, vec3f(1.0f, 0.0f, 3.0f), vec3f(0.0f, 0.0f, 0.0f) },
             Row { BoundarySolver::interpolate, vec3f(1.0f, 2.0f, 3.0f), vec3f(1.0f, 2.0f, 3.0f) } /* alone */,
         }) {
        OpenBoundaryScene s;
        BoundarySolver::Properties settings;
        settings.velocityOperation = row.operation;
        s.boundary->setProperties(settings);
        s.setLiquid({ vec3f(0.0f, 0.01f, 0.0f) }, { row.velocity });
        s.generate();
        ASSERT_EQ(s.boundary->getNumParticles(), 1u);
        for (int c = 0; c < 3; ++c)
            EXPECT_FLOAT_EQ(s.boundaryVelocities()[0][c], row.expected[c]) << row.operation << " " << c;
    }
}

TEST(OpenBoundaryGeneration, InterpolationIsTheKernelWeightedAverageOfTheNeighbours)
{
    OpenBoundaryScene s(0.01);
    BoundarySolver::Properties settings;
    settings.velocityOperation = BoundarySolver::interpolate;
    s.boundary->setProperties(settings);
    // Five neighbours: one full group of four and a padded one; the last lies outside the kernel support.
    const std::vector<vec3f> positions { vec3f(0.0f, 0.01f, 0.0f), vec3f(0.005f, 0.01f, 0.0f), vec3f(0.0f, 0.02f, 0.0f),
        vec3f(0.0f, 0.01f, 0.012f), vec3f(-0.015f, 0.01f, 0.0f), vec3f(0.0f, 0.01f, -0.05f) };
    const std::vector<vec3f> velocities { vec3f(1.0f, 0.0f, 0.0f), vec3f(0.0f, 2.0f, 0.0f), vec3f(0.0f, 0.0f, 3.0f),
        vec3f(-1.0f, -1.0f, 0.0f), vec3f(4.0f, 0.0f, 1.0f), vec3f(100.0f, 100.0f, 100.0f) };
    s.setLiquid(positions, velocities);
    std::vector<std::uint32_t> neighbors { 1, 2, 3, 4, 5 };
    s.liquid->m_ownNeighbors.assign(positions.size(), NeighborIndices { nullptr, 0, 0, 0 });
    s.liquid->m_ownNeighbors[0] = NeighborIndices { neighbors.data(), 5, 5, 0 };

    const Kernel::CubicSplineKernel& kernel = s.liquid->cubicSplineKernels().own();
    ASSERT_EQ(kernel.value((positions[5] - positions[0]).length()), 0.0f) << "the last neighbour must weigh nothing";
    Math::vec3d sum(0.0, 0.0, 0.0);
    double weights = 0.0;
    for (std::size_t j = 0; j < positions.size(); ++j) {
        const double w = kernel.value((positions[j] - positions[0]).length());
        sum = sum + Math::cast<double>(velocities[j]) * w;
        weights += w;
    }
    const vec3f result = s.boundary->adjustedVelocity(s.liquid, 0);
    for (int c = 0; c < 3; ++c)
        EXPECT_NEAR(result[c], sum[c] / weights, 1e-5) << c;
    // A particle without a neighbour list keeps its own velocity.
    const vec3f alone = s.boundary->adjustedVelocity(s.liquid, 5);
    EXPECT_FLOAT_EQ(alone[0], 100.0f);
    s.liquid->m_ownNeighbors.clear();
}

TEST(OpenBoundaryGeneration, UnknownVelocityOperationFailsBeforeAnyBoundaryParticleChanges)
{
    OpenBoundaryScene s;
    int changes = 0;
    countChanges(*s.boundary, changes);
    s.setLiquid({ vec3f(0.0f, 0.01f, 0.0f) });
    s.generate();
    ASSERT_EQ(s.boundary->getNumParticles(), 1u);
    const vec3f before = s.boundaryPositions()[0];

    BoundarySolver::Properties settings;
    settings.velocityOperation = static_cast<BoundarySolver::VelocityOperation>(7);
    s.boundary->setProperties(settings);
    s.setLiquid({ vec3f(0.1f, 0.015f, 0.0f), vec3f(0.2f, 0.015f, 0.0f) });
    try {
        s.generate();
        ADD_FAILURE() << "an unknown operation must fail";
    } catch (const std::domain_error& error) {
        EXPECT_EQ(std::string(error.what()), "VelocityOperation type no handled");
    }
    EXPECT_EQ(s.boundary->getNumParticles(), 1u);
    EXPECT_EQ(s.boundaryPositions()[0], before);
    EXPECT_EQ(changes, 1);
    EXPECT_THROW(s.boundary->adjustedVelocity(s.liquid, 0), std::domain_error);

    // Nothing observed: nothing to compute, the old particle is deleted as after any empty pass.
    s.setLiquid({ vec3f(0.0f, 0.2f, 0.0f) });
    EXPECT_NO_THROW(s.generate());
    EXPECT_EQ(s.boundaryFlags()[0], ParticleSolver::kFlagDeleted);
    EXPECT_EQ(changes, 2);
}

TEST(OpenBoundaryGeneration, SmallerPassesDeleteTheSurplusAndRepeatedPassesAgree)
{
    OpenBoundaryScene s;
    int changes = 0;
    countChanges(*s.boundary, changes);
    s.setLiquid({ vec3f(-0.2f, 0.004f, 0.1f), vec3f(-0.19f, 0.012f, 0.1f), vec3f(0.3f, 0.001f, -0.3f),
                    vec3f(0.305f, 0.02f, -0.3f) },
        { vec3f(0.0f, 1.0f, 0.0f), vec3f(1.0f, 0.0f, 0.0f), vec3f(0.0f, 0.0f, 1.0f), vec3f(1.0f, 1.0f, 1.0f) });
    s.generate();
    ASSERT_EQ(s.boundary->getNumParticles(), 4u);
    const std::vector<vec3f> positions(s.boundaryPositions(), s.boundaryPositions() + 4);
    const std::vector<vec3f> velocities(s.boundaryVelocities(), s.boundaryVelocities() + 4);
    const std::vector<std::uint32_t> ids(s.boundaryIds(), s.boundaryIds() + 4);

    s.generate();
    EXPECT_EQ(std::vector<vec3f>(s.boundaryPositions(), s.boundaryPositions() + 4), positions);
    EXPECT_EQ(std::vector<vec3f>(s.boundaryVelocities(), s.boundaryVelocities() + 4), velocities);
    EXPECT_EQ(std::vector<std::uint32_t>(s.boundaryIds(), s.boundaryIds() + 4), ids);

    s.liquid->particleStates()[1] = ParticleSolver::kFlagDeleted;
    s.liquid->particleStates()[3] = ParticleSolver::kFlagDeleted;
    s.generate();
    EXPECT_EQ(s.boundary->getNumParticles(), 4u) << "the set is never shrunk by the pass";
    EXPECT_EQ(std::vector<int>(s.boundaryFlags(), s.boundaryFlags() + 4), (std::vector<int> { 0, 0, 1, 1 }));
    EXPECT_EQ(s.boundaryIds()[1], s.liquid->m_colliderIndex * 1000000000u + 2u);

    for (const std::vector<SphLiquidSolver*>& liquids :
        { std::vector<SphLiquidSolver*> {}, std::vector<SphLiquidSolver*> { s.boundary } }) {
        s.boundaryFlags()[0] = 0;
        s.boundary->generateBoundaryParticles(liquids);
        EXPECT_EQ(s.boundaryFlags()[0], ParticleSolver::kFlagDeleted) << liquids.size();
    }
    EXPECT_EQ(changes, 5);
}

TEST(OpenBoundaryGeneration, InactiveSolverKeepsItsParticles)
{
    OpenBoundaryScene s;
    s.setLiquid({ vec3f(0.0f, 0.01f, 0.0f) });
    s.generate();
    s.boundary->setBehavior(Node::NodeState::inactive);
    s.setLiquid({});
    s.generate();
    EXPECT_EQ(s.boundaryFlags()[0], 0);
}

TEST(OpenBoundaryGeneration, GridFollowsAPlaneResizedDuringTheRun)
{
    OpenBoundaryScene s(0.1);
    s.boundary->setProperties(OpenBoundaryScene::unitFactor());
    s.boundary->prepareForSimulation();
    ASSERT_EQ(s.boundary->gridSize(), (BoundarySolver::SegmentIndex { 10, 10 }));

    s.boundary->setScale(Math::vec3d(2.0, 1.0, 0.5));
    // On the far edges of the grown rectangle: inside the inclusive box, on the last segment.
    s.setLiquid({ vec3f(1.0f, 0.02f, 0.25f), vec3f(-1.0f, 0.02f, -0.25f) });
    s.generate();
    EXPECT_EQ(s.boundary->gridSize(), (BoundarySolver::SegmentIndex { 20, 5 }));
    ASSERT_EQ(s.boundary->getNumParticles(), 2u);
    EXPECT_EQ(std::vector<int>(s.boundaryFlags(), s.boundaryFlags() + 2), (std::vector<int> { 0, 0 }));
    EXPECT_FLOAT_EQ(s.boundary->segmentData({ 19, 4 }).minPlaneDistance, 0.02f);
    EXPECT_FLOAT_EQ(s.boundary->segmentData({ 0, 0 }).minPlaneDistance, 0.02f);
}

} // namespace OpenBoundaryGenerationTests
