#include "core/rendering/render_hierarchies.h"

#include "core/domains/clipping_object.h"
#include "core/parallel/omp_wrappers.h"
#include "core/parallel/op_list.h"
#include "core/rendering/surface_object.h"

#include <emmintrin.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>

namespace Merix::Core {

template class BVH<BVHDefaultLeafContainer<Renderer::TriangleSurface>, BVHNode>;
template class BVH<BVHDefaultLeafContainer<LineSegment>, BVHNode>;

namespace Renderer {

using Math::vec3f;

namespace {

/// How far outside a triangle, in barycentric weight, a hit still counts: edges shared by two triangles are
/// then never missed between them.
constexpr float kRenderWeightTolerance = -1e-5f;

/// The triangle leaf test on the element's plane and weight block, which the tree walk reads from the record
/// and the copy's walk from the copy: the plane and the weights come first, as they reject most triangles from
/// the block alone, before the record's surface is reached through its cache.
/// With `FacingInBlock` the block carries its surface's back-face flag, and the facing test comes before the plane:
/// every test only rejects, so their order does not change the hit.
template <bool FacingInBlock, class Block, class SurfaceOf>
inline void testTriangleBlock(
    const Block& block, const TriangleSurface* record, SurfaceOf surfaceOf, const Ray& ray, TriangleHit& hit)
{
    const vec3f& u = ray.direction();
    const vec3f& o = ray.origin();
    const float c = block.normal.dot(u);
    if (c == 0.0f)
        return;
    if constexpr (FacingInBlock) {
        if (c >= 0.0f && !block.tracedBackfaces)
            return;
    }
    const float distance = hit.second.m_Distance;
    const float t = (block.planeOffset - block.normal.dot(o)) / c;
    if (!(t >= 0.0f && t < distance))
        return;
    // A degenerate record has no usable weights: a sliver would otherwise be hit anywhere in its plane.
    if (block.degenerate)
        return;
    const vec3f p = ray.posAt(t);
    const float da = p[block.projectionAxes[0]] - block.projectionOrigin[0];
    const float db = p[block.projectionAxes[1]] - block.projectionOrigin[1];
    const float w1 = block.weightMatrix[0] * da + block.weightMatrix[1] * db;
    if (w1 < kRenderWeightTolerance)
        return;
    const float w2 = block.weightMatrix[2] * da + block.weightMatrix[3] * db;
    const float w0 = 1.0f - (w1 + w2);
    if (w2 < kRenderWeightTolerance || w0 < kRenderWeightTolerance)
        return;
    const SurfaceObject& surface = surfaceOf();
    if (surface.excludeFromReflections() && hit.second.m_Flags != 0)
        return;
    if (c >= 0.0f && !surface.tracedBackfaces())
        return;
    const float offsetT = t + surface.tracedIntersectionOffset();
    if (offsetT > distance)
        return;
    if (isClipped(ray.posAt(offsetT), surface.tracedClippingSlot()))
        return;
    hit.first = record;
    hit.second.m_Distance = offsetT;
    hit.second.m_Coordinate = w1;
    hit.second.m_Coordinate2 = w2;
    hit.second.m_Coordinate3 = w0;
}

struct TriangleLeafTest
{
    void operator()(const TriangleSurface* record, const Ray& ray, TriangleHit& hit) const
    {
        testTriangleBlock<false>(
            record->projection, record, [record]() -> const SurfaceObject& { return *record->meshCache->m_Owner; }, ray,
            hit);
    }
};

/// What the box test of the copy's walk takes from a ray once: origin, reciprocal direction and the lanes whose
/// slabs the ray crosses from their maximum plane.
struct WalkRay
{
    explicit WalkRay(const Ray& ray)
    {
        const Math::vec3f& o = ray.origin();
        const Math::vec3f& r = ray.inverseDirection();
        origin = _mm_setr_ps(o[0], o[1], o[2], o[2]);
        inverse = _mm_setr_ps(r[0], r[1], r[2], r[2]);
        const auto lane = [&](int a) { return ray.sign(a) != 0 ? -1 : 0; };
        fromMaximum = _mm_castsi128_ps(_mm_setr_epi32(lane(0), lane(1), lane(2), lane(2)));
    }
    __m128 origin;
    __m128 inverse;
    __m128 fromMaximum;
};

inline __m128 selectLanes(__m128 mask, __m128 whereSet, __m128 whereClear)
{
    return _mm_or_ps(_mm_and_ps(mask, whereSet), _mm_andnot_ps(mask, whereClear));
}

/// rayEntersBox on a node of the copy: the same products lane by lane, the same NaN rule, the same comparisons.
inline bool walkRayEntersBox(const float* bounds, const WalkRay& ray, float& enter, float& exit)
{
    const __m128 lo = _mm_loadu_ps(bounds);
    const __m128 above = _mm_loadu_ps(bounds + 2);
    const __m128 hi = _mm_shuffle_ps(above, above, _MM_SHUFFLE(3, 3, 2, 1));
    __m128 n = _mm_mul_ps(_mm_sub_ps(selectLanes(ray.fromMaximum, hi, lo), ray.origin), ray.inverse);
    __m128 f = _mm_mul_ps(_mm_sub_ps(selectLanes(ray.fromMaximum, lo, hi), ray.origin), ray.inverse);
    n = selectLanes(_mm_cmpunord_ps(n, n), _mm_set1_ps(-std::numeric_limits<float>::infinity()), n);
    f = selectLanes(_mm_cmpunord_ps(f, f), _mm_set1_ps(std::numeric_limits<float>::infinity()), f);
    alignas(16) float nearT[4];
    alignas(16) float farT[4];
    _mm_store_ps(nearT, n);
    _mm_store_ps(farT, f);
    return combineSlabs(nearT, farT, enter, exit);
}

static_assert(sizeof(TriangleScene::WalkBlock) == 48, "four blocks of the copy fill three cache lines");

/// Where the copy's walk finds what it reads: the nodes, the blocks, the records and the surfaces they name. Taken
/// by value: the walk's stores into the hit could otherwise alias it and reload every pointer after each of them.
struct WalkData
{
    const TriangleScene::WalkNode* nodes;
    const TriangleScene::WalkBlock* blocks;
    const TriangleSurface* const* elements;
    const SurfaceObject* const* surfaces;
};

/// The tests of one leaf of the copy: its blocks are consecutive, so their cache lines are asked for first.
inline void walkLeaf(const TriangleScene::WalkNode& node, WalkData data, const Ray& ray, TriangleHit& hit)
{
    const TriangleScene::WalkBlock* blocks = data.blocks;
    const SurfaceObject* const* surfaces = data.surfaces;
    const std::uint32_t begin = node.begin();
    const std::uint32_t end = node.end();
    const char* first = reinterpret_cast<const char*>(blocks + begin);
    const char* last = reinterpret_cast<const char*>(blocks + end);
    for (const char* line = first; line < last; line += 64)
        __builtin_prefetch(line);
    for (std::uint32_t i = begin; i < end; ++i) {
        const TriangleScene::WalkBlock& block = blocks[i];
        testTriangleBlock<true>(
            block, data.elements[i],
            [&block, surfaces]() -> const SurfaceObject& { return *surfaces[block.surfaceIndex]; }, ray, hit);
    }
}

/// The walk of rayIntersectClosestElement over the scene's copy: the same prune, the same child order, the same
/// leaf test on the same blocks in list order. The recursion into the near child becomes a stack of the far
/// children still to visit, which are taken in the order the recursion returns to them.
template <std::size_t StackSize>
void walkTriangleCopy(WalkData data, const Ray& ray, TriangleHit& hit)
{
    const TriangleScene::WalkNode* nodes = data.nodes;
    const WalkRay walkRay(ray);
    std::uint32_t stack[StackSize];
    std::size_t pending = 0;
    std::uint32_t index = 0;
    for (;;) {
        const TriangleScene::WalkNode& node = nodes[index];
        float enter;
        float exit;
        if (walkRayEntersBox(node.bounds, walkRay, enter, exit) && hit.second.m_Distance > enter && exit > 0.0f) {
            if (!node.isLeaf()) {
                const int axis = node.splitAxis();
                const bool rightFirst = axis < 3 && ray.sign(axis) != 0;
                const std::uint32_t left = node.firstChild();
                const std::uint32_t right = left + 1;
                stack[pending++] = rightFirst ? left : right;
                index = rightFirst ? right : left;
                continue;
            }
            walkLeaf(node, data, ray, hit);
        }
        if (pending == 0)
            return;
        index = stack[--pending];
    }
}

/// The same walk by recursion, for trees deeper than the stack.
void walkTriangleCopyRecursively(
    WalkData data, std::uint32_t index, const WalkRay& walkRay, const Ray& ray, TriangleHit& hit)
{
    for (;;) {
        const TriangleScene::WalkNode& node = data.nodes[index];
        float enter;
        float exit;
        if (!walkRayEntersBox(node.bounds, walkRay, enter, exit))
            return;
        if (!(hit.second.m_Distance > enter && exit > 0.0f))
            return;
        if (node.isLeaf()) {
            walkLeaf(node, data, ray, hit);
            return;
        }
        const int axis = node.splitAxis();
        const bool rightFirst = axis < 3 && ray.sign(axis) != 0;
        const std::uint32_t left = node.firstChild();
        const std::uint32_t right = left + 1;
        walkTriangleCopyRecursively(data, rightFirst ? right : left, walkRay, ray, hit);
        index = rightFirst ? left : right;
    }
}

/// The surface number of a block whose record names no cache of the scene's list, until it gets one.
constexpr std::uint32_t kNoWalkSurface = 0xffffffffu;

/// Depth-first walks hold at most one pending node per level below the root.
constexpr std::uint32_t kWalkStackSize = 64;

std::size_t countTreeNodes(const BVHNode* node)
{
    return node->isInner() ? 1 + countTreeNodes(node->m_left) + countTreeNodes(node->m_right) : 1;
}

/// Copies `node` into `nodes[index]` and, for an inner node, its children into the pair at `next` (which moves on
/// by two) and their subtrees after it; returns the subtree's depth.
std::uint32_t copyWalkNodes(
    const BVHNode* node, TriangleScene::WalkNode* nodes, std::uint32_t index, std::uint32_t& next)
{
    TriangleScene::WalkNode& copy = nodes[index];
    for (int a = 0; a < 3; ++a) {
        copy.bounds[a] = node->m_aabb.min()[a];
        copy.bounds[3 + a] = node->m_aabb.max()[a];
    }
    if (!node->isInner()) {
        copy.first = node->m_begin;
        copy.info = TriangleScene::WalkNode::kLeafBit | (node->m_end - node->m_begin);
        return 1;
    }
    copy.info = static_cast<std::uint32_t>(node->splitAxis());
    const std::uint32_t children = next;
    copy.first = children;
    next += 2;
    const std::uint32_t leftDepth = copyWalkNodes(node->m_left, nodes, children, next);
    const std::uint32_t rightDepth = copyWalkNodes(node->m_right, nodes, children + 1, next);
    return 1 + std::max(leftDepth, rightDepth);
}

struct SegmentLeafTest
{
    void operator()(const LineSegment* segment, const Ray& ray, SegmentHit& hit) const
    {
        if (const LineSegment* found = segment->rayIntersectUpdate(hit.second, ray))
            hit.first = found;
    }
};

} // namespace

void closestTriangleHit(const TriangleScene& scene, const Ray& ray, TriangleHit& hit)
{
    const TriangleScene::WalkNode* nodes = scene.walkNodes();
    if (!nodes)
        return;
    const WalkData data { nodes, scene.walkBlocks().data(), scene.m_bvh->m_container.m_elements.data(),
        scene.walkSurfaces().data() };
    if (scene.walkDepth() <= kWalkStackSize)
        walkTriangleCopy<kWalkStackSize>(data, ray, hit);
    else
        walkTriangleCopyRecursively(data, 0, WalkRay(ray), ray, hit);
}

void closestTriangleHit(const TriangleHierarchy& tree, const Ray& ray, TriangleHit& hit)
{
    rayIntersectClosestElement(tree, tree.root(), ray, hit, 0.0f, TriangleLeafTest());
}

void closestSegmentHit(const LineSegmentHierarchy& tree, const Ray& ray, SegmentHit& hit)
{
    rayIntersectClosestElement(tree, tree.root(), ray, hit, 0.0f, SegmentLeafTest());
}

bool isClipped(const vec3f& point, const ClippingSlot::Input* slot)
{
    if (!slot)
        return false;
    bool clipped = false;
    slot->forEachConnectedObject([&](ClippingObject* clipping) {
        if (!clipped && clipping->activeForCurrentCamera() && clipping->behavior() != Node::NodeState::inactive
            && clipping->isClipped(point))
            clipped = true;
    });
    return clipped;
}

void TriangleScene::buildBVH()
{
    // Emptied first: a build that throws leaves no copy of a tree that has changed.
    m_walkNodes = nullptr;
    m_walkNodeCount = 0;
    m_walkBlocks.clear();
    m_walkSurfaces.clear();
    m_walkDepth = 0;
    BVHScene<TriangleSurface>::buildBVH();
    TriangleHierarchy& tree = *m_bvh;
    const std::vector<const TriangleSurface*>& elements = tree.m_container.m_elements;
    // The tree leaves the root box alone when there is nothing to build over; the scene box must not be the
    // last frame's then.
    if (elements.empty())
        tree.root()->m_aabb = AABB();

    // The root, the unused second node, then the children pairs: with the storage on a cache line or half-way
    // into one, one node more puts the first pair at the start of a line.
    m_walkNodeCount = 1 + countTreeNodes(tree.root());
    m_walkStorage.assign(m_walkNodeCount + 1, WalkNode());
    const bool onLine = reinterpret_cast<std::uintptr_t>(m_walkStorage.data()) % 64 == 0;
    WalkNode* nodes = m_walkStorage.data() + (onLine ? 0 : 1);
    std::uint32_t next = 2;
    m_walkDepth = copyWalkNodes(tree.root(), nodes, 0, next);
    m_walkNodes = nodes;
    // Each cache's surface once, and the caches sorted by address with their numbers, so every block finds its
    // cache's number by a binary search.
    std::vector<std::pair<const MeshCache<TriangleSurface>*, std::uint32_t>> cacheNumbers;
    cacheNumbers.reserve(m_meshes.size());
    for (const std::shared_ptr<MeshCache<TriangleSurface>>& cache : m_meshes) {
        cacheNumbers.emplace_back(cache.get(), static_cast<std::uint32_t>(m_walkSurfaces.size()));
        m_walkSurfaces.push_back(cache->m_Owner);
    }
    std::sort(cacheNumbers.begin(), cacheNumbers.end());
    m_walkBlocks.resize(elements.size());
    WalkBlock* blocks = m_walkBlocks.data();
    const auto findNumber = [&cacheNumbers](const MeshCache<TriangleSurface>* cache) -> std::uint32_t {
        const auto found = std::lower_bound(cacheNumbers.begin(), cacheNumbers.end(), cache,
            [](const auto& entry, const MeshCache<TriangleSurface>* c) { return entry.first < c; });
        return found != cacheNumbers.end() && found->first == cache ? found->second : kNoWalkSurface;
    };
    std::atomic<bool> foreignRecords { false };
    ParallelUtils::OpList<unsigned char, ParallelUtils::NoThreadLocalData> list(OMP::get_max_threads());
    // Neighbours in the list mostly share their cache: a block of indices looks its number up only when the cache
    // changes.
    list.mapWithoutLocalData(elements.size(), ParallelUtils::blockBody([&](std::size_t begin, std::size_t end) {
        const MeshCache<TriangleSurface>* cache = nullptr;
        std::uint32_t number = kNoWalkSurface;
        std::uint8_t backfaces = 0;
        for (std::size_t i = begin; i < end; ++i) {
            const TriangleSurface* element = elements[i];
            if (element->meshCache != cache) {
                cache = element->meshCache;
                number = findNumber(cache);
                if (number == kNoWalkSurface)
                    foreignRecords.store(true, std::memory_order_relaxed);
                backfaces = cache->m_Owner->tracedBackfaces() ? 1 : 0;
            }
            WalkBlock& block = blocks[i];
            block = WalkBlock(element->projection, number);
            block.tracedBackfaces = backfaces;
        }
    }));
    list.execute();
    // Records that name a cache outside the list (none that the scene gathers itself) get their own entries.
    if (foreignRecords.load()) {
        for (std::size_t i = 0; i < elements.size(); ++i) {
            if (blocks[i].surfaceIndex != kNoWalkSurface)
                continue;
            const MeshCache<TriangleSurface>* cache = elements[i]->meshCache;
            std::uint32_t number = findNumber(cache);
            if (number == kNoWalkSurface) {
                number = static_cast<std::uint32_t>(m_walkSurfaces.size());
                m_walkSurfaces.push_back(cache->m_Owner);
                cacheNumbers.insert(
                    std::lower_bound(cacheNumbers.begin(), cacheNumbers.end(), std::make_pair(cache, number)),
                    std::make_pair(cache, number));
            }
            blocks[i].surfaceIndex = number;
        }
    }
}

void rebuildTriangleScene(TriangleScene& scene)
{
    scene.buildBVH();
}

} // namespace Renderer
} // namespace Merix::Core
