#pragma once

#include "core/parallel/per_thread_pool.h"
#include "core/spatial/bvh_default_leaf_container.h"
#include "core/spatial/collider.h"
#include "core/spatial/collider_object.h"
#include "core/spatial/particle_collider_interface.h"
#include "core/spatial/particle_sub_set.h"
#include "core/utility/aabb.h"
#include "core/utility/bvh/bvh.h"

#include <array>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace Merix::Core {

class ParticleRigid;

namespace BVHColliderImpl {

/// A particle's ID and its index; ordered by the ID alone, so that the pairs of one ID are found by bounds.
struct IdIndexPair
{
    std::uint32_t m_id;
    std::uint32_t m_index;
};

bool operator<(const IdIndexPair& a, const IdIndexPair& b);
bool operator<(const IdIndexPair& pair, std::uint32_t id);
bool operator<(std::uint32_t id, const IdIndexPair& pair);

/// A record ordered by (primary, secondary) key; the data takes no part.
struct ActiveParticleInfo
{
    std::uint32_t m_data;
    std::uint32_t m_primaryKey;
    std::uint32_t m_secondaryKey;
};

bool operator<(const ActiveParticleInfo& a, const ActiveParticleInfo& b);
/// The pair's first member against the primary key, its second against the secondary key.
bool operator<(const ActiveParticleInfo& info, const std::pair<std::uint32_t, std::uint32_t>& keys);
bool operator<(const std::pair<std::uint32_t, std::uint32_t>& keys, const ActiveParticleInfo& info);

} // namespace BVHColliderImpl

/// The collider built on bounding volume hierarchies; it takes liquids, solids and simulation boundaries.
class BVHCollider : public Collider
{
    Q_OBJECT
    Q_PROPERTY(double maxBVHReuseTime MEMBER m_maxBVHReuseTime)
    Q_PROPERTY(int maxBVHReuseCount MEMBER m_maxBVHReuseCount)
    Q_PROPERTY(double taskThreadRatio READ taskThreadRatio WRITE setTaskThreadRatio)

public:
    /// The leaf container of the object tree: the collider's objects (fluids and boundary-particle
    /// subsamplings), split at the midpoint of a node's box so that the objects of one scene object stay
    /// together. The list does not own the objects; the build permutes it inside each node's range.
    class BVHObjectContainer
    {
    public:
        /// Objects of one scene object share leaves of at most this many.
        static constexpr std::uint32_t kMaxSceneObjectLeafSize = 5;

        std::uint32_t numElements() const { return static_cast<std::uint32_t>(m_objects.size()); }

        /// Sets the node's box to the union of its objects' valid boxes and returns the split index; the
        /// node's first index makes it a leaf. `numThreads` takes no part: the split runs on this thread.
        std::uint32_t partitionData(BVHNode* node, int numThreads);

        /// True when a particle of an object at [begin, end) lies in the closed box; objects are asked in
        /// order, and the first that answers true ends the test.
        bool intersectsAABB_Range(unsigned begin, unsigned end, const AABB& box) const;

        std::vector<ColliderObject*> m_objects;
    };

    /// The tree over the collider's objects; rebuilt whenever the collider updates its trees, never refitted.
    using ObjectBVH = BVH<BVHObjectContainer, BVHNode>;
    /// The object tree pre-links ten levels (2047 array nodes).
    static constexpr unsigned kObjectTreePrelinkDepth = 10;

    /// The twelve statistics, in registration order.
    enum StatisticIndex : std::size_t {
        kCountingDeleted,
        kInnerNodes,
        kLeafNodes,
        kParticlesPerLeaf,
        kInsertingFluids,
        kRigidProximities,
        kRigidMarking,
        kInsertingRigids,
        kObjectBVH,
        kLazyUpdate,
        kFluidCollisionQuery,
        kRigidCollisionQuery,
        kNumStatistics,
    };

    /// One work unit of the neighbour search: an object and the root of one subtree of its particle tree, whose
    /// particles get their lists.
    struct ParticleChunk
    {
        ColliderObject* m_colliderObject;
        BVHNode* m_node;
    };

    /// One work unit of the parallel passes over boundary-particle trees: a subsampling, its record and the
    /// root of one subtree of its tree.
    struct RigidChunk
    {
        RigidParticleSubsampling* m_subsampling;
        ColliderObject* m_colliderObject;
        BVHNode* m_node;
        /// Largest particle speed below the node at the last refit that measured it.
        float m_maxSpeed = 0.0f;
    };

    /// Density-update bits of the flag byte of a node of a boundary-particle tree (`densityFlags`).
    enum DensityFlags : std::uint16_t {
        /// The node takes part in the running update of its chunk.
        DensityFlagVisited = 1,
        /// Some leaf below needs its volumes recomputed.
        DensityFlagMarked = 2,
        /// Every leaf below is marked: the marking need not descend.
        DensityFlagComplete = 4,
    };

    /// The tree over the active boundary-particle cells, for the rigid-to-rigid clearance of lazy sampling.
    using SubsamplingBVH = BVH<BVHDefaultLeafContainer<RigidParticleSubsampling>, BVHNode>;

    /// The totals of one neighbour search, summed over all threads.
    struct NeighborSearchCounts
    {
        std::uint64_t m_ownNeighbors = 0;
        std::uint64_t m_externalRigidNeighbors = 0;
        std::uint64_t m_externalFluidNeighbors = 0;
        std::uint64_t m_testedPairs = 0;
    };

    /// Chunk i of a neighbour search.
    using ChunkFunction = std::function<ParticleChunk(unsigned long)>;
    using FluidPointCallback = std::function<void(const unsigned int&, const ParticleSolver&)>;
    using RigidPointCallback = std::function<void(const unsigned int&, const RigidParticleSubsampling&)>;
    using FilterMask = ParticleProvider::FilterMask;

    /// Own-list entries reserved at most per particle when lists are reset: the largest multiple of 8 whose
    /// storage stays below one pool block.
    static constexpr std::uint16_t kMaxOwnNeighborReserve
        = static_cast<std::uint16_t>((PerThreadMemoryPool::kBlockSize / sizeof(std::uint32_t) - 1) / 8 * 8);

    /// The longest simulated time a fluid tree is refitted instead of rebuilt: this exact double, not 0.02.
    static constexpr double kDefaultMaxBVHReuseTime = 0.01999777955395075;

    /// Named `name`; tracks its memory; one neighbour pool per OpenMP thread.
    explicit BVHCollider(const QString& name);
    /// Releases the fluid records and the process-wide reorder list's memory.
    ~BVHCollider() override;

    void addProperties() override;
    /// The base statistics, then the twelve "Collider: ..." statistics on the scene.
    void registerStatistics() override;
    /// The base report with "fluid BVHs", "rigid BVHs" and "neighbor lists".
    Utility::MemoryConsumption memoryConsumption() const override;

    bool init(Constants::InitMode) override { return true; }
    void update(double) override { }
    bool doPreprocess() override { return true; }
    bool doPostprocess() override { return true; }
    int inputObjectTypes() const override;
    /// Marks a cell whose neighbours the collider cached as outdated; true in every case.
    bool removeEntries(ParticleColliderInterface* object) override;

    /// Adds the fluid's record with a ten-level tree; a change of the fluid's radius forces a rebuild.
    void addFluidToCollider(ParticleSolver* fluid) override;
    /// Also drops the fluid's record; the last one going empties the object tree.
    void removeFluidFromCollider(ParticleSolver* fluid) override;
    void removeRigidFromCollider(SphRigid* rigid) override;

    /// True when the object stores its own neighbours and they are outdated, else whether it stores external ones.
    static bool objectNeedsNeighbors(ParticleColliderInterface* object);
    /// The fluid's record; null when there is none, and while the fluid list and the records differ in length.
    ColliderObject* findColliderObjectForFluid(ParticleColliderInterface* object);

    double taskThreadRatio() const { return m_taskThreadRatio; }
    /// Forces the fluid trees to be rebuilt, also for the current value.
    void setTaskThreadRatio(double ratio);
    double maxBVHReuseTime() const { return m_maxBVHReuseTime; }
    std::int32_t maxBVHReuseCount() const { return m_maxBVHReuseCount; }
    bool forceFluidRebuild() const { return m_forceFluidRebuild; }
    bool rigidDensitiesDirty() const { return m_rigidDensitiesDirty; }
    bool rigidChunksDirty() const { return m_rigidChunksDirty; }
    const std::vector<std::unique_ptr<ColliderObject>>& fluidObjects() const { return m_fluidObjects; }
    StatisticRegisterItemBase* statistic(StatisticIndex index) const { return statisticItems()[index]; }

    ObjectBVH& objectBVH() { return m_objectBVH; }
    const ObjectBVH& objectBVH() const { return m_objectBVH; }
    const PerThreadMemoryPool& neighborPools() const { return m_neighborPools; }

    /// What the memory report counts of one tree: the reserved node array and chunk list, and the pools.
    template <class Tree>
    static unsigned long treeMemoryEstimate(const Tree& tree);

    /// Brings the tree of fluid `fluidIndex` up to date at simulated time `time`: nothing when its positions did
    /// not move, a refit while the tree may be reused, otherwise a Morton re-sort and a rebuild. Unless
    /// `skipInvalidScan`, particles with a NaN position are marked deleted and every marked particle is removed
    /// by the rebuild; with it, marked particles are only left out of the tree.
    void updateFluidBVH(unsigned int fluidIndex, double time, bool skipInvalidScan);

    /// Brings every tree up to date for this step: the fluid trees (deferred ones last), the fluids' box, the
    /// boundary-particle trees and the object tree over everything that takes part in the neighbour search.
    void updateBVHs(double time, bool mpiSynchronization);

    // The neighbour lists and the region queries over the object tree (bvh_collider_queries.cpp).
    /// Fills the lists of the particles of chunks 0 … numChunks − 1 in parallel and returns the totals. The
    /// objects' list vectors must be sized, the trees, chunks and object tree built and the collider's pools
    /// installed. A list that cannot grow ends its chunk; after all chunks: critical message and
    /// std::runtime_error "Neighbor search failed! This usually happens when the ratio between particles sizes
    /// is too high.".
    NeighborSearchCounts findAndStoreNeighbors(unsigned long numChunks, const ChunkFunction& getChunk);
    /// Builds the lists of one object over its tree's node chunks and logs its neighbour statistics; nothing
    /// when the object needs no neighbours. Without node chunks: "Chunk nodes were not initialized, forgot to
    /// call setupNodeChunkCache?".
    void findAndStoreNeighborsForObject(ParticleColliderInterface* object, ColliderObject* colliderObject);

    /// Calls `callback(const ColliderObject*)` for every object of the object tree that lies within
    /// max(radius, its node's largest query radius) of the box and passes the mask, in tree order; inactive
    /// objects only with `includeFlagged`.
    template <class Callback>
    void traverseCollidingObjectLeaves(
        const AABB& box, float radius, const FilterMask& mask, bool includeFlagged, const Callback& callback) const;

    /// Appends the objects of the object tree that pass the mask and whose tree box overlaps the closed box, in
    /// tree order, except `excluded` and, unless `includeInactive`, inactive ones.
    void findAllObjectsInAABB(const AABB& box, std::vector<const ColliderObject*>* out, const FilterMask& mask,
        bool includeInactive, const ColliderObject* excluded) const;
    void findObjectsInAABB(const AABB& box, std::vector<const ColliderObject*>* out, const FilterMask& mask,
        const ColliderObject* excluded) const;
    /// As findObjectsInAABB, leaving out every object of the scene object `uniqueId`.
    void findOtherSceneObjectsInAABB(
        const AABB& box, std::vector<const ColliderObject*>* out, const FilterMask& mask, unsigned int uniqueId) const;

    /// Appends one subset per object that passes the mask and whose tree may hold particles in the closed box
    /// (also an empty one), with the indices of its particles inside it in leaf order. More than 64720 particles
    /// of one object: "Requested size in SmallVector::reserve exceeds data type capacity!" (critical message
    /// and std::runtime_error), the subsets so far kept.
    void getParticlesInAABB(const AABB& box, const FilterMask& mask, std::vector<ParticleSubSet>* result) const;
    /// Calls the callbacks for every particle strictly closer than `radius` to `position`, object by object in
    /// tree order and particles in leaf order. Boundary particles only with `rigidCallback` set; reaching a fluid
    /// particle with an empty `fluidCallback` throws std::bad_function_call.
    void processNeighborsForPosition(const Math::vec3f& position, float radius, const FluidPointCallback& fluidCallback,
        const RigidPointCallback& rigidCallback, bool includeInactive) const;

    bool rigidsNeedNeighbors() const { return m_rigidsNeedNeighbors; }

    // Boundary-particle trees, chunks and volumes (bvh_collider_rigid.cpp, bvh_collider_rigid_densities.cpp).
    /// The own-level kernel sums of a cell whose tree was just built, its volume scales their inverses; every
    /// node flag word of the tree cleared; a full density pass requested. Without node chunks: "Chunk nodes were
    /// not initialized, forgot to call setupNodeChunkCache?".
    void computeInitialRigidDensities(RigidParticleSubsampling* subsampling, bool parallel);
    /// Adds to a lazily sampled cell's kernel sums the cells of its solid and level it has not merged yet.
    void updateAgnosticKernelSumsForLazySamplings(
        RigidParticleSubsampling* subsampling, std::vector<const ColliderObject*>& scratch);
    /// Marks the nodes of `node`'s subtree near the trees of moved rigid cells in `objects`.
    void markRigidNodesForDensityUpdate(RigidParticleSubsampling* subsampling, BVHNode* node, const AABB& box,
        const std::vector<const ColliderObject*>& objects);
    /// The volume scales of one chunk: own sums plus the weighted sums over nearby other solids, inverted.
    void updateRigidDensities(const RigidChunk& chunk, std::vector<const ColliderObject*>& scratch, bool optimized);
    /// The parts of updateRigidDensities before the reset and after the sums: the objects near the chunk into
    /// `objects` and the marking (optimized); the flags and the chunk's byte in m_rigidChunkMarks.
    void startRigidDensities(const RigidChunk& chunk, std::vector<const ColliderObject*>& objects, bool optimized);
    void finishRigidDensities(const RigidChunk& chunk, bool optimized);
    /// An optimized pass in pieces: selected chunk `i` started and split into at most `capacity` pieces
    /// (m_densityPieces), the last chunk split ordering all pieces (m_densityPieceOrder); then the piece of rank
    /// `rank` in that order (piece j of chunk j / capacity) summed and inverted; the chunk's last piece finishes it.
    void startRigidDensityPieces(std::size_t i, std::size_t capacity);
    void sumRigidDensityPiece(std::size_t rank, std::size_t capacity);
    /// Asks for the refit and speed measurement the cell's motion and rigid type need.
    void updateRefitAndMaxVelFlags(RigidParticleSubsampling* subsampling);
    /// Chunks and volumes void, a collider update requested (a solid's boundary particles were cleared).
    void invalidateCachedRigids()
    {
        m_updateRequired = true;
        m_rigidDensitiesDirty = true;
        m_rigidChunksDirty = true;
    }
    /// The chunk indices [begin, end) of the solid's relevant cells; (0, 0) when it has none.
    std::pair<std::uint64_t, std::uint64_t> getRigidChunkIndexRange(const ParticleRigid& rigid) const;
    /// The highest object-tree node on the path to the solid's first cell that holds only the solid's cells
    /// (no more than its first level has), else the leaf holding that cell; null without one.
    BVHNode* findNodeForRigid(SphRigid* rigid);
    /// The tree over the active cells with its dynamic-solid masks, while lazily sampled cells exist.
    void onUpdatedActiveRigidSamplings() override;

    /// The density-update flag byte of a node of the cell's tree. The bytes live in the cell, at a slot per node
    /// that `computeInitialRigidDensities` writes into the node's user word: a density pass stores flags while
    /// other threads read the boxes of the same nodes, and a flag beside the box would take the box's cache line
    /// from them at every store.
    static std::uint8_t& densityFlags(RigidParticleSubsampling& cell, const BVHNode& node);
    static std::uint8_t densityFlags(const RigidParticleSubsampling& cell, const BVHNode& node);

    const std::vector<RigidChunk>& rigidChunks() const { return m_rigidChunks; }
    std::uint64_t numActiveRigidChunks() const { return m_numActiveRigidChunks; }
    std::int32_t rigidChunkSize() const { return m_rigidChunkSize; }
    std::uint64_t firstRigidSubsamplingIndex() const { return m_firstRigidSubsamplingIndex; }
    bool rigidRefitNeeded() const { return m_rigidRefitNeeded; }
    bool hasRbpsSamplings() const { return m_hasRbpsSamplings; }
    std::uint64_t updateCounter() const { return m_updateCounter; }
    const SubsamplingBVH& subsamplingBVH() const { return m_subsamplingBVH; }

    /// Tree updates without any relevance change after which lazily sampled cells may lose their particles.
    static constexpr std::uint64_t kRelevanceDeactivationUpdates = 512;

protected:
    /// Forces the fluid trees to be rebuilt: the fluids' collider status and reuse data are reset, and the active
    /// cells are forgotten.
    void resetSpecificContent() override;
    /// No lazily sampled cell relevant or active, and the count of updates without a change from 0 again.
    void restartLazySampling() override;
    /// The tree update of the step, then the boundary-particle densities; true.
    bool constructGrid(double time, bool mpiUpdate) override;
    /// Fills the neighbour lists: the fluids', then, when some boundary-particle cell needs them, the cells'.
    void collisionQuery(double time) override;
    /// Sets up the exchange of the fluids' border particles with the neighbouring MPI workers.
    void setupFluidMpiSynchronization(double time);
    /// Every pool rewound, spare blocks trimmed to twice those used by the last query and dealt out evenly.
    void rebalanceNeighborPools();

    // Set from parallel tasks (tree builds of lazily sampled cells), read after their barrier.
    std::atomic<bool> m_rigidDensitiesDirty = true;
    bool m_forceFluidRebuild = false;
    bool m_rigidDensityUpdateRequested = false;
    double m_taskThreadRatio = 10.0;
    double m_maxBVHReuseTime = kDefaultMaxBVHReuseTime;
    std::int32_t m_maxBVHReuseCount = 10;
    std::uint64_t m_firstRigidSubsamplingIndex = 0;
    std::uint64_t m_numActiveRigidChunks = 0;
    std::int32_t m_rigidChunkSize = 0;
    std::atomic<bool> m_rigidChunksDirty = false;
    std::atomic<bool> m_rigidRefitNeeded = false;
    bool m_rigidsNeedNeighbors = false;
    /// The chunks of the boundary-particle trees; the first m_numActiveRigidChunks belong to active cells.
    std::vector<RigidChunk> m_rigidChunks;
    ObjectBVH m_objectBVH { kObjectTreePrelinkDepth };
    std::vector<std::unique_ptr<ColliderObject>> m_fluidObjects;
    bool m_hasRbpsSamplings = false;
    std::uint64_t m_updateCounter = 0;
    SubsamplingBVH m_subsamplingBVH { kObjectTreePrelinkDepth };
    /// Lazily sampled cells waiting for their particles, most relevant first; kept between steps for its capacity.
    std::vector<RigidParticleSubsampling*> m_lazyCandidates;
    /// The chunks of the running marking or optimized density pass and the marking objects near one cell; kept
    /// between steps for their capacity.
    std::vector<std::uint32_t> m_densityUpdateChunks;
    std::vector<const ColliderObject*> m_densityUpdateObjects;
    /// One byte per rigid chunk: kChunkCarriesMarks while its root may carry density marks (set where marks are
    /// made, rewritten by every pass over the chunk, rebuilt from the roots with the chunks), kChunkSelected
    /// only inside a selection (selectRigidChunks).
    std::vector<std::uint8_t> m_rigidChunkMarks;
    static constexpr std::uint8_t kChunkCarriesMarks = 1;
    static constexpr std::uint8_t kChunkSelected = 2;
    /// The object lists of the density passes' threads; kept between steps for their capacity.
    std::vector<std::vector<const ColliderObject*>> m_densityScratch;
    /// An optimized pass in pieces: the objects near each selected chunk, the chunks' pieces (null where a chunk
    /// has fewer) with their entered leaves (0 there) and the order their sums are claimed in, the pieces of each
    /// chunk still summing and the chunks still to be split; kept between steps for their capacity.
    std::vector<std::vector<const ColliderObject*>> m_densityChunkObjects;
    std::vector<const BVHNode*> m_densityPieces;
    std::vector<std::uint32_t> m_densityPieceLeaves;
    std::vector<std::uint32_t> m_densityPieceOrder;
    std::vector<std::uint32_t> m_densityPiecesLeft;
    std::uint32_t m_densityStartsLeft = 0;
    PerThreadMemoryPool m_neighborPools;
    // Owned by the scene's statistics; null until registerStatistics.
    StatisticRegisterItemBase* m_statCountingDeleted = nullptr;
    StatisticRegisterItemBase* m_statInnerNodes = nullptr;
    StatisticRegisterItemBase* m_statLeafNodes = nullptr;
    StatisticRegisterItemBase* m_statParticlesPerLeaf = nullptr;
    StatisticRegisterItemBase* m_statInsertingFluids = nullptr;
    StatisticRegisterItemBase* m_statRigidProximities = nullptr;
    StatisticRegisterItemBase* m_statRigidMarking = nullptr;
    StatisticRegisterItemBase* m_statInsertingRigids = nullptr;
    StatisticRegisterItemBase* m_statObjectBVH = nullptr;
    StatisticRegisterItemBase* m_statLazyUpdate = nullptr;
    StatisticRegisterItemBase* m_statFluidCollisionQuery = nullptr;
    StatisticRegisterItemBase* m_statRigidCollisionQuery = nullptr;

    // The boundary-particle steps of the tree update and of the collision query (bvh_collider_rigid.cpp, the
    // volumes' marking and passes in bvh_collider_rigid_densities.cpp); each does nothing while no cell is active.
    /// Generates and activates the lazily sampled cells near fluids and other solids.
    void updateLazyRigidSampling(double time, bool mpiSynchronization);
    void markAllRigidsForDensityUpdate();
    /// The trees of the always-sampled cells, with their neighbour needs folded into m_rigidsNeedNeighbors.
    void updateRigidBVHs();
    void updateRigidBVH(unsigned int index);
    /// The trees of the active lazily sampled cells, in parallel, their needs ORed into m_rigidsNeedNeighbors.
    void updateLazyRigidBVHs();
    void updateRigidChunks();
    void refitRigidBVs();
    void updateAllRigidDensities();
    /// Into m_densityUpdateChunks, in index order, the active chunks that come within reach of a rigid cell the
    /// marking would not skip, found by a descent of their cell's tree from its root: those the marking can
    /// change; `withMarks` adds those whose root may carry marks (m_rigidChunkMarks): those a density pass can
    /// change.
    void selectRigidChunks(bool withMarks);
    /// Records in m_rigidChunkMarks that the chunks of `subsampling` overlapping `node`'s range carry marks when
    /// `node` carries one; a search over the cell's chunks.
    void noteRigidChunkMarks(const RigidParticleSubsampling* subsampling, const BVHNode* node);
    /// The per-thread object lists of a density pass with `threads` threads.
    std::vector<std::vector<const ColliderObject*>>& densityScratch(int threads);
    /// The lists of the cells that need neighbours, over the active rigid chunks.
    void rigidCollisionQuery();
    /// The tree update of one lazily sampled cell, serial: safe for different cells at once.
    void updateLazyRigidBVH(RigidParticleSubsampling* subsampling);
    /// Clearance of a lazily sampled cell to the fluids and other solids; true when the cell is relevant now.
    bool testRigidRelevance(RigidParticleSubsampling* cell) const;

private:
    /// The per-chunk step of findAndStoreNeighbors.
    struct ThreadLocalData;
    void findAndStoreNeighborsInChunk(const ParticleChunk& chunk, ThreadLocalData& local) const;
    /// The node data of the object tree: OR of the object masks and largest query radius below each node.
    void updateObjectTreeNodeData();
    /// The object-tree walk of the three object queries.
    template <class Accept>
    void collectObjectsInAABB(
        const AABB& box, std::vector<const ColliderObject*>* out, const FilterMask& mask, const Accept& accept) const;

    std::array<StatisticRegisterItemBase*, kNumStatistics> statisticItems() const;
    std::array<StatisticRegisterItemBase**, kNumStatistics> statisticMembers();
};

/// The largest neighbour query radius below an object-tree node, kept in its user word.
inline float objectNodeRadius(const BVHNode& node)
{
    return std::bit_cast<float>(node.m_userData);
}

template <class Callback>
void BVHCollider::traverseCollidingObjectLeaves(
    const AABB& box, float radius, const FilterMask& mask, bool includeFlagged, const Callback& callback) const
{
    const BVHNode* root = m_objectBVH.root();
    if (root->numElements() == 0)
        return;
    const auto visit = [&](const auto& self, const BVHNode* node) -> void {
        for (;;) {
            const float nodeRadius = objectNodeRadius(*node);
            const float margin = nodeRadius > radius ? nodeRadius : radius;
            const AABB& n = node->m_aabb;
            for (int axis = 0; axis < 3; ++axis)
                if (!(n.max()[axis] + margin >= box.min()[axis]) || !(box.max()[axis] >= n.min()[axis] - margin))
                    return;
            if (!mask.passes(node->m_mask))
                return;
            if (node->isInner()) {
                self(self, node->m_left);
                node = node->m_right;
                continue;
            }
            for (std::uint32_t k = node->m_begin; k < node->m_end; ++k) {
                const ColliderObject* object = m_objectBVH.m_container.m_objects[k];
                if (!mask.passes(object->m_object->objectMask()))
                    continue;
                if (!includeFlagged && object->m_isInactive)
                    continue;
                callback(object);
            }
            return;
        }
    };
    visit(visit, root);
}

template <class Tree>
unsigned long BVHCollider::treeMemoryEstimate(const Tree& tree)
{
    using Node = typename decltype(tree.m_nodes)::value_type;
    using Pool = typename Tree::NodePool;
    std::size_t bytes = tree.m_nodes.capacity() * sizeof(Node) + tree.m_nodeChunks.capacity() * sizeof(Node*);
    for (const Pool& pool : tree.m_nodePool) {
        bytes += pool.blocks().size() * sizeof(typename Pool::Block);
        for (const auto& block : pool.blocks())
            bytes += block.capacity() * sizeof(Node);
    }
    bytes += static_cast<std::size_t>(tree.m_nodePool.capacity()) * sizeof(Pool);
    return static_cast<unsigned long>(bytes);
}

} // namespace Merix::Core
