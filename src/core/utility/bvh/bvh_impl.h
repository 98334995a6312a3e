#pragma once

#ifndef MERIX_BVH_PARTS
#error "core/utility/bvh/bvh_impl.h is part of core/utility/bvh/bvh.h; include that header"
#endif

// Template bodies of BVH; included at the end of bvh.h.

#include "core/parallel/omp_wrappers.h"
#include "core/parallel/op_list.h"
#include "core/utility/error_reporting.h"

#include <QtCore/QDebug>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <stdexcept>

namespace Merix::Core {

namespace BVHDetail {

template <class Container, class Node>
concept HasSetupRoot = requires(Container& container, Node& node)
{
    container.setupRoot(node);
};

template <class Container>
concept HasValidateBuild = requires(const Container& container)
{
    container.validateBuild();
};

template <class Container, class Node>
concept HasInitializeNode = requires(Container& container, Node* node, ObjectPool<Node>& pool)
{
    container.initializeNode(node, true, pool);
};

/// Deepest pre-linked level whose array count, 2^(depth+1) - 1, is still a signed 32-bit value.
constexpr unsigned kMaxPrelinkDepth = 29;

} // namespace BVHDetail

template <class Container, class Node>
BVH<Container, Node>::BVH(unsigned prelinkDepth)
{
    if (prelinkDepth > BVHDetail::kMaxPrelinkDepth)
        throwCritical<std::invalid_argument>("BVH pre-linked depth " + std::to_string(prelinkDepth)
            + " exceeds the largest node array (depth " + std::to_string(BVHDetail::kMaxPrelinkDepth) + ")");
    m_nodes.resize(static_cast<std::size_t>((2 << prelinkDepth) - 1));
    Node& rootNode = m_nodes[0];
    NodeTraits::setInner(rootNode, false);
    NodeTraits::setRange(rootNode, 0, 0);
    unsigned counter = 0;
    setupNodePool_Recursive(&rootNode, 0, prelinkDepth, counter);
}

template <class Container, class Node>
void BVH<Container, Node>::setupNodePool_Recursive(Node* node, unsigned level, unsigned depth, unsigned& counter)
{
    NodeTraits::flags(*node) &= static_cast<std::uint8_t>(~BVHNode::kFlagInitialized);
    if (level == depth)
        return;
    NodeTraits::flags(*node) |= BVHNode::kFlagPrelinked;
    Node* left = &m_nodes[++counter];
    NodeTraits::left(*node) = left;
    setupNodePool_Recursive(left, level + 1, depth, counter);
    Node* right = &m_nodes[++counter];
    NodeTraits::right(*node) = right;
    setupNodePool_Recursive(right, level + 1, depth, counter);
}

template <class Container, class Node>
void BVH<Container, Node>::fetchUninitializedNodes(Node* node, std::vector<Node*>* out)
{
    if (!(NodeTraits::flags(*node) & BVHNode::kFlagInitialized)) {
        out->push_back(node);
        return;
    }
    if (NodeTraits::isInner(*node)) {
        fetchUninitializedNodes(NodeTraits::left(*node), out);
        fetchUninitializedNodes(NodeTraits::right(*node), out);
    }
}

template <class Container, class Node>
template <class N, class Visit, class Accept>
void BVH<Container, Node>::postOrderTraversal(N* node, Visit&& visit, Accept&& accept)
{
    if (!accept(static_cast<const N*>(node)))
        return;
    if (NodeTraits::isInner(*node)) {
        postOrderTraversal(NodeTraits::left(*node), visit, accept);
        postOrderTraversal(NodeTraits::right(*node), visit, accept);
    }
    visit(node);
}

template <class Container, class Node>
template <class N, class Visit>
void BVH<Container, Node>::preOrderTraversal(N* node, Visit&& visit)
{
    while (visit(node) && NodeTraits::isInner(*node)) {
        preOrderTraversal(NodeTraits::left(*node), visit);
        node = NodeTraits::right(*node);
    }
}

template <class Container, class Node>
void BVH<Container, Node>::getStatistics(unsigned& numInnerNodes, unsigned& numLeafNodes) const
{
    numInnerNodes = 0;
    numLeafNodes = 0;
    postOrderTraversal(
        root(),
        [&](const Node* node) {
            if (NodeTraits::isInner(*node))
                ++numInnerNodes;
            else
                ++numLeafNodes;
        },
        [](const Node*) { return true; });
}

template <class Container, class Node>
void BVH<Container, Node>::clear(bool parallel, std::size_t bucketSize)
{
    m_nodeChunkSize = -1;
    m_nodeChunks.clear();
    if (parallel) {
        m_nodePool.clearAndSetBucketSize(bucketSize);
    } else {
        for (NodePool& pool : m_nodePool)
            pool.reset(bucketSize);
    }
    NodeTraits::setRange(*root(), 0, 0);
    NodeTraits::setInner(*root(), false);
}

template <class Container, class Node>
void BVH<Container, Node>::setupNodeChunkCache(float ratio, int minSize)
{
    const Count n = NodeTraits::size(*root());
    const float product = static_cast<float>(OMP::get_max_threads()) * ratio;
    // The ratio comes from a scene file unchecked: a NaN or a product below one chunk asks for one; more
    // chunks than elements give chunk size 0 already at count + 1, so nothing larger is reserved.
    std::uint64_t target = 1;
    if (product >= static_cast<float>(n) + 1.0f)
        target = static_cast<std::uint64_t>(n) + 1;
    else if (product >= 1.0f)
        target = static_cast<std::uint64_t>(product);
    // Beyond the signed 32-bit range (element counts of 2^31 and more, voxel counts) the chunk size is clamped,
    // so that it never turns negative, which would mean "no cache".
    const std::uint64_t quotient = static_cast<std::uint64_t>(n) / target;
    std::int64_t size = static_cast<std::int64_t>(
        std::min<std::uint64_t>(quotient, static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())));
    if (size < minSize)
        size = minSize;
    const auto chunkSize = static_cast<std::int32_t>(size);
    if (chunkSize == m_nodeChunkSize)
        return;
    getNodeChunks(root(), &m_nodeChunks, static_cast<std::uint32_t>(chunkSize), static_cast<std::uint32_t>(target));
    m_nodeChunkSize = chunkSize;
}

template <class Container, class Node>
const std::vector<Node*>& BVH<Container, Node>::nodeChunks() const
{
    if (m_nodeChunkSize < 0)
        throwCritical<std::runtime_error>("Chunk nodes were not initialized, forgot to call setupNodeChunkCache?");
    return m_nodeChunks;
}

template <class Container, class Node>
void BVH<Container, Node>::getNodeChunks(
    Node* node, std::vector<Node*>* out, std::uint32_t chunkSize, std::uint32_t reserveCount)
{
    out->clear();
    out->reserve(reserveCount);
    traverseLeavesBySize(node, static_cast<Count>(chunkSize), [out](Node* chunk) { out->push_back(chunk); });
}

template <class Container, class Node>
template <class N, class Visit>
void BVH<Container, Node>::traverseLeavesBySize(N* node, Count size, Visit&& visit)
{
    traverseLeaves(node, visit, [size](const N* n) { return NodeTraits::size(*n) >= size && NodeTraits::isInner(*n); });
}

template <class Container, class Node>
template <class N, class Visit, class Descend>
void BVH<Container, Node>::traverseLeaves(N* node, Visit&& visit, Descend&& descend)
{
    while (descend(static_cast<const N*>(node))) {
        traverseLeaves(NodeTraits::left(*node), visit, descend);
        node = NodeTraits::right(*node);
    }
    visit(node);
}

template <class Container, class Node>
template <class Box>
bool BVH<Container, Node>::intersectsAABB(const Node* node, const Box& box) const
{
    return leafIntersectingAABB(node, box) != nullptr;
}

template <class Container, class Node>
template <class Box>
const Node* BVH<Container, Node>::leafIntersectingAABB(const Node* node, const Box& box) const
{
    for (;;) {
        // Closed intervals: boxes that only touch overlap; a NaN fails.
        if (!node->m_aabb.intersects(box))
            return nullptr;
        if (!NodeTraits::isInner(*node))
            return m_container.intersectsAABB_Range(node->m_begin, node->m_end, box) ? node : nullptr;
        if (const Node* leaf = leafIntersectingAABB(NodeTraits::left(*node), box))
            return leaf;
        node = NodeTraits::right(*node);
    }
}

template <class Container, class Node>
float BVH<Container, Node>::squaredDistance(const AABB& box, const Math::vec3f& point)
{
    float d = 0.0f;
    for (int axis = 0; axis < 3; ++axis) {
        if (point[axis] < box.min()[axis]) {
            const float e = point[axis] - box.min()[axis];
            d += e * e;
        } else if (point[axis] > box.max()[axis]) {
            const float e = point[axis] - box.max()[axis];
            d += e * e;
        }
    }
    return d;
}

template <class Container, class Node>
bool BVH<Container, Node>::rayHitsBox(const AABB& box, const Ray& ray)
{
    const Math::vec3f corners[2] = { box.min(), box.max() };
    const Math::vec3f& o = ray.origin();
    const Math::vec3f& r = ray.inverseDirection();
    const std::uint8_t* s = ray.signs();
    const float tx0 = (corners[s[0]][0] - o[0]) * r[0];
    const float ty1 = (corners[1 - s[1]][1] - o[1]) * r[1];
    if (tx0 > ty1)
        return false;
    const float tx1 = (corners[1 - s[0]][0] - o[0]) * r[0];
    const float ty0 = (corners[s[1]][1] - o[1]) * r[1];
    if (ty0 > tx1)
        return false;
    float t0 = tx0 > ty0 ? tx0 : ty0;
    float t1 = tx1 < ty1 ? tx1 : ty1;
    const float tz1 = (corners[1 - s[2]][2] - o[2]) * r[2];
    if (t0 > tz1)
        return false;
    const float tz0 = (corners[s[2]][2] - o[2]) * r[2];
    if (tz0 > t1)
        return false;
    t0 = t0 > tz0 ? t0 : tz0;
    t1 = t1 < tz1 ? t1 : tz1;
    return t0 <= std::numeric_limits<float>::max() && t1 > 0.0f;
}

template <class Container, class Node>
template <class Hits>
void BVH<Container, Node>::rayIntersectAll(const Ray& ray, Hits& hits) const
{
    rayIntersectSubtree(root(), ray, hits);
}

template <class Container, class Node>
template <class Hits>
void BVH<Container, Node>::rayIntersectSubtree(const Node* node, const Ray& ray, Hits& hits) const
{
    while (rayHitsBox(node->m_aabb, ray)) {
        if (!NodeTraits::isInner(*node)) {
            m_container.rayIntersectAll(node->m_begin, node->m_end, ray, hits);
            return;
        }
        rayIntersectSubtree(NodeTraits::left(*node), ray, hits);
        node = NodeTraits::right(*node);
    }
}

template <class Container, class Node>
template <class N, class Visit, class Enter>
void BVH<Container, Node>::traverseBucketsOrderedByDistance(
    const N* node, const Math::vec3f& point, Visit&& visit, Enter&& enter)
{
    for (;;) {
        if (!enter(node))
            return;
        if (!NodeTraits::isInner(*node)) {
            visit(node);
            return;
        }
        const N* left = NodeTraits::left(*node);
        const N* right = NodeTraits::right(*node);
        // Equal distances (and NaN) take the right child first.
        if (squaredDistance(right->m_aabb, point) > squaredDistance(left->m_aabb, point)) {
            traverseBucketsOrderedByDistance(left, point, visit, enter);
            node = right;
        } else {
            traverseBucketsOrderedByDistance(right, point, visit, enter);
            node = left;
        }
    }
}

template <class Container, class Node>
template <class Index>
void BVH<Container, Node>::getClosestLeaf(
    const Node* node, const Math::vec3f& point, ClosestLeafResult& result, Index excluded) const
{
    closestLeafWalk(node, squaredDistance(node->m_aabb, point), point, result, excluded);
}

template <class Container, class Node>
template <class Index>
void BVH<Container, Node>::closestLeafWalk(
    const Node* node, float distance, const Math::vec3f& point, ClosestLeafResult& result, Index excluded) const
{
    // The walk of traverseBucketsOrderedByDistance with the box distance that orders a child handed down to
    // it instead of computed again: the same visits, a third fewer box distances.
    for (;;) {
        // The radius is read afresh at every node: it shrinks as closer elements are found.
        if (!(result.m_squaredDistance > distance))
            return;
        if (!NodeTraits::isInner(*node)) {
            m_container.getClosestLeaf(node->m_begin, node->m_end, point, result, excluded);
            return;
        }
        const Node* left = NodeTraits::left(*node);
        const Node* right = NodeTraits::right(*node);
        const float dLeft = squaredDistance(left->m_aabb, point);
        const float dRight = squaredDistance(right->m_aabb, point);
        if (dRight > dLeft) {
            closestLeafWalk(left, dLeft, point, result, excluded);
            node = right;
            distance = dRight;
        } else {
            closestLeafWalk(right, dRight, point, result, excluded);
            node = left;
            distance = dLeft;
        }
    }
}

template <class Container, class Node>
void BVH<Container, Node>::refitNode(Node* node)
{
    if (NodeTraits::isInner(*node)) {
        // The left box is copied even when invalid; an invalid right box is ignored.
        node->m_aabb = NodeTraits::left(*node)->m_aabb;
        node->m_aabb.merge(NodeTraits::right(*node)->m_aabb);
    } else {
        m_container.computeBoundingVolume(node, false);
    }
}

template <class Container, class Node>
void BVH<Container, Node>::recomputeBoundingVolume(Node* node)
{
    postOrderTraversal(
        node, [this](Node* n) { refitNode(n); }, [](const Node*) { return true; });
}

template <class Container, class Node>
void BVH<Container, Node>::recomputeBoundingVolumes(ParallelUtils::AbstractQueue* queue)
{
    queue->runInSubQueue([this](ParallelUtils::OpList<unsigned char, ParallelUtils::NoThreadLocalData>* list) {
        // A cache set up by the owner (with its own ratio) is used as it is.
        if (m_nodeChunkSize < 0)
            setupNodeChunkCache(10.0f, 0);
        if (!m_nodeChunks.empty()) {
            list->map(
                m_nodeChunks.size(), [this](std::size_t i) { recomputeBoundingVolume(m_nodeChunks[i]); },
                ParallelUtils::ScheduleHints::dynamic(1));
        }
        // Above the chunks only the top nodes remain: inner nodes of at least the chunk size.
        list->addMaster([this] {
            const auto chunkSize = static_cast<Count>(m_nodeChunkSize);
            postOrderTraversal(
                root(),
                [this](Node* n) {
                    if (NodeTraits::isInner(*n))
                        refitNode(n);
                },
                [chunkSize](const Node* n) { return NodeTraits::size(*n) >= chunkSize; });
        });
    });
}

template <class Container, class Node>
void BVH<Container, Node>::recomputeBoundingVolumes()
{
    const int numThreads = NodeTraits::size(*root()) > 5000 ? OMP::get_max_threads() : 1;
    // The list runs when it goes out of scope.
    ParallelUtils::OpList<unsigned char, ParallelUtils::NoThreadLocalData> list(numThreads);
    recomputeBoundingVolumes(&list);
}

template <class Container, class Node>
typename BVH<Container, Node>::Count BVH<Container, Node>::setupRoot()
{
    Node& rootNode = *root();
    if constexpr (BVHDetail::HasSetupRoot<Container, Node>) {
        return static_cast<Count>(m_container.setupRoot(rootNode));
    } else {
        const std::uint32_t count = m_container.numElements();
        NodeTraits::setRange(rootNode, 0, count);
        return count;
    }
}

template <class Container, class Node>
void BVH<Container, Node>::buildBVH(const ThreadedBuildInterface& policy)
{
    // A container refuses what it cannot build before anything of the tree changes.
    if constexpr (BVHDetail::HasValidateBuild<Container>)
        m_container.validateBuild();
    // A policy that reports no thread still builds, on one: pool 0 must exist.
    const int numThreads = std::max(1, policy.maxNumThreads());
    // Resizing is the only step that can be refused; it changes nothing when it is.
    m_nodePool.resize(static_cast<std::size_t>(numThreads));

    try {
        buildPasses(policy, numThreads);
    } catch (...) {
        // A failure inside a pass (a pool that cannot hand out nodes, a failing container) leaves nodes half
        // decided: the tree falls back to one empty leaf, which every traversal can walk.
        Node& rootNode = *root();
        NodeTraits::setInner(rootNode, false);
        NodeTraits::setRange(rootNode, 0, 0);
        throw;
    }
}

template <class Container, class Node>
void BVH<Container, Node>::buildPasses(const ThreadedBuildInterface& policy, int numThreads)
{
    m_nodeChunkSize = -1;
    m_nodeChunks.clear();
    for (NodePool& pool : m_nodePool)
        pool.reset(policy.m_bucketSize);

    Node& rootNode = *root();
    NodeTraits::setInner(rootNode, false);
    NodeTraits::setRange(rootNode, 0, 0);
    for (Node& node : m_nodes) {
        NodeTraits::flags(node) &= static_cast<std::uint8_t>(~BVHNode::kFlagInitialized);
        // The children of the last pre-linked level lived in the pools, which were just reset.
        if (!(NodeTraits::flags(node) & BVHNode::kFlagPrelinked)) {
            NodeTraits::left(node) = nullptr;
            NodeTraits::right(node) = nullptr;
        }
    }

    if (setupRoot() == 0)
        return;
    initializeNode(&rootNode, false, m_nodePool[0]);

    std::vector<BuilderTask> tasks;
    std::vector<Node*> nodes;
    tasks.reserve(static_cast<std::size_t>(numThreads));
    nodes.reserve(4 * static_cast<std::size_t>(numThreads));
    fetchUninitializedNodes(&rootNode, &nodes);

    NodePool* const pools = m_nodePool.data();
    const auto poolOfThread = [pools](int threadIndex) { return pools + threadIndex; };
    while (!nodes.empty()) {
        tasks.clear();
        const bool recursive = policy.createTasks(*this, nodes, &tasks);
        int passThreads = numThreads;
        if (recursive)
            redistributeMemory(tasks);
        else if (tasks.size() < policy.m_minParallelTasks)
            passThreads = 1;

        {
            ParallelUtils::OpList<unsigned char, decltype(poolOfThread)> list(passThreads, poolOfThread);
            list.mapWithLocalData(
                tasks.size(),
                [this, &tasks, recursive](std::size_t i, NodePool* pool) {
                    for (Node** node = tasks[i].m_firstNode; node != tasks[i].m_lastNode; ++node)
                        initializeNode(*node, recursive, *pool);
                },
                ParallelUtils::ScheduleHints::dynamic(1));
            list.execute();
        }

        nodes.clear();
        if (recursive)
            break;
        fetchUninitializedNodes(&rootNode, &nodes);
    }
}

template <class Container, class Node>
void BVH<Container, Node>::initializeNode(Node* node, bool recursive, NodePool& pool)
{
    if constexpr (BVHDetail::HasInitializeNode<Container, Node>)
        m_container.initializeNode(node, recursive, pool);
    else
        decideNode(node, recursive, pool);
}

template <class Container, class Node>
void BVH<Container, Node>::decideNode(Node* node, bool recursive, NodePool& pool)
{
    const std::uint32_t begin = node->m_begin;
    const std::uint32_t end = node->m_end;
    int splitThreads = 1;
    if (!recursive && end - begin > kParallelSplitThreshold && !OMP::in_parallel_region())
        splitThreads = OMP::get_max_threads();

    const std::uint32_t split = static_cast<std::uint32_t>(m_container.partitionData(node, splitThreads));
    if (begin < split && split < end) {
        NodeTraits::setInner(*node, true);
        const auto attach = [&pool, recursive, this](Node*& child, std::uint32_t childBegin, std::uint32_t childEnd) {
            if (!child)
                child = pool.newObject();
            NodeTraits::setRange(*child, childBegin, childEnd);
            if (recursive)
                decideNode(child, true, pool);
        };
        attach(NodeTraits::left(*node), begin, split);
        // The right child is taken only now, so that a recursive build lays each subtree out contiguously.
        attach(NodeTraits::right(*node), split, end);
    } else {
        NodeTraits::setInner(*node, false);
    }
    NodeTraits::flags(*node) |= BVHNode::kFlagInitialized;
}

template <class Container, class Node>
void BVH<Container, Node>::redistributeMemory(const std::vector<BuilderTask>& tasks)
{
    using BlockList = typename NodePool::BlockList;
    const std::size_t numPools = static_cast<std::size_t>(m_nodePool.size());
    if (numPools == 0)
        return;

    // Blocks after a pool's current block have not been touched in this build.
    BlockList spare;
    for (NodePool& pool : m_nodePool) {
        BlockList& blocks = pool.blocks();
        const auto current = pool.currentBlock();
        if (current == blocks.end())
            continue;
        spare.splice(spare.end(), blocks, std::next(current), blocks.end());
    }

    double total = 0.0;
    for (std::size_t i = 0; i < numPools && i < tasks.size(); ++i)
        total += static_cast<double>(tasks[i].m_numElements);
    const double numSpare = static_cast<double>(spare.size());

    const auto giveBlocks = [&spare](NodePool& pool, std::size_t count) {
        BlockList& blocks = pool.blocks();
        const bool hadNoBlock = pool.currentBlock() == blocks.end();
        auto last = spare.begin();
        std::advance(last, static_cast<std::ptrdiff_t>(count));
        blocks.splice(blocks.end(), spare, spare.begin(), last);
        // A pool that never had a block would start a new one behind the received ones: an empty pool's
        // reset makes the first received block current instead.
        if (hadNoBlock && !blocks.empty())
            pool.reset(pool.blockSize());
    };

    for (std::size_t i = 0; i + 1 < numPools; ++i) {
        const double weight = i < tasks.size() ? static_cast<double>(tasks[i].m_numElements) : 0.0;
        // A zero total (a policy's tasks without elements) gives every pool but the last nothing.
        const double due = total > 0.0 ? std::floor(weight / total * numSpare) : 0.0;
        std::size_t count = due > 0.0 ? static_cast<std::size_t>(due) : 0;
        if (count > spare.size()) {
            qWarning().noquote() << "Memory redistribution failure!";
            count = spare.size();
        }
        giveBlocks(m_nodePool[i], count);
    }
    giveBlocks(m_nodePool[numPools - 1], spare.size());
}

template <class Container, class Node>
bool BVH<Container, Node>::ThreadedBuildInterface::createTasks(
    const BVH& bvh, std::vector<Node*>& nodes, std::vector<BuilderTask>* tasks) const
{
    const std::uint64_t numPools = static_cast<std::uint64_t>(std::max(1, static_cast<int>(bvh.m_nodePool.size())));
    const std::uint64_t rootSize = NodeTraits::size(*bvh.root());
    // Rounded up without the overflow of (pools + size - 1) near the top of the count's range.
    const std::uint64_t target = rootSize / numPools + (rootSize % numPools != 0 ? 1 : 0);

    std::uint64_t sum = 0;
    std::uint64_t largest = 0;
    Node** first = nodes.data();
    Node** const end = nodes.data() + nodes.size();
    for (Node** node = first; node != end; ++node) {
        const std::uint64_t size = NodeTraits::size(**node);
        sum += size;
        largest = std::max(largest, size);
        if (sum >= target || node + 1 == end) {
            tasks->push_back(BuilderTask { first, node + 1, sum });
            first = node + 1;
            sum = 0;
        }
    }
    return target > largest;
}

template <class Container, class Node>
int BVH<Container, Node>::ThreadedBuildInterface::maxNumThreads() const
{
    return OMP::get_max_threads();
}

template <class Container, class Node>
bool BVH<Container, Node>::SingleThreadedBuildInterface::createTasks(
    const BVH&, std::vector<Node*>& nodes, std::vector<BuilderTask>* tasks) const
{
    std::uint64_t sum = 0;
    for (const Node* node : nodes)
        sum += NodeTraits::size(*node);
    tasks->push_back(BuilderTask { nodes.data(), nodes.data() + nodes.size(), sum });
    return true;
}

} // namespace Merix::Core
