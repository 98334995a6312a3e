#pragma once

#ifndef MERIX_SPH_ENGINE_PARTS
#error "core/solvers/sph_engine_impl.h is part of core/solvers/sph_engine.h; include that header"
#endif

// Template bodies of the neighbour query engine; included at the end of sph_engine.h.
//
// The neighbourless path walks the collider's object tree and, per neighbour object, pairs each leaf of the node
// group with the neighbour tree's leaves through the collider's shared leaf walk (forEachCandidate below).

#include "core/parallel/run_errors.h"
#include "core/spatial/particle_bvh_queries.h"

#include <array>
#include <cstring>
#include <memory>

namespace Merix::Core::SPHEngineDetail {

/// Depth bound of the explicit traversal stacks: particle trees split on at most 60 key bits plus the halving of
/// equal keys.
constexpr int kStackSize = 128;

/// One thread's slot of a queued operation's per-thread storage, alone on its cache lines: a value written per
/// particle must not share a line with another thread's.
template <class T>
struct alignas(ParallelUtils::kCacheLineSize) PerThreadSlot
{
    T m_value {};
};

/// The object masks of the neighbour objects met by one chunk task, read through the virtual objectMask() once per
/// object and chunk instead of once per stored group. Lives on the task's stack; masks do not change during a
/// query.
class ObjectMaskCache
{
public:
    std::uint32_t mask(const ParticleColliderInterface* object)
    {
        for (int k = 0; k < m_count; ++k)
            if (m_objects[k] == object)
                return m_masks[k];
        const std::uint32_t mask = object->objectMask();
        m_objects[m_next] = object;
        m_masks[m_next] = mask;
        m_next = (m_next + 1) % kEntries;
        m_count = std::min(m_count + 1, kEntries);
        return mask;
    }

private:
    static constexpr int kEntries = 4;
    const ParticleColliderInterface* m_objects[kEntries] {};
    std::uint32_t m_masks[kEntries] {};
    int m_count = 0;
    int m_next = 0;
};

/// Calls visit(node) for every node group of the tree below `root` that the chunk owns: nodes outside the local
/// range [localBegin, localEnd), outside the region or (when asked) unmarked are skipped, inner nodes above the
/// chunk size are descended, and a node group belongs to the chunk that holds its first particle.
template <class Visit>
void forEachNodeGroup(const SPHEngine::QueryObject& query, const BVHNode* root, std::uint64_t localBegin,
    std::uint64_t localEnd, const Visit& visit)
{
    std::array<const BVHNode*, kStackSize> stack;
    int top = 0;
    stack[top++] = root;
    while (top > 0) {
        const BVHNode* node = stack[--top];
        if (query.m_onlyMarkedNodes && node->m_mask == 0)
            continue;
        if (!node->m_aabb.intersects(query.m_region))
            continue;
        if (node->m_end <= localBegin || node->m_begin >= localEnd)
            continue;
        if (node->isInner() && node->numElements() > query.m_chunkSize) {
            stack[top++] = node->m_right;
            stack[top++] = node->m_left;
            continue;
        }
        if (node->m_begin < localBegin)
            continue;
        visit(node);
    }
}

/// Calls body(object, localBegin, localEnd) for every selected object that holds particles of chunk k.
template <class Body>
void forEachObjectOfChunk(const SPHEngine::QueryObject& query, std::uint64_t k, const Body& body)
{
    const std::uint64_t begin = k * query.m_chunkSize;
    const std::uint64_t end = std::min(begin + query.m_chunkSize, query.m_total);
    const auto& objects = query.m_particleObjects;
    for (std::size_t o = query.firstObjectOfChunk(begin); o < objects.size() && objects[o].m_offset < end; ++o) {
        ColliderObject* object = objects[o].m_object;
        const std::uint64_t count = object->m_bvh.root()->numElements();
        if (count == 0)
            continue;
        const std::uint64_t offset = objects[o].m_offset;
        body(object, begin > offset ? begin - offset : 0, std::min(end - offset, count));
    }
}

/// Up to kScratchBlocks blocks of four particles of one leaf, transposed. Lanes past the leaf's end lie far away
/// and report the leaf's first particle.
struct LeafBlocks
{
    static constexpr std::uint32_t kParticles = 4 * ParticleBVHQueries::kScratchBlocks;

    ParticleBVHQueries::vec3f4 m_blocks[ParticleBVHQueries::kScratchBlocks];
    /// The particle each lane reports.
    std::uint32_t m_indices[ParticleBVHQueries::kScratchBlocks][4];
    /// Lanes of each block that hold a particle.
    std::uint32_t m_lanes[ParticleBVHQueries::kScratchBlocks];
    /// The first particle of the blocks, the end of the particles they hold, and the leaf's first particle.
    std::uint32_t m_first;
    std::uint32_t m_end;
    std::uint32_t m_leafBegin;
    std::uint32_t m_leafEnd;
    std::uint32_t m_count;

    /// The blocks of the leaf's particles from `first` on.
    void load(const BVHNode* leaf, const Math::vec3f* positions, std::uint32_t first)
    {
        m_first = first;
        m_end = std::min(leaf->m_end, first + kParticles);
        m_leafBegin = leaf->m_begin;
        m_leafEnd = leaf->m_end;
        m_count = 0;
        for (std::uint32_t j = first; j < m_end; j += 4, ++m_count) {
            const std::uint32_t lanes = std::min<std::uint32_t>(4, m_end - j);
            m_lanes[m_count] = lanes;
            m_blocks[m_count] = ParticleBVHQueries::loadBlock(positions + j, lanes);
            for (std::uint32_t lane = 0; lane < 4; ++lane)
                m_indices[m_count][lane] = lane < lanes ? j + lane : m_leafBegin;
        }
    }

    /// The particle each lane of block l reports.
    void indices(std::uint32_t l, std::uint32_t* out) const { std::memcpy(out, m_indices[l], sizeof(m_indices[l])); }
};

/// The block with `lane` moved out of range: kFarAway added to its three coordinates.
inline ParticleBVHQueries::vec3f4 moveLaneAway(const ParticleBVHQueries::vec3f4& block, std::uint32_t lane)
{
    using ParticleBVHQueries::float4;
    alignas(16) float coordinates[3][4];
    for (int axis = 0; axis < 3; ++axis)
        _mm_store_ps(coordinates[axis], block[axis].m_Value);
    for (int axis = 0; axis < 3; ++axis)
        coordinates[axis][lane] += SPHEngine::kFarAway;
    return ParticleBVHQueries::vec3f4(
        float4(_mm_load_ps(coordinates[0])), float4(_mm_load_ps(coordinates[1])), float4(_mm_load_ps(coordinates[2])));
}

/// The squared radius of the box test that picks a leaf's particles near another leaf: a little above r², so that
/// rounding never drops a particle with a neighbour inside the radius (each box term is at most the matching
/// distance term; only the order of the sums differs).
inline float boxTestRadius2(float r2)
{
    return r2 * 1.00001f;
}

/// The walk both candidate visits share: every leaf a below `group` (depth first, first child first) against every
/// leaf b of `tree` whose box overlaps a's grown by r (the collider's leaf walk, so b's come in tree order), as
/// leafPair(a, b, aBlocks, aOneBatch); a's blocks are transposed once for all its pairs when a holds one batch
/// (aOneBatch), otherwise the visit loads each batch itself. Nothing when either tree is empty.
template <class LeafPair>
void forEachCandidateLeafPair(
    const BVHNode* group, const Math::vec3f* positionsA, const BVHNode* tree, float r, const LeafPair& leafPair)
{
    if (group->numElements() == 0 || tree->numElements() == 0)
        return;
    std::array<const BVHNode*, kStackSize> stack;
    int top = 0;
    stack[top++] = group;
    while (top > 0) {
        const BVHNode* a = stack[--top];
        if (a->isInner()) {
            stack[top++] = a->m_right;
            stack[top++] = a->m_left;
            continue;
        }
        const bool aOneBatch = a->numElements() <= LeafBlocks::kParticles;
        LeafBlocks aBlocks;
        if (aOneBatch)
            aBlocks.load(a, positionsA, a->m_begin);
        ParticleBVHQueries::findCollidingLeaves(a, tree, r, ParticleBVHQueries::Detail::NoVeto {},
            [&](const BVHNode*, const BVHNode* b) { leafPair(a, b, aBlocks, aOneBatch); });
    }
}

/// Bits of the lanes of block k of `blocks` (real particles only) whose distance to the box may be below the radius
/// of `boxRadius2` (boxTestRadius2).
[[gnu::always_inline]] inline unsigned nearBoxLanes(const LeafBlocks& blocks, std::uint32_t k,
    const ParticleBVHQueries::vec3f4& boxMin, const ParticleBVHQueries::vec3f4& boxMax,
    const ParticleBVHQueries::float4& boxRadius2)
{
    using namespace ParticleBVHQueries;
    return laneMask(pointAABBDist2(boxMin, boxMax, blocks.m_blocks[k]) < boxRadius2) & validLanes(blocks.m_lanes[k]);
}

/// The pairs of particles (i below `group`, j below `tree`) closer than r, as candidates: leaf by leaf of the group,
/// each leaf a against its candidate leaves b (forEachCandidateLeafPair), perParticle(i, blocks of b) for every
/// particle i of a, in index order, whose distance to b's box may be below r. Every particle thus meets its
/// candidate leaves in the order of a simultaneous descent of both trees; a leaf's blocks are transposed once per
/// leaf pair, and the group's leaves of up to 24 particles once for all their pairs.
template <class PerParticle>
void forEachCandidate(const BVHNode* group, const Math::vec3f* positionsA, const BVHNode* tree,
    const Math::vec3f* positionsB, float r, const PerParticle& perParticle)
{
    using namespace ParticleBVHQueries;
    const float4 boxRadius2(boxTestRadius2(r * r));
    forEachCandidateLeafPair(
        group, positionsA, tree, r, [&](const BVHNode* a, const BVHNode* b, LeafBlocks& aBlocks, bool aOneBatch) {
            const vec3f4 boxMin = broadcast(b->m_aabb.min());
            const vec3f4 boxMax = broadcast(b->m_aabb.max());
            const bool bOneBatch = b->numElements() <= LeafBlocks::kParticles;
            LeafBlocks bBlocks;
            bool bLoaded = false;
            for (std::uint32_t first = a->m_begin; first < a->m_end; first += LeafBlocks::kParticles) {
                if (!aOneBatch)
                    aBlocks.load(a, positionsA, first);
                for (std::uint32_t k = 0; k < aBlocks.m_count; ++k) {
                    unsigned mask = nearBoxLanes(aBlocks, k, boxMin, boxMax, boxRadius2);
                    while (mask != 0) {
                        const std::uint32_t i = first + 4 * k + static_cast<std::uint32_t>(__builtin_ctz(mask));
                        mask &= mask - 1;
                        if (bOneBatch) {
                            if (!bLoaded) {
                                bBlocks.load(b, positionsB, b->m_begin);
                                bLoaded = true;
                            }
                            perParticle(i, bBlocks);
                            continue;
                        }
                        for (std::uint32_t j = b->m_begin; j < b->m_end; j += LeafBlocks::kParticles) {
                            bBlocks.load(b, positionsB, j);
                            perParticle(i, bBlocks);
                        }
                    }
                }
            }
        });
}

/// The runs of the quality passes, which evaluate a whole leaf pair at a time (the cohesion's leaf kernels): every
/// leaf pair (a below `group`, b of `tree`) in the order of forEachCandidate, cut into batches of at most
/// LeafBlocks::kParticles particles on each side, as runFn(particles, count, blocks, ownLeaf): the particles of the
/// batch of a whose distance to b's box may be below r, in index order, the batch of b's particles as blocks, and
/// whether a and b are one and the same leaf. Each particle meets the batches of b in order, as in forEachCandidate.
template <class RunFn>
void forEachCandidateRun(const BVHNode* group, const Math::vec3f* positionsA, const BVHNode* tree,
    const Math::vec3f* positionsB, float r, const RunFn& runFn)
{
    using namespace ParticleBVHQueries;
    const float4 boxRadius2(boxTestRadius2(r * r));
    forEachCandidateLeafPair(
        group, positionsA, tree, r, [&](const BVHNode* a, const BVHNode* b, LeafBlocks& aBlocks, bool aOneBatch) {
            const vec3f4 boxMin = broadcast(b->m_aabb.min());
            const vec3f4 boxMax = broadcast(b->m_aabb.max());
            LeafBlocks bBlocks;
            for (std::uint32_t first = a->m_begin; first < a->m_end; first += LeafBlocks::kParticles) {
                if (!aOneBatch)
                    aBlocks.load(a, positionsA, first);
                std::uint32_t particles[LeafBlocks::kParticles];
                std::uint32_t count = 0;
                for (std::uint32_t k = 0; k < aBlocks.m_count; ++k) {
                    unsigned mask = nearBoxLanes(aBlocks, k, boxMin, boxMax, boxRadius2);
                    while (mask != 0) {
                        particles[count++] = first + 4 * k + static_cast<std::uint32_t>(__builtin_ctz(mask));
                        mask &= mask - 1;
                    }
                }
                if (count == 0)
                    continue;
                for (std::uint32_t j = b->m_begin; j < b->m_end; j += LeafBlocks::kParticles) {
                    bBlocks.load(b, positionsB, j);
                    runFn(static_cast<const std::uint32_t*>(particles), count, bBlocks, a == b);
                }
            }
        });
}

/// pairFn(value, lanes) for block l of `blocks` (positions `q`) seen from `p`, when a lane lies within the radius.
template <class T, class PairFn>
inline void emitLanes(const ParticleBVHQueries::vec3f4& q, const ParticleBVHQueries::vec3f4& p, std::uint32_t l,
    const LeafBlocks& blocks, T& value, const ParticleBVHQueries::float4& radius2, const PairFn& pairFn)
{
    using ParticleBVHQueries::float4;
    const float4 dx = q[0] - p[0];
    const float4 dy = q[1] - p[1];
    const float4 dz = q[2] - p[2];
    const float4 d2 = (dx * dx + dy * dy) + dz * dz;
    if (ParticleBVHQueries::laneMask(d2 < radius2) == 0)
        return;
    SPHEngine::NeighborLanes lanes;
    _mm_storeu_ps(lanes.m_dx, dx.m_Value);
    _mm_storeu_ps(lanes.m_dy, dy.m_Value);
    _mm_storeu_ps(lanes.m_dz, dz.m_Value);
    _mm_storeu_ps(lanes.m_distanceSquared, d2.m_Value);
    blocks.indices(l, lanes.m_index);
    pairFn(value, lanes);
}

/// particleFn(visitor) for the particles [begin, end) of one object, in index order. Everything the visitors need
/// of the object is read once here, into locals: the per-particle path loads only the particle's own record.
template <class T, class U, class ParticleFn>
void visitCachedParticles(const ParticleFn& particleFn, const ColliderObject* object, std::uint32_t begin,
    std::uint32_t end, T& value, SPHEngine::ThreadData<U>& threadData, ObjectMaskCache& masks)
{
    const ParticleColliderInterface* particles = object->m_object;
    const Math::vec3f* positions = object->m_bvh.m_container.m_positions.data();
    const std::uint32_t objectMask = particles->objectMask();
    const NeighborIndices* lists = particles->m_ownNeighbors.data();
    // Particles past the stored records have no neighbours.
    const auto listed = static_cast<std::uint32_t>(std::min<std::size_t>(particles->m_ownNeighbors.size(), end));
    for (std::uint32_t i = begin; i < end; ++i) {
        value = T {};
        const SPHEngine::CachedNeighborQuery::ParticleVisitor<T, U> visitor { object, particles, i, positions[i],
            &value, &threadData, objectMask, &masks, i < listed ? lists + i : nullptr };
        particleFn(visitor);
    }
}

} // namespace Merix::Core::SPHEngineDetail

namespace Merix::Core {

template <class T, class U>
template <class PairFn>
void SPHEngine::NeighborlessQuery::NeighborVisitor<T, U>::processSphNeighborsSingle(const PairFn& pairFn) const
{
    using namespace ParticleBVHQueries;
    const Math::vec3f* own = m_own->m_bvh.m_container.m_positions.data();
    const float4 radius2(m_radius * m_radius);
    const std::uint32_t first = m_node->m_begin;
    T* const scratch = m_scratch;
    SPHEngineDetail::forEachCandidate(m_node, own, m_neighbor->m_bvh.root(),
        m_neighbor->m_bvh.m_container.m_positions.data(), m_radius,
        [&](std::uint32_t i, const SPHEngineDetail::LeafBlocks& blocks) {
            const vec3f4 p = broadcast(own[i]);
            for (std::uint32_t l = 0; l < blocks.m_count; ++l) {
                unsigned mask
                    = laneMask(squaredDistances(blocks.m_blocks[l], p) < radius2) & validLanes(blocks.m_lanes[l]);
                while (mask != 0) {
                    const std::uint32_t j = blocks.m_first + 4 * l + static_cast<std::uint32_t>(__builtin_ctz(mask));
                    mask &= mask - 1;
                    pairFn(scratch[i - first], i, j);
                }
            }
        });
}

template <class T, class U>
template <bool kExcludeCoincidentInLeaf, class PairFn>
void SPHEngine::NeighborlessQuery::NeighborVisitor<T, U>::processLanes(const PairFn& pairFn) const
{
    using namespace ParticleBVHQueries;
    const Math::vec3f* own = m_own->m_bvh.m_container.m_positions.data();
    const float4 radius2(m_radius * m_radius);
    const std::uint32_t first = m_node->m_begin;
    const bool sameObject = m_own == m_neighbor;
    T* const scratch = m_scratch;
    SPHEngineDetail::forEachCandidate(m_node, own, m_neighbor->m_bvh.root(),
        m_neighbor->m_bvh.m_container.m_positions.data(), m_radius,
        [&](std::uint32_t i, const SPHEngineDetail::LeafBlocks& blocks) {
            const vec3f4 p = broadcast(own[i]);
            if constexpr (kExcludeCoincidentInLeaf) {
                if (sameObject && i >= blocks.m_leafBegin && i < blocks.m_leafEnd) {
                    // Lanes at distance zero of the own leaf (the particle itself among them) move out of range.
                    const float4 far(SPHEngine::kFarAway);
                    for (std::uint32_t l = 0; l < blocks.m_count; ++l) {
                        vec3f4 q = blocks.m_blocks[l];
                        const float4 shift = select(squaredDistances(q, p) <= float4(0.0f), far, float4(0.0f));
                        q = vec3f4(q[0] + shift, q[1] + shift, q[2] + shift);
                        SPHEngineDetail::emitLanes(q, p, l, blocks, scratch[i - first], radius2, pairFn);
                    }
                    return;
                }
            }
            // The particle itself is no neighbour: its lane is moved out of range.
            std::uint32_t selfBlock = blocks.m_count;
            vec3f4 self;
            if (sameObject && i >= blocks.m_first && i < blocks.m_end) {
                selfBlock = (i - blocks.m_first) / 4;
                self = SPHEngineDetail::moveLaneAway(blocks.m_blocks[selfBlock], (i - blocks.m_first) % 4);
            }
            for (std::uint32_t l = 0; l < blocks.m_count; ++l)
                SPHEngineDetail::emitLanes(
                    l == selfBlock ? self : blocks.m_blocks[l], p, l, blocks, scratch[i - first], radius2, pairFn);
        });
}

template <class T, class U>
template <class NeighborFn, class RadiusRule>
void SPHEngine::NeighborlessQuery::ParticleVisitor<T, U>::forNeighbors(
    const ParticleProvider::FilterMask& filter, const NeighborFn& neighborFn, const RadiusRule& radiusRule) const
{
    const BVHCollider::ObjectBVH& tree = m_query->m_collider->objectBVH();
    const std::vector<ColliderObject*>& objects = tree.m_container.m_objects;
    const AABB& box = m_node->m_aabb;
    std::array<const BVHNode*, SPHEngineDetail::kStackSize> stack;
    int top = 0;
    stack[top++] = tree.root();
    while (top > 0) {
        const BVHNode* node = stack[--top];
        // The object tree keeps the OR of the object masks and the largest query radius below each node.
        const float nodeRadius = std::bit_cast<float>(node->m_userData);
        if (node->numElements() == 0 || !box.intersects(node->m_aabb, radiusRule(m_radius, nodeRadius))
            || !filter.passes(node->m_mask))
            continue;
        if (node->isInner()) {
            stack[top++] = node->m_right;
            stack[top++] = node->m_left;
            continue;
        }
        for (std::uint32_t e = node->m_begin; e < node->m_end; ++e) {
            const ColliderObject* neighbor = objects[e];
            if (!neighbor->m_object || neighbor->m_isInactive || !filter.passes(neighbor->m_object->objectMask()))
                continue;
            const NeighborVisitor<T, U> visitor(m_node, m_scratch, m_threadData, m_object, neighbor,
                radiusRule(m_radius, neighbor->m_object->neighborQueryRadius()));
            neighborFn(visitor);
        }
    }
}

template <class T, class Queue, class ParticleFn>
void SPHEngine::NeighborlessQuery::queueProcessParticles(
    Queue& queue, const QueryObject& query, const ParticleFn& particleFn)
{
    // One scratch array per thread, owned by the queued operation and only resized between node groups.
    auto scratch = std::make_shared<std::vector<SPHEngineDetail::PerThreadSlot<std::vector<T>>>>(
        std::max(1, queue.numThreads()));
    queue.mapWithLocalData(
        query.m_chunkCount,
        [scratch, &query, particleFn](std::size_t k, auto& threadData) {
            using U = decltype(threadData.m_value);
            std::vector<T>& mine = (*scratch)[threadData.m_threadIndex].m_value;
            SPHEngineDetail::forEachObjectOfChunk(
                query, k, [&](ColliderObject* object, std::uint64_t localBegin, std::uint64_t localEnd) {
                    const float radius = object->m_object->neighborQueryRadius();
                    SPHEngineDetail::forEachNodeGroup(
                        query, object->m_bvh.root(), localBegin, localEnd, [&](const BVHNode* node) {
                            mine.resize(node->numElements());
                            const ParticleVisitor<T, U> visitor { &query, object, node, mine.data(), &threadData,
                                radius };
                            particleFn(visitor);
                        });
                });
        },
        ParallelUtils::ScheduleHints::dynamic(1));
}

template <class T, class U>
template <class NeighborFn>
void SPHEngine::CachedNeighborQuery::ParticleVisitor<T, U>::forNeighbors(
    const ParticleProvider::FilterMask& filter, const NeighborFn& neighborFn) const
{
    using Visitor = NeighborVisitor<T, U>;
    if (m_ownList == nullptr)
        return;
    // Fields read one by one: a copy of the packed record would be reloaded across two stores.
    const NeighborIndices& own = *m_ownList;
    const std::uint16_t flags = own.m_flags;
    if (filter.passes(m_objectMask))
        neighborFn(Visitor(m_particles, own.m_size, own.m_indices));
    const bool fluids = (filter.anyOf & 0x38u) != 0 && (flags & NeighborIndices::ExternalFluid) != 0;
    const bool rigids = (filter.anyOf & 0x1c0u) != 0 && (flags & NeighborIndices::ExternalRigid) != 0;
    if (!fluids && !rigids)
        return;
    const ExternalNeighborInfo& external = m_particles->m_externalNeighbors[m_index];
    const std::uint16_t rigidBegin = std::min(external.m_firstRigidGroup, external.m_size);
    const auto visitGroup = [&](const ParticleColliderInterface* object, std::uint16_t offset, std::uint16_t count) {
        if (filter.passes(m_masks->mask(object)))
            neighborFn(Visitor(object, count, external.m_bytes + offset + ExternalNeighborInfo::kHeaderBytes));
    };
    if (fluids)
        external.forEachGroup(0, rigidBegin, visitGroup);
    if (rigids)
        external.forEachGroup(rigidBegin, external.m_size, visitGroup);
}

template <class T, class Queue, class ParticleFn>
void SPHEngine::CachedNeighborQuery::queueProcessParticles(
    Queue& queue, const QueryObject& query, const ParticleFn& particleFn, bool /*inOrder*/)
{
    queue.mapWithLocalData(
        query.m_chunkCount,
        [&query, particleFn](std::size_t k, auto& threadData) {
            using U = std::remove_reference_t<decltype(threadData.m_value)>;
            // The particle value lives on the chunk task's stack: it is written for every particle, so it must
            // share no cache line with another thread.
            T value {};
            SPHEngineDetail::ObjectMaskCache masks;
            SPHEngineDetail::forEachObjectOfChunk(
                query, k, [&](ColliderObject* object, std::uint64_t localBegin, std::uint64_t localEnd) {
                    if (!query.m_onlyMarkedNodes && !query.m_useRegionFilter) {
                        SPHEngineDetail::visitCachedParticles<T, U>(particleFn, object,
                            static_cast<std::uint32_t>(localBegin), static_cast<std::uint32_t>(localEnd), value,
                            threadData, masks);
                        return;
                    }
                    SPHEngineDetail::forEachNodeGroup(
                        query, object->m_bvh.root(), localBegin, localEnd, [&](const BVHNode* node) {
                            SPHEngineDetail::visitCachedParticles<T, U>(
                                particleFn, object, node->m_begin, node->m_end, value, threadData, masks);
                        });
                });
        },
        ParallelUtils::ScheduleHints::dynamic(1));
}

} // namespace Merix::Core
