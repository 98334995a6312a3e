#include "analytic_sphere.h"

#include "core/utility/volumetric_csg/grid_node.h"
#include "core/utility/volumetric_csg/octree_hermite.h"

#include "common/message_capture.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

using namespace Merix::Core;
using Merix::Math::vec3f;
using Merix::Math::vec3i;
using Merix::Test::AnalyticSphere;

namespace {

const Area kLeafCell(vec3i(0, 0, 0), 4, vec3f(1, -2, 0.5f), 1.6f);

std::unique_ptr<GridNode> uniformLeaf(bool inside)
{
    auto leaf = std::make_unique<GridNode>(kLeafCell, false);
    for (bool& sign : leaf->m_signs)
        sign = inside;
    return leaf;
}

GridNode::SurfaceEdge& addEdge(GridNode& leaf, int corner0, int dir, float t)
{
    GridNode::SurfaceEdge& edge = leaf.addSurfaceEdge();
    edge.corner0 = static_cast<std::uint16_t>(corner0);
    edge.corner1 = static_cast<std::uint16_t>(corner0 + GridNode::kStride[dir]);
    edge.dir = static_cast<std::uint8_t>(dir);
    edge.t = t;
    return edge;
}

} // namespace

TEST(OctreeQueries, GridLeafVolumeCentreAndBox)
{
    const float e = kLeafCell.m_worldSize * 0.0625f;
    // The leaf sums single-precision cubes in double precision.
    const double cube = e * e * e;
    auto full = uniformLeaf(true);
    EXPECT_NEAR(full->getVolume(), 1.6f * 1.6f * 1.6f, 1e-4f);
    vec3f sum;
    double volume = 0.0;
    full->getCenterOfVolume(sum, volume);
    EXPECT_NEAR(volume, 4096 * cube, 1e-12);
    const vec3f centre = kLeafCell.center();
    for (int a = 0; a < 3; ++a)
        EXPECT_NEAR(sum[a] / volume, centre[a], 1e-4) << a;
    AABB box;
    full->getAABB(box);
    EXPECT_EQ(box.min(), kLeafCell.m_worldMin);
    for (int a = 0; a < 3; ++a)
        EXPECT_FLOAT_EQ(box.max()[a], kLeafCell.worldMax()[a]);

    // Only corner 0 outside, its three crossings halfway: the first cube loses the box [0, 0.5]^3.
    auto dented = uniformLeaf(true);
    dented->m_signs[0] = false;
    for (int dir = 0; dir < 3; ++dir)
        addEdge(*dented, 0, dir, 0.5f);
    sum = vec3f();
    volume = 0.0;
    dented->getCenterOfVolume(sum, volume);
    EXPECT_NEAR(volume, (4095 + 0.875) * cube, 1e-12);
    // The same corner without crossing records: the corner alone bounds nothing, nothing is read past
    // the edge list.
    dented->m_surfaceEdges.clear();
    volume = 0.0;
    dented->getCenterOfVolume(sum, volume);
    EXPECT_NEAR(volume, 4096 * cube, 1e-12);
    // One level-3 cube (2 x 2 x 2 finest cells) with a corner of another sign counts half.
    EXPECT_NEAR(full->getVolume() - dented->getVolume(), 0.5f * 0.2f * 0.2f * 0.2f, 1e-5f);
    // The inside-corner box leaves out the outside corner but still spans the lattice.
    AABB inner;
    auto single = uniformLeaf(false);
    single->m_signs[289 * 3 + 17 * 4 + 5] = true;
    single->getAABB(inner);
    EXPECT_EQ(inner.min(), kLeafCell.m_worldMin + vec3f(3, 4, 5) * e);
    EXPECT_EQ(inner.max(), inner.min());
}

TEST(OctreeQueries, UniformRootsGiveCentreAndFullVolumeOrNothing)
{
    const Area root(vec3i(0, 0, 0), 5, vec3f(1, 2, 3), 4.0f);
    OctreeHermite octree(root);
    float coarse = -1.0f;
    double accurate = -1.0;
    EXPECT_EQ(octree.getCenterOfVolume(coarse), vec3f());
    EXPECT_EQ(octree.getCenterOfVolumeAccurate(accurate), vec3f());
    EXPECT_EQ(coarse, 0.0f);
    EXPECT_EQ(accurate, 0.0);

    octree.m_root = std::make_unique<EmptyNode>(root, true);
    EXPECT_EQ(octree.getCenterOfVolume(coarse), vec3f(3, 4, 5));
    EXPECT_EQ(octree.getCenterOfVolume(), vec3f(3, 4, 5));
    EXPECT_EQ(octree.getCenterOfVolumeAccurate(accurate), vec3f(3, 4, 5));
    EXPECT_EQ(coarse, 64.0f);
    EXPECT_EQ(accurate, 64.0);

    octree.m_root.reset();
    EXPECT_EQ(octree.getCenterOfVolumeAccurate(accurate), vec3f());
    EXPECT_EQ(accurate, 0.0);
}

TEST(OctreeQueries, GridLeavesCountHalfCoarselyAndTheirCubesAccurately)
{
    const Area root(vec3i(0, 0, 0), 5, vec3f(0, 0, 0), 2.0f);
    OctreeHermite octree(root);
    auto inner = std::make_unique<InnerNode>(root);
    for (int i = 0; i < 8; ++i)
        inner->m_children[i] = std::make_unique<EmptyNode>(root.child(i), false);
    inner->m_children[0] = std::make_unique<EmptyNode>(root.child(0), true);
    auto leaf = std::make_unique<GridNode>(root.child(7), false);
    for (bool& sign : leaf->m_signs)
        sign = true;
    inner->m_children[7] = std::move(leaf);
    octree.m_root = std::move(inner);

    float coarse = 0.0f;
    const vec3f c = octree.getCenterOfVolume(coarse);
    EXPECT_FLOAT_EQ(coarse, 1.5f);
    EXPECT_FLOAT_EQ(c[0], (0.5f * 1.0f + 1.5f * 0.5f) / 1.5f);
    double accurate = 0.0;
    const vec3f d = octree.getCenterOfVolumeAccurate(accurate);
    EXPECT_NEAR(accurate, 2.0, 1e-6);
    EXPECT_NEAR(d[1], 1.0f, 1e-5);
}

TEST(OctreeQueries, SurfaceBoxesAndSizeStatistics)
{
    const Area root(vec3i(0, 0, 0), 5, vec3f(0, 0, 0), 2.0f);
    OctreeHermite octree(root);

    testing::internal::CaptureStdout();
    const AABB none = octree.getAccurateAABB(octree.m_root.get());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), std::string("No grid nodes present!\nNode flags: \x02\n"));
    EXPECT_EQ(none.min(), vec3f());
    EXPECT_EQ(none.max(), vec3f());
    testing::internal::CaptureStdout();
    const OBB noneOriented = octree.getAccurateOBB(nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), std::string("No grid nodes present!\n"));
    EXPECT_EQ(noneOriented.center(), vec3f());

    // A grid leaf without crossings leaves the start box as it is.
    auto inner = std::make_unique<InnerNode>(root);
    for (int i = 0; i < 8; ++i)
        inner->m_children[i] = std::make_unique<EmptyNode>(root.child(i), false);
    inner->m_children[3] = std::make_unique<GridNode>(root.child(3), false);
    octree.m_root = std::move(inner);
    ++octree.m_modificationCount;
    const AABB start = octree.getAccurateAABB(octree.m_root.get());
    EXPECT_EQ(start.min(), vec3f::filled(9999.0f));
    EXPECT_EQ(start.max(), vec3f::filled(-9999.0f));

    // A sampled sphere: the crossings lie on the sphere, and its box spans about its diameter.
    auto sphere = std::make_shared<AnalyticSphere>(vec3f(0.2f, 0.1f, -0.3f), 0.7f);
    auto sampled = OctreeHermite::sampleVolumeByCellSize(sphere, 0.05f, false, false, false);
    const AABB box = sampled->getAccurateAABB(sampled->m_root.get());
    for (int a = 0; a < 3; ++a) {
        EXPECT_NEAR(box.min()[a], sphere->m_center[a] - 0.7f, 0.05f) << a;
        EXPECT_NEAR(box.max()[a], sphere->m_center[a] + 0.7f, 0.05f) << a;
    }
    const OBB oriented = sampled->getAccurateOBB(sampled->m_root.get());
    for (int a = 0; a < 3; ++a)
        EXPECT_NEAR(oriented.center()[a], sphere->m_center[a], 0.05f) << a;

    Merix::Test::MessageCapture capture;
    sampled->printSizeStatistics();
    const auto texts = capture.texts(QtInfoMsg);
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_TRUE(texts[0].startsWith("Voxel tree has an effective grid resolution of (")) << texts[0].toStdString();
    EXPECT_TRUE(texts[0].endsWith(" MB.")) << texts[0].toStdString();
    EXPECT_EQ(texts[1], QString("Voxel tree has %1 grid nodes.").arg(sampled->countLeaves()));
}
