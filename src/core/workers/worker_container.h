#pragma once

#include "core/utility/bvh/bvh.h"
#include "core/workers/worker_node.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace Merix::Core::MPI {

/// Load-balancing record of one node of the worker tree, indexed by the node's pre-order index.
struct NodePerformanceData
{
    /// This record becomes the combination of two child records: workers and metrics add up, the particle
    /// boxes merge; the step state of the node stays.
    void merge(const NodePerformanceData& a, const NodePerformanceData& b);

    /// Workers in the node's subtree.
    std::uint32_t m_numWorkers = 1;
    /// Sum of the windowed metrics of the subtree's workers.
    double m_metric = 0.0;
    /// The last signed distance from the split to its target.
    double m_lastShift = 0.0;
    /// The fraction of that distance the split moves by.
    double m_stepFactor = 1.0;
    /// The union of the subtree's particle boxes.
    AABB m_particleAABB;
};

/// The leaf container of the worker tree: one record per worker instead of geometric elements. Every
/// leaf holds one worker; inner nodes halve their worker range and split their box at the midpoint of
/// its longest axis. A node's user word holds its pre-order index.
class WorkerContainer
{
public:
    std::uint32_t numElements() const { return static_cast<std::uint32_t>(m_workers.size()); }

    /// Resizes the worker list (worker i gets rank i and cleared loads, boxes stay) and the node records to
    /// 2n - 1.
    void setNumWorkers(std::size_t n);
    /// Every node record back at its defaults, then setNumWorkers with the current count.
    void resetWorkerData();

    /// Only a node over all workers: the decomposition box and node index 0.
    void computeBoundingVolume(BVHNode* node, int) const;
    /// The split worker: first + n / 2, or first for a single worker (a leaf).
    unsigned partitionData(BVHNode* node, int) const;
    /// Records the longest axis of `node`, gives child `child` the node's half box and its pre-order index.
    void initChild(BVHNode* node, int child) const;
    /// The tree's build hook: decides `node` (and with `recursive` its subtree), calling initChild for each child
    /// right after its worker range was set.
    void initializeNode(BVHNode* node, bool recursive, ObjectPool<BVHNode>& pool) const;

    std::vector<WorkerNode> m_workers;
    std::vector<NodePerformanceData> m_nodePerformance;
    AABB m_domainAABB { Math::vec3f(-1.0f, -1.0f, -1.0f), Math::vec3f(1.0f, 1.0f, 1.0f) };
};

using WorkerTree = BVH<WorkerContainer, BVHNode>;

} // namespace Merix::Core::MPI
