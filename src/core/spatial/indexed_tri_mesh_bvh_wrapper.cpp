#include "core/spatial/indexed_tri_mesh_bvh_wrapper.h"

#include "core/parallel/omp_wrappers.h"
#include "core/parallel/op_list.h"
#include "core/spatial/splitting_tools.h"

#include <xmmintrin.h>

#include <algorithm>
#include <atomic>
#include <cstddef>

namespace Merix::Core {

namespace {

/// The mesh's triangle list and the build's boxes indexed together, for the generic split.
struct IndexedTriMeshBuildList
{
    TriangleIndexed* triangles;
    AABB* boxes;

    IndexedTriMeshBVHWrapper::BuildElement operator[](std::uint32_t i) const { return { triangles + i, boxes + i }; }
};

/// Meshes up to this size compute their element boxes on the calling thread.
constexpr std::uint32_t kSerialElementBoxes = 5000;
/// Children that passes can leave bounds for in one build; further ones read their ranges.
constexpr std::uint32_t kPendingBoundsSlots = 2048;
/// `m_userData` of a child without bounds kept for it.
constexpr std::uint32_t kNoPendingBounds = ~0u;

static_assert(sizeof(AABB) == 6 * sizeof(float), "the element boxes are read as six packed floats");

/// The bounds pass of the generic split on four-float lanes (x, y, z and an ignored fourth). Each lane takes
/// the very minimum, maximum, sum and product the scalar accumulator takes, in its order, so the bounds are
/// bit-equal to it.
struct TriangleBoxBounds
{
    __m128 centreMin, centreMax, boundsMin, boundsMax, extentMin, extentMax;

    static __m128 lanes(const Math::vec3f& v) { return _mm_setr_ps(v[0], v[1], v[2], 0.0f); }
    static Math::vec3f vector(__m128 v)
    {
        alignas(16) float f[4];
        _mm_store_ps(f, v);
        return Math::vec3f(f[0], f[1], f[2]);
    }

    explicit TriangleBoxBounds(const SplittingTools::ThreadData& start = SplittingTools::ThreadData {})
        : centreMin(lanes(start.centroidBounds.min()))
        , centreMax(lanes(start.centroidBounds.max()))
        , boundsMin(lanes(start.bounds.min()))
        , boundsMax(lanes(start.bounds.max()))
        , extentMin(lanes(start.minExtent))
        , extentMax(lanes(start.maxExtent))
    { }

    [[gnu::always_inline]] void add(const AABB& box)
    {
        const float* corners = &box.min()[0];
        // Both loads stay inside the box: the minimum with the first maximum coordinate, then the last
        // minimum coordinate with the maximum, shifted down.
        const __m128 lo = _mm_loadu_ps(corners);
        const __m128 upper = _mm_loadu_ps(corners + 2);
        const __m128 hi = _mm_shuffle_ps(upper, upper, _MM_SHUFFLE(3, 3, 2, 1));
        const __m128 extent = _mm_sub_ps(hi, lo);
        // min(a, b) answers a where a < b, otherwise b: std::min(current, x) and the box's insertPoint alike.
        extentMin = _mm_min_ps(extent, extentMin);
        extentMax = _mm_max_ps(extent, extentMax);
        const __m128 centre = _mm_mul_ps(_mm_add_ps(lo, hi), _mm_set1_ps(0.5f));
        centreMin = _mm_min_ps(centre, centreMin);
        centreMax = _mm_max_ps(centre, centreMax);
        if ((_mm_movemask_ps(_mm_cmpge_ps(hi, lo)) & 7) == 7) {
            boundsMin = _mm_min_ps(hi, _mm_min_ps(lo, boundsMin));
            boundsMax = _mm_max_ps(hi, _mm_max_ps(lo, boundsMax));
        }
    }

    SplittingTools::ThreadData result() const
    {
        SplittingTools::ThreadData data;
        data.centroidBounds = AABB(vector(centreMin), vector(centreMax));
        data.bounds = AABB(vector(boundsMin), vector(boundsMax));
        data.minExtent = vector(extentMin);
        data.maxExtent = vector(extentMax);
        return data;
    }
};

} // namespace

std::uint64_t IndexedTriMeshBVHWrapper::nodesPerPoolBlock(std::uint32_t numTriangles, int numThreads)
{
    const std::uint32_t threads = static_cast<std::uint32_t>(std::max(1, numThreads));
    return std::max<std::uint64_t>(kMinNodesPerPoolBlock, numTriangles / (kLeafSize * threads));
}

void IndexedTriMeshBVHWrapper::computeBoundingVolume(BVHNode* node, bool) const
{
    AABB box;
    if (node->m_begin < node->m_end) {
        const TriangleIndexed* triangles = m_mesh->getTriangles().data();
        for (std::uint32_t i = node->m_begin; i < node->m_end; ++i)
            box.merge(getLeafBoundingVolume(triangles[i]));
    }
    node->m_aabb = box;
}

std::uint32_t IndexedTriMeshBVHWrapper::numElements() const
{
    return m_mesh ? static_cast<std::uint32_t>(m_mesh->getNumTriangles()) : 0;
}

std::uint32_t IndexedTriMeshBVHWrapper::setupRoot(BVHNode& root)
{
    const std::uint32_t count = numElements();
    root.m_begin = 0;
    root.m_end = count;
    if (count == 0)
        root.m_aabb = AABB();
    root.m_userData = kNoPendingBounds;
    m_pendingBounds.resize(kPendingBoundsSlots);
    m_numPendingBounds = 0;
    m_buildBoxes.resize(count);
    const TriangleIndexed* triangles = count ? m_mesh->getTriangles().data() : nullptr;
    AABB* boxes = m_buildBoxes.data();
    const auto boxOf = [this, triangles, boxes](std::size_t i) { boxes[i] = getLeafBoundingVolume(triangles[i]); };
    if (count <= kSerialElementBoxes || OMP::in_parallel_region()) {
        for (std::uint32_t i = 0; i < count; ++i)
            boxOf(i);
    } else {
        ParallelUtils::OpList<unsigned char, ParallelUtils::NoThreadLocalData> list(OMP::get_max_threads());
        list.map(count, boxOf);
        list.execute();
    }
    return count;
}

SplittingTools::ThreadData IndexedTriMeshBVHWrapper::rangeBounds(const BVHNode* node, int numThreads) const
{
    const AABB* boxes = m_buildBoxes.data() + node->m_begin;
    const std::uint32_t count = node->m_end - node->m_begin;
    if (numThreads <= 1) {
        TriangleBoxBounds local;
        for (std::uint32_t i = 0; i < count; ++i)
            local.add(boxes[i]);
        return local.result();
    }
    const auto create = [](int) { return TriangleBoxBounds {}; };
    ParallelUtils::OpList<unsigned char, decltype(create)> list(numThreads, create);
    list.mapWithLocalData(count, [boxes](std::size_t i, TriangleBoxBounds& local) { local.add(boxes[i]); });
    // Every merge is a minimum or a maximum, so the fold order cannot change the result.
    SplittingTools::ThreadData shared;
    list.addFold([&shared](TriangleBoxBounds& local) { shared.merge(local.result()); }, ParallelUtils::FoldUnordered);
    list.execute();
    return shared;
}

std::uint32_t IndexedTriMeshBVHWrapper::partitionData(BVHNode* node, int numThreads)
{
    IndexedTriMeshBuildList list { m_mesh->getTriangles().data(), m_buildBoxes.data() };
    return SplittingTools::partitionData(this, list, node, kLeafSize, numThreads);
}

void IndexedTriMeshBVHWrapper::initializeNode(BVHNode* node, bool recursive, ObjectPool<BVHNode>& pool)
{
    const std::uint32_t slot = node->m_userData;
    if (slot < kPendingBoundsSlots) {
        decideNode(node, m_pendingBounds[slot], recursive, pool);
        return;
    }
    // The bounds pass takes every thread where the generic build's split would.
    int numThreads = 1;
    if (!recursive && node->m_end - node->m_begin > IndexedTriMeshBVH::kParallelSplitThreshold
        && !OMP::in_parallel_region())
        numThreads = OMP::get_max_threads();
    decideNode(node, rangeBounds(node, numThreads), recursive, pool);
}

void IndexedTriMeshBVHWrapper::decideNode(
    BVHNode* node, const SplittingTools::ThreadData& bounds, bool recursive, ObjectPool<BVHNode>& pool)
{
    namespace Detail = SplittingTools::Detail;
    const std::uint32_t begin = node->m_begin;
    const std::uint32_t end = node->m_end;
    const std::uint32_t count = end - begin;
    node->m_aabb = bounds.bounds;
    std::uint32_t split = begin;
    // Each side's bounds, gathered while the triangles move to their sides; without a reorder the children
    // read their ranges.
    TriangleBoxBounds below;
    TriangleBoxBounds above;
    bool sidesKnown = false;
    if (count > kLeafSize) {
        IndexedTriMeshBuildList list { m_mesh->getTriangles().data(), m_buildBoxes.data() };
        // The reorder asks each triangle once where it goes; the bounds are minima and maxima, so even a
        // second answer would leave them the same.
        const auto sortedBy = [&below, &above](auto&& passes) {
            return [&below, &above, &passes](const BuildElement& e) {
                const AABB& box = *e.box;
                const bool first = passes(box);
                if (first)
                    below.add(box);
                else
                    above.add(box);
                return first;
            };
        };
        const Detail::SplitRule rule = Detail::chooseSplit(bounds);
        Detail::writeAxis(node, rule.axis);
        const int axis = rule.axis;
        const float limit = rule.limit;
        switch (rule.kind) {
        case Detail::SplitRule::BySize:
            split = Detail::reorder(list, begin, end,
                sortedBy([axis, limit](const AABB& box) { return box.max()[axis] - box.min()[axis] < limit; }));
            sidesKnown = true;
            break;
        case Detail::SplitRule::ByCentre:
            split = Detail::reorder(
                list, begin, end, sortedBy([axis, limit](const AABB& box) { return box.center()[axis] < limit; }));
            sidesKnown = true;
            break;
        case Detail::SplitRule::AtMiddle:
            split = begin + (count >> 1);
            break;
        }
    }

    if (begin < split && split < end) {
        node->m_type = BVHNode::kTypeInner;
        const auto attach
            = [&](BVHNode*& child, std::uint32_t childBegin, std::uint32_t childEnd, const TriangleBoxBounds& side) {
                  if (!child)
                      child = pool.newObject();
                  child->m_begin = childBegin;
                  child->m_end = childEnd;
                  if (recursive) {
                      decideNode(child, sidesKnown ? side.result() : rangeBounds(child, 1), true, pool);
                      return;
                  }
                  child->m_userData = kNoPendingBounds;
                  if (sidesKnown) {
                      const std::uint32_t slot
                          = std::atomic_ref<std::uint32_t>(m_numPendingBounds).fetch_add(1, std::memory_order_relaxed);
                      if (slot < kPendingBoundsSlots) {
                          m_pendingBounds[slot] = side.result();
                          child->m_userData = slot;
                      }
                  }
              };
        attach(node->m_left, begin, split, below);
        // The right child is taken only now, so that a recursive build lays each subtree out contiguously.
        attach(node->m_right, split, end, above);
    } else {
        node->m_type = BVHNode::kTypeLeaf;
    }
    node->m_flags |= BVHNode::kFlagInitialized;
}

template <>
template <>
bool IndexedTriMeshBVH::intersectsAABB<AABB>(const BVHNode* node, const AABB& box) const
{
    for (;;) {
        // Closed intervals: boxes that only touch overlap; a NaN fails.
        if (!node->m_aabb.intersects(box))
            return false;
        if (node->m_type == BVHNode::kTypeLeaf)
            return true;
        if (node->m_type != BVHNode::kTypeInner)
            return false;
        if (intersectsAABB(node->m_left, box))
            return true;
        node = node->m_right;
    }
}

template class BVH<IndexedTriMeshBVHWrapper, BVHNode>;

} // namespace Merix::Core
