#pragma once

#include "core/utility/aabb.h"
#include "core/utility/bvh/bvh.h"
#include "core/utility/bvh/bvh_node.h"
#include "core/utility/math/vec.h"
#include "core/utility/object_pool.h"

#include <cstdint>
#include <vector>

namespace Merix::Core {

/// The leaf container of the tree over a point cloud (the particle volume's particle positions): pointers to
/// points it does not own. A node's box is the closed box of its points; above 10 points a node is split at the
/// midpoint of its box along the longest axis. The owner fills `m_points` before the build, which permutes the
/// pointers in place; the points never move.
class BVHPointCloudWrapper
{
public:
    /// Nodes of at most this many points are leaves.
    static constexpr std::uint32_t kMaxLeafSize = 10;
    /// Above this many points a node initialised outside a parallel region gets its box on every thread.
    static constexpr std::uint32_t kParallelBoxThreshold = 1000;

    std::uint32_t numElements() const { return static_cast<std::uint32_t>(m_points.size()); }

    /// Sets the node's box to the closed box of its points, grown from the empty box. With more than one thread
    /// the range is cut into `numThreads` partial boxes, each grown on its own thread of an operation list and
    /// merged in index order; min and max folds are exact, so the box equals the one-thread box.
    void computeBoundingVolume(BVHNode* node, int numThreads) const;

    /// Decides one node: box, then leaf (at most 10 points, or every point on one side of the split) or inner
    /// node with children from its links or from `pool`. With `recursive` the children's subtrees are built at
    /// once, depth first, left before right. The initialised bit is the last write.
    void initializeNode(BVHNode* node, bool recursive, ObjectPool<BVHNode>& pool);

    /// True at the first point of [begin, end) inside the closed box (tested x, y, then z).
    bool intersectsAABB_Range(std::uint32_t begin, std::uint32_t end, const AABB& box) const;

    std::vector<const Math::vec3f*> m_points;

private:
    /// Moves the points whose coordinate `axis` is below `split` to the front of [first, end) and returns the
    /// first index of the rest (points on the split value and NaN coordinates go there).
    std::uint32_t partition(std::uint32_t first, std::uint32_t end, int axis, float split);
};

/// Instantiated where it is used: the container decides its nodes itself and has none of the generic split's
/// hooks that an explicit instantiation of every member would ask for.
using BVHPointCloud = BVH<BVHPointCloudWrapper, BVHNode>;

} // namespace Merix::Core
