// The parallel top-down build over particles: shape invariants, independence of the thread count, reuse
// of the array nodes and pool memory, and the early ends of the build.

#include "core/spatial/particle_bvh.h"

#include "common/max_threads_guard.h"
#include "spatial/built_tree_checks.h"
#include "spatial/halving_container.h"
#include "spatial/particle_cloud.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <set>
#include <vector>

using namespace Merix::Core;
using Merix::Test::expectBuiltTree;
using Merix::Test::HalvingTree;
using Merix::Test::inPool;
using Merix::Test::MaxThreadsGuard;
using Merix::Test::ParticleCloud;
using Merix::Test::randomPositions;

namespace {

using Policy = ParticleBVH::ThreadedBuildInterface;

/// The tree's shape as pre-order (begin, end, type) records.
std::vector<std::uint64_t> shape(const ParticleBVH& tree)
{
    std::vector<std::uint64_t> records;
    std::vector<const BVHNode*> pending { tree.root() };
    while (!pending.empty()) {
        const BVHNode* node = pending.back();
        pending.pop_back();
        records.push_back((std::uint64_t(node->m_begin) << 33) | (std::uint64_t(node->m_end) << 1) | node->m_type);
        if (node->isInner()) {
            pending.push_back(node->m_right);
            pending.push_back(node->m_left);
        }
    }
    return records;
}

class ParticleTreeBuild : public testing::Test
{
protected:
    static constexpr std::uint32_t kCount = 100000;

    void SetUp() override
    {
        m_cloud.assign(randomPositions(kCount, 7));
        m_cloud.attach(m_tree.m_container);
    }

    MaxThreadsGuard m_threads;
    ParticleCloud m_cloud;
    ParticleBVH m_tree;
};

TEST_F(ParticleTreeBuild, ShapeIsTheSameOnOneAndEightThreads)
{
    OMP::set_num_threads(1);
    m_tree.buildBVH(Policy(4096, 512));
    EXPECT_EQ(m_tree.m_nodePool.size(), 1);
    expectBuiltTree(m_tree, kCount);
    const std::vector<std::uint64_t> serial = shape(m_tree);

    // The fluid policy, one-level passes run on all threads as the subsampling trees do, and one thread.
    OMP::set_num_threads(8);
    const std::vector<std::pair<std::uint64_t, std::uint64_t>> policies { { 4096, 512 }, { 4096, 1 }, { 64, 1 } };
    for (const auto& [bucketSize, minTasks] : policies) {
        SCOPED_TRACE(testing::Message() << "policy (" << bucketSize << ", " << minTasks << ")");
        m_tree.buildBVH(Policy(bucketSize, minTasks));
        EXPECT_EQ(m_tree.m_nodePool.size(), 8);
        const std::vector<const BVHNode*> poolNodes = expectBuiltTree(m_tree, kCount);
        EXPECT_EQ(shape(m_tree), serial);
        for (const BVHNode* node : poolNodes) {
            bool owned = false;
            for (const auto& pool : m_tree.m_nodePool)
                owned = owned || inPool(pool, node);
            ASSERT_TRUE(owned) << "every deeper node comes from a pool of the tree";
        }
    }
    m_tree.buildBVH(ParticleBVH::SingleThreadedBuildInterface(512, 1));
    EXPECT_EQ(shape(m_tree), serial);
}

TEST_F(ParticleTreeBuild, SingleThreadedBuildTakesEveryNodeFromPoolZero)
{
    const ParticleBVH::SingleThreadedBuildInterface policy(512, 1);
    m_tree.buildBVH(policy);
    ASSERT_EQ(m_tree.m_nodePool.size(), 1);
    for (const BVHNode* node : expectBuiltTree(m_tree, kCount))
        ASSERT_TRUE(inPool(m_tree.m_nodePool[0], node));
    std::vector<const BVHNode*> blocks;
    for (const auto& block : m_tree.m_nodePool[0].blocks())
        blocks.push_back(block.data());
    const BVHNode* firstLeft = m_tree.m_nodes[1023].m_left;

    // The same build again fills the same blocks in the same order.
    m_tree.buildBVH(policy);
    std::vector<const BVHNode*> blocksAfter;
    for (const auto& block : m_tree.m_nodePool[0].blocks())
        blocksAfter.push_back(block.data());
    EXPECT_EQ(blocksAfter, blocks);
    EXPECT_EQ(m_tree.m_nodes[1023].m_left, firstLeft);
}

TEST_F(ParticleTreeBuild, RebuildReusesArrayNodesAndTheFirstPoolBlocks)
{
    OMP::set_num_threads(4);
    const Policy policy(1024, 512);
    m_tree.buildBVH(policy);
    std::vector<BVHNode*> arrayLinks;
    for (BVHNode& node : m_tree.m_nodes)
        if (node.m_flags & BVHNode::kFlagPrelinked)
            arrayLinks.push_back(node.m_left);
    std::vector<std::set<const BVHNode*>> blocks(4);
    for (std::size_t p = 0; p < 4; ++p)
        for (const auto& block : m_tree.m_nodePool[p].blocks())
            blocks[p].insert(block.data());

    // The same particles again: the build needs no new memory and starts every pool at its first block.
    m_tree.buildBVH(policy);
    std::vector<BVHNode*> arrayLinksAfter;
    for (BVHNode& node : m_tree.m_nodes)
        if (node.m_flags & BVHNode::kFlagPrelinked)
            arrayLinksAfter.push_back(node.m_left);
    EXPECT_EQ(arrayLinksAfter, arrayLinks);
    std::set<const BVHNode*> before;
    std::set<const BVHNode*> after;
    for (std::size_t p = 0; p < 4; ++p) {
        before.insert(blocks[p].begin(), blocks[p].end());
        for (const auto& block : m_tree.m_nodePool[p].blocks())
            after.insert(block.data());
    }
    // Spare blocks move between pools by the tasks' shares; a pool that gets less than it needs adds a block.
    EXPECT_TRUE(std::includes(after.begin(), after.end(), before.begin(), before.end())) << "no block is freed";
    for (const BVHNode* node : expectBuiltTree(m_tree, kCount)) {
        bool owned = false;
        for (const auto& pool : m_tree.m_nodePool)
            owned = owned || inPool(pool, node);
        ASSERT_TRUE(owned);
    }
    // Pool 0 built the top below the array first: its first block is handed out again from its start.
    EXPECT_TRUE(blocks[0].count(m_tree.m_nodePool[0].blocks().front().data()));
}

/// Halves ranges down to single elements and records, per build pass, the team sizes and thread numbers
/// that its splits ran on.
struct PassRecorder
{
    struct Pass
    {
        std::set<int> teamSizes;
        std::set<int> threads;
        bool recursive = false;
        std::size_t tasks = 0;
    };

    std::mutex mutex;
    std::vector<Pass> passes { Pass {} }; // pass 0: the root, decided before any pass
};

struct RecordingContainer
{
    std::uint32_t numElements() const { return m_count; }
    std::uint32_t partitionData(BVHNode* node, int)
    {
        {
            std::lock_guard<std::mutex> lock(m_recorder->mutex);
            m_recorder->passes.back().teamSizes.insert(OMP::get_num_threads());
            m_recorder->passes.back().threads.insert(OMP::get_thread_num());
        }
        const std::uint32_t count = node->m_end - node->m_begin;
        return count <= 1 ? node->m_begin : node->m_begin + count / 2;
    }

    std::uint32_t m_count = 0;
    PassRecorder* m_recorder = nullptr;
};

using RecordingTree = BVH<RecordingContainer, BVHNode>;

struct RecordingPolicy : RecordingTree::ThreadedBuildInterface
{
    using RecordingTree::ThreadedBuildInterface::ThreadedBuildInterface;

    bool createTasks(const RecordingTree& tree, std::vector<BVHNode*>& nodes,
        std::vector<RecordingTree::BuilderTask>* tasks) const override
    {
        const bool recursive = ThreadedBuildInterface::createTasks(tree, nodes, tasks);
        PassRecorder::Pass pass;
        pass.recursive = recursive;
        pass.tasks = tasks->size();
        tree.m_container.m_recorder->passes.push_back(pass);
        return recursive;
    }
};

TEST(BVHBuild, OneLevelPassesBelowTheTaskThresholdStayOnTheCallingThread)
{
    MaxThreadsGuard threads(8);
    struct Case
    {
        std::uint64_t minParallelTasks;
        int oneLevelTeam;
    };
    for (const Case c : { Case { 512, 1 }, Case { 1, 8 } }) {
        SCOPED_TRACE(testing::Message() << "threshold " << c.minParallelTasks);
        PassRecorder recorder;
        RecordingTree tree;
        tree.m_container.m_count = 100000;
        tree.m_container.m_recorder = &recorder;
        tree.buildBVH(RecordingPolicy(4096, c.minParallelTasks));

        // The halving tree reaches a node under an eighth of the elements after four one-level passes.
        ASSERT_EQ(recorder.passes.size(), 1u + 4u);
        EXPECT_EQ(recorder.passes[0].teamSizes, (std::set<int> { 1 })) << "the root is split on the calling thread";
        for (std::size_t p = 1; p + 1 < recorder.passes.size(); ++p) {
            EXPECT_FALSE(recorder.passes[p].recursive);
            EXPECT_LE(recorder.passes[p].tasks, 8u);
            EXPECT_EQ(recorder.passes[p].teamSizes, (std::set<int> { c.oneLevelTeam })) << "pass " << p;
        }
        EXPECT_TRUE(recorder.passes.back().recursive);
        EXPECT_EQ(recorder.passes.back().tasks, 8u);
        EXPECT_EQ(recorder.passes.back().teamSizes, (std::set<int> { 8 })) << "the recursive pass runs on all threads";
    }
}

TEST(BVHBuild, NoPassRunsWhenTheRootHasNoChildrenToBuild)
{
    for (const std::uint32_t count : { 0u, 1u }) {
        PassRecorder recorder;
        RecordingTree tree;
        tree.m_container.m_count = count;
        tree.m_container.m_recorder = &recorder;
        tree.buildBVH(RecordingPolicy(4096, 1));
        EXPECT_EQ(recorder.passes.size(), 1u) << count << " elements: no task was ever made";
        EXPECT_EQ(recorder.passes[0].teamSizes.size(), count) << "only a non-empty root is split";
        EXPECT_FALSE(tree.root()->isInner());
    }
}

TEST(BVHBuild, EmptyContainerLeavesAnEmptyRootLeafAndRunsNoPass)
{
    ParticleCloud cloud;
    cloud.assign({});
    ParticleBVH tree;
    cloud.attach(tree.m_container);
    tree.buildBVH(ParticleBVH::ThreadedBuildInterface(4096, 512));
    EXPECT_FALSE(tree.root()->isInner());
    EXPECT_EQ(tree.root()->m_begin, 0u);
    EXPECT_EQ(tree.root()->m_end, 0u);
    for (const auto& pool : tree.m_nodePool)
        EXPECT_TRUE(pool.blocks().empty()) << "no node was taken from a pool";
    unsigned inner = 0;
    unsigned leaves = 0;
    tree.getStatistics(inner, leaves);
    EXPECT_EQ(inner, 0u);
    EXPECT_EQ(leaves, 1u);
}

TEST(BVHBuild, RebuildOfASmallerSetDetachesTheOldPoolChildren)
{
    HalvingTree tree(1);
    tree.m_container.m_count = 64;
    tree.buildBVH(HalvingTree::SingleThreadedBuildInterface());
    // A root that stays a leaf: no pass, and the array nodes below the root hold no stale pool children.
    tree.m_container.m_count = 1;
    tree.buildBVH(HalvingTree::SingleThreadedBuildInterface());
    EXPECT_FALSE(tree.root()->isInner());
    EXPECT_TRUE(tree.root()->m_flags & BVHNode::kFlagInitialized);
    EXPECT_EQ(tree.m_nodes[1].m_left, nullptr);
    EXPECT_EQ(tree.m_nodes[2].m_right, nullptr);
    EXPECT_EQ(tree.m_nodePool[0].newObject(), tree.m_nodePool[0].blocks().front().data())
        << "nothing was taken from the reset pool";
}

TEST(BVHBuild, OnlyLargeSplitsOutsideRecursionMayUseEveryThread)
{
    MaxThreadsGuard threads(3);
    struct Case
    {
        std::uint32_t count;
        bool recursive;
        int threads;
    };
    const Case cases[] = { { 1001, false, 3 }, { 1000, false, 1 }, { 1001, true, 1 } };
    for (const Case& c : cases) {
        HalvingTree tree(0);
        HalvingTree::NodePool pool;
        BVHNode node;
        node.m_begin = 0;
        node.m_end = c.count;
        tree.initializeNode(&node, c.recursive, pool);
        EXPECT_EQ(tree.m_container.m_maxThreads, c.threads) << c.count << (c.recursive ? " recursive" : "");
    }

    // Inside a parallel region every split uses one thread.
    HalvingTree tree(0);
    HalvingTree::NodePool pool;
    BVHNode node;
    node.m_begin = 0;
    node.m_end = 5000;
#pragma omp parallel num_threads(2)
    {
#pragma omp master
        tree.initializeNode(&node, false, pool);
    }
    EXPECT_EQ(tree.m_container.m_maxThreads, 1);
}

} // namespace
