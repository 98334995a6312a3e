#pragma once

// Template bodies of the neighbour query engine; included at the end of sph_engine.h.
//
// The neighbourless path walks the collider's object tree and, per neighbour object, descends both particle trees
// with the collider's shared leaf-pair walk (dualTreePairs below).

#include "core/spatial/particle_bvh_queries.h"

#include <array>
#include <memory>

namespace Merix::Core::SPHEngineDetail {

/// Depth bound of the explicit traversal stacks: particle trees split on at most 60 key bits plus the halving of
/// equal keys.
constexpr int kStackSize = 128;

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

/// Leaf pairs of the two subtrees whose boxes, one grown by r, overlap go to leafPair(a, b); empty subtrees give none.
template <class LeafPair>
void dualTreePairs(const BVHNode* a, const BVHNode* b, float r, const LeafPair& leafPair)
{
    if (a->numElements() == 0 || b->numElements() == 0)
        return;
    ParticleBVHQueries::findCollidingLeaves(a, b, r, ParticleBVHQueries::Detail::NoVeto {}, leafPair);
}

} // namespace Merix::Core::SPHEngineDetail

namespace Merix::Core {

template <class T, class U>
template <class PairFn>
void SPHEngine::NeighborlessQuery::NeighborVisitor<T, U>::processSphNeighborsSingle(const PairFn& pairFn) const
{
    const Math::vec3f* own = m_own->m_bvh.m_container.m_positions.data();
    const Math::vec3f* other = m_neighbor->m_bvh.m_container.m_positions.data();
    const float r2 = m_radius * m_radius;
    const std::uint32_t first = m_node->m_begin;
    T* const scratch = m_scratch;
    SPHEngineDetail::dualTreePairs(m_node, m_neighbor->m_bvh.root(), m_radius, [&](const BVHNode* a, const BVHNode* b) {
        for (std::uint32_t i = a->m_begin; i < a->m_end; ++i) {
            const Math::vec3f p = own[i];
            for (std::uint32_t j = b->m_begin; j < b->m_end; ++j) {
                const float dx = other[j][0] - p[0];
                const float dy = other[j][1] - p[1];
                const float dz = other[j][2] - p[2];
                if (dx * dx + dy * dy + dz * dz < r2)
                    pairFn(scratch[i - first], i, j);
            }
        }
    });
}

template <class T, class U>
template <class PairFn>
void SPHEngine::NeighborlessQuery::NeighborVisitor<T, U>::processSphNeighbors(const PairFn& pairFn) const
{
    const Math::vec3f* own = m_own->m_bvh.m_container.m_positions.data();
    const Math::vec3f* other = m_neighbor->m_bvh.m_container.m_positions.data();
    const float r2 = m_radius * m_radius;
    const std::uint32_t first = m_node->m_begin;
    const bool sameObject = m_own == m_neighbor;
    T* const scratch = m_scratch;
    SPHEngineDetail::dualTreePairs(m_node, m_neighbor->m_bvh.root(), m_radius, [&](const BVHNode* a, const BVHNode* b) {
        for (std::uint32_t i = a->m_begin; i < a->m_end; ++i) {
            const Math::vec3f p = own[i];
            for (std::uint32_t block = b->m_begin; block < b->m_end; block += 4) {
                NeighborLanes lanes;
                bool any = false;
                for (int lane = 0; lane < 4; ++lane) {
                    const std::uint32_t j = block + static_cast<std::uint32_t>(lane);
                    Math::vec3f q(kFarAway, kFarAway, kFarAway);
                    if (j < b->m_end) {
                        q = other[j];
                        // The particle itself is no neighbour: its lane is moved out of range.
                        if (sameObject && j == i)
                            q = Math::vec3f(q[0] + kFarAway, q[1] + kFarAway, q[2] + kFarAway);
                    }
                    const float dx = q[0] - p[0];
                    const float dy = q[1] - p[1];
                    const float dz = q[2] - p[2];
                    const float d2 = dx * dx + dy * dy + dz * dz;
                    lanes.m_dx[lane] = dx;
                    lanes.m_dy[lane] = dy;
                    lanes.m_dz[lane] = dz;
                    lanes.m_distanceSquared[lane] = d2;
                    lanes.m_index[lane] = j < b->m_end ? j : b->m_begin;
                    any |= d2 < r2;
                }
                if (any)
                    pairFn(scratch[i - first], lanes);
            }
        }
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
    auto scratch = std::make_shared<std::vector<std::vector<T>>>(std::max(1, queue.numThreads()));
    queue.mapWithLocalData(
        query.m_chunkCount,
        [scratch, &query, particleFn](std::size_t k, auto& threadData) {
            using U = decltype(threadData.m_value);
            std::vector<T>& mine = (*scratch)[threadData.m_threadIndex];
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
    if (m_index >= m_particles->m_ownNeighbors.size())
        return;
    const NeighborIndices own = m_particles->m_ownNeighbors[m_index];
    if (filter.passes(m_particles->objectMask()))
        neighborFn(Visitor(m_particles, own.m_size, own.m_indices));
    const bool fluids = (filter.anyOf & 0x38u) != 0 && (own.m_flags & NeighborIndices::ExternalFluid) != 0;
    const bool rigids = (filter.anyOf & 0x1c0u) != 0 && (own.m_flags & NeighborIndices::ExternalRigid) != 0;
    if (!fluids && !rigids)
        return;
    const ExternalNeighborInfo& external = m_particles->m_externalNeighbors[m_index];
    const std::uint16_t rigidBegin = std::min(external.m_firstRigidGroup, external.m_size);
    const auto visitGroup = [&](const ParticleColliderInterface* object, std::uint16_t offset, std::uint16_t count) {
        if (filter.passes(object->objectMask()))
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
    auto scratch = std::make_shared<std::vector<T>>(std::max(1, queue.numThreads()));
    queue.mapWithLocalData(
        query.m_chunkCount,
        [scratch, &query, particleFn](std::size_t k, auto& threadData) {
            using U = decltype(threadData.m_value);
            T& value = (*scratch)[threadData.m_threadIndex];
            SPHEngineDetail::forEachObjectOfChunk(
                query, k, [&](ColliderObject* object, std::uint64_t localBegin, std::uint64_t localEnd) {
                    const ParticleColliderInterface* particles = object->m_object;
                    const Math::vec3f* positions = object->m_bvh.m_container.m_positions.data();
                    const auto visit = [&](std::uint32_t i) {
                        value = T {};
                        const ParticleVisitor<T, U> visitor { object, particles, i, positions[i], &value, &threadData };
                        particleFn(visitor);
                    };
                    if (!query.m_onlyMarkedNodes && !query.m_useRegionFilter) {
                        for (std::uint64_t i = localBegin; i < localEnd; ++i)
                            visit(static_cast<std::uint32_t>(i));
                        return;
                    }
                    SPHEngineDetail::forEachNodeGroup(
                        query, object->m_bvh.root(), localBegin, localEnd, [&](const BVHNode* node) {
                            for (std::uint32_t i = node->m_begin; i < node->m_end; ++i)
                                visit(i);
                        });
                });
        },
        ParallelUtils::ScheduleHints::dynamic(1));
}

} // namespace Merix::Core
