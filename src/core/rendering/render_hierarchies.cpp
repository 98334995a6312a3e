#include "core/rendering/render_hierarchies.h"

#include "core/domains/clipping_object.h"
#include "core/parallel/omp_wrappers.h"
#include "core/parallel/op_list.h"
#include "core/rendering/surface_object.h"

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
inline void testTriangleBlock(
    const TriangleProjection& block, const TriangleSurface* record, const Ray& ray, TriangleHit& hit)
{
    const vec3f& u = ray.direction();
    const vec3f& o = ray.origin();
    const float c = block.normal.dot(u);
    if (c == 0.0f)
        return;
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
    const SurfaceObject& surface = *record->meshCache->m_Owner;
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
        testTriangleBlock(record->projection, record, ray, hit);
    }
};

/// The walk of rayIntersectClosestElement over the scene's copy: the same prune, the same child order, the same
/// leaf test on the same blocks in list order.
void walkTriangleCopy(const TriangleScene::WalkNode* nodes, std::uint32_t index, const TriangleProjection* blocks,
    const TriangleSurface* const* elements, const Ray& ray, TriangleHit& hit)
{
    for (;;) {
        const TriangleScene::WalkNode& node = nodes[index];
        float enter;
        float exit;
        if (!rayEntersBox(node.box, ray, enter, exit))
            return;
        if (!(hit.second.m_Distance > enter && exit > 0.0f))
            return;
        if (node.isLeaf()) {
            const std::uint32_t begin = node.begin();
            const std::uint32_t end = node.end();
            // A leaf's blocks are consecutive: ask for their cache lines before the first test.
            const char* first = reinterpret_cast<const char*>(blocks + begin);
            const char* last = reinterpret_cast<const char*>(blocks + end);
            for (const char* line = first; line < last; line += 64)
                __builtin_prefetch(line);
            for (std::uint32_t i = begin; i < end; ++i)
                testTriangleBlock(blocks[i], elements[i], ray, hit);
            return;
        }
        const int axis = node.splitAxis();
        const bool rightFirst = axis < 3 && ray.sign(axis) != 0;
        const std::uint32_t left = index + 1;
        const std::uint32_t right = node.secondChild();
        walkTriangleCopy(nodes, rightFirst ? right : left, blocks, elements, ray, hit);
        index = rightFirst ? left : right;
    }
}

/// Appends `node`'s subtree to the copy in depth-first order, the first child right after its parent.
void copyWalkNodes(const BVHNode* node, std::vector<TriangleScene::WalkNode>& nodes)
{
    const auto index = static_cast<std::uint32_t>(nodes.size());
    TriangleScene::WalkNode& copy = nodes.emplace_back();
    copy.box = node->m_aabb;
    if (!node->isInner()) {
        copy.first = node->m_begin;
        copy.info = TriangleScene::WalkNode::kLeafBit | (node->m_end - node->m_begin);
        return;
    }
    copy.info = static_cast<std::uint32_t>(node->splitAxis());
    copyWalkNodes(node->m_left, nodes);
    // The vector may have moved: reach the parent by its index.
    nodes[index].first = static_cast<std::uint32_t>(nodes.size());
    copyWalkNodes(node->m_right, nodes);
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
    const std::vector<TriangleScene::WalkNode>& nodes = scene.walkNodes();
    if (nodes.empty())
        return;
    walkTriangleCopy(nodes.data(), 0, scene.walkBlocks().data(), scene.m_bvh->m_container.m_elements.data(), ray, hit);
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
    m_walkNodes.clear();
    m_walkBlocks.clear();
    BVHScene<TriangleSurface>::buildBVH();
    TriangleHierarchy& tree = *m_bvh;
    const std::vector<const TriangleSurface*>& elements = tree.m_container.m_elements;
    // The tree leaves the root box alone when there is nothing to build over; the scene box must not be the
    // last frame's then.
    if (elements.empty())
        tree.root()->m_aabb = AABB();

    copyWalkNodes(tree.root(), m_walkNodes);
    m_walkBlocks.resize(elements.size());
    TriangleProjection* blocks = m_walkBlocks.data();
    ParallelUtils::OpList<unsigned char, ParallelUtils::NoThreadLocalData> list(OMP::get_max_threads());
    list.map(elements.size(), [&](std::size_t i) { blocks[i] = elements[i]->projection; });
    list.execute();
}

void rebuildTriangleScene(TriangleScene& scene)
{
    scene.buildBVH();
}

} // namespace Renderer
} // namespace Merix::Core
