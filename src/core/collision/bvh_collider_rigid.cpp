// The boundary-particle steps of the BVH collider's tree update and collision query: lazy sampling of the
// solids' cells by relevance, the cells' trees (re-sort and build, or refit), their chunks, and the volumes of
// the boundary particles where solids touch. While no cell is active each step does nothing.

#include "core/parallel/omp_wrappers.h"
#include "core/parallel/op_list.h"
#include "core/parallel/sort.h"
#include "core/parallel/wait_policy.h"
#include "core/solids/rigid_particle_subsampling.h"
#include "core/solids/sph_rigid.h"
#include "core/solids/uniform_rigid_sampling.h"
#include "core/solvers/particle_solver.h"
#include "core/spatial/bvh_collider.h"
#include "core/spatial/bvh_collider_rigid_kernels.h"
#include "core/spatial/collider_object.h"
#include "core/spatial/particle_bvh_factory.h"
#include "core/spatial/particle_bvh_queries.h"
#include "core/statistics/scoped_performance_timing.h"
#include "core/statistics/statistic_register_item_base.h"
#include "core/utility/inline_singleton.h"
#include "core/utility/precise_timer.h"
#include "core/workers/mpi_world.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>

namespace Merix::Core {

namespace {

namespace Queries = ParticleBVHQueries;
using float4 = Math::simd_float4;

/// Node-pool blocks and single-thread threshold of the builds of always-sampled cells.
constexpr std::size_t kRigidTreeBlockSize = 4096;
constexpr std::uint64_t kRigidTreeMinParallelTasks = 1;
/// The same for the serial builds of lazily sampled cells.
constexpr std::size_t kLazyTreeBlockSize = 512;
/// Lower corner of cell (0, 0, 0) of the Morton grid, shared with the fluids.
constexpr float kRigidGridOrigin = -10.0f;
/// Node chunks per thread of the cells' trees.
constexpr float kRigidNodeChunkRatio = 10.0f;
/// Chunk size of the rigid chunks below this many boundary particles in all, and its largest value.
constexpr std::uint32_t kMinRigidChunkSize = 128;
constexpr std::uint32_t kMaxRigidChunkSize = 2048;
constexpr std::uint32_t kRigidChunkSizeLimit = 262143;
/// Lazy sampling thresholds.
constexpr std::size_t kProximityParallelThreshold = 32;
constexpr float kCandidateMetricLimit = 0.99f;
constexpr float kRelevantMetric = 0.25f;
constexpr float kSizeVolumeFactor = 1.2f;
/// Work items of a density pass that the calling thread runs alone. Threads that sleep between regions must be
/// woken for every team, which costs more than the work of a dozen marked chunks (rigid_density_bench: ten
/// chunks of a touching contact take about 0.15 ms on one thread, a woken team of fifteen about 0.3 ms).
constexpr std::size_t kInlineDensityItems = 2;
constexpr std::size_t kInlineDensityItemsSleepingTeam = 16;
/// Pieces of one chunk at most when an optimized pass splits its chunks for a larger team.
constexpr std::size_t kMaxDensityPieces = 8;

std::size_t inlineDensityItems()
{
    return OMP::teamSleepsBetweenRegions() ? kInlineDensityItemsSleepingTeam : kInlineDensityItems;
}

/// The team of a density pass over `items` work items.
int densityPassThreads(std::size_t items)
{
    return items <= inlineDensityItems() ? 1 : std::max(1, OMP::get_max_threads());
}
constexpr std::uint16_t kAllDensityFlags
    = BVHCollider::DensityFlagVisited | BVHCollider::DensityFlagMarked | BVHCollider::DensityFlagComplete;

using RigidDensityKernels::kernelValue;
using RigidDensityKernels::kernelValue4;

inline float horizontalSum(float4 v)
{
    alignas(16) float lanes[4];
    _mm_store_ps(lanes, v.m_Value);
    return (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]);
}

/// The weight σ̂·W(r·(1/h)) of one pair at squared distance d2.
struct KernelWeight
{
    float m_invSupport;
    float m_norm;

    float operator()(float d2) const { return m_norm * kernelValue(std::sqrt(d2) * m_invSupport); }
};

KernelWeight kernelOf(const RigidParticleSubsampling& cell)
{
    return { cell.sampling()->invSupportRadius(), cell.sampling()->kernelNorm() };
}

/// Adds the four-lane kernel sum of a block, times `m_scale`, to the first tree's particle; only its own particles
/// are written. Lanes are not tested against the radius one by one: W is zero beyond it.
struct KernelSumReporter
{
    float* m_sums;
    float4 m_invSupport;
    float4 m_norm;
    float4 m_ratio;

    void operator()(
        std::uint32_t a, std::uint32_t, std::uint32_t, float4 d2, const Queries::vec3f4&, const Queries::vec3f4&) const
    {
        m_sums[a] += horizontalSum((kernelValue4(sqrt(d2) * m_invSupport) * m_norm) * m_ratio);
    }
};

KernelSumReporter kernelSumReporter(RigidParticleSubsampling& cell, float* sums, float ratio)
{
    return { sums, cell.sampling()->invSupportRadius4(), cell.sampling()->kernelNorm4(), float4(ratio) };
}

const Math::vec3f* cellPositions(const RigidParticleSubsampling& cell)
{
    return cell.particlesConst()->getTypedBuffer<Math::vec3f>("Position")->typedData();
}

RigidParticleSubsampling* cellOf(const ColliderObject* object)
{
    return static_cast<RigidParticleSubsampling*>(object->m_object);
}

ParticleProvider::FilterMask levelFilter(const RigidParticleSubsampling& cell)
{
    const auto bit = static_cast<std::uint32_t>(std::uint64_t { 64 } << cell.sampling()->levelIndex());
    return { bit, 0u };
}

AABB widened(const AABB& box, float margin)
{
    const Math::vec3f m(margin, margin, margin);
    return AABB(box.min() - m, box.max() + m);
}

bool overlapsClosedBox(const AABB& a, const AABB& b)
{
    return Queries::overlapsWithMargin(a, b, 0.0f);
}

constexpr std::uint16_t kPendingDensityFlags = BVHCollider::DensityFlagVisited | BVHCollider::DensityFlagMarked;

/// The flag slot of a node of a cell's tree: a leaf at twice its first element, an inner node one below twice
/// its split. Leaves hold disjoint non-empty ranges and splits lie strictly inside, so the slots are distinct,
/// and a subtree over [b, e) uses only slots in [2b - 1, 2e): the flags of a chunk are one block of bytes.
std::uint32_t densitySlot(const BVHNode* node)
{
    return node->isInner() ? 2 * node->m_left->m_end - 1 : 2 * node->m_begin;
}

/// One flag byte per slot of the tree over `elements` particles (an empty tree still has its root).
std::size_t densitySlotCount(std::uint32_t elements)
{
    return std::max<std::size_t>(1, 2 * static_cast<std::size_t>(elements));
}

/// The flag bytes of a cell's tree, looked up through the slot in each node's user word.
struct DensityFlagBytes
{
    std::uint8_t* m_bytes;

    std::uint8_t& operator()(const BVHNode* node) const { return m_bytes[node->m_userData]; }
};

DensityFlagBytes flagBytesOf(RigidParticleSubsampling& cell)
{
    return { cell.m_densityFlags.data() };
}

/// An emptied tree: its root alone, unflagged.
void resetDensitySlots(RigidParticleSubsampling& cell)
{
    cell.colliderObject()->m_bvh.root()->m_userData = 0;
    cell.m_densityFlags.assign(1, 0);
}

/// Slots and cleared flags for a tree the initial sums have not numbered: a cell's new tree before its first
/// build, or one changed by other means. A numbered tree keeps its flags.
void ensureDensitySlots(RigidParticleSubsampling& cell)
{
    BVHNode* root = cell.colliderObject()->m_bvh.root();
    const std::size_t count = densitySlotCount(root->numElements());
    if (cell.m_densityFlags.size() == count)
        return;
    ParticleBVH::postOrderTraversal(
        root, [](BVHNode* node) { node->m_userData = densitySlot(node); }, [](const BVHNode*) { return true; });
    cell.m_densityFlags.assign(count, 0);
}

/// The chunks' mark bytes read from their roots: after the chunks were cut anew.
void rescanChunkMarks(
    const std::vector<BVHCollider::RigidChunk>& chunks, std::vector<std::uint8_t>& marks, std::uint8_t carriesMarks)
{
    marks.assign(chunks.size(), 0);
    for (std::size_t k = 0; k < chunks.size(); ++k)
        if ((BVHCollider::densityFlags(*chunks[k].m_subsampling, *chunks[k].m_node) & kPendingDensityFlags) != 0)
            marks[k] = carriesMarks;
}

/// Runs `f(k)` for the chunks k in [first, end), all of one cell, that share particles with `node`: a chunk root
/// gives its own chunk. The chunks of a cell cover its tree's particles left to right.
template <class F>
void forChunksSharing(const std::vector<BVHCollider::RigidChunk>& chunks, std::size_t first, std::size_t end,
    const BVHNode* node, const F& f)
{
    const auto begin = std::partition_point(chunks.begin() + static_cast<std::ptrdiff_t>(first),
        chunks.begin() + static_cast<std::ptrdiff_t>(end),
        [node](const BVHCollider::RigidChunk& chunk) { return chunk.m_node->m_end <= node->m_begin; });
    for (auto k = static_cast<std::size_t>(begin - chunks.begin());
         k < end && (chunks[k].m_node == node || chunks[k].m_node->m_begin < node->m_end); ++k)
        f(k);
}

/// Sets DensityFlagMarked on the nodes of `node`'s subtree near the trees of moved rigid cells in `objects`.
void markDensityNodes(RigidParticleSubsampling* cell, BVHNode* node, const std::vector<const ColliderObject*>& objects);

bool isInactive(const RigidParticleSubsampling& cell)
{
    return cell.baseRigid()->behavior() == Node::NodeState::inactive;
}

/// The Morton grid of a cell's re-sort: cells of twice the particle radius from (-10, -10, -10).
GenericGridDomain<float> rigidGrid(const RigidParticleSubsampling& cell)
{
    GenericGridDomain<float> domain {};
    domain.m_cellSize = static_cast<float>(2.0 * cell.particleRadius());
    domain.m_invCellSize = 1.0f / domain.m_cellSize;
    domain.m_origin = Math::vec3f(kRigidGridOrigin, kRigidGridOrigin, kRigidGridOrigin);
    return domain;
}

/// Particles whose "ID" has bit 31 set stay out of the tree.
bool keptById(const unsigned int* ids, std::uint64_t i)
{
    return static_cast<std::int32_t>(ids[i]) >= 0;
}

const unsigned int* idsOf(const RigidParticleSubsampling& cell)
{
    return cell.particlesConst()->getTypedBuffer<unsigned int>("ID")->typedData();
}

/// Rigid-body velocities at four points. Solids carry only a linear velocity until their rotation arrives, so the
/// four lanes are equal.
Math::vec<3, float4> rigidBodyVelocity4(const SphRigid& rigid)
{
    const Math::vec3d& v = rigid.objectVelocity();
    return Math::vec<3, float4>(
        float4(static_cast<float>(v[0])), float4(static_cast<float>(v[1])), float4(static_cast<float>(v[2])));
}

/// The largest speed over particles [begin, end), four at a time; lanes past the end repeat the group's first
/// particle, so exactly the range counts.
float measureMaxSpeed(const RigidParticleSubsampling& cell, std::uint32_t begin, std::uint32_t end)
{
    if (begin >= end)
        return 0.0f;
    const BufferSet::TypedBuffer<Math::vec3f>* velocityColumn
        = cell.particlesConst()->getTypedBuffer<Math::vec3f>("Velocity", true);
    const Math::vec3f* velocities
        = velocityColumn && velocityColumn->isEnabled() ? velocityColumn->typedData() : nullptr;
    float4 largest;
    if (velocities) {
        for (std::uint32_t group = begin; group < end; group += 4) {
            const std::uint32_t lanes = std::min<std::uint32_t>(4, end - group);
            alignas(16) float c[3][4];
            for (std::uint32_t k = 0; k < 4; ++k)
                for (int axis = 0; axis < 3; ++axis)
                    c[axis][k] = velocities[k < lanes ? group + k : group][axis];
            const float4 x(_mm_load_ps(c[0]));
            const float4 y(_mm_load_ps(c[1]));
            const float4 z(_mm_load_ps(c[2]));
            largest = max(largest, (x * x + y * y) + z * z);
        }
    } else {
        const Math::vec<3, float4> v = rigidBodyVelocity4(*cell.baseRigid());
        largest = (v[0] * v[0] + v[1] * v[1]) + v[2] * v[2];
    }
    alignas(16) float lanes[4];
    _mm_store_ps(lanes, largest.m_Value);
    return std::sqrt(std::max(std::max(lanes[0], lanes[1]), std::max(lanes[2], lanes[3])));
}

/// Pre-order: every node of the subtree gets `visit(node)`.
template <class Visit>
void forEachNode(BVHNode* node, const Visit& visit)
{
    for (;;) {
        visit(node);
        if (!node->isInner())
            return;
        forEachNode(node->m_left, visit);
        node = node->m_right;
    }
}

/// The unique ID of a cell's solid, the key of the grouping order of lazily sampled cells.
struct SolidIdOrder
{
    bool operator()(const RigidParticleSubsampling* a, const RigidParticleSubsampling* b) const
    {
        return a->baseRigid()->uniqueID() < b->baseRigid()->uniqueID();
    }
};

/// Cached relevance metrics compared in single precision.
struct RelevanceOrder
{
    bool operator()(const RigidParticleSubsampling* a, const RigidParticleSubsampling* b) const
    {
        return static_cast<float>(a->relevanceMetric()) < static_cast<float>(b->relevanceMetric());
    }
};

/// A new tree of a cell gets the next stamp (`ColliderObject::m_treeStamp`); cells are rebuilt from several
/// threads at once with lazy sampling.
void stampNewTree(ColliderObject& object)
{
    static std::atomic<std::uint64_t> lastStamp = 0;
    object.m_treeStamp = lastStamp.fetch_add(1, std::memory_order_relaxed) + 1;
}

std::uint32_t sortThreads()
{
    return Sort::roundThreadCount(static_cast<std::uint32_t>(std::max(1, OMP::get_max_threads())));
}

void logRigidTiming(StatisticRegisterItemBase* item, std::chrono::system_clock::time_point start)
{
    if (!item)
        return;
    item->updateForAverageReduction();
    item->logFloat(static_cast<float>(PreciseTimer::getTimeSince(start)));
}

} // namespace

// Lazy sampling.

bool BVHCollider::testRigidRelevance(RigidParticleSubsampling* cell) const
{
    const float cellRadius = cell->m_regionRadius;
    float clearance = 4.0f * cellRadius * 1.01f;
    cell->updateQueryFlags();
    const Math::vec3f centre = cell->leafCenter();
    const double levelSupport = cell->sampling()->getSpacing() * cell->sampling()->kernelRadiusFactor();
    const std::size_t numFluids = std::min(m_fluids.size(), m_fluidObjects.size());
    for (std::size_t i = 0; i < numFluids && clearance >= 1e-6f; ++i) {
        ParticleSolver* fluid = m_fluids[i];
        const ParticleBVH& tree = m_fluidObjects[i]->m_bvh;
        if (fluid->m_isMpiRemoteObject || tree.root()->numElements() == 0
            || !fluid->getStoredNeighborsFilterMask().passes(cell->objectMask()))
            continue;
        const auto c = static_cast<float>(fluid->supportRadius() + cellRadius + levelSupport);
        const float reach = clearance + c;
        ClosestLeafResult nearest(reach * reach);
        tree.getClosestLeaf(tree.root(), centre, nearest, ClosestLeafResult::kNoIndex);
        if (nearest.found())
            clearance = std::min(clearance, std::sqrt(nearest.m_squaredDistance) - c);
    }

    if (m_hasRbpsSamplings) {
        float d = clearance;
        const auto e = static_cast<float>(2.0 * levelSupport + static_cast<double>(cellRadius));
        float reach = d + e;
        const int a = 1 - rigidSamplingRBPSMask(cell);
        const std::vector<const RigidParticleSubsampling*>& cells = m_subsamplingBVH.m_container.m_elements;
        SubsamplingBVH::traverseBucketsOrderedByDistance(
            m_subsamplingBVH.root(), centre,
            [&](const BVHNode* leaf) {
                for (std::uint32_t j = leaf->m_begin; j < leaf->m_end; ++j) {
                    const RigidParticleSubsampling* other = cells[j];
                    if (other->baseRigid() == cell->baseRigid() || (a & rigidSamplingRBPSMask(other)) != a)
                        continue;
                    float g = std::max(0.0f, (other->leafCenter() - centre).length() - other->m_regionRadius);
                    g = std::min(g, reach);
                    reach = g;
                    d = std::min(d, g - e);
                }
            },
            [&](const BVHNode* node) {
                if (a == 1 && !(d > 0.0f && (node->m_mask & 1u) != 0))
                    return false;
                return SubsamplingBVH::squaredDistance(node->m_aabb, centre) < reach * reach;
            });
        clearance = d;
    }

    cell->m_nearestExternalDistance = clearance;
    cell->updateCachedRelevanceMetric();
    return cell->evaluateRelevanceMetric(static_cast<float>(cell->relevanceMetric()));
}

void BVHCollider::updateLazyRigidSampling(double, bool mpiSynchronization)
{
    MPI::World* world = MPI::World::Instance();
    const bool distributed = world->implementation().supportsDistributedComputation();
    const std::size_t numLazy = m_numLazyActiveRigidSamplings;
    if (!distributed || mpiSynchronization || world->ownNodeIndex() == 0) {
        if (m_hasRbpsSamplings)
            m_subsamplingBVH.recomputeBoundingVolumes();

        // Proximity: how many lazily sampled cells change their relevance.
        const auto start = std::chrono::system_clock::now();
        std::uint64_t numChanged = 0;
        if (numLazy > 0) {
            const auto create = [](int) { return std::uint64_t { 0 }; };
            ParallelUtils::OpList<unsigned char, decltype(create)> list(
                numLazy > kProximityParallelThreshold ? OMP::get_max_threads() : 1, create);
            list.mapWithLocalData(
                numLazy,
                [this](std::size_t i, std::uint64_t& changed) {
                    RigidParticleSubsampling* cell = m_activeRigidSamplings[i];
                    const bool relevant = testRigidRelevance(cell);
                    if (relevant || m_updateCounter > kRelevanceDeactivationUpdates)
                        changed += relevant != cell->isRelevant() ? 1u : 0u;
                },
                ParallelUtils::ScheduleHints::dynamic(kProximityParallelThreshold));
            list.addFold(
                [&numChanged](std::uint64_t& changed) { numChanged += changed; }, ParallelUtils::FoldUnordered);
            list.execute();
        }
        if (mpiSynchronization) {
            std::uint64_t total = 0;
            const auto future
                = world->queueReduceGlobally(numChanged, total, [](std::uint64_t a, std::uint64_t b) { return a + b; });
            world->waitForMessagesImpl(future, "Reducing numRigidsNeedSampling");
            numChanged = total;
        }
        logRigidTiming(m_statRigidProximities, start);

        if (numChanged == 0) {
            ++m_updateCounter;
        } else {
            m_updateCounter = 0;
            // Candidates: cells without particles that may become relevant, in block order.
            m_lazyCandidates.clear();
            for (std::size_t i = 0; i < numLazy; ++i) {
                RigidParticleSubsampling* cell = m_activeRigidSamplings[i];
                if (!cell->isGenerated() && static_cast<float>(cell->relevanceMetric()) < kCandidateMetricLimit)
                    m_lazyCandidates.push_back(cell);
            }
            InlineSingleton<Sort>::Instance().sort(
                m_lazyCandidates.begin(), m_lazyCandidates.end(), sortThreads(), RelevanceOrder {});
            // Every cell at or below the threshold, topped up to two per thread with the next ones.
            const auto firstIrrelevant = std::find_if(
                m_lazyCandidates.begin(), m_lazyCandidates.end(), [](const RigidParticleSubsampling* cell) {
                    return static_cast<float>(cell->relevanceMetric()) > kRelevantMetric;
                });
            std::size_t numGenerated = static_cast<std::size_t>(firstIrrelevant - m_lazyCandidates.begin());
            const auto topUp = static_cast<std::size_t>(2 * std::max(1, OMP::get_max_threads()));
            if (numGenerated > 0)
                while (numGenerated < topUp && numGenerated < m_lazyCandidates.size())
                    ++numGenerated;

            // Across workers every one takes part, also with nothing to generate, and each cell is generated once.
            const bool acrossWorkers = mpiSynchronization && distributed;
            if (acrossWorkers)
                SphRigid::generateSamplingsViaMPI(
                    sceneContext(), m_lazyCandidates.data(), m_lazyCandidates.data() + numGenerated);
            const auto create = [](int) { return UniformRigidSampling::CachedSamplingResources {}; };
            ParallelUtils::OpList<unsigned char, decltype(create)> list(OMP::get_max_threads(), create);
            if (numGenerated > 0 && !acrossWorkers)
                list.mapWithLocalData(
                    numGenerated,
                    [this](std::size_t i, UniformRigidSampling::CachedSamplingResources& resources) {
                        RigidParticleSubsampling* cell = m_lazyCandidates[i];
                        cell->baseRigid()->generateBoundarySamplingForSubrigid(cell, resources);
                    },
                    ParallelUtils::ScheduleHints::dynamic(1));
            list.mapWithLocalData(
                numLazy,
                [this](std::size_t i, UniformRigidSampling::CachedSamplingResources&) {
                    RigidParticleSubsampling* cell = m_activeRigidSamplings[i];
                    const bool wasRelevant = cell->isRelevant();
                    const bool relevant = kRelevantMetric >= static_cast<float>(cell->relevanceMetric());
                    cell->setRelevant(relevant);
                    if (!relevant)
                        return;
                    cell->ensureHasColliderObject();
                    if (!wasRelevant)
                        cell->postProcessParticleGeneration(false);
                },
                ParallelUtils::ScheduleHints::dynamic(1));
            if (!m_rigids.empty())
                list.mapWithLocalData(
                    m_rigids.size(), [this](std::size_t i, UniformRigidSampling::CachedSamplingResources&) {
                        m_rigids[i]->updateRelevantSubsamplingsByCollider();
                    });
            list.execute();
            m_activeRigidSamplingsChanged = true;
        }
    }

    if (!m_activeRigidSamplingsChanged)
        return;
    // The relevant lazily sampled cells with particles go behind the others, grouped by solid.
    const auto lazyBegin = m_activeRigidSamplings.begin();
    const auto lazyEnd = lazyBegin + static_cast<std::ptrdiff_t>(std::min(numLazy, m_activeRigidSamplings.size()));
    const auto firstActive = std::partition(lazyBegin, lazyEnd,
        [](const RigidParticleSubsampling* cell) { return !(cell->isRelevant() && cell->getNumParticles() > 0); });
    m_firstRigidSubsamplingIndex = static_cast<std::uint64_t>(firstActive - lazyBegin);
    InlineSingleton<Sort>::Instance().sort(firstActive, lazyEnd, sortThreads(), SolidIdOrder {});
    m_activeRigidSamplingsChanged = false;
    m_rigidDensitiesDirty = true;
    m_rigidChunksDirty = true;
    m_rigidRefitNeeded = true;
    m_rigidDensityUpdateRequested = true;
}

void BVHCollider::onUpdatedActiveRigidSamplings()
{
    m_hasRbpsSamplings = false;
    if (m_numLazyActiveRigidSamplings == 0)
        return;
    std::vector<const RigidParticleSubsampling*>& cells = m_subsamplingBVH.m_container.m_elements;
    cells.assign(m_activeRigidSamplings.begin(), m_activeRigidSamplings.end());
    m_hasRbpsSamplings = std::any_of(cells.begin(), cells.end(),
        [](const RigidParticleSubsampling* cell) { return rigidSamplingRBPSMask(cell) == 1; });
    if (!m_hasRbpsSamplings)
        return;
    m_subsamplingBVH.buildBVH(SubsamplingBVH::ThreadedBuildInterface(kRigidTreeBlockSize, kRigidTreeMinParallelTasks));
    SubsamplingBVH::postOrderTraversal(
        m_subsamplingBVH.root(),
        [&cells](BVHNode* node) {
            std::uint16_t mask = 0;
            if (node->isInner()) {
                mask = static_cast<std::uint16_t>(node->m_left->m_mask | node->m_right->m_mask);
            } else {
                for (std::uint32_t k = node->m_begin; k < node->m_end; ++k)
                    mask = static_cast<std::uint16_t>(mask | rigidSamplingRBPSMask(cells[k]));
            }
            node->m_mask = mask;
        },
        [](const BVHNode*) { return true; });
}

// Refit flags, chunks and lookups.

void BVHCollider::updateRefitAndMaxVelFlags(RigidParticleSubsampling* subsampling)
{
    ColliderObject* object = subsampling->colliderObject();
    if (!subsampling->m_positionsConsistent) {
        object->m_needsRefit = true;
        m_rigidRefitNeeded = true;
        if (!isInactive(*subsampling))
            object->m_needsMaxVelocityUpdate = true;
    }
    if (subsampling->baseRigid()->rigidType() == Rigid::stationary) {
        object->m_needsMaxVelocityUpdate = true;
        m_rigidRefitNeeded = true;
    }
}

void BVHCollider::updateRigidChunks()
{
    if (!m_rigidChunksDirty)
        return;
    const std::size_t first = std::min<std::size_t>(m_firstRigidSubsamplingIndex, m_activeRigidSamplings.size());
    const std::size_t count = m_activeRigidSamplings.size();
    std::uint32_t total = 0;
    for (std::size_t i = first; i < count; ++i)
        if (const ColliderObject* object = m_activeRigidSamplings[i]->colliderObject())
            total += object->m_bvh.root()->numElements();
    m_rigidChunkSize = static_cast<std::int32_t>(first == count || total <= kRigidChunkSizeLimit
            ? kMinRigidChunkSize
            : std::min(total >> 11, kMaxRigidChunkSize));
    m_rigidChunks.clear();

    const auto chunkSize = static_cast<std::uint32_t>(m_rigidChunkSize);
    const auto cut = [this, chunkSize](RigidParticleSubsampling* cell) {
        ColliderObject* object = cell->colliderObject();
        ensureDensitySlots(*cell);
        object->m_firstChunk = static_cast<std::int32_t>(m_rigidChunks.size());
        BVHNode* root = object->m_bvh.root();
        if (root->numElements() < chunkSize)
            m_rigidChunks.push_back({ cell, object, root, 0.0f });
        else
            ParticleBVH::traverseLeavesBySize(root, chunkSize, [&](BVHNode* node) {
                m_rigidChunks.push_back({ cell, object, node, 0.0f });
            });
        object->m_numChunks = static_cast<std::int32_t>(m_rigidChunks.size()) - object->m_firstChunk;
    };
    for (std::size_t i = first; i < count; ++i) {
        RigidParticleSubsampling* cell = m_activeRigidSamplings[i];
        ColliderObject* object = cell->colliderObject();
        if (!object)
            continue;
        object->m_isInactive = isInactive(*cell);
        if (!object->m_isInactive)
            cut(cell);
    }
    m_numActiveRigidChunks = m_rigidChunks.size();
    for (std::size_t i = first; i < count; ++i) {
        RigidParticleSubsampling* cell = m_activeRigidSamplings[i];
        if (cell->colliderObject() && cell->colliderObject()->m_isInactive)
            cut(cell);
    }
    rescanChunkMarks(m_rigidChunks, m_rigidChunkMarks, kChunkCarriesMarks);
    m_rigidChunksDirty = false;
}

void BVHCollider::refitRigidBVs()
{
    if (!m_rigidRefitNeeded)
        return;
    m_rigidRefitNeeded = false;
    const std::size_t first = std::min<std::size_t>(m_firstRigidSubsamplingIndex, m_activeRigidSamplings.size());
    const std::size_t count = m_activeRigidSamplings.size() - first;
    ParallelUtils::OpList<> list(OMP::get_max_threads());
    if (!m_rigidChunks.empty())
        list.map(
            m_rigidChunks.size(),
            [this](std::size_t i) {
                RigidChunk& chunk = m_rigidChunks[i];
                ColliderObject* object = chunk.m_colliderObject;
                if (object->m_needsRefit)
                    object->m_bvh.recomputeBoundingVolume(chunk.m_node);
                if (object->m_needsMaxVelocityUpdate)
                    chunk.m_maxSpeed
                        = measureMaxSpeed(*chunk.m_subsampling, chunk.m_node->m_begin, chunk.m_node->m_end);
            },
            ParallelUtils::ScheduleHints::dynamic(1));
    if (count > 0)
        list.map(
            count,
            [this, first](std::size_t i) {
                RigidParticleSubsampling* cell = m_activeRigidSamplings[first + i];
                ColliderObject* object = cell->colliderObject();
                if (!object)
                    return;
                if (object->m_needsRefit) {
                    object->m_needsRefit = false;
                    const auto chunkSize = static_cast<std::uint32_t>(m_rigidChunkSize);
                    ParticleBVH::postOrderTraversal(
                        object->m_bvh.root(),
                        [chunkSize](BVHNode* node) {
                            if (node->isInner() && node->numElements() >= chunkSize) {
                                node->m_aabb = node->m_left->m_aabb;
                                node->m_aabb.merge(node->m_right->m_aabb);
                            }
                        },
                        [chunkSize](
                            const BVHNode* node) { return node->isInner() && node->numElements() >= chunkSize; });
                }
                float speed = 0.0f;
                if (object->m_needsMaxVelocityUpdate) {
                    object->m_needsMaxVelocityUpdate = false;
                    for (std::int32_t k = 0; k < object->m_numChunks; ++k)
                        speed = std::max(
                            speed, m_rigidChunks[static_cast<std::size_t>(object->m_firstChunk + k)].m_maxSpeed);
                }
                cell->setMaxParticleSpeed(speed);
            },
            ParallelUtils::ScheduleHints::dynamic(1));
    list.execute();
}

std::pair<std::uint64_t, std::uint64_t> BVHCollider::getRigidChunkIndexRange(const ParticleRigid& rigid) const
{
    std::uint64_t begin = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t end = 0;
    for (const std::unique_ptr<UniformRigidSampling>& sampling : rigid.samplings()) {
        if (sampling->levelIndex() != 0 && !sampling->inUse())
            continue;
        for (std::size_t i = 0; i < sampling->numSubsamplings(); ++i) {
            const RigidParticleSubsampling* cell = sampling->getSubsampling(i);
            const ColliderObject* object = cell->colliderObject();
            // The relevance flag belongs to lazy sampling: the cells of other solids always count.
            const bool relevant = cell->isRelevant() || !cell->baseRigid()->usesLazySampling();
            if (!object || !relevant || cell->getNumParticles() == 0)
                continue;
            begin = std::min(begin, static_cast<std::uint64_t>(object->m_firstChunk));
            end = std::max(end,
                static_cast<std::uint64_t>(object->m_firstChunk) + static_cast<std::uint64_t>(object->m_numChunks));
        }
    }
    if (begin == std::numeric_limits<std::uint64_t>::max())
        return { 0, 0 };
    return { begin, end };
}

BVHNode* BVHCollider::findNodeForRigid(SphRigid* rigid)
{
    const UniformRigidSampling* level = rigid->samplings().front().get();
    if (level->numSubsamplings() == 0 || !level->getSubsampling(0)->colliderObject())
        return nullptr;
    const auto key = static_cast<std::uint32_t>(level->getSubsampling(0)->colliderObject()->m_objectIndex);
    const std::size_t limit = level->numSubsamplings();
    const std::vector<ColliderObject*>& objects = m_objectBVH.m_container.m_objects;
    BVHNode* node = m_objectBVH.root();
    for (;;) {
        if (!(node->m_begin < node->m_end && node->m_begin <= key && key < node->m_end))
            return nullptr;
        if (limit >= node->numElements() && objects[node->m_begin]->m_uniqueId == objects[node->m_end - 1]->m_uniqueId)
            return objects[node->m_begin]->m_uniqueId == rigid->uniqueID() ? node : nullptr;
        if (!node->isInner())
            return node;
        node = key < node->m_left->m_end ? node->m_left : node->m_right;
    }
}

// Trees of the cells.

void BVHCollider::updateRigidBVH(unsigned int index)
{
    RigidParticleSubsampling* cell = m_activeRigidSamplings[index];
    cell->ensureHasColliderObject();
    ColliderObject* object = cell->colliderObject();
    ParticleBVH& tree = object->m_bvh;

    if (!cell->requiresCollider()) {
        if (cell->m_neighborsCached) {
            tree.clear(true, kRigidTreeBlockSize);
            stampNewTree(*object);
            resetDensitySlots(*cell);
            cell->m_neighborsCached = false;
            cell->setSortingConsistentWithCollider(false, false);
            m_rigidChunksDirty = true;
            m_rigidDensitiesDirty = true;
            clearCachedNeighbors(cell);
        }
        return;
    }
    setRigidRelatedFlags(*cell);
    if (cell->m_sortingConsistent) {
        updateRefitAndMaxVelFlags(cell);
        return;
    }
    BufferSet& set = *cell->particles();
    const std::size_t count = set.numItems();
    if (count == 0) {
        tree.clear(false, kRigidTreeBlockSize);
        stampNewTree(*object);
        resetDensitySlots(*cell);
        tree.setupNodeChunkCache(kRigidNodeChunkRatio, 0);
        cell->m_neighborsCached = true;
        return;
    }

    // Morton re-sort; particles with ID bit 31 get the all-ones key and end behind the kept ones, also when the
    // sorting method does not sort.
    const unsigned int* ids = idsOf(*cell);
    const auto keep = [ids](std::uint64_t i, int, const uint2&) { return keptById(ids, i); };
    const auto [records, kept]
        = ParticleBVHFactory::reorderInDomain(&set, static_cast<std::uint32_t>(count), rigidGrid(*cell), true, keep);

    BVHParticleContainer& container = tree.m_container;
    container.m_sortedKeys = records;
    container.m_numElements = static_cast<std::uint32_t>(kept);
    container.m_positions.bind(set.getTypedBuffer<Math::vec3f>("objectSpacePosition"));
    tree.buildBVH(ParticleBVH::ThreadedBuildInterface(kRigidTreeBlockSize, kRigidTreeMinParallelTasks));
    stampNewTree(*object);
    container.m_positions.bind(set.getTypedBuffer<Math::vec3f>("Position"));
    tree.recomputeBoundingVolumes();
    object->m_needsRefit = false;

    computeInitialRigidDensities(cell, true);
    cell->m_neighborsCached = true;
    cell->setSortingConsistentWithCollider(true, false);
    m_rigidChunksDirty = true;
    if (!isInactive(*cell)) {
        m_rigidRefitNeeded = true;
        object->m_needsMaxVelocityUpdate = true;
    }
}

void BVHCollider::updateRigidBVHs()
{
    resetRigidRelatedFlags();
    m_rigidsNeedNeighbors = false;
    for (std::size_t i = m_numLazyActiveRigidSamplings; i < m_activeRigidSamplings.size(); ++i) {
        updateRigidBVH(static_cast<unsigned int>(i));
        RigidParticleSubsampling* cell = m_activeRigidSamplings[i];
        ColliderObject* object = cell->colliderObject();
        if (!object)
            continue;
        const bool needs = objectNeedsNeighbors(cell);
        object->m_needsNeighbors = needs;
        m_rigidsNeedNeighbors = m_rigidsNeedNeighbors || needs;
        if (!needs)
            cell->resizeNeighborLists(0);
    }
}

void BVHCollider::updateLazyRigidBVH(RigidParticleSubsampling* cell)
{
    if (cell->m_sortingConsistent) {
        updateRefitAndMaxVelFlags(cell);
        return;
    }
    ColliderObject* object = cell->colliderObject();
    ParticleBVH& tree = object->m_bvh;
    BufferSet& set = *cell->particles();
    const std::size_t count = set.numItems();

    // The same order as the parallel path, on this thread with a record list of its own.
    const GenericGridDomain<float> grid = rigidGrid(*cell);
    const unsigned int* ids = idsOf(*cell);
    const Math::vec3f* positions = cellPositions(*cell);
    uint2 records(count);
    std::size_t kept = 0;
    for (std::size_t i = 0; i < count; ++i) {
        records[i].ref = static_cast<std::uint32_t>(i);
        if (keptById(ids, i)) {
            records[i].id = ParticleBVHFactory::mortonKey(grid, positions[i]);
            ++kept;
        } else {
            records[i].id = ParticleBVHFactory::kLeftOutKey;
        }
    }
    std::sort(records.begin(), records.end(), PositionTieBreakOrder(positions));
    set.reorderItems(records, BufferSet::kFlagReordered, 0, false);

    BVHParticleContainer& container = tree.m_container;
    container.m_sortedKeys = &records;
    container.m_numElements = static_cast<std::uint32_t>(kept);
    container.m_positions.bind(set.getTypedBuffer<Math::vec3f>("objectSpacePosition"));
    tree.buildBVH(ParticleBVH::SingleThreadedBuildInterface(kLazyTreeBlockSize, 1));
    stampNewTree(*object);
    container.m_sortedKeys = nullptr;
    container.m_positions.bind(set.getTypedBuffer<Math::vec3f>("Position"));
    tree.recomputeBoundingVolume(tree.root());
    tree.setupNodeChunkCache(kRigidNodeChunkRatio, -1);

    object->m_needsRefit = false;
    m_rigidChunksDirty = true;
    cell->setSortingConsistentWithCollider(true, false);
    cell->m_neighborsCached = true;
    computeInitialRigidDensities(cell, false);
    cell->m_mergedNeighborCellIds.clear();
    if (!isInactive(*cell))
        object->m_needsMaxVelocityUpdate = true;
}

void BVHCollider::updateLazyRigidBVHs()
{
    const std::size_t first = std::min<std::size_t>(m_firstRigidSubsamplingIndex, m_numLazyActiveRigidSamplings);
    const std::size_t count = std::min(m_numLazyActiveRigidSamplings, m_activeRigidSamplings.size()) - first;
    if (count == 0)
        return;
    const auto create = [](int) { return false; };
    ParallelUtils::OpList<unsigned char, decltype(create)> list(OMP::get_max_threads(), create);
    list.mapWithLocalData(
        count,
        [this, first](std::size_t i, bool& needsNeighbors) {
            RigidParticleSubsampling* cell = m_activeRigidSamplings[first + i];
            cell->ensureHasColliderObject();
            updateLazyRigidBVH(cell);
            const bool needs = objectNeedsNeighbors(cell);
            cell->colliderObject()->m_needsNeighbors = needs;
            needsNeighbors = needsNeighbors || needs;
            if (!needs)
                cell->resizeNeighborLists(0);
        },
        ParallelUtils::ScheduleHints::dynamic(1));
    bool any = false;
    list.addFold([&any](bool& needs) { any = any || needs; }, ParallelUtils::FoldUnordered);
    list.execute();
    m_rigidsNeedNeighbors = m_rigidsNeedNeighbors || any;
}

// Boundary-particle volumes.

void BVHCollider::computeInitialRigidDensities(RigidParticleSubsampling* cell, bool parallel)
{
    ColliderObject* object = cell->colliderObject();
    ParticleBVH& tree = object->m_bvh;
    const std::vector<BVHNode*>& chunks = tree.nodeChunks();
    const float h = cell->neighborQueryRadius();
    const KernelWeight weight = kernelOf(*cell);
    const std::size_t count = cell->getNumParticles();
    float* sums = cell->kernelSums();
    float* scales = cell->volumeScales();
    const Math::vec3f* positions = cellPositions(*cell);
    BVHNode* root = tree.root();
    const KernelSumReporter crossReporter = kernelSumReporter(*cell, sums, 1.0f);
    cell->m_densityFlags.assign(densitySlotCount(root->numElements()), 0);

    ParallelUtils::OpList<> list(parallel ? OMP::get_max_threads() : 1);
    list.map(count, [sums, &weight](std::size_t i) { sums[i] = weight(0.0f); });
    if (!chunks.empty())
        list.map(
            chunks.size(),
            [&](std::size_t k) {
                BVHNode* chunk = chunks[k];
                Queries::findSelfCollidingParticles_Simd(chunk, positions, h,
                    Queries::makeSimdPairReporter(
                        [sums, &weight](std::uint32_t i, std::uint32_t j, float d2) {
                            const float w = weight(d2);
                            sums[i] += w;
                            sums[j] += w;
                        },
                        h * h));
                Queries::findCollidingParticles_Simd(chunk, positions, root, positions, h, crossReporter);
                forEachNode(chunk, [](BVHNode* node) { node->m_userData = densitySlot(node); });
            },
            ParallelUtils::ScheduleHints::dynamic(1));
    // The nodes above the chunks.
    const auto chunkSize = static_cast<std::uint32_t>(std::max<std::int32_t>(tree.m_nodeChunkSize, 0));
    list.addMaster([root, chunkSize] {
        ParticleBVH::postOrderTraversal(
            root, [](BVHNode* node) { node->m_userData = densitySlot(node); },
            [chunkSize](const BVHNode* node) { return node->numElements() >= chunkSize; });
    });
    list.map(count, [sums, scales](std::size_t i) { scales[i] = 1.0f / sums[i]; });
    list.execute();
    m_rigidDensitiesDirty = true;
}

void BVHCollider::updateAgnosticKernelSumsForLazySamplings(
    RigidParticleSubsampling* cell, std::vector<const ColliderObject*>& scratch)
{
    ColliderObject* own = cell->colliderObject();
    const BVHNode* root = own->m_bvh.root();
    const float h = cell->neighborQueryRadius();
    scratch.clear();
    findObjectsInAABB(widened(root->m_aabb, h), &scratch, levelFilter(*cell), own);
    float* sums = cell->kernelSums();
    const KernelWeight weight = kernelOf(*cell);
    const Math::vec3f* positions = cellPositions(*cell);
    std::vector<std::uint64_t>& merged = cell->m_mergedNeighborCellIds;
    const std::size_t numMerged = merged.size();
    for (const ColliderObject* object : scratch) {
        if (object->m_type != ColliderObject::RigidSubsamplingObject)
            continue;
        const RigidParticleSubsampling* other = cellOf(object);
        if (other->baseRigid() != cell->baseRigid())
            continue;
        const std::uint64_t id = other->cellIndex();
        if (std::binary_search(merged.begin(), merged.begin() + static_cast<std::ptrdiff_t>(numMerged), id))
            continue;
        merged.push_back(id);
        Queries::findCollidingParticles_Simd(root, positions, object->m_bvh.root(), cellPositions(*other), h,
            Queries::makeSimdPairReporter(
                [sums, &weight](std::uint32_t i, std::uint32_t, float d2) { sums[i] += weight(d2); }, h * h));
    }
    std::sort(merged.begin(), merged.end());
}

void BVHCollider::markAllRigidsForDensityUpdate()
{
    if (!m_optimizedDensityUpdate || m_rigidDensitiesDirty || m_numActiveRigidChunks == 0)
        return;
    // A chunk that no marking cell comes near gets no mark: only the others are visited.
    selectRigidChunks(false);
    if (m_densityUpdateChunks.empty())
        return;
    const int threads = densityPassThreads(m_densityUpdateChunks.size());
    std::vector<std::vector<const ColliderObject*>>& scratchLists = densityScratch(threads);
    const auto create = [&scratchLists](int t) { return &scratchLists[static_cast<std::size_t>(t)]; };
    ParallelUtils::OpList<unsigned char, decltype(create)> list(threads, create);
    list.mapWithLocalData(
        m_densityUpdateChunks.size(),
        [this](std::size_t i, std::vector<const ColliderObject*>* scratch) {
            const std::size_t k = m_densityUpdateChunks[i];
            const RigidChunk& chunk = m_rigidChunks[k];
            RigidParticleSubsampling* cell = chunk.m_subsampling;
            const AABB box = widened(chunk.m_node->m_aabb, cell->neighborQueryRadius());
            scratch->clear();
            findOtherSceneObjectsInAABB(box, scratch, levelFilter(*cell), cell->baseRigid()->uniqueID());
            markDensityNodes(cell, chunk.m_node, *scratch);
            if ((densityFlags(*cell, *chunk.m_node) & DensityFlagMarked) != 0)
                m_rigidChunkMarks[k] |= kChunkCarriesMarks;
        },
        ParallelUtils::ScheduleHints::dynamic(1));
    list.execute();
}

std::uint8_t& BVHCollider::densityFlags(RigidParticleSubsampling& cell, const BVHNode& node)
{
    return cell.m_densityFlags[node.m_userData];
}

std::uint8_t BVHCollider::densityFlags(const RigidParticleSubsampling& cell, const BVHNode& node)
{
    return cell.m_densityFlags[node.m_userData];
}

std::vector<std::vector<const ColliderObject*>>& BVHCollider::densityScratch(int threads)
{
    if (m_densityScratch.size() < static_cast<std::size_t>(threads))
        m_densityScratch.resize(static_cast<std::size_t>(threads));
    return m_densityScratch;
}

void BVHCollider::noteRigidChunkMarks(const RigidParticleSubsampling* cell, const BVHNode* node)
{
    const ColliderObject* object = cell->colliderObject();
    if ((densityFlags(*cell, *node) & DensityFlagMarked) == 0 || !object || object->m_firstChunk < 0
        || m_rigidChunkMarks.size() != m_rigidChunks.size())
        return;
    const auto first = static_cast<std::size_t>(object->m_firstChunk);
    const std::size_t end
        = std::min(first + static_cast<std::size_t>(std::max(object->m_numChunks, 0)), m_rigidChunks.size());
    if (first >= end)
        return;
    forChunksSharing(
        m_rigidChunks, first, end, node, [this](std::size_t k) { m_rigidChunkMarks[k] |= kChunkCarriesMarks; });
}

namespace {

/// The marking descents of one pair of trees: only flags of the own tree (X) change; a node carrying
/// DensityFlagComplete is neither marked nor descended.
struct DensityMarker
{
    float m_radius;
    float m_threshold;
    DensityFlagBytes m_flags;

    bool complete(const BVHNode* node) const { return (m_flags(node) & BVHCollider::DensityFlagComplete) != 0; }
    /// Stores only a new mark: the pass's own marking meets mostly nodes the step's marking flagged already, and
    /// the bytes of neighbouring chunks may share a line.
    void mark(const BVHNode* node) const
    {
        std::uint8_t& flags = m_flags(node);
        if ((flags & BVHCollider::DensityFlagMarked) == 0)
            flags |= BVHCollider::DensityFlagMarked;
    }
    bool overlaps(const BVHNode* a, const BVHNode* b) const
    {
        return Queries::overlapsWithMargin(a->m_aabb, b->m_aabb, m_radius);
    }

    void pairDescent(const BVHNode* x, const BVHNode* y) const
    {
        for (;;) {
            // A leaf of the own tree can only be marked, so once it is the descent has nothing left to do; the
            // pass's own marking meets mostly leaves that the step's marking flagged already.
            if (!x->isInner() && (m_flags(x) & BVHCollider::DensityFlagMarked) != 0)
                return;
            if (!overlaps(x, y) || complete(x))
                return;
            mark(x);
            if (!x->isInner())
                return;
            if (!y->isInner()) {
                pairDescent(x->m_left, y);
                x = x->m_right;
            } else {
                pairDescent(x->m_left, y->m_left);
                pairDescent(x->m_left, y->m_right);
                pairDescent(x->m_right, y->m_left);
                x = x->m_right;
                y = y->m_right;
            }
        }
    }

    /// Descends the larger operand (the other tree when `otherIsBig`, else the own subtree) against the smaller,
    /// marking the own node on the way, until the larger side's nodes fall below the volume threshold.
    void sizeDescent(const BVHNode* own, const BVHNode* other, bool otherIsBig) const
    {
        for (;;) {
            const BVHNode* big = otherIsBig ? other : own;
            if (!overlaps(big, otherIsBig ? own : other))
                return;
            if (Queries::boxVolume(big->m_aabb) < m_threshold) {
                pairDescent(own, other);
                return;
            }
            if (complete(own))
                return;
            mark(own);
            if (!big->isInner()) {
                pairDescent(own, other);
                return;
            }
            if (otherIsBig) {
                sizeDescent(own, other->m_left, true);
                other = other->m_right;
            } else {
                sizeDescent(own->m_left, other, false);
                own = own->m_right;
            }
        }
    }
};

void markDensityNodes(RigidParticleSubsampling* cell, BVHNode* node, const std::vector<const ColliderObject*>& objects)
{
    const float r = cell->neighborQueryRadius();
    const float ownVolume = Queries::boxVolume(node->m_aabb);
    const DensityFlagBytes flags = flagBytesOf(*cell);
    for (const ColliderObject* object : objects) {
        if (object->m_type != ColliderObject::RigidSubsamplingObject)
            continue;
        if (cell->m_positionsConsistent && cellOf(object)->m_positionsConsistent)
            continue;
        const BVHNode* other = object->m_bvh.root();
        const float otherVolume = Queries::boxVolume(other->m_aabb);
        if (otherVolume >= ownVolume)
            DensityMarker { r, kSizeVolumeFactor * ownVolume, flags }.sizeDescent(node, other, true);
        else
            DensityMarker { r, kSizeVolumeFactor * otherVolume, flags }.sizeDescent(node, other, false);
    }
}

/// Phase 1: volume scales back to the own sums on the taking-part leaves. Only an optimized pass reads the
/// visited bit, and it sets it on every node it enters; a full pass leaves the flags to its final clear. An
/// optimized pass in pieces stops at the `numPieces` nodes in `pieces`, whose subtrees their pieces reset: the same
/// nodes are entered and the same values written as by one walk.
void resetToOwnSums(const BVHNode* node, bool optimized, const AABB& fluidBox, const float* sums, float* scales,
    const DensityFlagBytes& flags, const BVHNode* const* pieces = nullptr, std::size_t numPieces = 0)
{
    for (;;) {
        if (numPieces != 0 && std::find(pieces, pieces + numPieces, node) != pieces + numPieces)
            return;
        if (optimized) {
            std::uint8_t& f = flags(node);
            if (!overlapsClosedBox(node->m_aabb, fluidBox) || (f & BVHCollider::DensityFlagMarked) == 0)
                return;
            f |= BVHCollider::DensityFlagVisited;
        }
        if (!node->isInner()) {
            for (std::uint32_t i = node->m_begin; i < node->m_end; ++i)
                scales[i] = sums[i];
            return;
        }
        resetToOwnSums(node->m_left, optimized, fluidBox, sums, scales, flags, pieces, numPieces);
        node = node->m_right;
    }
}

/// Phase 3: the accumulated sums inverted in place; an optimized pass clears the density bits of the leaves it
/// walks (a full pass clears its chunk's whole block of flags afterwards).
void invertSums(const BVHNode* node, bool optimized, float* scales, const DensityFlagBytes& flags)
{
    for (;;) {
        if (optimized && (flags(node) & BVHCollider::DensityFlagVisited) == 0)
            return;
        if (!node->isInner()) {
            for (std::uint32_t i = node->m_begin; i < node->m_end; ++i)
                scales[i] = 1.0f / scales[i];
            if (optimized)
                flags(node) = static_cast<std::uint8_t>(flags(node) & ~kAllDensityFlags);
            return;
        }
        invertSums(node->m_left, optimized, scales, flags);
        node = node->m_right;
    }
}

/// The density bits of every node of `node`'s subtree cleared, inner ones included, so that no stale mark outlives
/// a full pass: the subtree's slots are the block [2b, 2e - 1) of its range [b, e), and the slots in it that
/// belong to no node stay zero anyway.
void clearSubtreeFlags(const BVHNode* node, const DensityFlagBytes& flags)
{
    if (node->numElements() == 0) {
        flags(node) = 0;
        return;
    }
    std::memset(flags.m_bytes + 2 * static_cast<std::size_t>(node->m_begin), 0,
        2 * static_cast<std::size_t>(node->numElements()) - 1);
}

/// Phase 4 of an optimized pass: marks that stay (outside the fluid box) become complete, inner nodes keep
/// their mark only above marked leaves.
void normaliseFlags(const BVHNode* node, const DensityFlagBytes& flags)
{
    using C = BVHCollider;
    std::uint8_t& f = flags(node);
    const std::uint8_t m = f;
    const bool enter
        = (m & C::DensityFlagVisited) != 0 || ((m & C::DensityFlagMarked) != 0 && (m & C::DensityFlagComplete) == 0);
    if (!enter)
        return;
    if (!node->isInner()) {
        std::uint8_t result = m;
        if ((m & C::DensityFlagMarked) != 0)
            result |= C::DensityFlagComplete;
        f = static_cast<std::uint8_t>(result & ~C::DensityFlagVisited);
        return;
    }
    normaliseFlags(node->m_left, flags);
    normaliseFlags(node->m_right, flags);
    const std::uint8_t left = flags(node->m_left);
    const std::uint8_t right = flags(node->m_right);
    std::uint8_t result = f;
    if (((left | right) & C::DensityFlagMarked) == 0)
        result = static_cast<std::uint8_t>(result & ~C::DensityFlagMarked);
    if ((left & right & C::DensityFlagComplete) != 0)
        result |= C::DensityFlagComplete;
    else
        result = static_cast<std::uint8_t>(result & ~C::DensityFlagComplete);
    f = static_cast<std::uint8_t>(result & ~C::DensityFlagVisited);
}

/// Phase 2's walk of the own side when it is the larger: not into nodes the pass left out.
template <class Descend>
void walkOwnSide(const BVHNode* node, const BVHNode* small, float r, float threshold, bool optimized,
    const DensityFlagBytes& flags, const Descend& descend)
{
    for (;;) {
        if (!Queries::overlapsWithMargin(node->m_aabb, small->m_aabb, r))
            return;
        if (optimized && (flags(node) & BVHCollider::DensityFlagVisited) == 0)
            return;
        if (Queries::boxVolume(node->m_aabb) < threshold || !node->isInner()) {
            descend(node);
            return;
        }
        walkOwnSide(node->m_left, small, r, threshold, optimized, flags, descend);
        node = node->m_right;
    }
}

} // namespace

void BVHCollider::markRigidNodesForDensityUpdate(
    RigidParticleSubsampling* cell, BVHNode* node, const AABB&, const std::vector<const ColliderObject*>& objects)
{
    ensureDensitySlots(*cell);
    markDensityNodes(cell, node, objects);
    noteRigidChunkMarks(cell, node);
}

namespace {

/// Phase 2 of a density pass below `node` (a chunk root, or in an optimized pass a subtree of one whose reset is
/// done): the weighted sums over the other cells in `objects` added to the own sums. Every own leaf meets the
/// other trees' leaves in their left-to-right order and the pairs reached are those whose leaf boxes overlap,
/// whatever node of the chunk the walk starts from, so a chunk summed piece by piece gets its volumes bit for bit.
void addRigidPairSums(RigidParticleSubsampling& cell, const BVHNode* node,
    const std::vector<const ColliderObject*>& objects, bool optimized, const DensityFlagBytes& flags)
{
    const float h = cell.neighborQueryRadius();
    float* scales = cell.volumeScales();
    const Math::vec3f* positions = cellPositions(cell);
    const double ownVolume = cell.particleVolume();
    const float r2 = h * h;
    const bool wide = RigidDensityKernels::hasWideLeafPairs();
    for (const ColliderObject* object : objects) {
        if (object->m_type != ColliderObject::RigidSubsamplingObject)
            continue;
        const RigidParticleSubsampling* other = cellOf(object);
        const auto ratio = static_cast<float>(other->particleVolume() / ownVolume);
        const RigidDensityKernels::LeafPairSums terms { scales, cell.sampling()->invSupportRadius(),
            cell.sampling()->kernelNorm(), ratio };
        const Math::vec3f* otherPositions = cellPositions(*other);
        const auto veto = [optimized, flags](const BVHNode* x, const BVHNode*) {
            return optimized && (flags(x) & BVHCollider::DensityFlagVisited) == 0;
        };
        const auto leafPair = [&](const BVHNode* x, const BVHNode* y) {
            if (wide)
                RigidDensityKernels::addLeafPairSumsWide(x, y, positions, otherPositions, r2, terms);
            else
                RigidDensityKernels::addLeafPairSumsNarrow(x, y, positions, otherPositions, r2, terms);
        };
        const BVHNode* otherRoot = object->m_bvh.root();
        const float volume = Queries::boxVolume(node->m_aabb);
        const float otherVolume = Queries::boxVolume(otherRoot->m_aabb);
        if (volume <= otherVolume) {
            Queries::Detail::walkBigSide(otherRoot, node, h, kSizeVolumeFactor * volume, nullptr,
                [&](const BVHNode* n) { Queries::findCollidingLeaves(node, n, h, veto, leafPair); });
        } else {
            walkOwnSide(node, otherRoot, h, kSizeVolumeFactor * otherVolume, optimized, flags,
                [&](const BVHNode* n) { Queries::findCollidingLeaves(n, otherRoot, h, veto, leafPair); });
        }
    }
}

/// Leaves below `node` that the reset of an optimized pass enters (resetToOwnSums): under marked nodes only, all
/// of them touching the fluid box.
std::uint32_t resetLeafCount(const BVHNode* node, const AABB& fluidBox, const DensityFlagBytes& flags)
{
    std::uint32_t count = 0;
    for (;;) {
        if (!overlapsClosedBox(node->m_aabb, fluidBox) || (flags(node) & BVHCollider::DensityFlagMarked) == 0)
            return count;
        if (!node->isInner())
            return count + 1;
        count += resetLeafCount(node->m_left, fluidBox, flags);
        node = node->m_right;
    }
}

/// At most `capacity` disjoint subtrees of `root` that hold every leaf its reset will enter, made by splitting the
/// piece with the most such leaves, into `pieces` and their entered leaves into `leaves`; their number (0 when no
/// leaf will be entered).
std::size_t splitResetLeaves(const BVHNode* root, const AABB& fluidBox, const DensityFlagBytes& flags,
    std::size_t capacity, const BVHNode** pieces, std::uint32_t* leaves)
{
    std::uint32_t counts[kMaxDensityPieces];
    capacity = std::min(capacity, kMaxDensityPieces);
    const std::uint32_t total = resetLeafCount(root, fluidBox, flags);
    if (total == 0 || capacity == 0)
        return 0;
    pieces[0] = root;
    counts[0] = total;
    std::size_t n = 1;
    for (;;) {
        std::size_t best = n;
        for (std::size_t i = 0; i < n; ++i)
            if (pieces[i]->isInner() && counts[i] > 1 && (best == n || counts[i] > counts[best]))
                best = i;
        if (best == n)
            break;
        const BVHNode* node = pieces[best];
        const std::uint32_t left = resetLeafCount(node->m_left, fluidBox, flags);
        const std::uint32_t right = counts[best] - left;
        // A side without entered leaves has nothing to sum: the piece moves down to the other side.
        if (left == 0 || right == 0) {
            pieces[best] = left == 0 ? node->m_right : node->m_left;
            continue;
        }
        if (n == capacity)
            break;
        pieces[best] = node->m_left;
        counts[best] = left;
        pieces[n] = node->m_right;
        counts[n] = right;
        ++n;
    }
    std::copy(counts, counts + n, leaves);
    return n;
}

/// The pieces of an optimized pass in the order their sums are claimed: most entered leaves first (index order
/// among equals), then the empty slots. A piece's sums take about the time of its leaves, so the team starts the
/// long ones first and ends with the short ones, instead of a long piece starting late in a thread's share.
void orderDensityPieces(const std::uint32_t* leaves, std::size_t count, std::uint32_t* order)
{
    // An insertion sort: a few dozen pieces, and no buffer to allocate.
    std::size_t n = 0;
    for (std::size_t j = 0; j < count; ++j) {
        if (leaves[j] == 0)
            continue;
        std::size_t k = n++;
        for (; k > 0 && leaves[order[k - 1]] < leaves[j]; --k)
            order[k] = order[k - 1];
        order[k] = static_cast<std::uint32_t>(j);
    }
    for (std::size_t j = 0; j < count; ++j)
        if (leaves[j] == 0)
            order[n++] = static_cast<std::uint32_t>(j);
}

} // namespace

void BVHCollider::startRigidDensities(
    const RigidChunk& chunk, std::vector<const ColliderObject*>& objects, bool optimized)
{
    RigidParticleSubsampling* cell = chunk.m_subsampling;
    BVHNode* node = chunk.m_node;
    const AABB box = widened(node->m_aabb, cell->neighborQueryRadius());
    objects.clear();
    findOtherSceneObjectsInAABB(box, &objects, levelFilter(*cell), cell->baseRigid()->uniqueID());
    if (optimized)
        markDensityNodes(cell, node, objects);
}

void BVHCollider::finishRigidDensities(const RigidChunk& chunk, bool optimized)
{
    const BVHNode* node = chunk.m_node;
    const DensityFlagBytes flags = flagBytesOf(*chunk.m_subsampling);
    if (optimized)
        normaliseFlags(node, flags);
    else
        clearSubtreeFlags(node, flags);
    // Only the chunk's own byte: chunks run in parallel.
    const auto k = static_cast<std::size_t>(&chunk - m_rigidChunks.data());
    if (&chunk >= m_rigidChunks.data() && k < m_rigidChunks.size() && m_rigidChunkMarks.size() == m_rigidChunks.size())
        m_rigidChunkMarks[k] = (flags(node) & kPendingDensityFlags) != 0 ? kChunkCarriesMarks : 0;
}

void BVHCollider::updateRigidDensities(
    const RigidChunk& chunk, std::vector<const ColliderObject*>& scratch, bool optimized)
{
    RigidParticleSubsampling* cell = chunk.m_subsampling;
    startRigidDensities(chunk, scratch, optimized);
    const DensityFlagBytes flags = flagBytesOf(*cell);
    resetToOwnSums(chunk.m_node, optimized, m_fluidBoundingBox, cell->kernelSums(), cell->volumeScales(), flags);
    addRigidPairSums(*cell, chunk.m_node, scratch, optimized, flags);
    invertSums(chunk.m_node, optimized, cell->volumeScales(), flags);
    finishRigidDensities(chunk, optimized);
}

void BVHCollider::startRigidDensityPieces(std::size_t i, std::size_t capacity)
{
    const RigidChunk& chunk = m_rigidChunks[m_densityUpdateChunks[i]];
    std::vector<const ColliderObject*>& objects = m_densityChunkObjects[i];
    RigidParticleSubsampling* cell = chunk.m_subsampling;
    const DensityFlagBytes flags = flagBytesOf(*cell);
    startRigidDensities(chunk, objects, true);
    // Split on what the reset will enter, then reset only down to the pieces: each piece resets its own subtree
    // before its sums, so the reset of a large chunk runs on several threads. Nothing is read across pieces.
    const BVHNode** pieces = m_densityPieces.data() + i * capacity;
    std::uint32_t* leaves = m_densityPieceLeaves.data() + i * capacity;
    const std::size_t n = splitResetLeaves(chunk.m_node, m_fluidBoundingBox, flags, capacity, pieces, leaves);
    std::fill(pieces + n, pieces + capacity, nullptr);
    std::fill(leaves + n, leaves + capacity, 0u);
    m_densityPiecesLeft[i] = static_cast<std::uint32_t>(n);
    resetToOwnSums(chunk.m_node, true, m_fluidBoundingBox, cell->kernelSums(), cell->volumeScales(), flags, pieces, n);
    if (n == 0) {
        invertSums(chunk.m_node, true, cell->volumeScales(), flags);
        finishRigidDensities(chunk, true);
    }
    // The last chunk to be split orders every chunk's pieces; the barrier after the starts publishes the order.
    if (std::atomic_ref<std::uint32_t>(m_densityStartsLeft).fetch_sub(1, std::memory_order_acq_rel) == 1)
        orderDensityPieces(m_densityPieceLeaves.data(), m_densityPieces.size(), m_densityPieceOrder.data());
}

void BVHCollider::sumRigidDensityPiece(std::size_t rank, std::size_t capacity)
{
    const std::size_t j = m_densityPieceOrder[rank];
    const std::size_t i = j / capacity;
    const BVHNode* piece = m_densityPieces[j];
    if (!piece)
        return;
    const RigidChunk& chunk = m_rigidChunks[m_densityUpdateChunks[i]];
    RigidParticleSubsampling* cell = chunk.m_subsampling;
    const DensityFlagBytes flags = flagBytesOf(*cell);
    resetToOwnSums(piece, true, m_fluidBoundingBox, cell->kernelSums(), cell->volumeScales(), flags);
    addRigidPairSums(*cell, piece, m_densityChunkObjects[i], true, flags);
    invertSums(piece, true, cell->volumeScales(), flags);
    // The last piece of a chunk to finish settles its flags, which read the leaves of every piece.
    if (std::atomic_ref<std::uint32_t>(m_densityPiecesLeft[i]).fetch_sub(1, std::memory_order_acq_rel) == 1)
        finishRigidDensities(chunk, true);
}

void BVHCollider::updateAllRigidDensities()
{
    const bool optimized = m_optimizedDensityUpdate && !m_rigidDensitiesDirty;
    if (m_statLazyUpdate) {
        m_statLazyUpdate->updateForAverageReduction();
        m_statLazyUpdate->logFloat(optimized ? 1.0f : 0.0f);
    }
    const ScopedPerformanceTiming timing(createScopedPerformanceTiming("Compute Rigid Densities", true, false));

    const std::size_t first = std::min<std::size_t>(m_firstRigidSubsamplingIndex, m_activeRigidSamplings.size());
    if (optimized) {
        std::size_t moved = 0;
        for (std::size_t i = first; i < m_activeRigidSamplings.size(); ++i) {
            const RigidParticleSubsampling* cell = m_activeRigidSamplings[i];
            moved += !isInactive(*cell) && !cell->m_positionsConsistent ? 1u : 0u;
        }
        if (moved == 0) {
            for (std::size_t i = first; i < m_activeRigidSamplings.size(); ++i)
                m_activeRigidSamplings[i]->setPositionsConsistentWithCollider(true, true);
            return;
        }
    }

    // An optimized pass changes nothing in a chunk whose root is neither marked nor reached by a marking
    // object: it visits only the chunks that can change.
    if (optimized)
        selectRigidChunks(true);
    const std::size_t chunks = optimized ? m_densityUpdateChunks.size() : m_numActiveRigidChunks;
    const std::size_t lazyEnd = std::min(m_numLazyActiveRigidSamplings, m_activeRigidSamplings.size());
    const std::size_t lazy = m_rigidDensityUpdateRequested && lazyEnd > first ? lazyEnd - first : 0;
    m_rigidDensityUpdateRequested = false;

    // A pass over a few chunks runs on the calling thread and wakes no team; otherwise the whole team, never a
    // smaller one, since the runtime's pool pays for a change of team size (rigid_density_bench).
    const int threads = densityPassThreads(std::max<std::size_t>(chunks, lazy));
    std::vector<std::vector<const ColliderObject*>>& scratchLists = densityScratch(threads);
    const auto create = [&scratchLists](int t) { return &scratchLists[static_cast<std::size_t>(t)]; };
    ParallelUtils::OpList<unsigned char, decltype(create)> list(threads, create);
    if (lazy > 0)
        list.mapWithLocalData(lazy, [this, first](std::size_t i, std::vector<const ColliderObject*>* s) {
            updateAgnosticKernelSumsForLazySamplings(m_activeRigidSamplings[first + i], *s);
        });
    // On a team larger than the chunks, whole chunks would leave threads idle while the largest chunk sums: the
    // chunks' marked subtrees are handed out as pieces behind the marking and reset of every chunk.
    const std::size_t piecesPerChunk
        = optimized && threads > 1 && chunks > 0 && chunks < static_cast<std::size_t>(threads)
        ? std::min<std::size_t>(kMaxDensityPieces, (2 * static_cast<std::size_t>(threads) + chunks - 1) / chunks)
        : 1;
    if (piecesPerChunk > 1) {
        if (m_densityChunkObjects.size() < chunks)
            m_densityChunkObjects.resize(chunks);
        m_densityPieces.resize(chunks * piecesPerChunk);
        m_densityPieceLeaves.resize(chunks * piecesPerChunk);
        m_densityPieceOrder.resize(chunks * piecesPerChunk);
        m_densityPiecesLeft.resize(chunks);
        m_densityStartsLeft = static_cast<std::uint32_t>(chunks);
        list.map(
            chunks, [this, piecesPerChunk](std::size_t i) { startRigidDensityPieces(i, piecesPerChunk); },
            ParallelUtils::ScheduleHints::dynamic(1));
        list.map(
            chunks * piecesPerChunk,
            [this, piecesPerChunk](std::size_t rank) { sumRigidDensityPiece(rank, piecesPerChunk); },
            ParallelUtils::ScheduleHints::inOrder(1));
    } else if (chunks > 0) {
        list.mapWithLocalData(
            chunks,
            [this, optimized](std::size_t k, std::vector<const ColliderObject*>* s) {
                updateRigidDensities(m_rigidChunks[optimized ? m_densityUpdateChunks[k] : k], *s, optimized);
            },
            ParallelUtils::ScheduleHints::dynamic(1));
    }
    list.execute();
    // A flag per cell: cheaper on the calling thread than behind one more barrier of the team. A cell that did not
    // move keeps its flag unwritten: the team has just read it, and a store would take the line from every core.
    for (std::size_t i = first; i < m_activeRigidSamplings.size(); ++i)
        if (!m_activeRigidSamplings[i]->m_positionsConsistent)
            m_activeRigidSamplings[i]->setPositionsConsistentWithCollider(true, true);
    m_rigidDensitiesDirty = false;
}

void BVHCollider::selectRigidChunks(bool withMarks)
{
    m_densityUpdateChunks.clear();
    const auto active = std::min<std::size_t>(m_numActiveRigidChunks, m_rigidChunks.size());
    if (m_rigidChunkMarks.size() != m_rigidChunks.size())
        rescanChunkMarks(m_rigidChunks, m_rigidChunkMarks, kChunkCarriesMarks);
    const auto chunkSize = static_cast<std::uint32_t>(std::max<std::int32_t>(m_rigidChunkSize, 1));
    for (std::size_t k = 0; k < active;) {
        const RigidChunk& chunk = m_rigidChunks[k];
        const RigidParticleSubsampling* cell = chunk.m_subsampling;
        const ColliderObject* object = chunk.m_colliderObject;
        // The chunks of one cell are consecutive.
        std::size_t end = k + 1;
        if (object->m_firstChunk >= 0 && static_cast<std::size_t>(object->m_firstChunk) == k && object->m_numChunks > 0)
            end = std::min(active, k + static_cast<std::size_t>(object->m_numChunks));
        else
            while (end < active && m_rigidChunks[end].m_subsampling == cell)
                ++end;

        // One object query per cell over its tree's root box, which holds the boxes of all its chunks. Only these
        // objects can mark: the rigid cells that moved, or all rigid cells when this one moved.
        const float h = cell->neighborQueryRadius();
        const BVHNode* root = object->m_bvh.root();
        m_densityUpdateObjects.clear();
        findOtherSceneObjectsInAABB(
            widened(root->m_aabb, h), &m_densityUpdateObjects, levelFilter(*cell), cell->baseRigid()->uniqueID());
        std::erase_if(m_densityUpdateObjects, [cell](const ColliderObject* other) {
            return other->m_type != ColliderObject::RigidSubsamplingObject
                || (cell->m_positionsConsistent && cellOf(other)->m_positionsConsistent);
        });
        if (!m_densityUpdateObjects.empty()) {
            // The marking's first test is the overlap of the chunk root and the other root; both orders, so that
            // rounding cannot drop a chunk the marking would reach. A node's box holds its children's, so a
            // subtree whose root fails holds no chunk that passes: the descent down to the chunk roots visits
            // only the part of the tree near a marking object instead of every chunk root.
            const auto near = [this, h](const BVHNode* node) {
                for (const ColliderObject* other : m_densityUpdateObjects) {
                    const AABB& box = other->m_bvh.root()->m_aabb;
                    if (Queries::overlapsWithMargin(node->m_aabb, box, h)
                        || Queries::overlapsWithMargin(box, node->m_aabb, h))
                        return true;
                }
                return false;
            };
            const auto select = [&](const auto& self, const BVHNode* node) -> void {
                for (;;) {
                    if (!near(node))
                        return;
                    if (!node->isInner() || node->numElements() < chunkSize)
                        break;
                    self(self, node->m_left);
                    node = node->m_right;
                }
                // A chunk root, or (chunks cut with another size) the chunks that share its particles.
                forChunksSharing(
                    m_rigidChunks, k, end, node, [this](std::size_t i) { m_rigidChunkMarks[i] |= kChunkSelected; });
            };
            select(select, root);
        }
        k = end;
    }

    // The selected chunks (and those that carry marks), in index order; eight bytes at a time over the quiet ones.
    const std::uint8_t wanted = withMarks ? kChunkSelected | kChunkCarriesMarks : kChunkSelected;
    std::uint8_t* marks = m_rigidChunkMarks.data();
    for (std::size_t k = 0; k < active; k += 8) {
        const std::size_t stop = std::min(active, k + 8);
        if (stop == k + 8) {
            std::uint64_t word;
            std::memcpy(&word, marks + k, sizeof(word));
            if (word == 0)
                continue;
        }
        for (std::size_t i = k; i < stop; ++i)
            if ((marks[i] & wanted) != 0) {
                m_densityUpdateChunks.push_back(static_cast<std::uint32_t>(i));
                marks[i] = static_cast<std::uint8_t>(marks[i] & ~kChunkSelected);
            }
    }
}

void BVHCollider::rigidCollisionQuery()
{
    const std::size_t first = std::min<std::size_t>(m_firstRigidSubsamplingIndex, m_activeRigidSamplings.size());
    const std::size_t count = m_activeRigidSamplings.size() - first;
    if (count > 0) {
        ParallelUtils::OpList<> list(OMP::get_max_threads());
        list.map(count, [this, first](std::size_t k) {
            RigidParticleSubsampling* cell = m_activeRigidSamplings[first + k];
            ColliderObject* object = cell->colliderObject();
            if (!object || !object->m_needsNeighbors)
                return;
            cell->resizeNeighborLists(object->m_bvh.root()->numElements());
            cell->m_neighborsOutdated = false;
        });
        list.execute();
    }
    findAndStoreNeighbors(static_cast<unsigned long>(m_numActiveRigidChunks), [this](unsigned long i) {
        const RigidChunk& chunk = m_rigidChunks[i];
        return ParticleChunk { chunk.m_colliderObject, chunk.m_node };
    });
}

} // namespace Merix::Core
