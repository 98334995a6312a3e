// Run-length volumes from Hermite octrees: uniform leaves, stacked leaves, grid leaves' bottom faces and
// z-edges, the memory limit.

#include "common/message_capture.h"
#include "core/utility/volumetric_csg/grid_node.h"
#include "core/utility/volumetric_csg/octree_hermite.h"
#include "core/utility/volumetric_csg/octree_nodes.h"
#include "core/volumes/rle_volume.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

namespace {

using Merix::Core::Area;
using Merix::Core::EmptyNode;
using Merix::Core::GridNode;
using Merix::Core::InnerNode;
using Merix::Core::OctreeHermite;
using Merix::Core::RLEVolume;
using Merix::Math::vec3f;
using Merix::Math::vec3i;
using Merix::Test::MessageCapture;

std::shared_ptr<OctreeHermite> octreeOf(int depth)
{
    return std::make_shared<OctreeHermite>(Area(vec3i(0, 0, 0), std::uint8_t(depth), vec3f(1, 2, 3), 8.0f));
}

TEST(RLEVolumeFromOctree, InsideRootLeafGivesOneCrossingPerColumn)
{
    auto octree = octreeOf(3);
    octree->m_root = std::make_unique<EmptyNode>(octree->m_rootArea, true);
    const RLEVolume volume(octree, true);
    EXPECT_EQ(volume.nu(), 8);
    EXPECT_EQ(volume.nv(), 8);
    ASSERT_EQ(volume.numColumns(), 81u);
    for (std::size_t c = 0; c < volume.numColumns(); ++c) {
        ASSERT_EQ(volume.hits(c).size(), 1u);
        EXPECT_EQ(volume.hits(c)[0].height, 0.0f);
        EXPECT_EQ(volume.normals(c)[0], vec3f(0, 0, -1));
    }
    EXPECT_EQ(volume.spacing(), 1.0f);
    EXPECT_EQ(volume.corner(), vec3f(1, 2, 3));
    EXPECT_EQ(volume.planeOffset(), 3.0f);
    EXPECT_EQ(volume.uSpan(), vec3f(8, 0, 0));
    // World points map to the column under them (heights stay in cells, so only the column is compared).
    int votes = 0;
    EXPECT_EQ(volume.queryPointIsInside(vec3f(9, 10, 2), votes), 1);
}

TEST(RLEVolumeFromOctree, StackedLeavesKeepRunParity)
{
    for (const bool upperInside : { true, false }) {
        auto octree = octreeOf(3);
        auto root = std::make_unique<InnerNode>(octree->m_rootArea);
        for (int i = 0; i < 8; ++i) {
            const bool upper = (i & 1) != 0;
            root->m_children[i] = std::make_unique<EmptyNode>(octree->m_rootArea.child(i), !upper || upperInside);
        }
        octree->m_root = std::move(root);
        const RLEVolume volume(octree);
        for (std::size_t c = 0; c < volume.numColumns(); ++c) {
            const auto& column = volume.hits(c);
            ASSERT_EQ(column.size(), upperInside ? 1u : 2u);
            EXPECT_EQ(column[0].height, 0.0f);
            if (!upperInside) {
                EXPECT_EQ(column[1].height, 4.0f);
            }
        }
    }
}

TEST(RLEVolumeFromOctree, GridLeafWritesItsBottomFaceAndZEdges)
{
    auto octree = octreeOf(4);
    auto leaf = std::make_unique<GridNode>(octree->m_rootArea, true);
    leaf->m_signs[1 * 289 + 1 * 17] = true; // inside at the bottom of column (1, 1)
    const auto addEdge = [&leaf](int a, int b, int c, int axis, float t) {
        GridNode::SurfaceEdge& e = leaf->addSurfaceEdge();
        e.corner0 = static_cast<std::uint16_t>(a * 289 + b * 17 + c);
        e.corner1 = static_cast<std::uint16_t>(e.corner0 + GridNode::kStride[axis]);
        e.dir = static_cast<std::uint8_t>(axis);
        e.t = t;
        e.setNormal(*leaf, vec3f(0, 0, 1));
    };
    addEdge(2, 3, 7, 2, 0.5f);
    addEdge(2, 3, 3, 2, 0.25f); // sorted before the one above
    addEdge(1, 1, 4, 2, 0.75f);
    addEdge(16, 3, 3, 2, 0.5f); // far x face: left to the neighbour
    addEdge(3, 16, 3, 2, 0.5f); // far y face
    addEdge(4, 4, 4, 0, 0.5f); // not along z
    octree->m_root = std::move(leaf);

    const RLEVolume volume(octree, true);
    const auto& edges = volume.hits(volume.columnIndex(2, 3));
    ASSERT_EQ(edges.size(), 2u);
    EXPECT_EQ(edges[0].height, 3.25f);
    EXPECT_EQ(edges[1].height, 7.5f);
    const auto& inside = volume.hits(volume.columnIndex(1, 1));
    ASSERT_EQ(inside.size(), 2u);
    EXPECT_EQ(inside[0].height, 0.0f);
    EXPECT_EQ(inside[1].height, 4.75f);
    EXPECT_EQ(volume.normals(volume.columnIndex(1, 1))[0], vec3f(0, 0, -1));
    EXPECT_EQ(volume.normals(volume.columnIndex(1, 1))[1], vec3f(0, 0, 1));
    EXPECT_EQ(volume.hits(volume.columnIndex(16, 3)).size(), 0u);
    EXPECT_EQ(volume.hits(volume.columnIndex(3, 16)).size(), 0u);
    EXPECT_EQ(volume.hits(volume.columnIndex(4, 4)).size(), 0u);
}

TEST(RLEVolumeFromOctree, DepthSixteenExceedsTheMemoryLimit)
{
    auto octree = octreeOf(16);
    MessageCapture capture;
    try {
        const RLEVolume volume(octree);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "The memory required for run-length volume encoding exceeds the maximum.");
    }
    EXPECT_TRUE(
        capture.contains(QtCriticalMsg, "The memory required for run-length volume encoding exceeds the maximum."));
    EXPECT_NO_THROW(RLEVolume(octreeOf(2)));
}

} // namespace
