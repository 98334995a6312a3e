#pragma once

// Shape checks shared by the tests of built trees over element ranges.

#include "core/utility/bvh/bvh_node.h"
#include "core/utility/object_pool.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace Merix::Test {

/// Checks the invariants of a tree built over `count` > 0 elements: every reachable node initialised, inner
/// nodes split strictly inside their range, leaves covering the elements left to right without gap or overlap,
/// one leaf more than inner nodes, as the tree's statistics report. Returns the nodes that are not array nodes.
template <class Tree>
std::vector<const Core::BVHNode*> expectBuiltTree(const Tree& tree, std::uint32_t count)
{
    using Core::BVHNode;
    std::vector<const BVHNode*> poolNodes;
    std::uint32_t nextLeafBegin = 0;
    unsigned inner = 0;
    unsigned leaves = 0;
    std::vector<const BVHNode*> pending { tree.root() };
    EXPECT_EQ(tree.root()->m_begin, 0u);
    EXPECT_EQ(tree.root()->m_end, count);
    while (!pending.empty()) {
        const BVHNode* node = pending.back();
        pending.pop_back();
        EXPECT_TRUE(node->m_flags & BVHNode::kFlagInitialized);
        const bool inArray = node >= tree.m_nodes.data() && node < tree.m_nodes.data() + tree.m_nodes.size();
        if (!inArray)
            poolNodes.push_back(node);
        if (node->isInner()) {
            ++inner;
            EXPECT_EQ(node->m_left->m_begin, node->m_begin);
            EXPECT_EQ(node->m_left->m_end, node->m_right->m_begin);
            EXPECT_EQ(node->m_right->m_end, node->m_end);
            EXPECT_LT(node->m_begin, node->m_right->m_begin);
            EXPECT_LT(node->m_right->m_begin, node->m_end);
            pending.push_back(node->m_right);
            pending.push_back(node->m_left);
        } else {
            ++leaves;
            EXPECT_EQ(node->m_begin, nextLeafBegin);
            EXPECT_LT(node->m_begin, node->m_end);
            nextLeafBegin = node->m_end;
        }
    }
    EXPECT_EQ(nextLeafBegin, count);
    EXPECT_EQ(leaves, inner + 1);
    unsigned reportedInner = 0;
    unsigned reportedLeaves = 0;
    tree.getStatistics(reportedInner, reportedLeaves);
    EXPECT_EQ(reportedInner, inner);
    EXPECT_EQ(reportedLeaves, leaves);
    return poolNodes;
}

/// True when `node` lies in one of the pool's blocks.
inline bool inPool(const Core::ObjectPool<Core::BVHNode>& pool, const Core::BVHNode* node)
{
    for (const auto& block : pool.blocks())
        if (node >= block.data() && node < block.data() + block.capacity())
            return true;
    return false;
}

} // namespace Merix::Test
