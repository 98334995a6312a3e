// The volumes of the boundary particles where the solids' cells touch, as the BVH collider's collision query forms
// them: the initial kernel sums of a cell's tree, the marking of the nodes near moved cells and the density passes
// over the rigid chunks, whole or split into pieces for a larger team. The cells' trees and chunks are made in
// bvh_collider_rigid.cpp.

#include "core/collision/bvh_collider_rigid_detail.h"
#include "core/parallel/omp_wrappers.h"
#include "core/parallel/op_list.h"
#include "core/parallel/wait_policy.h"
#include "core/solids/rigid_particle_subsampling.h"
#include "core/solids/sph_rigid.h"
#include "core/spatial/bvh_collider.h"
#include "core/spatial/bvh_collider_rigid_kernels.h"
#include "core/spatial/collider_object.h"
#include "core/spatial/particle_bvh_queries.h"
#include "core/statistics/scoped_performance_timing.h"
#include "core/statistics/statistic_register_item_base.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstring>

namespace Merix::Core {

namespace {

namespace Queries = ParticleBVHQueries;
using float4 = Math::simd_float4;
using BVHColliderRigidDetail::cellPositions;
using BVHColliderRigidDetail::densitySlot;
using BVHColliderRigidDetail::densitySlotCount;
using BVHColliderRigidDetail::ensureDensitySlots;
using BVHColliderRigidDetail::isInactive;
using BVHColliderRigidDetail::kPendingDensityFlags;
using BVHColliderRigidDetail::rescanChunkMarks;

/// The descents of two trees split the larger tree alone until its nodes' boxes are smaller than this many
/// times the box of the smaller.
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

} // namespace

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

} // namespace Merix::Core
