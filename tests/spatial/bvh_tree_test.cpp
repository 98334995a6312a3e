// The tree template's memory: the pre-linked array, the per-thread pools, clear, statistics, the build
// policy's tasks and the sharing of spare pool blocks.

#include "spatial/halving_container.h"

#include "common/expect_critical.h"
#include "common/message_capture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <limits>
#include <stdexcept>
#include <utility>
#include <vector>

using namespace Merix::Core;
using Merix::Test::expectCriticalThrow;
using Merix::Test::HalvingTree;
using Merix::Test::MessageCapture;

namespace {

using Task = HalvingTree::BuilderTask;

std::size_t blockCount(const HalvingTree& tree, int pool)
{
    return tree.m_nodePool[static_cast<std::size_t>(pool)].blocks().size();
}

/// Gives pool `pool` `blocks` blocks of `bucketSize` nodes, all emptied, the first current.
void fillPool(HalvingTree& tree, int pool, std::size_t blocks, std::uint64_t bucketSize)
{
    ObjectPool<BVHNode>& target = tree.m_nodePool[static_cast<std::size_t>(pool)];
    target.reset(bucketSize);
    for (std::size_t i = 0; i < blocks * bucketSize; ++i)
        target.newObject();
    target.reset(bucketSize);
}

bool inBlock(const ObjectPool<BVHNode>::Block& block, const BVHNode* node)
{
    return node >= block.data() && node < block.data() + block.capacity();
}

TEST(BVHTree, DepthTenPreLinksTheTopInPreOrder)
{
    HalvingTree tree;
    ASSERT_EQ(tree.m_nodes.size(), 2047u);
    BVHNode& root = tree.m_nodes[0];
    EXPECT_EQ(root.m_left, &tree.m_nodes[1]);
    EXPECT_EQ(root.m_right, &tree.m_nodes[1024]);
    EXPECT_EQ(root.m_begin, 0u);
    EXPECT_EQ(root.m_end, 0u);
    EXPECT_FALSE(root.isInner());
    EXPECT_EQ(tree.m_nodeChunkSize, -1);
    EXPECT_EQ(tree.m_nodePool.size(), 0);

    // Every array node is reached exactly once; the 1024 of the last level are not pre-linked.
    std::vector<int> reached(tree.m_nodes.size(), 0);
    int lastLevel = 0;
    std::vector<BVHNode*> pending { &root };
    while (!pending.empty()) {
        BVHNode* node = pending.back();
        pending.pop_back();
        ++reached[static_cast<std::size_t>(node - tree.m_nodes.data())];
        EXPECT_FALSE(node->m_flags & BVHNode::kFlagInitialized);
        if (node->m_flags & BVHNode::kFlagPrelinked) {
            pending.push_back(node->m_left);
            pending.push_back(node->m_right);
        } else {
            EXPECT_EQ(node->m_left, nullptr);
            EXPECT_EQ(node->m_right, nullptr);
            ++lastLevel;
        }
    }
    EXPECT_EQ(lastLevel, 1024);
    EXPECT_EQ(std::count(reached.begin(), reached.end(), 1), 2047);
}

TEST(BVHTree, DepthZeroTakesTheRootsChildrenFromPoolZero)
{
    HalvingTree tree(0);
    ASSERT_EQ(tree.m_nodes.size(), 1u);
    EXPECT_FALSE(tree.m_nodes[0].m_flags & BVHNode::kFlagPrelinked);

    tree.m_container.m_count = 2;
    tree.buildBVH(HalvingTree::SingleThreadedBuildInterface());
    ASSERT_EQ(tree.m_nodePool.size(), 1);
    ASSERT_EQ(blockCount(tree, 0), 1u);
    const auto& block = tree.m_nodePool[0].blocks().front();
    EXPECT_EQ(tree.root()->m_left, block.data());
    EXPECT_EQ(tree.root()->m_right, block.data() + 1);
}

TEST(BVHTree, RefusesADepthBeyondTheArraysRange)
{
    expectCriticalThrow<std::invalid_argument>(
        [] { HalvingTree tree(30); }, "BVH pre-linked depth 30 exceeds the largest node array (depth 29)");
}

TEST(BVHTree, FreshAndClearedTreesAreOneLeaf)
{
    HalvingTree tree(3);
    unsigned inner = 99;
    unsigned leaves = 99;
    tree.getStatistics(inner, leaves);
    EXPECT_EQ(inner, 0u);
    EXPECT_EQ(leaves, 1u);

    tree.m_container.m_count = 64;
    tree.buildBVH(HalvingTree::SingleThreadedBuildInterface());
    tree.getStatistics(inner, leaves);
    EXPECT_EQ(inner, 63u);
    EXPECT_EQ(leaves, 64u);

    tree.m_nodeChunkSize = 5;
    tree.m_nodeChunks.push_back(tree.root());
    tree.clear(false, 4096);
    tree.getStatistics(inner, leaves);
    EXPECT_EQ(inner, 0u);
    EXPECT_EQ(leaves, 1u);
    EXPECT_EQ(tree.root()->m_begin, 0u);
    EXPECT_EQ(tree.root()->m_end, 0u);
    EXPECT_EQ(tree.m_nodeChunkSize, -1);
    EXPECT_TRUE(tree.m_nodeChunks.empty());
    // The array and its links survive.
    EXPECT_EQ(tree.root()->m_left, &tree.m_nodes[1]);
}

TEST(BVHTree, SerialClearKeepsBlocksOnlyForTheSameBucketSize)
{
    struct Case
    {
        bool parallel;
        std::size_t bucketSize;
        std::size_t blocksAfter;
    };
    const Case cases[] = { { false, 8, 3 }, { false, 16, 0 }, { true, 8, 0 }, { true, 16, 0 } };
    for (const Case& c : cases) {
        HalvingTree tree;
        tree.m_nodePool.resize(2);
        fillPool(tree, 0, 3, 8);
        fillPool(tree, 1, 2, 8);
        const BVHNode* first = tree.m_nodePool[0].blocks().front().data();
        tree.clear(c.parallel, c.bucketSize);
        SCOPED_TRACE(testing::Message() << "parallel " << c.parallel << ", bucket size " << c.bucketSize);
        ASSERT_EQ(tree.m_nodePool.size(), 2);
        EXPECT_EQ(blockCount(tree, 0), c.blocksAfter);
        EXPECT_EQ(blockCount(tree, 1), c.blocksAfter == 0 ? 0u : 2u);
        EXPECT_EQ(tree.m_nodePool[0].blockSize(), c.bucketSize);
        EXPECT_EQ(tree.m_nodePool[1].blockSize(), c.bucketSize);
        if (c.blocksAfter != 0) {
            EXPECT_EQ(tree.m_nodePool[0].newObject(), first) << "kept memory is handed out again from the start";
        }
    }
}

TEST(BVHTree, FetchStopsAtUninitialisedNodesAndSkipsLeaves)
{
    HalvingTree tree(2);
    std::vector<BVHNode*> out;
    // An uninitialised root hides everything below it.
    HalvingTree::fetchUninitializedNodes(tree.root(), &out);
    EXPECT_EQ(out, (std::vector<BVHNode*> { tree.root() }));

    // Root inner and initialised, left child an initialised leaf, right child inner with open children.
    BVHNode* root = tree.root();
    root->m_type = BVHNode::kTypeInner;
    root->m_flags |= BVHNode::kFlagInitialized;
    root->m_left->m_type = BVHNode::kTypeLeaf;
    root->m_left->m_flags |= BVHNode::kFlagInitialized;
    root->m_right->m_type = BVHNode::kTypeInner;
    root->m_right->m_flags |= BVHNode::kFlagInitialized;
    out.clear();
    HalvingTree::fetchUninitializedNodes(root, &out);
    EXPECT_EQ(out, (std::vector<BVHNode*> { root->m_right->m_left, root->m_right->m_right }));
}

TEST(BVHTree, PostOrderVisitsChildrenFirstAndSkipsRejectedSubtrees)
{
    HalvingTree tree(0);
    tree.m_container.m_count = 4;
    tree.buildBVH(HalvingTree::SingleThreadedBuildInterface());
    std::vector<std::pair<std::uint32_t, std::uint32_t>> visited;
    HalvingTree::postOrderTraversal(
        tree.root(), [&](BVHNode* node) { visited.emplace_back(node->m_begin, node->m_end); },
        [](const BVHNode* node) { return node->m_begin != 2 || node->m_end != 4; });
    const std::vector<std::pair<std::uint32_t, std::uint32_t>> expected { { 0, 1 }, { 1, 2 }, { 0, 2 }, { 0, 4 } };
    EXPECT_EQ(visited, expected);
}

/// A frontier of nodes with the given element counts below a root of `rootCount` elements, over `pools` pools.
struct Frontier
{
    Frontier(int pools, std::uint32_t rootCount, const std::vector<std::uint32_t>& counts)
        : nodes(counts.size())
    {
        tree.m_nodePool.resize(static_cast<std::size_t>(pools));
        tree.root()->m_begin = 0;
        tree.root()->m_end = rootCount;
        std::uint32_t begin = 0;
        for (std::size_t i = 0; i < counts.size(); ++i) {
            nodes[i].m_begin = begin;
            nodes[i].m_end = begin + counts[i];
            begin += counts[i];
            pointers.push_back(&nodes[i]);
        }
    }

    HalvingTree tree;
    std::vector<BVHNode> nodes;
    std::vector<BVHNode*> pointers;
};

TEST(BVHTree, TasksCloseAtAPoolsShare)
{
    struct Case
    {
        std::vector<std::uint32_t> counts;
        std::vector<std::vector<int>> tasks; // node indices of each task
        std::vector<std::uint64_t> elements;
        bool recursive;
    };
    const Case cases[] = {
        { { 3, 3, 4 }, { { 0, 1 }, { 2 } }, { 6, 4 }, true },
        // A node of exactly the share holds a whole thread's work: split further.
        { { 5, 5 }, { { 0 }, { 1 } }, { 5, 5 }, false },
        { { 1, 1, 1, 2, 5 }, { { 0, 1, 2, 3 }, { 4 } }, { 5, 5 }, false },
        { { 2, 2, 2, 4 }, { { 0, 1, 2 }, { 3 } }, { 6, 4 }, true },
    };
    for (const Case& c : cases) {
        Frontier frontier(2, 10, c.counts);
        std::vector<Task> tasks;
        const HalvingTree::ThreadedBuildInterface policy(4096, 512);
        const bool recursive = policy.createTasks(frontier.tree, frontier.pointers, &tasks);
        SCOPED_TRACE(testing::Message() << "first count " << c.counts[0] << ", " << c.counts.size() << " nodes");
        EXPECT_EQ(recursive, c.recursive);
        ASSERT_EQ(tasks.size(), c.tasks.size());
        for (std::size_t t = 0; t < tasks.size(); ++t) {
            EXPECT_EQ(tasks[t].m_firstNode, frontier.pointers.data() + c.tasks[t].front());
            EXPECT_EQ(tasks[t].m_lastNode, frontier.pointers.data() + c.tasks[t].back() + 1);
            EXPECT_EQ(tasks[t].m_numElements, c.elements[t]);
        }
    }
}

TEST(BVHTree, SingleThreadedPolicyMakesOneRecursiveTask)
{
    Frontier frontier(1, 10, { 5, 5 });
    std::vector<Task> tasks;
    const HalvingTree::SingleThreadedBuildInterface policy(512, 1);
    EXPECT_EQ(policy.maxNumThreads(), 1);
    EXPECT_TRUE(policy.createTasks(frontier.tree, frontier.pointers, &tasks));
    ASSERT_EQ(tasks.size(), 1u);
    EXPECT_EQ(tasks[0].m_firstNode, frontier.pointers.data());
    EXPECT_EQ(tasks[0].m_lastNode, frontier.pointers.data() + 2);
    EXPECT_EQ(tasks[0].m_numElements, 10u);
}

TEST(BVHTree, SpareBlocksGoToThePoolsByTheirTasksShare)
{
    HalvingTree tree;
    tree.m_nodePool.resize(2);
    fillPool(tree, 0, 9, 4); // the current block and 8 spare ones
    tree.m_nodePool[1].reset(4);
    std::vector<BVHNode*> nodes(2);
    const std::vector<Task> tasks { { nodes.data(), nodes.data() + 1, 3 }, { nodes.data() + 1, nodes.data() + 2, 1 } };
    const auto firstSpare = std::next(tree.m_nodePool[0].blocks().begin());
    const BVHNode* firstSpareData = firstSpare->data();
    const BVHNode* seventhSpareData = std::next(firstSpare, 6)->data();

    MessageCapture capture;
    tree.redistributeMemory(tasks);
    EXPECT_TRUE(capture.texts(QtWarningMsg).empty());
    EXPECT_EQ(blockCount(tree, 0), 1u + 6u);
    EXPECT_EQ(blockCount(tree, 1), 2u);
    EXPECT_EQ(std::next(tree.m_nodePool[0].blocks().begin())->data(), firstSpareData)
        << "spare blocks keep their order";
    EXPECT_EQ(tree.m_nodePool[0].currentBlock(), tree.m_nodePool[0].blocks().begin());

    // Pool 1 had no block: the first one it received is the one it fills, no new block is made.
    EXPECT_EQ(tree.m_nodePool[1].newObject(), seventhSpareData);
    EXPECT_EQ(blockCount(tree, 1), 2u);
}

TEST(BVHTree, GrowingThePoolArrayBeyondItsRangeLeavesTheTreeAsItWas)
{
    struct HugePolicy : HalvingTree::ThreadedBuildInterface
    {
        int maxNumThreads() const override { return std::numeric_limits<int>::max(); }
    };
    HalvingTree tree(2);
    tree.m_container.m_count = 16;
    tree.buildBVH(HalvingTree::SingleThreadedBuildInterface());
    unsigned inner = 0;
    unsigned leaves = 0;
    tree.getStatistics(inner, leaves);
    const BVHNode* firstPoolNode = tree.m_nodePool[0].blocks().front().data();

    tree.m_container.m_count = 4;
    expectCriticalThrow<std::runtime_error>(
        [&] { tree.buildBVH(HugePolicy()); }, "Requested size in SmallVector::reserve exceeds data type capacity!");
    EXPECT_EQ(tree.m_nodePool.size(), 1);
    EXPECT_EQ(tree.m_nodePool[0].blocks().front().data(), firstPoolNode);
    EXPECT_EQ(tree.root()->m_end, 16u);
    unsigned innerAfter = 0;
    unsigned leavesAfter = 0;
    tree.getStatistics(innerAfter, leavesAfter);
    EXPECT_EQ(innerAfter, inner);
    EXPECT_EQ(leavesAfter, leaves);
    EXPECT_TRUE(inBlock(tree.m_nodePool[0].blocks().front(), tree.m_nodes[2].m_left)) << "pool nodes still attached";
}

TEST(BVHTree, AFailedBuildLeavesOneEmptyLeaf)
{
    HalvingTree tree(1);
    tree.m_container.m_count = 64;
    tree.buildBVH(HalvingTree::SingleThreadedBuildInterface());

    // Pools of bucket size 0 cannot hand out the nodes below the array.
    expectCriticalThrow<std::runtime_error>([&] { tree.buildBVH(HalvingTree::ThreadedBuildInterface(0, 1)); },
        "Requested number of objects exceeds pool capability");
    unsigned inner = 99;
    unsigned leaves = 99;
    tree.getStatistics(inner, leaves);
    EXPECT_EQ(inner, 0u);
    EXPECT_EQ(leaves, 1u);
    EXPECT_EQ(tree.root()->m_end, 0u);

    tree.buildBVH(HalvingTree::SingleThreadedBuildInterface());
    tree.getStatistics(inner, leaves);
    EXPECT_EQ(inner, 63u) << "the next build starts afresh";
}

} // namespace
