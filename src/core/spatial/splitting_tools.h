#pragma once

// The generic node split of the containers whose elements have boxes: a bounds pass over the node's
// elements (on the calling thread or on an op list), then an in-place split of the range at the midpoint of
// the element centres, or by element size where the elements differ more in size than in position.
//
// What the split asks of its container, for an element e of the sequence:
//   AABB getLeafBoundingVolume(e) const      the element's box
//   Math::vec3f getLeafCenter(e) const       the element's centre
//   computeBoundingVolume(BVHNode*, bool)    the node's box from its range (leaves)

#include "core/parallel/op_list.h"
#include "core/utility/aabb.h"
#include "core/utility/bvh/bvh_node.h"
#include "core/utility/math/vec.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <utility>

namespace Merix::Core::SplittingTools {

/// Accumulator of the bounds pass, one per thread.
struct ThreadData
{
    AABB centroidBounds;
    AABB bounds;
    Math::vec3f minExtent { std::numeric_limits<float>::max(), std::numeric_limits<float>::max(),
        std::numeric_limits<float>::max() };
    Math::vec3f maxExtent { 0.0f, 0.0f, 0.0f };

    [[gnu::always_inline]] void add(const AABB& box)
    {
        const Math::vec3f extent = box.max() - box.min();
        for (int axis = 0; axis < 3; ++axis) {
            minExtent[axis] = std::min(minExtent[axis], extent[axis]);
            maxExtent[axis] = std::max(maxExtent[axis], extent[axis]);
        }
        centroidBounds.insertPoint((box.min() + box.max()) * 0.5f);
        if (box.isValid()) {
            bounds.insertPoint(box.min());
            bounds.insertPoint(box.max());
        }
    }

    /// Every merge is a minimum or a maximum, so the fold order cannot change the result.
    void merge(const ThreadData& other)
    {
        centroidBounds.merge(other.centroidBounds);
        bounds.merge(other.bounds);
        for (int axis = 0; axis < 3; ++axis) {
            minExtent[axis] = std::min(minExtent[axis], other.minExtent[axis]);
            maxExtent[axis] = std::max(maxExtent[axis], other.maxExtent[axis]);
        }
    }
};

namespace Detail {

/// The axis of the largest component; ties go to the lower axis.
inline int largestAxis(const Math::vec3f& v)
{
    int axis = 0;
    if (v[1] > v[axis])
        axis = 1;
    if (v[2] > v[axis])
        axis = 2;
    return axis;
}

inline void writeAxis(BVHNode* node, int axis)
{
    node->m_flags = static_cast<std::uint8_t>((node->m_flags & BVHNode::kTreeFlags) | (axis << BVHNode::kAxisShift));
}

/// Moves the elements that pass to the front (not stable) and returns the first one that fails.
template <class Data, class Index, class Passes>
Index reorder(Data& data, Index front, Index back, Passes&& passes)
{
    for (;;) {
        while (front != back && passes(data[front]))
            ++front;
        if (front == back)
            return front;
        --back;
        while (front != back && !passes(data[back]))
            --back;
        if (front == back)
            return front;
        using std::swap;
        swap(data[front], data[back]);
        ++front;
    }
}

/// How a range of elements with the bounds `t` is split: by element extent along `axis` (below `limit` first)
/// where sizes spread more than centres, otherwise by centre along the axis of the largest centre spread, or at
/// the middle of the range when the centres do not spread at all.
struct SplitRule
{
    enum Kind { BySize, ByCentre, AtMiddle };
    Kind kind;
    int axis;
    float limit;
};

inline SplitRule chooseSplit(const ThreadData& t)
{
    const Math::vec3f centreSpread = t.centroidBounds.max() - t.centroidBounds.min();
    const Math::vec3f sizeSpread = t.maxExtent - t.minExtent;
    const int axis = largestAxis(centreSpread);
    if (sizeSpread[axis] > centreSpread[axis]) {
        // The elements differ more in size than in position: small ones first.
        const int sizeAxis = largestAxis(sizeSpread);
        return { SplitRule::BySize, sizeAxis, (t.minExtent[sizeAxis] + t.maxExtent[sizeAxis]) * 0.5f };
    }
    const float lo = t.centroidBounds.min()[axis];
    const float hi = t.centroidBounds.max()[axis];
    if (!(lo < hi))
        return { SplitRule::AtMiddle, axis, 0.0f };
    return { SplitRule::ByCentre, axis, (lo + hi) * 0.5f };
}

} // namespace Detail

/// Finishes `node` (its range [m_begin, m_end) into `data` is set): gives it the box of its elements and
/// returns where its range splits; `m_begin` means it stays a leaf. Ranges of at most `maxLeafSize` elements
/// are leaves untouched otherwise; larger ones record the split axis in flag bits 2-3 (bits 4-7 cleared).
/// With `numThreads` > 1 the bounds pass runs on that many threads, with bit-identical results.
template <class Container, class Data, class Index>
Index partitionData(const Container* container, Data& data, BVHNode* node, Index maxLeafSize, int numThreads)
{
    const Index begin = static_cast<Index>(node->m_begin);
    const Index end = static_cast<Index>(node->m_end);
    const Index count = end - begin;
    if (count <= maxLeafSize) {
        container->computeBoundingVolume(node, false);
        return begin;
    }

    ThreadData shared;
    if (numThreads <= 1) {
        // A local accumulator whose address never escapes stays in registers; `shared` is captured below.
        ThreadData local;
        for (Index i = begin; i != end; ++i)
            local.add(container->getLeafBoundingVolume(data[i]));
        shared = local;
    } else {
        const auto create = [](int) { return ThreadData {}; };
        ParallelUtils::OpList<unsigned char, decltype(create)> list(numThreads, create);
        list.mapWithLocalData(static_cast<std::size_t>(count), [&](std::size_t i, ThreadData& local) {
            local.add(container->getLeafBoundingVolume(data[begin + static_cast<Index>(i)]));
        });
        list.addFold([&shared](ThreadData& local) { shared.merge(local); }, ParallelUtils::FoldUnordered);
        list.execute();
    }
    node->m_aabb = shared.bounds;

    const Detail::SplitRule rule = Detail::chooseSplit(shared);
    Detail::writeAxis(node, rule.axis);
    const int axis = rule.axis;
    const float limit = rule.limit;
    switch (rule.kind) {
    case Detail::SplitRule::BySize:
        return Detail::reorder(data, begin, end, [&](const auto& e) {
            const AABB box = container->getLeafBoundingVolume(e);
            return box.max()[axis] - box.min()[axis] < limit;
        });
    case Detail::SplitRule::ByCentre:
        return Detail::reorder(
            data, begin, end, [&](const auto& e) { return container->getLeafCenter(e)[axis] < limit; });
    case Detail::SplitRule::AtMiddle:
        break;
    }
    return begin + (count >> 1);
}

} // namespace Merix::Core::SplittingTools
