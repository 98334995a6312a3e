// The open-boundary solver as an object: its derived geometry (slabs, plane, mirror, segment grid), its per-step
// flags, its construction state and its stored-frame behaviour.

#include "core/timing/scene_state.h"
#include "core/utility/math/quat.h"
#include "solvers/open_boundary_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <utility>
#include <vector>

using namespace Merix;
using namespace Merix::Core;
using Merix::Test::OpenBoundaryScene;

namespace OpenBoundarySolverTests {

/// The depth range of a box along the plane normal at the plane's centre line.
std::pair<double, double> depthRange(const BoundarySolver& solver, const OBB& box)
{
    const double centre = solver.depth(Math::cast<double>(box.center()));
    const double half = box.halfExtents()[1];
    return { centre - half, centre + half };
}

/// Spacing 0.1 and factor 1 over a 1 × 0.5 rectangle: e = 0.1, a grid of 10 × 5 segments.
BoundarySolver& tenByFive(OpenBoundaryScene& s)
{
    s.boundary->setProperties(OpenBoundaryScene::unitFactor());
    s.boundary->setScale(Math::vec3d(1.0, 1.0, 0.5));
    return *s.boundary;
}

TEST(OpenBoundarySolver, DefaultSettingsGiveTheSlabsOfTheEffectiveSpacing)
{
    OpenBoundaryScene s(0.01);
    BoundarySolver& b = *s.boundary;
    EXPECT_EQ(b.properties(), BoundarySolver::Properties {});
    EXPECT_DOUBLE_EQ(b.effectiveSpacing(), 0.01025);
    EXPECT_DOUBLE_EQ(b.effectiveThickness(), 0.03075);
    EXPECT_DOUBLE_EQ(b.scale()[1], 0.0615);

    const Math::vec3d& n = b.plane()->m_normal;
    EXPECT_DOUBLE_EQ(n[0], 0.0);
    EXPECT_DOUBLE_EQ(n[1], -1.0);
    EXPECT_DOUBLE_EQ(n[2], 0.0);
    EXPECT_DOUBLE_EQ(b.depth(Math::vec3d(0.0, 0.1, 0.0)), 0.1) << "the liquid side is +y";

    const auto [observedFrom, observedTo] = depthRange(b, *b.observationVolume());
    EXPECT_NEAR(observedFrom, -0.005, 1e-7);
    EXPECT_NEAR(observedTo, 0.02575, 1e-7);
    const auto [deletedFrom, deletedTo] = depthRange(b, *b.deletionVolume());
    EXPECT_NEAR(deletedFrom, -0.03075, 1e-7);
    EXPECT_NEAR(deletedTo, 0.0, 1e-7);
    EXPECT_FLOAT_EQ(b.observationVolume()->halfExtents()[0], 0.5f) << "both slabs span the whole rectangle";
    EXPECT_FLOAT_EQ(b.deletionVolume()->halfExtents()[2], 0.5f);
}

TEST(OpenBoundarySolver, MirrorOffsetAndImages)
{
    OpenBoundaryScene s(0.01);
    BoundarySolver& b = *s.boundary;
    struct Row
    {
        double depth;
        double offset;
    };
    for (const Row& row :
        { Row { 0.0, 0.005 }, Row { 0.005, 0.0 }, Row { 0.02, 0.0 }, Row { 0.0025, 0.0025 }, Row { -0.002, 0.007 } })
        EXPECT_NEAR(b.getMirrorOffset(row.depth), row.offset, 1e-15) << row.depth;

    const Math::vec3d onPlane(0.2, 0.0, -0.1);
    const Math::vec3d image = b.mirrorPosition(onPlane, 0.0);
    EXPECT_DOUBLE_EQ(image[0], 0.2);
    EXPECT_DOUBLE_EQ(image[1], 0.0);
    EXPECT_DOUBLE_EQ(image[2], -0.1);
    const Math::vec3d inside(0.2, 0.004, -0.1);
    EXPECT_NEAR(b.depth(b.mirrorPosition(inside, 0.0)), -0.004, 1e-15);
    EXPECT_NEAR(b.depth(b.mirrorPosition(inside, 0.001)), -0.006, 1e-15) << "an offset moves the image by twice it";
    EXPECT_DOUBLE_EQ(b.mirrorPosition(inside, 0.001)[0], 0.2) << "the image stays on the normal line";
}

TEST(OpenBoundarySolver, QueueSizeFollowsTheDimension)
{
    OpenBoundaryScene s;
    for (const auto& [dimension, size] : { std::pair { ParticleSolver::ThreeDimensional, 9u },
             std::pair { ParticleSolver::TwoDimensional, 3u }, std::pair { ParticleSolver::OneDimensional, 1u } }) {
        s.boundary->setSolverDimension(dimension);
        EXPECT_EQ(s.boundary->queueSize(), size) << dimension;
    }
}

TEST(OpenBoundarySolver, SegmentGridFollowsScaleAndEffectiveSpacing)
{
    OpenBoundaryScene s(0.1);
    BoundarySolver& b = tenByFive(s);
    EXPECT_EQ(b.segmentsSize(), (BoundarySolver::SegmentIndex { 10, 5 }));

    b.setScale(Math::vec3d(0.05, 1.0, 0.5));
    EXPECT_DOUBLE_EQ(b.scale()[0], 0.1) << "a side below e is raised to it";
    EXPECT_EQ(b.segmentsSize(), (BoundarySolver::SegmentIndex { 1, 5 }));

    for (const double factor : { 0.0, -1.0, std::numeric_limits<double>::quiet_NaN() }) {
        BoundarySolver::Properties odd = OpenBoundaryScene::unitFactor();
        odd.spacingFactor = factor;
        b.setProperties(odd);
        EXPECT_EQ(b.segmentsSize(), (BoundarySolver::SegmentIndex { 1, 1 })) << factor;
        EXPECT_EQ(b.scale()[1], 0.0) << "a slab without thickness, and the geometry settles: " << factor;
    }
    BoundarySolver::Properties inverted = OpenBoundaryScene::unitFactor();
    inverted.thickness = -2.0;
    b.setProperties(inverted);
    EXPECT_EQ(b.scale()[1], 0.0);
}

TEST(OpenBoundarySolver, SegmentIndicesStayInsideTheGrid)
{
    OpenBoundaryScene s(0.1);
    BoundarySolver& b = tenByFive(s);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Row
    {
        Math::vec3d x;
        BoundarySolver::SegmentIndex expected;
    };
    for (const Row& row : {
             Row { Math::vec3d(-0.45, 0.02, -0.2), { 0, 0 } },
             Row { Math::vec3d(0.05, 0.3, 0.01), { 5, 2 } } /* depth does not matter */,
             Row { Math::vec3d(0.5, 0.0, 0.25), { 9, 4 } } /* the far edges */,
             Row { Math::vec3d(0.7, 0.0, -0.9), { 9, 0 } } /* beside the rectangle */,
             Row { Math::vec3d(-3.0, 0.0, 3.0), { 0, 4 } },
             Row { Math::vec3d(nan, 0.0, 0.0), { 0, 0 } },
         }) {
        const BoundarySolver::SegmentIndex ij = b.segmentIndex(row.x);
        EXPECT_EQ(ij, row.expected) << row.x[0] << ", " << row.x[2];
        EXPECT_TRUE(b.isIndexValid(ij));
    }
    EXPECT_FALSE(b.isIndexValid({ 10, 0 }));
    EXPECT_FALSE(b.isIndexValid({ 0, 5 }));
}

TEST(OpenBoundarySolver, RotatedPlaneTurnsNormalAndSlabs)
{
    OpenBoundaryScene s(0.01);
    BoundarySolver& b = *s.boundary;
    // A quarter turn about z takes the local −y axis to +x: the liquid lies on −x.
    b.setGlobalOrientation(Math::quatd::fromAngleAxis(std::numbers::pi / 2.0, Math::vec3d(0.0, 0.0, 1.0)));
    b.setGlobalPosition(Math::vec3d(2.0, 0.0, 0.0));
    b.updateWorldTransform();
    const Math::vec3d& n = b.plane()->m_normal;
    EXPECT_NEAR(n[0], 1.0, 1e-12);
    EXPECT_NEAR(n[1], 0.0, 1e-12);
    EXPECT_NEAR(b.plane()->m_distance, 2.0, 1e-12);
    EXPECT_NEAR(b.depth(Math::vec3d(1.99, 0.3, 0.0)), 0.01, 1e-12);
    EXPECT_TRUE(b.observationVolume()->contains(Math::vec3f(1.99f, 0.3f, 0.0f)));
    EXPECT_FALSE(b.observationVolume()->contains(Math::vec3f(2.01f, 0.3f, 0.0f)));
    EXPECT_TRUE(b.deletionVolume()->contains(Math::vec3f(2.01f, 0.3f, 0.0f)));
    EXPECT_EQ(b.segmentIndex(Math::vec3d(1.99, -0.49, 0.0)).first, 0u) << "local x runs along world +y";
    EXPECT_EQ(b.segmentIndex(Math::vec3d(1.99, 0.49, 0.0)).first, b.segmentsSize().first - 1);
}

TEST(OpenBoundarySolver, ConstructionState)
{
    OpenBoundaryScene s;
    BoundarySolver& b = *s.boundary;
    EXPECT_TRUE(b.denyDefaultConnections());
    EXPECT_EQ(b.coloring(), ParticleSolver::None);
    EXPECT_FALSE(b.applyPositionIntegration());
    EXPECT_EQ(b.gridSize(), (BoundarySolver::SegmentIndex { 0, 0 })) << "the grid is sized at preparation";

    std::vector<double> announced;
    QObject::connect(&b, &ParticleSolver::spacingChanged, [&announced](double h) { announced.push_back(h); });
    b.setSpacing(b.spacing());
    EXPECT_EQ(announced, std::vector<double> { 0.01 }) << "the spacing is announced also when unchanged";
}

TEST(OpenBoundarySolver, PreparationSizesTheGrid)
{
    OpenBoundaryScene s(0.1);
    BoundarySolver& b = tenByFive(s);
    b.prepareForSimulation();
    EXPECT_EQ(b.gridSize(), (BoundarySolver::SegmentIndex { 10, 5 }));
    EXPECT_TRUE(std::isinf(b.segmentData({ 9, 4 }).minPlaneDistance));
    const Math::vec3d first = b.segmentPosition(0, 0);
    EXPECT_NEAR(first[0], -0.45, 1e-12);
    EXPECT_NEAR(first[1], 0.0, 1e-12);
    EXPECT_NEAR(first[2], -0.2, 1e-12) << "segment centres are e apart in world units";
}

TEST(OpenBoundarySolver, PreprocessFixesLiveParticles)
{
    for (const bool restDensity : { true, false }) {
        OpenBoundaryScene s;
        BoundarySolver& b = *s.boundary;
        BoundarySolver::Properties settings;
        settings.useRestDensity = restDensity;
        b.setProperties(settings);
        b.resizeParticlesVector(3, false);
        std::uint8_t* flags = s.boundaryFlags();
        flags[0] = 0;
        flags[1] = ParticleSolver::kFlagDeleted;
        flags[2] = 4;
        b.preprocess();
        const std::uint8_t fixed = restDensity ? 2 : 10;
        EXPECT_EQ(flags[0], fixed) << restDensity;
        EXPECT_EQ(flags[1], ParticleSolver::kFlagDeleted) << restDensity;
        EXPECT_EQ(flags[2], fixed) << restDensity;
    }
}

TEST(OpenBoundarySolver, StoredFramesLeaveNoParticles)
{
    OpenBoundaryScene s;
    s.boundary->resizeParticlesVector(4, false);
    EXPECT_EQ(s.boundary->loadFrameData(SceneState()), Constants::ReturnType::ReturnSuccess);
    EXPECT_EQ(s.boundary->getNumParticles(), 0u);
}

} // namespace OpenBoundarySolverTests
