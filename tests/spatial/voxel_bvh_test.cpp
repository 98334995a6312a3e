// The voxel tree of the fluid simplification: cells halved along their longest axis where the interface asks,
// voxel counts as node sizes in the build and the chunks, root cells beyond the field widths refused.

#include "common/max_threads_guard.h"
#include "common/message_capture.h"
#include "core/parallel/omp_wrappers.h"
#include "core/spatial/simplify_candidate_node.h"
#include "core/spatial/spatial_subdivision_interface.h"
#include "voxel_tree_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <set>
#include <stdexcept>
#include <vector>

namespace {

using Merix::Core::AABB;
using Merix::Core::SimplifyCandidateBVH;
using Merix::Core::SimplifyCandidateNode;
using Merix::Core::SpatialSubdivisionInterface;
using Merix::Core::VoxelCell;
using Merix::Math::vec3f;
using Merix::Math::vec3i;
using Merix::Test::FixedSubdivision;
using Merix::Test::MaxThreadsGuard;
using Merix::Test::MessageCapture;
using Merix::Test::voxelSplitAxis;
using Merix::Test::voxelTreePreOrder;
using Node = SimplifyCandidateNode;
using Traits = Merix::Core::BVHNodeTraits<SimplifyCandidateNode>;
using Extents = Merix::Math::vec<3, std::uint8_t>;
namespace OMP = Merix::Core::OMP;

const SimplifyCandidateBVH::ThreadedBuildInterface kVoxelPolicy(4096, 1);

/// Halves the cells that meet a spherical shell (inner radius 0.3, outer 0.4 of the unit cube's edge).
class ShellSubdivision final : public SpatialSubdivisionInterface
{
public:
    explicit ShellSubdivision(float edge)
        : m_center(0.5f * edge, 0.5f * edge, 0.5f * edge)
        , m_inner(0.3f * edge)
        , m_outer(0.4f * edge)
    { }
    bool needsSubdivision(const AABB& box) const override
    {
        float nearest = 0.0f;
        float farthest = 0.0f;
        for (int axis = 0; axis < 3; ++axis) {
            const float lo = box.min()[axis] - m_center[axis];
            const float hi = box.max()[axis] - m_center[axis];
            const float n = lo > 0.0f ? lo : (hi < 0.0f ? hi : 0.0f);
            const float f = std::max(std::fabs(lo), std::fabs(hi));
            nearest += n * n;
            farthest += f * f;
        }
        return nearest <= m_outer * m_outer && farthest >= m_inner * m_inner;
    }
    AABB getRootAABB() const override { return AABB(); }

private:
    vec3f m_center;
    float m_inner;
    float m_outer;
};

void setRoot(SimplifyCandidateBVH& tree, SpatialSubdivisionInterface* subdivision, Extents extents,
    vec3i origin = vec3i(0, 0, 0))
{
    tree.m_container.m_subdivision = subdivision;
    tree.m_container.m_voxelSize = 1.0f;
    tree.m_container.m_inverseVoxelSize = 1.0f;
    tree.m_container.m_rootCell = VoxelCell { origin, extents, 0 };
}

std::vector<const Node*> preOrder(const SimplifyCandidateBVH& tree)
{
    return voxelTreePreOrder(tree);
}

/// The cells of the tree in pre-order as (origin, extents, inner) values, for comparing shapes.
std::vector<int> cells(const SimplifyCandidateBVH& tree)
{
    std::vector<int> out;
    for (const Node* node : preOrder(tree)) {
        for (int axis = 0; axis < 3; ++axis)
            out.insert(out.end(), { node->m_voxelOrigin[axis], node->m_log2Extent[axis] });
        out.push_back(Traits::isInner(*node));
    }
    return out;
}

bool statisticsAreZero(const Node& node)
{
    return node.m_weight == 0.0f && node.m_meanVelocity == vec3f() && node.m_velocitySpread == vec3f()
        && node.m_pressureSum == 0.0f && node.m_temperatureSum == 0.0f && node.m_spacingSum == 0.0f
        && node.m_maxWeight == 0.0f && node.m_parentId == 0 && node.m_parentLevel == 0 && !node.m_eligible
        && !node.m_merged;
}

void fillStatistics(Node& node)
{
    node.m_weight = 1.0f;
    node.m_meanVelocity = vec3f(1, 2, 3);
    node.m_velocitySpread = vec3f(4, 5, 6);
    node.m_pressureSum = 7.0f;
    node.m_temperatureSum = 8.0f;
    node.m_spacingSum = 9.0f;
    node.m_maxWeight = 10.0f;
    node.m_parentId = 11;
    node.m_parentLevel = 12;
    node.m_eligible = true;
    node.m_merged = true;
}

/// Checks the halving invariants of every node and returns the leaves.
std::vector<const Node*> expectHalvings(const SimplifyCandidateBVH& tree)
{
    std::vector<const Node*> leaves;
    for (const Node* node : preOrder(tree)) {
        EXPECT_TRUE(Traits::flags(*node) & Merix::Core::BVHNode::kFlagInitialized);
        if (!Traits::isInner(*node)) {
            leaves.push_back(node);
            continue;
        }
        const int axis = voxelSplitAxis(*node);
        EXPECT_GE(axis, 0);
        const Node& left = *node->m_left;
        const Node& right = *node->m_right;
        for (int a = 0; a < 3; ++a) {
            const int shrink = a == axis ? 1 : 0;
            EXPECT_EQ(left.m_log2Extent[a] + shrink, node->m_log2Extent[a]);
            EXPECT_EQ(right.m_log2Extent[a], left.m_log2Extent[a]);
            EXPECT_EQ(left.m_voxelOrigin[a], node->m_voxelOrigin[a]);
            EXPECT_EQ(right.m_voxelOrigin[a], node->m_voxelOrigin[a] + (a == axis ? 1 << left.m_log2Extent[a] : 0));
            EXPECT_EQ(node->m_voxelOrigin[a] % (1 << node->m_log2Extent[a]), 0);
        }
    }
    return leaves;
}

TEST(VoxelTree, AlwaysTrueHalvesLongestAxisFirstDownToSingleVoxels)
{
    SimplifyCandidateBVH tree;
    FixedSubdivision all(true);
    setRoot(tree, &all, Extents(2, 2, 1));
    tree.buildBVH(kVoxelPolicy);

    std::vector<int> axes;
    for (const Node* node = tree.root(); Traits::isInner(*node); node = node->m_left)
        axes.push_back(voxelSplitAxis(*node));
    EXPECT_EQ(axes, (std::vector<int> { 0, 1, 0, 1, 2 }));
    EXPECT_EQ(tree.root()->m_right->m_voxelOrigin, vec3i(2, 0, 0));
    EXPECT_EQ(tree.root()->m_right->m_log2Extent, Extents(1, 2, 1));

    const std::vector<const Node*> leaves = expectHalvings(tree);
    ASSERT_EQ(leaves.size(), 32u);
    std::set<std::vector<int>> covered;
    for (const Node* leaf : leaves) {
        EXPECT_EQ(leaf->m_log2Extent, Extents(0, 0, 0));
        covered.insert({ leaf->m_voxelOrigin[0], leaf->m_voxelOrigin[1], leaf->m_voxelOrigin[2] });
    }
    EXPECT_EQ(covered.size(), 32u) << "the leaves are the 4 x 4 x 2 voxels, each once";
    EXPECT_EQ(all.m_calls, 31) << "asked once per cell of several voxels";
}

TEST(VoxelTree, CellsAreHalvedAtTheirMiddleVoxel)
{
    // A cell at voxel 8 spanning 2^3 voxels on each axis in turn; the interface asks only for the first halving.
    for (int axis = 0; axis < 3; ++axis) {
        SCOPED_TRACE(testing::Message() << "axis " << axis);
        SimplifyCandidateBVH tree;
        struct OnlyTheRoot final : SpatialSubdivisionInterface
        {
            bool needsSubdivision(const AABB& box) const override
            {
                return box.max()[m_axis] - box.min()[m_axis] > 4.5f;
            }
            AABB getRootAABB() const override { return AABB(); }
            int m_axis = 0;
        } onlyRoot;
        onlyRoot.m_axis = axis;
        vec3i origin(0, 0, 0);
        origin[axis] = 8;
        Extents extents(0, 0, 0);
        extents[axis] = 3;
        setRoot(tree, &onlyRoot, extents, origin);
        tree.m_container.m_origin = vec3f(10, 20, 30);
        tree.buildBVH(kVoxelPolicy);
        const Node* root = tree.root();
        ASSERT_TRUE(Traits::isInner(*root));
        EXPECT_EQ(root->m_left->m_voxelOrigin[axis], 8);
        EXPECT_EQ(root->m_left->m_log2Extent[axis], 2);
        EXPECT_EQ(root->m_right->m_voxelOrigin[axis], 12);
        EXPECT_EQ(root->m_right->m_log2Extent[axis], 2);
        EXPECT_FALSE(Traits::isInner(*root->m_left));
        EXPECT_EQ(tree.m_container.cellBox(*root->m_right).min()[axis], tree.m_container.m_origin[axis] + 12.0f);
        EXPECT_EQ(tree.m_container.cellBox(*root->m_right).max()[axis], tree.m_container.m_origin[axis] + 16.0f);
    }
}

TEST(VoxelTree, CellBoxIsOriginPlusVoxelSizeTimesTheIntegerCorners)
{
    SimplifyCandidateBVH tree;
    tree.m_container.m_voxelSize = 0.25f;
    tree.m_container.m_origin = vec3f(-1, 2, 0.5f);
    Node node;
    node.m_voxelOrigin = vec3i(4, -8, 0);
    node.m_log2Extent = Extents(1, 3, 0);
    EXPECT_EQ(tree.m_container.cellBox(node), AABB(vec3f(0, 0, 0.5f), vec3f(0.5f, 2, 0.75f)));
}

TEST(VoxelTree, InterfaceIsAskedOnlyAboutCellsOfSeveralVoxels)
{
    struct Case
    {
        Extents extents;
        bool answer;
        int calls;
        std::uint64_t rootVoxels;
    };
    const std::vector<Case> cases {
        { Extents(3, 3, 3), false, 1, 512 }, // declined at once: the root stays a leaf
        { Extents(0, 0, 0), true, 0, 1 }, // one voxel: never asked
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "answer " << c.answer);
        SimplifyCandidateBVH tree;
        FixedSubdivision fixed(c.answer);
        setRoot(tree, &fixed, c.extents);
        tree.buildBVH(kVoxelPolicy);
        EXPECT_EQ(fixed.m_calls, c.calls);
        EXPECT_FALSE(Traits::isInner(*tree.root()));
        EXPECT_TRUE(Traits::flags(*tree.root()) & Merix::Core::BVHNode::kFlagInitialized);
        EXPECT_EQ(Traits::size(*tree.root()), c.rootVoxels);
        tree.setupNodeChunkCache(10.0f, 0);
        EXPECT_EQ(tree.nodeChunks(), std::vector<Node*> { tree.root() }) << "the only chunk is the root";
    }
}

TEST(VoxelTree, ChunksCoverEveryLeafOnceLeftToRight)
{
    MaxThreadsGuard threads(8);
    FixedSubdivision all(true);

    // 80 chunks asked of 4 voxels: chunk size 0, every leaf a chunk.
    SimplifyCandidateBVH small;
    setRoot(small, &all, Extents(1, 1, 0));
    small.buildBVH(kVoxelPolicy);
    small.setupNodeChunkCache(10.0f, 0);
    EXPECT_EQ(small.m_nodeChunkSize, 0);
    const std::vector<const Node*> leaves = expectHalvings(small);
    EXPECT_EQ(std::vector<const Node*>(small.nodeChunks().begin(), small.nodeChunks().end()), leaves);

    // An unchanged chunk size keeps the list as it is.
    Node marker;
    small.m_nodeChunks = { &marker };
    small.setupNodeChunkCache(10.0f, 0);
    EXPECT_EQ(small.nodeChunks(), std::vector<Node*> { &marker });

    // 2^12 voxels in 80 chunks: subtrees of fewer than 51 voxels or leaves, covering every leaf once, in order.
    ShellSubdivision shell(16.0f);
    SimplifyCandidateBVH large;
    setRoot(large, &shell, Extents(4, 4, 4));
    large.buildBVH(kVoxelPolicy);
    large.setupNodeChunkCache(10.0f, 0);
    EXPECT_EQ(large.m_nodeChunkSize, 4096 / 80);
    std::vector<const Node*> chunkLeaves;
    for (Node* chunk : large.nodeChunks()) {
        EXPECT_TRUE(!Traits::isInner(*chunk) || Traits::size(*chunk) < 51u);
        SimplifyCandidateBVH::traverseLeaves(
            chunk, [&chunkLeaves](const Node* leaf) { chunkLeaves.push_back(leaf); },
            [](const Node* n) { return Traits::isInner(*n); });
    }
    EXPECT_EQ(chunkLeaves, expectHalvings(large));
}

TEST(VoxelTree, StatisticsAreZeroInEveryNodeAlsoWhenARebuildReusesPoolBlocks)
{
    // Two pre-linked levels, so most of the 511 nodes come from the pools.
    SimplifyCandidateBVH tree(2);
    FixedSubdivision all(true);
    setRoot(tree, &all, Extents(3, 3, 2));
    tree.buildBVH(kVoxelPolicy);
    std::vector<const Node*> nodes = preOrder(tree);
    ASSERT_EQ(nodes.size(), 511u);
    for (const Node* node : nodes)
        ASSERT_TRUE(statisticsAreZero(*node));

    // The simplification fills every node; the next build hands out the same memory again.
    std::vector<const void*> blocks;
    for (const auto& pool : tree.m_nodePool)
        for (const auto& block : pool.blocks())
            blocks.push_back(block.data());
    for (const Node* node : nodes)
        fillStatistics(*const_cast<Node*>(node));
    tree.buildBVH(kVoxelPolicy);
    std::vector<const void*> reused;
    for (const auto& pool : tree.m_nodePool)
        for (const auto& block : pool.blocks())
            reused.push_back(block.data());
    EXPECT_EQ(reused, blocks) << "the rebuild reuses the pool blocks";
    EXPECT_EQ(preOrder(tree), nodes) << "and hands out the same nodes";
    for (const Node* node : preOrder(tree))
        EXPECT_TRUE(statisticsAreZero(*node));
}

TEST(VoxelTree, ShapeIsTheSameOnOneAndEightThreads)
{
    MaxThreadsGuard threads(1);
    ShellSubdivision shell(32.0f);
    SimplifyCandidateBVH tree;
    setRoot(tree, &shell, Extents(5, 5, 5));
    tree.buildBVH(kVoxelPolicy);
    const std::vector<int> serial = cells(tree);
    expectHalvings(tree);

    OMP::set_num_threads(8);
    tree.buildBVH(kVoxelPolicy);
    EXPECT_EQ(tree.m_nodePool.size(), 8);
    EXPECT_EQ(cells(tree), serial);
    // A fresh tree on eight threads agrees too.
    SimplifyCandidateBVH fresh;
    setRoot(fresh, &shell, Extents(5, 5, 5));
    fresh.buildBVH(kVoxelPolicy);
    EXPECT_EQ(cells(fresh), serial);
}

TEST(VoxelTree, OversizedRootCellIsRefusedWithTheTreeUnchanged)
{
    SimplifyCandidateBVH tree;
    FixedSubdivision all(true);
    setRoot(tree, &all, Extents(2, 2, 1));
    tree.buildBVH(kVoxelPolicy);
    tree.setupNodeChunkCache(10.0f, 0);
    const std::vector<int> before = cells(tree);
    const std::vector<Node*> chunks = tree.m_nodeChunks;
    const std::int32_t chunkSize = tree.m_nodeChunkSize;

    struct Case
    {
        Extents extents;
        vec3i origin;
        bool withInterface;
    };
    const int nearTop = std::numeric_limits<std::int32_t>::max() - 6;
    const std::vector<Case> cases {
        { Extents(31, 0, 0), vec3i(0, 0, 0), true }, // 2^31 is no signed 32-bit value
        { Extents(0, 0, 40), vec3i(0, 0, 0), true }, // beyond any shift of 32 bits
        { Extents(21, 21, 22), vec3i(0, 0, 0), true }, // 2^64 voxels
        { Extents(30, 30, 4), vec3i(0, 0, 0), true }, // each extent fits, the sum does not
        { Extents(255, 255, 255), vec3i(0, 0, 0), true }, // the largest the fields hold
        { Extents(0, 3, 0), vec3i(0, nearTop, 0), true }, // the upper corner leaves the 32-bit grid
        { Extents(1, 0, 0), vec3i(0, 0, 0), false }, // two voxels and nobody to ask
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "extents " << int(c.extents[0]) << ", " << int(c.extents[1]) << ", "
                                        << int(c.extents[2]));
        setRoot(tree, c.withInterface ? &all : nullptr, c.extents, c.origin);
        const int callsBefore = all.m_calls;
        MessageCapture capture;
        try {
            tree.buildBVH(kVoxelPolicy);
            ADD_FAILURE() << "the root cell was accepted";
        } catch (const std::invalid_argument& error) {
            EXPECT_TRUE(capture.contains(QtCriticalMsg, QString::fromStdString(error.what())));
            EXPECT_TRUE(std::strstr(error.what(), "Voxel tree root cell") != nullptr) << error.what();
        }
        EXPECT_EQ(all.m_calls, callsBefore);
        EXPECT_EQ(cells(tree), before);
        EXPECT_EQ(tree.m_nodeChunks, chunks);
        EXPECT_EQ(tree.m_nodeChunkSize, chunkSize);
    }
}

TEST(VoxelTree, LargestAcceptedRootCellCountsItsVoxelsIn64Bits)
{
    MaxThreadsGuard threads(8);
    SimplifyCandidateBVH tree;
    FixedSubdivision none(false);
    setRoot(tree, &none, Extents(30, 30, 3));
    tree.buildBVH(kVoxelPolicy);
    EXPECT_EQ(none.m_calls, 1);
    EXPECT_EQ(Traits::size(*tree.root()), std::uint64_t(1) << 63);
    EXPECT_EQ(tree.m_container.cellBox(*tree.root()).max(), vec3f(1 << 30, 1 << 30, 8));
    tree.setupNodeChunkCache(10.0f, 0);
    EXPECT_EQ(tree.m_nodeChunkSize, std::numeric_limits<std::int32_t>::max()) << "clamped, never negative";
    EXPECT_EQ(tree.nodeChunks(), std::vector<Node*> { tree.root() });
}

} // namespace
