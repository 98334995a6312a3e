#include "core/spatial/bvh_point_cloud.h"

#include "core/parallel/omp_wrappers.h"
#include "core/parallel/op_list.h"

#include <algorithm>
#include <utility>

namespace Merix::Core {

using Math::vec3f;

void BVHPointCloudWrapper::computeBoundingVolume(BVHNode* node, int numThreads) const
{
    const std::uint32_t first = node->m_begin;
    const std::uint32_t count = node->m_end - first;
    const vec3f* const* points = m_points.data();
    const auto grow = [points](AABB& box, std::uint64_t begin, std::uint64_t end) {
        for (std::uint64_t i = begin; i < end; ++i)
            box.insertPoint(*points[i]);
    };

    if (numThreads <= 1) {
        AABB box;
        grow(box, first, std::uint64_t(first) + count);
        node->m_aabb = box;
        return;
    }

    const auto threads = static_cast<std::uint64_t>(numThreads);
    const std::uint64_t chunk = (std::uint64_t(count) + threads - 1) / threads;
    // Only nodes of more than a thousand points outside any parallel region come here (in practice the root):
    // one small allocation per build.
    std::vector<AABB> partial(threads);
    {
        ParallelUtils::OpList<unsigned char, ParallelUtils::NoThreadLocalData> list(numThreads);
        list.map(threads, [&](std::size_t k) {
            grow(partial[k], first + std::min<std::uint64_t>(count, chunk * k),
                first + std::min<std::uint64_t>(count, chunk * (k + 1)));
        });
        list.execute();
    }
    AABB box;
    for (const AABB& part : partial)
        box.merge(part);
    node->m_aabb = box;
}

std::uint32_t BVHPointCloudWrapper::partition(std::uint32_t first, std::uint32_t end, int axis, float split)
{
    const vec3f** points = m_points.data();
    std::uint32_t front = first;
    std::uint32_t back = end;
    for (;;) {
        while (front != back && (*points[front])[axis] < split)
            ++front;
        if (front == back)
            break;
        --back;
        while (front != back && !((*points[back])[axis] < split))
            --back;
        if (front == back)
            break;
        std::swap(points[front], points[back]);
        ++front;
    }
    return front;
}

void BVHPointCloudWrapper::initializeNode(BVHNode* node, bool recursive, ObjectPool<BVHNode>& pool)
{
    const std::uint32_t first = node->m_begin;
    const std::uint32_t end = node->m_end;
    const std::uint32_t count = end - first;

    int boxThreads = 1;
    if (!recursive && count > kParallelBoxThreshold && !OMP::in_parallel_region())
        boxThreads = OMP::get_max_threads();
    computeBoundingVolume(node, boxThreads);

    if (count <= kMaxLeafSize) {
        node->m_type = BVHNode::kTypeLeaf;
        node->m_flags |= BVHNode::kFlagInitialized;
        return;
    }

    const vec3f& lo = node->m_aabb.min();
    const vec3f& hi = node->m_aabb.max();
    const float ex = hi[0] - lo[0];
    const float ey = hi[1] - lo[1];
    const float ez = hi[2] - lo[2];
    // Ties go to the lower axis; a NaN extent never wins.
    int axis = 0;
    float longest = ex;
    if (ey > ex) {
        axis = 1;
        longest = ey;
    }
    if (ez > longest)
        axis = 2;
    node->m_flags = static_cast<std::uint8_t>(
        (node->m_flags & BVHNode::kTreeFlags) | (static_cast<unsigned>(axis) << BVHNode::kAxisShift));

    const float split = (hi[axis] + lo[axis]) * 0.5f;
    const std::uint32_t mid = partition(first, end, axis, split);
    if (mid == first || mid == end) {
        node->m_type = BVHNode::kTypeLeaf;
    } else {
        node->m_type = BVHNode::kTypeInner;
        const auto attach = [&](BVHNode*& child, std::uint32_t childBegin, std::uint32_t childEnd) {
            if (!child)
                child = pool.newObject();
            child->m_begin = childBegin;
            child->m_end = childEnd;
            if (recursive)
                initializeNode(child, true, pool);
        };
        attach(node->m_left, first, mid);
        attach(node->m_right, mid, end);
    }
    node->m_flags |= BVHNode::kFlagInitialized;
}

bool BVHPointCloudWrapper::intersectsAABB_Range(std::uint32_t begin, std::uint32_t end, const AABB& box) const
{
    const vec3f& lo = box.min();
    const vec3f& hi = box.max();
    for (std::uint32_t i = begin; i < end; ++i) {
        const vec3f& p = *m_points[i];
        if (lo[0] <= p[0] && p[0] <= hi[0] && lo[1] <= p[1] && p[1] <= hi[1] && lo[2] <= p[2] && p[2] <= hi[2])
            return true;
    }
    return false;
}

} // namespace Merix::Core
