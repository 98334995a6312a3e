// The voxel tree that finds the grid cells near a solid: blocks halved along their largest extent while the
// subject asks for it, the same tree on any thread count, node chunks, and the grid laid over the subject.

#include "common/expect_critical.h"
#include "common/max_threads_guard.h"
#include "core/parallel/omp_wrappers.h"
#include "core/spatial/space_division_node.h"
#include "voxel_tree_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <set>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

// A named namespace: the test batches of the unity build share one anonymous namespace.
namespace SpaceDivisionBVHTests {

using Merix::Core::AABB;
using Merix::Core::BVHNode;
using Merix::Core::SpaceDivisionBVH;
using Merix::Core::SpaceDivisionNode;
using Merix::Core::SpatialSubdivisionInterface;
using Merix::Core::VoxelCell;
using Merix::Math::vec3f;
using Merix::Math::vec3i;
using Merix::Test::expectCriticalThrow;
using Merix::Test::FixedSubdivision;
using Merix::Test::MaxThreadsGuard;
using Merix::Test::voxelSplitAxis;
using Merix::Test::voxelTreePreOrder;
using Node = SpaceDivisionNode;
using Traits = Merix::Core::BVHNodeTraits<SpaceDivisionNode>;
using Extents = Merix::Math::vec<3, std::uint8_t>;

const SpaceDivisionBVH::ThreadedBuildInterface kPolicy(4096, 1);
const float kNotANumber = std::numeric_limits<float>::quiet_NaN();
const float kInfinity = std::numeric_limits<float>::infinity();

void setRoot(
    SpaceDivisionBVH& tree, SpatialSubdivisionInterface* subject, Extents extents, vec3i origin = vec3i(0, 0, 0))
{
    tree.m_container.m_subdivision = subject;
    tree.m_container.m_rootCell = VoxelCell { origin, extents, 0 };
}

/// The tree as (origin, extents, inner) per node in pre-order, for comparing shapes.
std::vector<std::tuple<int, int, int, int, int, int, bool>> shape(const SpaceDivisionBVH& tree)
{
    std::vector<std::tuple<int, int, int, int, int, int, bool>> out;
    for (const Node* n : voxelTreePreOrder(tree))
        out.emplace_back(n->m_voxelOrigin[0], n->m_voxelOrigin[1], n->m_voxelOrigin[2], n->m_log2Extent[0],
            n->m_log2Extent[1], n->m_log2Extent[2], Traits::isInner(*n));
    return out;
}

/// The split axes on the way from the root to every leaf.
std::set<std::vector<int>> splitPaths(const Node* node, std::vector<int> path = {})
{
    if (!Traits::isInner(*node))
        return { path };
    path.push_back(voxelSplitAxis(*node));
    std::set<std::vector<int>> out = splitPaths(node->m_left, path);
    const std::set<std::vector<int>> right = splitPaths(node->m_right, path);
    out.insert(right.begin(), right.end());
    return out;
}

TEST(SpaceDivisionTree, AlwaysTrueSplitsDownToSingleVoxelsAlongTheLargestExtent)
{
    struct Case
    {
        Extents extents;
        std::vector<int> path;
    };
    // Ties go to x before y before z.
    const std::vector<Case> cases {
        { Extents(3, 3, 3), { 0, 1, 2, 0, 1, 2, 0, 1, 2 } },
        { Extents(3, 1, 2), { 0, 0, 2, 0, 1, 2 } },
        { Extents(0, 2, 2), { 1, 2, 1, 2 } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "log2 " << int(c.extents[0]) << int(c.extents[1]) << int(c.extents[2]));
        const std::uint64_t voxels = std::uint64_t(1) << (c.extents[0] + c.extents[1] + c.extents[2]);
        std::vector<std::tuple<int, int, int, int, int, int, bool>> serialShape;
        for (int threads : { 1, 8 }) {
            MaxThreadsGuard guard(threads);
            FixedSubdivision all(true);
            SpaceDivisionBVH tree;
            setRoot(tree, &all, c.extents);
            tree.buildBVH(kPolicy);

            unsigned inner = 0;
            unsigned leaves = 0;
            tree.getStatistics(inner, leaves);
            EXPECT_EQ(leaves, voxels);
            EXPECT_EQ(inner, voxels - 1);
            EXPECT_EQ(all.m_calls, static_cast<int>(voxels - 1)) << "asked once per block of several voxels";
            EXPECT_EQ(splitPaths(tree.root()), std::set<std::vector<int>> { c.path }) << "every path alike";
            std::set<std::tuple<int, int, int>> covered;
            for (const Node* n : voxelTreePreOrder(tree)) {
                EXPECT_TRUE(Traits::flags(*n) & BVHNode::kFlagInitialized);
                if (!Traits::isInner(*n)) {
                    EXPECT_EQ(Traits::size(*n), 1u);
                    covered.emplace(n->m_voxelOrigin[0], n->m_voxelOrigin[1], n->m_voxelOrigin[2]);
                }
            }
            EXPECT_EQ(covered.size(), voxels) << "the leaves tile the root block";
            if (threads == 1)
                serialShape = shape(tree);
            else
                EXPECT_EQ(shape(tree), serialShape) << "the same tree on one and eight threads";
        }
    }
}

TEST(SpaceDivisionTree, UpperHalfStartsHalfTheBlockFurther)
{
    // Only the root is split: a block of four voxels at x = 4.
    struct RootOnly final : SpatialSubdivisionInterface
    {
        bool needsSubdivision(const AABB& box) const override { return box.max()[0] - box.min()[0] > 3.0f; }
        AABB getRootAABB() const override { return AABB(); }
    } rootOnly;
    SpaceDivisionBVH tree;
    setRoot(tree, &rootOnly, Extents(2, 0, 0), vec3i(4, 0, 0));
    tree.buildBVH(kPolicy);
    const Node* root = tree.root();
    ASSERT_TRUE(Traits::isInner(*root));
    EXPECT_EQ(root->m_left->m_voxelOrigin, vec3i(4, 0, 0));
    EXPECT_EQ(root->m_right->m_voxelOrigin, vec3i(6, 0, 0));
    EXPECT_EQ(root->m_left->m_log2Extent, Extents(1, 0, 0));
    EXPECT_EQ(root->m_right->m_log2Extent, Extents(1, 0, 0));
    EXPECT_FALSE(Traits::isInner(*root->m_left));
    EXPECT_FALSE(Traits::isInner(*root->m_right));
}

TEST(SpaceDivisionTree, SubjectIsAskedOnlyAboutBlocksOfSeveralVoxels)
{
    struct Case
    {
        Extents extents;
        bool answer;
        int calls;
    };
    const std::vector<Case> cases {
        { Extents(3, 2, 1), false, 1 }, // declined at once: one leaf over the whole block
        { Extents(0, 0, 0), true, 0 }, // one voxel: never asked
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "answer " << c.answer);
        FixedSubdivision fixed(c.answer);
        SpaceDivisionBVH tree;
        setRoot(tree, &fixed, c.extents);
        tree.buildBVH(kPolicy);
        EXPECT_EQ(fixed.m_calls, c.calls);
        EXPECT_EQ(voxelTreePreOrder(tree).size(), 1u);
        EXPECT_FALSE(Traits::isInner(*tree.root()));
        EXPECT_EQ(tree.root()->m_log2Extent, c.extents);
    }
}

TEST(SpaceDivisionTree, NodeChunks)
{
    MaxThreadsGuard threads(8);
    FixedSubdivision all(true);
    SpaceDivisionBVH tree;
    setRoot(tree, &all, Extents(2, 1, 1));
    tree.buildBVH(kPolicy);
    expectCriticalThrow<std::runtime_error>([&tree] { static_cast<void>(tree.nodeChunks()); },
        "Chunk nodes were not initialized, forgot to call setupNodeChunkCache?");

    // 80 chunks asked of 16 voxels: chunk size 0, every leaf a chunk, left to right.
    tree.setupNodeChunkCache(10.0f, 0);
    EXPECT_EQ(tree.m_nodeChunkSize, 0);
    std::vector<const Node*> leaves;
    SpaceDivisionBVH::traverseLeaves(
        tree.root(), [&leaves](const Node* leaf) { leaves.push_back(leaf); },
        [](const Node* n) { return Traits::isInner(*n); });
    ASSERT_EQ(leaves.size(), 16u);
    EXPECT_EQ(std::vector<const Node*>(tree.nodeChunks().begin(), tree.nodeChunks().end()), leaves);

    // A rebuild drops the cache.
    tree.buildBVH(kPolicy);
    EXPECT_THROW(static_cast<void>(tree.nodeChunks()), std::runtime_error);
}

/// The grid set-up over a subject that answers true everywhere and hands out `box`.
struct GridCase
{
    const char* name;
    AABB box;
    vec3f origin;
    Extents extents;
};

TEST(SpaceDivisionGrid, RootBlockIsThePowerOfTwoOfVoxelsThatCoversTheSubjectBox)
{
    // factor 32 x spacing 0.03125: voxels of edge 1.
    const std::vector<GridCase> cases {
        { "5, 0 and 1 voxels", AABB(vec3f(1, 2, 3), vec3f(6, 2, 3.5f)), vec3f(1, 2, 3), Extents(3, 0, 0) },
        { "exact powers of two", AABB(vec3f(-4, -4, -4), vec3f(4, 0, -2)), vec3f(-4, -4, -4), Extents(3, 2, 1) },
        { "empty box", AABB(), vec3f(0, 0, 0), Extents(0, 0, 0) },
        { "inverted on one axis", AABB(vec3f(5, 5, 5), vec3f(9, 9, 4)), vec3f(0, 0, 0), Extents(0, 0, 0) },
        { "NaN corner", AABB(vec3f(kNotANumber, 0, 0), vec3f(9, 9, 9)), vec3f(0, 0, 0), Extents(0, 0, 0) },
    };
    for (const GridCase& c : cases) {
        SCOPED_TRACE(c.name);
        FixedSubdivision subject(true, c.box);
        SpaceDivisionBVH tree;
        tree.m_container.setupGrid(32.0, 0.03125, &subject);
        const auto& grid = tree.m_container;
        EXPECT_EQ(grid.m_subdivision, &subject);
        EXPECT_EQ(grid.m_voxelSize, 1.0f);
        EXPECT_EQ(grid.m_inverseVoxelSize, 1.0f);
        EXPECT_EQ(grid.m_origin, c.origin);
        EXPECT_EQ(grid.m_rootCell.m_voxelOrigin, vec3i(0, 0, 0));
        EXPECT_EQ(grid.m_rootCell.m_log2Extent, c.extents);
        EXPECT_EQ(grid.m_rootCell.m_flags, 0);

        tree.buildBVH(kPolicy);
        unsigned inner = 0;
        unsigned leaves = 0;
        tree.getStatistics(inner, leaves);
        EXPECT_EQ(leaves, 1u << (c.extents[0] + c.extents[1] + c.extents[2]));
        const AABB rootBox = grid.cellBox(*tree.root());
        EXPECT_EQ(rootBox.min(), c.origin);
        if (c.box.isValid()) {
            for (int axis = 0; axis < 3; ++axis)
                EXPECT_GE(rootBox.max()[axis], c.box.max()[axis]) << "the root block covers the subject";
        }
    }
}

TEST(SpaceDivisionGrid, VoxelSizeIsFactorTimesSpacingInDoublePrecision)
{
    FixedSubdivision subject(true, AABB(vec3f(0, 0, 0), vec3f(10, 1, 1)));
    SpaceDivisionBVH tree;
    tree.m_container.setupGrid(64.0, 0.1, &subject);
    EXPECT_EQ(tree.m_container.m_voxelSize, static_cast<float>(64.0 * 0.1));
    EXPECT_EQ(tree.m_container.m_inverseVoxelSize, 1.0f / static_cast<float>(64.0 * 0.1));
    EXPECT_EQ(tree.m_container.m_rootCell.m_log2Extent, Extents(1, 0, 0)) << "10 / 6.4 needs 2 voxels";
}

TEST(SpaceDivisionGrid, UnsuitableGridsAreRefusedWithTheTreeUntouched)
{
    struct Case
    {
        const char* name;
        AABB box;
        double factor;
        std::string message;
    };
    const std::string notANumber = "negative value passed to nextPowerOfTwo!";
    const std::vector<Case> cases {
        { "NaN extent", AABB(vec3f(0, 0, kInfinity), vec3f(1, 1, kInfinity)), 32.0, notANumber },
        { "infinite extent", AABB(vec3f(0, -kInfinity, 0), vec3f(1, 1, 1)), 32.0, notANumber },
        { "extent overflowing the float range", AABB(vec3f(-3e38f, 0, 0), vec3f(3e38f, 1, 1)), 32.0, notANumber },
        { "more than 2^30 voxels", AABB(vec3f(0, 0, 0), vec3f(1, 2e9f, 1)), 32.0,
            "Voxel grid needs 2000000000.000000 voxels along axis 1, more than the 2^30 a root cell can span" },
        { "voxel size 0", AABB(vec3f(0, 0, 0), vec3f(1, 1, 1)), 0.0,
            "Voxel grid needs a positive finite voxel size, got 0.000000 from factor 0.000000 and spacing "
            "0.031250" },
        { "negative voxel size", AABB(vec3f(0, 0, 0), vec3f(1, 1, 1)), -32.0,
            "Voxel grid needs a positive finite voxel size, got -1.000000 from factor -32.000000 and spacing "
            "0.031250" },
        { "voxel size beyond the float range", AABB(vec3f(0, 0, 0), vec3f(1, 1, 1)), 1e300,
            "Voxel grid needs a positive finite voxel size, got inf from factor " + std::to_string(1e300)
                + " and spacing 0.031250" },
        { "2^90 voxels", AABB(vec3f(0, 0, 0), vec3f(1e9f, 1e9f, 1e9f)), 32.0,
            "Voxel tree root cell at origin (0, 0, 0) with log2 extents (30, 30, 30) is too large: each extent may "
            "be at most 30, the extents together at most 63, and the cell must end inside the 32-bit voxel grid" },
    };

    // A grid and a tree in place, which no refused set-up may change.
    FixedSubdivision previous(true, AABB(vec3f(-1, -1, -1), vec3f(1, 1, 1)));
    SpaceDivisionBVH tree;
    tree.m_container.setupGrid(32.0, 0.0625, &previous);
    tree.buildBVH(kPolicy);
    const auto before = shape(tree);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FixedSubdivision subject(true, c.box);
        expectCriticalThrow<std::invalid_argument>(
            [&] { tree.m_container.setupGrid(c.factor, 0.03125, &subject); }, c.message);
        const auto& grid = tree.m_container;
        EXPECT_EQ(grid.m_subdivision, &previous);
        EXPECT_EQ(grid.m_voxelSize, 2.0f);
        EXPECT_EQ(grid.m_inverseVoxelSize, 0.5f);
        EXPECT_EQ(grid.m_origin, vec3f(-1, -1, -1));
        EXPECT_EQ(grid.m_rootCell.m_log2Extent, Extents(0, 0, 0));
        EXPECT_EQ(shape(tree), before);
    }
    expectCriticalThrow<std::invalid_argument>([&] { tree.m_container.setupGrid(32.0, 0.03125, nullptr); },
        "Voxel grid set-up needs a subject to lay the grid over");
}

TEST(SpaceDivisionGrid, LargestAxisCountIsAccepted)
{
    // 2^30 voxels along one axis: the largest count a root cell spans.
    FixedSubdivision none(false, AABB(vec3f(0, 0, 0), vec3f(1 << 30, 0, 0)));
    SpaceDivisionBVH tree;
    tree.m_container.setupGrid(1.0, 1.0, &none);
    EXPECT_EQ(tree.m_container.m_rootCell.m_log2Extent, Extents(30, 0, 0));
    tree.buildBVH(kPolicy);
    EXPECT_EQ(none.m_calls, 1);
    EXPECT_EQ(Traits::size(*tree.root()), std::uint64_t(1) << 30);
}

} // namespace SpaceDivisionBVHTests
