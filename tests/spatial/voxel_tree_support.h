#pragma once

// Helpers of the voxel tree tests: a subdivision interface with a fixed answer and walks over a built tree.

#include "core/spatial/spatial_subdivision_interface.h"
#include "core/spatial/voxel_container.h"
#include "core/utility/aabb.h"

#include <atomic>
#include <type_traits>
#include <vector>

namespace Merix::Test {

/// Answers a fixed value, counts the questions and hands out a settable root box.
class FixedSubdivision final : public Core::SpatialSubdivisionInterface
{
public:
    explicit FixedSubdivision(bool answer, const Core::AABB& rootBox = Core::AABB())
        : m_answer(answer)
        , m_rootBox(rootBox)
    { }
    bool needsSubdivision(const Core::AABB&) const override
    {
        ++m_calls;
        return m_answer;
    }
    Core::AABB getRootAABB() const override { return m_rootBox; }

    bool m_answer;
    Core::AABB m_rootBox;
    mutable std::atomic<int> m_calls { 0 };
};

/// Every node of a voxel tree reachable from the root, in pre-order.
template <class Tree>
auto voxelTreePreOrder(const Tree& tree)
{
    using Node = std::remove_cvref_t<decltype(*tree.root())>;
    std::vector<const Node*> out;
    std::vector<const Node*> stack { tree.root() };
    while (!stack.empty()) {
        const Node* node = stack.back();
        stack.pop_back();
        out.push_back(node);
        if (Core::VoxelNodeTraits<Node>::isInner(*node)) {
            stack.push_back(node->m_right);
            stack.push_back(node->m_left);
        }
    }
    return out;
}

/// The axis along which an inner voxel node was halved; -1 when its children do not say.
template <class Node>
int voxelSplitAxis(const Node& node)
{
    for (int axis = 0; axis < 3; ++axis) {
        if (node.m_left->m_log2Extent[axis] != node.m_log2Extent[axis])
            return axis;
    }
    return -1;
}

} // namespace Merix::Test
