#pragma once

// The one bounding volume hierarchy of the engine: a binary tree over the elements of a leaf container,
// each node covering a contiguous index range of it. The top levels live in one array linked once at
// construction, so their addresses never change; deeper nodes come from per-thread pools that keep their
// memory from one build to the next.
//
// What the tree asks of its container (an instance needs only what its used operations call):
//   uint32_t numElements() const                     the root's range is [0, numElements())
//   unsigned partitionData(Node*, int numThreads)    a split strictly inside the node's range splits it,
//                                                    any other value makes it a leaf; may reorder elements
//                                                    inside the range and set flag bits 2-7
//   computeBoundingVolume(Node*, bool parallel)      the node's box from its range (the refit)
//   bool intersectsAABB_Range(begin, end, box) const  an element of the range lies in the box (box query)
//   getClosestLeaf(begin, end, point, result, excluded) const   improves the result from the range
// and, optionally, hooks that replace the generic steps for containers whose nodes hold no element range
// (the voxel trees):
//   void validateBuild() const                       refuses (throws) a build before the tree is touched
//   Count setupRoot(Node& root)                      gives the root its extent; returns its size
//   void initializeNode(Node*, bool recursive, ObjectPool<Node>&)   decides one node (and with recursive its
//                                                    subtree) itself, setting the initialised flag
// Everything is public: the collider and later subsystems read the members directly.

#include "core/parallel/per_thread_pool.h"
#include "core/utility/bvh/bvh_node.h"
#include "core/utility/bvh/closest_leaf_result.h"
#include "core/utility/object_pool.h"
#include "core/utility/ray.h"

#include "core/parallel/parallel_fwd.h"
#include "core/utility/math/vec.h"

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace Merix::Core {

template <class Container, class Node = BVHNode>
class BVH
{
public:
    using NodeTraits = BVHNodeTraits<Node>;
    /// The measure of a node's size: elements, or voxels for the voxel trees.
    using Count = typename NodeTraits::Count;
    using NodePool = ObjectPool<Node>;

    static constexpr unsigned kDefaultPrelinkDepth = 10;
    /// Nodes per pool block that a new pool starts with.
    static constexpr std::uint64_t kDefaultBucketSize = 4096;
    /// Above this many elements a split outside parallel regions may use every thread.
    static constexpr Count kParallelSplitThreshold = 1000;

    /// One task of a build pass: a slice [m_firstNode, m_lastNode) of the pass's node list.
    struct BuilderTask
    {
        Node** m_firstNode;
        Node** m_lastNode;
        std::uint64_t m_numElements;
    };

    /// Build policy: how many threads build and how a pass's frontier is cut into tasks. Built by the caller
    /// on its stack and passed by constant reference.
    class ThreadedBuildInterface
    {
    public:
        explicit ThreadedBuildInterface(
            std::uint64_t bucketSize = kDefaultBucketSize, std::uint64_t minParallelTasks = 512)
            : m_bucketSize(bucketSize)
            , m_minParallelTasks(minParallelTasks)
        { }
        virtual ~ThreadedBuildInterface() = default;

        /// Appends the pass's tasks: runs of consecutive frontier nodes, each closed once it holds a pool's
        /// share (the root's size over the pool count, rounded up) or at the list's end. True when no single
        /// node holds a whole share: the pass then builds complete subtrees.
        virtual bool createTasks(const BVH& bvh, std::vector<Node*>& nodes, std::vector<BuilderTask>* tasks) const;
        /// The OpenMP maximum thread count.
        virtual int maxNumThreads() const;

        /// Nodes per pool block; pools of another block size are released and take this one.
        std::uint64_t m_bucketSize;
        /// A one-level pass runs on several threads only with at least this many tasks.
        std::uint64_t m_minParallelTasks;
    };

    /// Builds everything below the root in one recursive pass on the calling thread, from pool 0.
    class SingleThreadedBuildInterface : public ThreadedBuildInterface
    {
    public:
        using ThreadedBuildInterface::ThreadedBuildInterface;

        bool createTasks(const BVH& bvh, std::vector<Node*>& nodes, std::vector<BuilderTask>* tasks) const override;
        int maxNumThreads() const override { return 1; }
    };

    /// A tree whose top `prelinkDepth` levels are array nodes: 2^(depth+1) - 1 of them, linked in pre-order.
    /// The depth is refused above 29, where the array's count leaves the signed 32-bit range.
    explicit BVH(unsigned prelinkDepth = kDefaultPrelinkDepth);
    virtual ~BVH() = default;
    BVH(const BVH&) = delete;
    BVH& operator=(const BVH&) = delete;
    /// Moving keeps every node address: the array's storage and the pools' blocks change owner only.
    BVH(BVH&&) noexcept = default;
    BVH& operator=(BVH&&) noexcept = default;

    Node* root() { return m_nodes.data(); }
    const Node* root() const { return m_nodes.data(); }

    /// Empties the tree to a root leaf over [0, 0) and drops the node chunks. In parallel every pool's
    /// memory is released (bucket size `bucketSize`); serially pools keep their blocks where their bucket
    /// size already is `bucketSize`. The node array and its links stay.
    void clear(bool parallel, std::size_t bucketSize);

    /// Pre-links the complete subtree of `depth` levels below `node` with the array nodes after `counter`.
    void setupNodePool_Recursive(Node* node, unsigned level, unsigned depth, unsigned& counter);

    /// Appends the uninitialised nodes of `node`'s subtree, left to right; an uninitialised node is appended
    /// alone, whatever hangs below it.
    static void fetchUninitializedNodes(Node* node, std::vector<Node*>* out);

    /// Visits the subtree of `node` children first (left, right, then the node); a node for which
    /// `accept(const N*)` is false is skipped with its whole subtree.
    template <class N, class Visit, class Accept>
    static void postOrderTraversal(N* node, Visit&& visit, Accept&& accept);

    /// Visits the subtree of `node` parents first (the node, its left subtree, its right subtree); below a node
    /// for which `visit(N*)` returns false nothing is visited.
    template <class N, class Visit>
    static void preOrderTraversal(N* node, Visit&& visit);

    /// Counts the inner nodes and the leaves reachable from the root.
    void getStatistics(unsigned& numInnerNodes, unsigned& numLeafNodes) const;

    /// Rebuilds the tree top-down from the container's current elements. Growing the pool array beyond its
    /// signed 32-bit range is refused ("Requested size in SmallVector::reserve exceeds data type
    /// capacity!") with the tree unchanged; a failure after that leaves the tree one empty leaf.
    void buildBVH(const ThreadedBuildInterface& policy);

    /// Splits `node` or makes it a leaf; children it lacks come from `pool`. With `recursive` the node's whole
    /// subtree is built, depth first.
    void initializeNode(Node* node, bool recursive, NodePool& pool);

    /// Before a recursive pass: the blocks that no pool has used yet in this build are shared out among the
    /// pools in proportion to their tasks' sizes (task i runs on pool i), so the pass needs no new memory.
    void redistributeMemory(const std::vector<BuilderTask>& tasks);

    // Node chunks: disjoint subtrees that hold every element once, the work units of parallel passes.

    /// Cuts the tree into about `ratio` chunks per OpenMP thread: chunk size root count / (T x ratio), at least
    /// `minSize`; inner nodes of at least that size are descended, every other node reached is a chunk. An
    /// unchanged chunk size keeps the list. A NaN or a product below 1 counts as one chunk, a product above the
    /// root's count as count + 1 (chunk size 0), so a ratio read from a scene cannot ask for unbounded memory.
    void setupNodeChunkCache(float ratio, int minSize);
    /// The chunk list; refused ("Chunk nodes were not initialized, forgot to call setupNodeChunkCache?")
    /// before `setupNodeChunkCache`.
    const std::vector<Node*>& nodeChunks() const;
    /// Clears `out`, reserves `reserveCount` entries and appends the chunk roots of `node`'s subtree for
    /// `chunkSize`, left to right.
    void getNodeChunks(Node* node, std::vector<Node*>* out, std::uint32_t chunkSize, std::uint32_t reserveCount);
    /// Visits, left to right, the nodes at which the descent stops: the descent enters inner nodes of at least
    /// `size` elements.
    template <class N, class Visit>
    static void traverseLeavesBySize(N* node, Count size, Visit&& visit);
    /// Descends while `descend(node)` holds (left, then right) and visits every node where it does not; the
    /// walk never tests the node kind, so `descend` must be false for leaves.
    template <class N, class Visit, class Descend>
    static void traverseLeaves(N* node, Visit&& visit, Descend&& descend);

    // Queries: const, any number of threads at once, never during a build, clear or refit.

    /// True when an element of `node`'s subtree lies inside the closed box. Trusts the stored node boxes.
    template <class Box>
    bool intersectsAABB(const Node* node, const Box& box) const;
    /// The first leaf, left first, holding an element inside the closed box, or null; the leaf `intersectsAABB`
    /// stops at.
    template <class Box>
    const Node* leafIntersectingAABB(const Node* node, const Box& box) const;
    /// Improves `result` with the element nearest to `point` that is strictly closer than its squared distance,
    /// never `excluded` (all ones excludes nothing). Leaves are searched nearest box first.
    template <class Index>
    void getClosestLeaf(const Node* node, const Math::vec3f& point, ClosestLeafResult& result, Index excluded) const;
    /// The nearest-first leaf walk: a node is entered while `enter(node)` holds; of two children the one with
    /// the smaller box distance goes first, the right one on a tie.
    template <class N, class Visit, class Enter>
    static void traverseBucketsOrderedByDistance(const N* node, const Math::vec3f& point, Visit&& visit, Enter&& enter);
    /// Squared distance from `point` to the box; 0 inside.
    static float squaredDistance(const AABB& box, const Math::vec3f& point);
    /// Appends every element crossing of the ray: nodes whose box the ray misses are skipped, passing leaves
    /// hand their range to the container's `rayIntersectAll`, left subtree before right. Unsorted.
    template <class Hits>
    void rayIntersectAll(const Ray& ray, Hits& hits) const;
    /// The slab test of the ray traversals: the ray, unbounded ahead of its origin, meets the box at a
    /// finite distance and not only behind its origin.
    static bool rayHitsBox(const AABB& box, const Ray& ray);

    // Bottom-up refit: every node box again from the current element data; nothing else changes.

    /// Refits the whole tree and returns when done: on every thread above 5000 elements, else on this one.
    void recomputeBoundingVolumes();
    /// Appends the refit to `queue`: when it runs, the chunk cache is set up if missing (10 per thread), every
    /// chunk's subtree is refitted in parallel, then the nodes above the chunks on thread 0.
    void recomputeBoundingVolumes(ParallelUtils::AbstractQueue* queue);
    /// Refits the subtree of `node`, node included, on the calling thread.
    void recomputeBoundingVolume(Node* node);

    /// Closest sphere hit of the ray below `node` (particle trees): nodes whose mask meets `excludeMask` are
    /// skipped, boxes are grown by `radius`, the near child along the split axis is tried first. Defined for
    /// the particle tree in particle_bvh.cpp.
    void rayIntersectClosest(const Node* node, const Ray& ray, float radius,
        std::pair<const Math::vec3f*, Ray::Intersection>& best, std::uint32_t excludeMask) const;

    Container m_container;
    /// The pre-linked top; never resized after construction. Element 0 is the root.
    std::vector<Node> m_nodes;
    /// Pool t serves build thread t.
    PerThreadPool<Node> m_nodePool;
    /// Element threshold of the node-chunk cache; -1 when there is none.
    std::int32_t m_nodeChunkSize = -1;
    std::vector<Node*> m_nodeChunks;

private:
    template <class Index>
    void closestLeafWalk(
        const Node* node, float distance, const Math::vec3f& point, ClosestLeafResult& result, Index excluded) const;
    /// Leaf rule through the container, inner rule: the left box, grown by the right one when it is valid.
    void refitNode(Node* node);
    /// The ray walk below `node`: recursion into the left child, iteration into the right one.
    template <class Hits>
    void rayIntersectSubtree(const Node* node, const Ray& ray, Hits& hits) const;
    /// The root's size after `setupRoot` of the build (its element count for range containers).
    Count setupRoot();
    /// Steps 2 on of the build, after the pools were brought to the policy's thread count.
    void buildPasses(const ThreadedBuildInterface& policy, int numThreads);
    void decideNode(Node* node, bool recursive, NodePool& pool);
};

} // namespace Merix::Core

#define MERIX_BVH_PARTS
#include "core/utility/bvh/bvh_impl.h"
