// The boundary-particle steps of the BVH collider's tree update and collision query: lazy sampling of the
// solids' cells by relevance, the cells' trees (re-sort and build, or refit), their chunks and the neighbour lists of
// their particles. The volumes of the boundary particles are formed in bvh_collider_rigid_densities.cpp. While no
// cell is active each step does nothing.

#include "core/collision/bvh_collider_rigid_detail.h"
#include "core/parallel/omp_wrappers.h"
#include "core/parallel/op_list.h"
#include "core/parallel/sort.h"
#include "core/solids/rigid_particle_subsampling.h"
#include "core/solids/sph_rigid.h"
#include "core/solids/uniform_rigid_sampling.h"
#include "core/solvers/particle_solver.h"
#include "core/spatial/bvh_collider.h"
#include "core/spatial/collider_object.h"
#include "core/spatial/particle_bvh_factory.h"
#include "core/statistics/statistic_register_item_base.h"
#include "core/utility/inline_singleton.h"
#include "core/utility/math/simd_float4.h"
#include "core/utility/precise_timer.h"
#include "core/workers/mpi_world.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>

namespace Merix::Core {

namespace {

using float4 = Math::simd_float4;
using BVHColliderRigidDetail::cellPositions;
using BVHColliderRigidDetail::densitySlot;
using BVHColliderRigidDetail::densitySlotCount;
using BVHColliderRigidDetail::ensureDensitySlots;
using BVHColliderRigidDetail::isInactive;
using BVHColliderRigidDetail::rescanChunkMarks;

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

/// An emptied tree: its root alone, unflagged.
void resetDensitySlots(RigidParticleSubsampling& cell)
{
    cell.colliderObject()->m_bvh.root()->m_userData = 0;
    cell.m_densityFlags.assign(1, 0);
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
    // Without the column the particles move with the solid: its linear and angular velocity at each of them,
    // as the liquids see them; a dynamic body's are its own, not its "velocity" setting. That setting, the motion a
    // stationary solid shows the liquids, stays a lower bound.
    const Math::vec3f* source
        = velocities ? velocities : cell.particlesConst()->getTypedBuffer<Math::vec3f>("Position")->typedData();
    const SphRigid& rigid = *cell.baseRigid();
    const Math::vec3d& setting = rigid.objectVelocity();
    float4 largest = velocities ? float4() : float4(static_cast<float>(setting.squaredLength()));
    // A solid that neither turns nor scales moves every particle alike (a stationary one, in every step): the first
    // group gives the speed of all.
    const bool alike
        = !velocities && rigid.angularVelocity() == Math::vec3d() && rigid.scalingVelocity() == Math::vec3d();
    const std::uint32_t stop = alike ? begin + 1 : end;
    for (std::uint32_t group = begin; group < stop; group += 4) {
        const std::uint32_t lanes = std::min<std::uint32_t>(4, end - group);
        alignas(16) float c[3][4];
        for (std::uint32_t k = 0; k < 4; ++k)
            for (int axis = 0; axis < 3; ++axis)
                c[axis][k] = source[k < lanes ? group + k : group][axis];
        Math::vec3s v(float4(_mm_load_ps(c[0])), float4(_mm_load_ps(c[1])), float4(_mm_load_ps(c[2])));
        if (!velocities)
            v = rigid.pointVelocitySimd(v);
        largest = max(largest, (v[0] * v[0] + v[1] * v[1]) + v[2] * v[2]);
    }
    alignas(16) float lanes[4];
    _mm_store_ps(lanes, largest.m_Value);
    return std::sqrt(std::max(std::max(lanes[0], lanes[1]), std::max(lanes[2], lanes[3])));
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
    object.m_builtFrom = 0;
}

/// Four lanes of 64-bit multiply-rotate rounds over the words of `bytes` bytes at `data`, folded into `hash`.
void mixWords(std::uint64_t& hash, const void* data, std::size_t bytes)
{
    constexpr std::uint64_t kPrime1 = 0x9E3779B185EBCA87ull;
    constexpr std::uint64_t kPrime2 = 0xC2B2AE3D27D4EB4Full;
    const auto round = [](std::uint64_t lane, std::uint64_t word) {
        return std::rotl(lane + word * kPrime2, 31) * kPrime1;
    };
    const auto* at = static_cast<const unsigned char*>(data);
    std::uint64_t lanes[4] = { hash + kPrime1, hash ^ kPrime2, hash - kPrime1, ~hash };
    std::size_t k = 0;
    for (; k + 32 <= bytes; k += 32)
        for (int lane = 0; lane < 4; ++lane) {
            std::uint64_t word;
            std::memcpy(&word, at + k + 8 * static_cast<std::size_t>(lane), sizeof word);
            lanes[lane] = round(lanes[lane], word);
        }
    for (; k < bytes; ++k)
        lanes[0] = round(lanes[0], at[k]);
    std::uint64_t folded = bytes * kPrime1;
    for (const std::uint64_t lane : lanes)
        folded = round(folded, lane);
    hash = folded ^ (folded >> 29);
}

/// What a lazily sampled cell's re-sort, tree and own kernel sums are made from, as one fingerprint (never 0).
std::uint64_t treeInputFingerprint(RigidParticleSubsampling& cell, std::size_t count)
{
    const BufferSet& set = *cell.particlesConst();
    const float kernel[4] = { static_cast<float>(cell.neighborQueryRadius()), static_cast<float>(cell.particleRadius()),
        static_cast<float>(cell.sampling()->invSupportRadius()), static_cast<float>(cell.sampling()->kernelNorm()) };
    std::uint64_t hash = count;
    mixWords(hash, kernel, sizeof kernel);
    mixWords(hash, cellPositions(cell), count * sizeof(Math::vec3f));
    mixWords(hash, set.getTypedBuffer<Math::vec3f>("objectSpacePosition")->typedData(), count * sizeof(Math::vec3f));
    mixWords(hash, idsOf(cell), count * sizeof(unsigned int));
    return hash == 0 ? 1 : hash;
}

/// Whether the sorted records order their particles strictly: then a re-sort of the particles in that order leaves
/// them where they are (std::sort may swap records it cannot tell apart).
bool strictlyOrdered(const uint2& records, const PositionTieBreakOrder& order)
{
    for (std::size_t i = 1; i < records.size(); ++i)
        if (!order(records[i - 1], records[i]))
            return false;
    return true;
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
    // The liquids' forces on the cell go to its "Forces" column: enabled while the solid takes them. The column
    // is sized only when that changes; in every other step this is a flag test.
    cell->attachRequiredBuffers();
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
    cell->attachRequiredBuffers();
    if (cell->m_sortingConsistent) {
        updateRefitAndMaxVelFlags(cell);
        return;
    }
    ColliderObject* object = cell->colliderObject();
    ParticleBVH& tree = object->m_bvh;
    BufferSet& set = *cell->particles();
    const std::size_t count = set.numItems();

    // The same particles in the order of the last build re-sort to that order, tree and sums: a static solid's
    // cells are taken as they are when a run restarts its neighbour search (at every saved frame of a run whose
    // frames are lossless), with only what the build resets set back.
    const std::uint64_t input = object->m_builtFrom != 0 ? treeInputFingerprint(*cell, count) : 0;
    if (input != 0 && input == object->m_builtFrom && object->m_builtKernelSums.size() == count
        && tree.root()->numElements() <= count) {
        stampNewTree(*object);
        object->m_builtFrom = input;
        tree.recomputeBoundingVolume(tree.root());
        tree.setupNodeChunkCache(kRigidNodeChunkRatio, -1);
        float* sums = cell->kernelSums();
        float* scales = cell->volumeScales();
        std::copy(object->m_builtKernelSums.begin(), object->m_builtKernelSums.end(), sums);
        for (std::size_t i = 0; i < count; ++i)
            scales[i] = 1.0f / sums[i];
        ParticleBVH::postOrderTraversal(
            tree.root(), [](BVHNode* node) { node->m_userData = densitySlot(node); },
            [](const BVHNode*) { return true; });
        cell->m_densityFlags.assign(densitySlotCount(tree.root()->numElements()), 0);
        m_rigidDensitiesDirty = true;
    } else {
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
        const PositionTieBreakOrder order(positions);
        std::sort(records.begin(), records.end(), order);
        const bool strict = strictlyOrdered(records, order);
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
        computeInitialRigidDensities(cell, false);
        if (strict) {
            object->m_builtFrom = treeInputFingerprint(*cell, count);
            object->m_builtKernelSums.assign(cell->kernelSums(), cell->kernelSums() + count);
        } else {
            object->m_builtKernelSums.clear();
        }
    }

    object->m_needsRefit = false;
    m_rigidChunksDirty = true;
    cell->setSortingConsistentWithCollider(true, false);
    cell->m_neighborsCached = true;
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

// Collision query.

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
