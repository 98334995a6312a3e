#include "analytic_sphere.h"

#include "core/utility/volumetric_csg/grid_node.h"
#include "core/utility/volumetric_csg/octree_hermite.h"

#include "common/message_capture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

using namespace Merix::Core;
using Merix::Math::vec3f;
using Merix::Math::vec3i;
using Merix::Test::AnalyticSphere;

namespace {

int seamCorner(int x, int y, int z)
{
    return 289 * x + 17 * y + z;
}

/// A level-4 grid leaf at lattice corner `min`, every sign outside, both derived-data flags set.
std::unique_ptr<GridNode> leafAt(const vec3i& min)
{
    auto leaf = std::make_unique<GridNode>(Area(min, 4, vec3f(min[0], min[1], min[2]) * 0.1f, 1.6f), false);
    leaf->m_stateFlags = GridNode::kResolutionComputed | GridNode::kWrapperValid;
    return leaf;
}

constexpr std::uint32_t kDerived = GridNode::kResolutionComputed | GridNode::kWrapperValid;

/// Two leaves by child index of a once-split level-5 root, the given ones grid leaves.
std::unique_ptr<InnerNode> splitRoot(const Area& root, const std::vector<int>& grids)
{
    auto inner = std::make_unique<InnerNode>(root);
    for (int i = 0; i < 8; ++i)
        inner->m_children[i] = std::make_unique<EmptyNode>(root.child(i), i == 5);
    for (int i : grids)
        inner->m_children[i] = std::make_unique<GridNode>(root.child(i), false);
    return inner;
}

} // namespace

TEST(OctreeSeams, FaceDisagreementIsLoggedAndRepaired)
{
    auto lower = leafAt(vec3i(0, 0, 0));
    auto upper = leafAt(vec3i(16, 0, 0));
    lower->m_signs[seamCorner(16, 3, 5)] = true;
    const OctreeNode::NodeFace face { { lower.get(), upper.get() }, 0 };
    {
        Merix::Test::MessageCapture capture;
        GridNode::faceSignConsistencyCheck(face);
        const auto texts = capture.texts(QtInfoMsg);
        ASSERT_EQ(texts.size(), 4u);
        EXPECT_EQ(texts[0], "Inconsistent signs! Type1 n1:  4  Type n2:  4");
        EXPECT_EQ(texts[1], "Area n1:  vec3(0, 0, 0)  Area n2:  vec3(16, 0, 0)");
        EXPECT_EQ(texts[2], "Pos n2:  vec3(0, 3, 5)");
        EXPECT_TRUE(texts[3].startsWith("assertion failed:  false  in  src/core/utility/volumetric_csg/grid_node ,"))
            << texts[3].toStdString();
    }
    GridNode::makeFaceSignsConsistent(face);
    EXPECT_TRUE(upper->m_signs[seamCorner(0, 3, 5)]);
    EXPECT_EQ(upper->m_stateFlags, 0u);
    EXPECT_EQ(lower->m_stateFlags, kDerived);

    // The repaired face is silent, and a second repair changes nothing.
    bool signs[GridNode::kCornerCount];
    std::memcpy(signs, upper->m_signs, sizeof(signs));
    upper->m_stateFlags = kDerived;
    Merix::Test::MessageCapture capture;
    GridNode::faceSignConsistencyCheck(face);
    GridNode::makeFaceSignsConsistent(face);
    EXPECT_TRUE(capture.texts(QtInfoMsg).empty());
    EXPECT_EQ(std::memcmp(signs, upper->m_signs, sizeof(signs)), 0);
    EXPECT_EQ(upper->m_stateFlags, kDerived);

    // Inside wins from the upper side too.
    upper->m_signs[seamCorner(0, 16, 16)] = true;
    GridNode::makeFaceSignsConsistent(face);
    EXPECT_TRUE(lower->m_signs[seamCorner(16, 16, 16)]);
}

TEST(OctreeSeams, EdgeDisagreementIsLoggedOnceAndRepaired)
{
    // Four leaves around an x edge: quadrant q = 2 side(y) + side(z).
    std::unique_ptr<GridNode> leaves[4]
        = { leafAt(vec3i(0, 0, 0)), leafAt(vec3i(0, 0, 16)), leafAt(vec3i(0, 16, 0)), leafAt(vec3i(0, 16, 16)) };
    const OctreeNode::QuadEdge edge { { leaves[0].get(), leaves[1].get(), leaves[2].get(), leaves[3].get() }, 0 };
    // Inside along the whole edge in all four copies, except leaf 2's copy at i = 7.
    const vec3i copies[4] = { vec3i(0, 16, 16), vec3i(0, 16, 0), vec3i(0, 0, 16), vec3i(0, 0, 0) };
    for (int q = 0; q < 4; ++q)
        for (int i = 0; i < 17; ++i)
            leaves[q]->m_signs[seamCorner(i, copies[q][1], copies[q][2])] = !(q == 2 && i == 7);
    {
        Merix::Test::MessageCapture capture;
        GridNode::edgeSignConsistencyCheck(edge);
        const auto texts = capture.texts(QtInfoMsg);
        ASSERT_EQ(texts.size(), 1u);
        EXPECT_TRUE(texts[0].startsWith("assertion failed:  containsPositives != containsNegatives  in  "
                                        "src/core/utility/volumetric_csg/grid_node ,"))
            << texts[0].toStdString();
    }
    GridNode::makeEdgeSignsConsistent(edge);
    EXPECT_TRUE(leaves[2]->m_signs[seamCorner(7, 0, 16)]);
    EXPECT_EQ(leaves[2]->m_stateFlags, 0u);
    EXPECT_EQ(leaves[0]->m_stateFlags, kDerived);
    Merix::Test::MessageCapture capture;
    GridNode::edgeSignConsistencyCheck(edge);
    GridNode::makeEdgeSignsConsistent(edge);
    EXPECT_TRUE(capture.texts(QtInfoMsg).empty());
    EXPECT_EQ(leaves[0]->m_stateFlags, kDerived);
}

TEST(OctreeSeams, VertexCornerInsideInOneNodeEndsInsideInAll)
{
    std::vector<std::unique_ptr<GridNode>> leaves;
    OctreeNode::NodeVertex vertex;
    for (int n = 0; n < 8; ++n) {
        leaves.push_back(leafAt(vec3i((n >> 2) & 1, (n >> 1) & 1, n & 1) * 16));
        vertex.nodes[n] = leaves.back().get();
    }
    // Node 5 = (1, 0, 1) holds the shared corner at (0, 16, 0).
    leaves[5]->m_signs[seamCorner(0, 16, 0)] = true;
    GridNode::makeVertexSignsConsistent(vertex);
    for (int n = 0; n < 8; ++n) {
        const int s = 16;
        EXPECT_TRUE(
            leaves[n]->m_signs[seamCorner(s * (1 - ((n >> 2) & 1)), s * (1 - ((n >> 1) & 1)), s * (1 - (n & 1)))])
            << n;
        EXPECT_EQ(leaves[n]->m_stateFlags, n == 5 ? kDerived : 0u) << n;
    }
    GridNode::makeVertexSignsConsistent(vertex);
    EXPECT_EQ(leaves[5]->m_stateFlags, kDerived);
}

TEST(OctreeSeams, OctreeCheckWalksGridSeamsOnly)
{
    // A sampled sphere agrees everywhere.
    const auto sphere = std::make_shared<AnalyticSphere>(vec3f(0.1f, 0.2f, 0.3f), 0.6f);
    const auto sampled = OctreeHermite::sampleVolumeByCellSize(sphere, 0.02f, false, false, false);
    ASSERT_GT(sampled->countLeaves(), 16);
    Merix::Test::MessageCapture capture;
    sampled->runSignConsistencyCheck();
    EXPECT_TRUE(capture.texts(QtInfoMsg).empty());

    // A root that is a leaf, or no root, logs nothing; a face between a grid leaf and an empty leaf
    // is never examined, one between two grid leaves is.
    const Area root(vec3i(0, 0, 0), 5, vec3f(0, 0, 0), 3.2f);
    OctreeHermite octree(root);
    octree.runSignConsistencyCheck();
    octree.m_root.reset();
    octree.runSignConsistencyCheck();
    EXPECT_TRUE(capture.texts(QtInfoMsg).empty());
    auto inner = splitRoot(root, { 0, 4 });
    static_cast<GridNode*>(inner->child(0))->m_signs[seamCorner(16, 8, 8)] = true;
    static_cast<GridNode*>(inner->child(0))->m_signs[seamCorner(8, 8, 16)] = true;
    octree.m_root = std::move(inner);
    octree.runSignConsistencyCheck();
    const auto texts = capture.texts(QtInfoMsg);
    ASSERT_EQ(texts.size(), 4u);
    EXPECT_EQ(texts[2], "Pos n2:  vec3(0, 8, 8)");
}

TEST(OctreeFloodFill, OnceSplitRootLinksFaceNeighboursInTraversalOrder)
{
    const Area root(vec3i(0, 0, 0), 5, vec3f(0, 0, 0), 3.2f);
    OctreeHermite octree(root);
    octree.m_root = splitRoot(root, { 1, 6 });
    octree.ensureHasFloodFillNeighbors();
    EXPECT_EQ(octree.m_floodFillNeighborsStamp, octree.m_modificationCount);
    auto* inner = static_cast<InnerNode*>(octree.m_root.get());
    auto leaf = [inner](int i) { return static_cast<OctreeLeafNode*>(inner->child(i)); };
    struct Expected
    {
        int owner;
        std::uint8_t dir;
        bool negative;
        int node;
    };
    const std::vector<Expected> expected[3] = {
        { { 0, 0, false, 4 }, { 0, 1, false, 2 }, { 0, 2, false, 1 } },
        { { 7, 0, true, 3 }, { 7, 1, true, 5 }, { 7, 2, true, 6 } },
        { { 1, 2, true, 0 }, { 1, 0, false, 5 }, { 1, 1, false, 3 } },
    };
    for (const auto& list : expected) {
        const auto& neighbors = leaf(list[0].owner)->m_neighbors;
        ASSERT_EQ(neighbors.size(), 3u) << list[0].owner;
        for (std::size_t k = 0; k < 3; ++k) {
            EXPECT_EQ(neighbors[k].dir, list[k].dir) << list[0].owner << k;
            EXPECT_EQ(neighbors[k].negative, list[k].negative) << list[0].owner << k;
            EXPECT_EQ(neighbors[k].node, leaf(list[k].node)) << list[0].owner << k;
        }
    }
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(leaf(i)->m_neighbors.size(), 3u) << i;
        EXPECT_GE(leaf(i)->m_neighbors.capacity(), 6u) << i;
    }

    // A second call adds nothing.
    octree.ensureHasFloodFillNeighbors();
    EXPECT_EQ(leaf(0)->m_neighbors.size(), 3u);

    // A root that is a single leaf keeps an empty list; no root only sets the stamp.
    OctreeHermite single(root);
    static_cast<OctreeLeafNode*>(single.m_root.get())->m_neighbors.resize(2);
    single.ensureHasFloodFillNeighbors();
    EXPECT_TRUE(static_cast<OctreeLeafNode*>(single.m_root.get())->m_neighbors.empty());
    single.m_root.reset();
    ++single.m_modificationCount;
    single.ensureHasFloodFillNeighbors();
    EXPECT_EQ(single.m_floodFillNeighborsStamp, single.m_modificationCount);
}

TEST(OctreeFloodFill, LargerLeafLinksEverySmallerLeafAndFollowsChanges)
{
    const Area root(vec3i(0, 0, 0), 6, vec3f(0, 0, 0), 6.4f);
    OctreeHermite octree(root);
    auto inner = std::make_unique<InnerNode>(root);
    for (int i = 0; i < 8; ++i)
        inner->m_children[i] = std::make_unique<EmptyNode>(root.child(i), false);
    inner->m_children[4] = splitRoot(root.child(4), { 0, 3 });
    octree.m_root = std::move(inner);
    ++octree.m_modificationCount;
    octree.ensureHasFloodFillNeighbors();

    auto* top = static_cast<InnerNode*>(octree.m_root.get());
    auto* big = static_cast<OctreeLeafNode*>(top->child(0));
    auto* split = static_cast<InnerNode*>(top->child(4));
    std::vector<OctreeLeafNode*> xNeighbors;
    for (const OctreeLeafNode::Neighbor& n : big->m_neighbors)
        if (n.dir == 0) {
            EXPECT_FALSE(n.negative);
            xNeighbors.push_back(n.node);
        }
    ASSERT_EQ(xNeighbors.size(), 4u);
    for (int k = 0; k < 4; ++k) {
        auto* small = static_cast<OctreeLeafNode*>(split->child(k));
        EXPECT_EQ(xNeighbors[k], small) << k;
        int back = 0;
        for (const OctreeLeafNode::Neighbor& n : small->m_neighbors)
            if (n.node == big) {
                ++back;
                EXPECT_EQ(n.dir, 0);
                EXPECT_TRUE(n.negative);
            }
        EXPECT_EQ(back, 1) << k;
    }

    // After a change the lists describe the new tree.
    top->m_children[4] = std::make_unique<EmptyNode>(root.child(4), true);
    ++octree.m_modificationCount;
    octree.ensureHasFloodFillNeighbors();
    ASSERT_EQ(big->m_neighbors.size(), 3u);
    EXPECT_EQ(big->m_neighbors[0].node, top->child(4));
    EXPECT_EQ(big->m_neighbors[0].dir, 0);
}
