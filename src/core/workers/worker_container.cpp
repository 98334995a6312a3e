#include "core/workers/worker_container.h"

namespace Merix::Core::MPI {

void WorkerContainer::setNumWorkers(std::size_t n)
{
    m_workers.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        WorkerNode& worker = m_workers[i];
        worker.m_rank = static_cast<std::uint32_t>(i);
        worker.m_loadBalancingMetric = 0.0;
        worker.m_numFluidParticles = 0.0;
        worker.m_windowedMetric = 0.0;
    }
    m_nodePerformance.resize(n > 0 ? 2 * n - 1 : 0);
}

void WorkerContainer::resetWorkerData()
{
    m_nodePerformance.clear();
    setNumWorkers(m_workers.size());
}

void WorkerContainer::computeBoundingVolume(BVHNode* node, int) const
{
    if (node->numElements() != m_workers.size())
        return;
    node->m_aabb = m_domainAABB;
    node->m_userData = 0;
}

unsigned WorkerContainer::partitionData(BVHNode* node, int threads) const
{
    computeBoundingVolume(node, threads);
    const std::uint32_t n = node->numElements();
    return n >= 2 ? node->m_begin + n / 2 : node->m_begin;
}

void WorkerContainer::initChild(BVHNode* node, int child) const
{
    const Math::vec3f extent = node->m_aabb.size();
    int axis = extent[1] > extent[0] ? 1 : 0;
    if (extent[2] > extent[axis])
        axis = 2;
    node->m_flags = static_cast<std::uint8_t>((node->m_flags & ~BVHNode::kAxisMask) | (axis << BVHNode::kAxisShift));

    BVHNode* target = child == 0 ? node->m_left : node->m_right;
    target->m_aabb = node->m_aabb;
    const float middle = (node->m_aabb.min()[axis] + node->m_aabb.max()[axis]) * 0.5f;
    if (child == 0)
        target->m_aabb.max()[axis] = middle;
    else
        target->m_aabb.min()[axis] = middle;
    std::uint32_t index = node->m_userData + 1;
    if (child == 1)
        index += 2 * node->m_left->numElements() - 1;
    target->m_userData = index;
    target->m_mask = 0;
}

void WorkerContainer::initializeNode(BVHNode* node, bool recursive, ObjectPool<BVHNode>& pool) const
{
    const std::uint32_t begin = node->m_begin;
    const std::uint32_t end = node->m_end;
    const std::uint32_t split = partitionData(node, 1);
    if (begin < split && split < end) {
        node->m_type = BVHNode::kTypeInner;
        const auto attach = [&](int child, std::uint32_t childBegin, std::uint32_t childEnd) {
            BVHNode*& slot = child == 0 ? node->m_left : node->m_right;
            if (!slot)
                slot = pool.newObject();
            slot->m_begin = childBegin;
            slot->m_end = childEnd;
            initChild(node, child);
            if (recursive)
                initializeNode(slot, true, pool);
        };
        attach(0, begin, split);
        attach(1, split, end);
    } else {
        node->m_type = BVHNode::kTypeLeaf;
        node->m_flags &= static_cast<std::uint8_t>(~BVHNode::kAxisMask);
    }
    node->m_flags |= BVHNode::kFlagInitialized;
}

} // namespace Merix::Core::MPI
