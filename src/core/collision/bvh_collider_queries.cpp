// The BVH collider's neighbour search: the lists of every particle of an object, chunk by chunk against the
// object tree, and the region queries over the object tree that the boundary-particle passes and the scene's
// probes ask.

#include "core/spatial/bvh_collider.h"

#include "core/parallel/omp_wrappers.h"
#include "core/parallel/op_list.h"
#include "core/parallel/thread_information.h"
#include "core/solids/rigid_particle_subsampling.h"
#include "core/solvers/particle_solver.h"
#include "core/spatial/collider_object.h"
#include "core/spatial/particle_bvh_queries.h"
#include "core/statistics/statistic_register_item.h"
#include "core/statistics/statistic_register_item_base.h"
#include "core/utility/error_reporting.h"
#include "core/utility/precise_timer.h"
#include "core/workers/mpi_world.h"

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <utility>
#include <vector>

namespace Merix::Core {

namespace {

using Clock = std::chrono::system_clock;
namespace Queries = ParticleBVHQueries;

const Math::vec3f* positionsOf(const ParticleColliderInterface* object)
{
    return object->particlesConst()->getTypedBuffer<Math::vec3f>("Position")->typedData();
}

/// Calls `visit(i)` for every particle of the leaves of `node`'s subtree whose boxes overlap the closed box, left
/// subtree first, particles in index order.
template <class Visit>
void forEachParticleNearBox(const BVHNode* node, const AABB& box, const Visit& visit)
{
    for (;;) {
        if (!node->m_aabb.intersects(box))
            return;
        if (!node->isInner()) {
            for (std::uint32_t i = node->m_begin; i < node->m_end; ++i)
                visit(i);
            return;
        }
        forEachParticleNearBox(node->m_left, box, visit);
        node = node->m_right;
    }
}

} // namespace

struct BVHCollider::ThreadLocalData
{
    std::vector<const ColliderObject*> m_candidates;
    std::uint64_t m_ownNeighbors = 0;
    std::uint64_t m_externalRigidNeighbors = 0;
    std::uint64_t m_externalFluidNeighbors = 0;
    std::uint64_t m_testedPairs = 0;
    bool m_failed = false;
};

bool BVHCollider::objectNeedsNeighbors(ParticleColliderInterface* object)
{
    if (object->storeSelfNeighbors() && object->m_neighborsOutdated)
        return true;
    return object->storeExternalNeighbors();
}

void BVHCollider::findAndStoreNeighborsForObject(ParticleColliderInterface* object, ColliderObject* colliderObject)
{
    if (!object || !colliderObject || !colliderObject->m_needsNeighbors)
        return;
    const ParticleBVH& tree = colliderObject->m_bvh;
    object->resizeNeighborLists(tree.root()->numElements());
    const std::vector<BVHNode*>& chunks = tree.nodeChunks();

    const Clock::time_point start = Clock::now();
    const NeighborSearchCounts counts
        = findAndStoreNeighbors(static_cast<unsigned long>(chunks.size()), [colliderObject, &chunks](unsigned long i) {
              return ParticleChunk { colliderObject, chunks[i] };
          });
    object->m_neighborsOutdated = false;
    const double milliseconds = PreciseTimer::getTimeSince(start);
    if (const auto* solver = dynamic_cast<const ParticleSolver*>(object); solver && solver->isMpiWorkerObject())
        MPI::World::Instance()->ownWorkerNode().m_loadBalancingMetric += milliseconds;

    auto* owner = dynamic_cast<Object*>(object);
    if (!owner)
        return;
    const std::size_t n = object->particlesConst()->numItems();
    const auto perParticle = [n](std::uint64_t value) {
        return n == 0 ? 0.0f : static_cast<float>(static_cast<double>(value) / static_cast<double>(n));
    };
    const std::pair<const char*, float> values[] = {
        { "Own Neighbors", static_cast<float>(counts.m_ownNeighbors) },
        { "External Rigid Neighbors", static_cast<float>(counts.m_externalRigidNeighbors) },
        { "External Fluid Neighbors", static_cast<float>(counts.m_externalFluidNeighbors) },
        { "Neighbors",
            perParticle(counts.m_ownNeighbors + counts.m_externalRigidNeighbors + counts.m_externalFluidNeighbors) },
        { "Tested Pairs", perParticle(counts.m_testedPairs) },
    };
    for (const auto& [name, value] : values) {
        StatisticRegisterItemBase* item
            = owner->getBaseByIdentifier(StatisticMetaInfo::Identifier(name, StatisticType::None()));
        if (!item)
            continue;
        item->setGranularImpl(true);
        item->setAdvancedImpl(true);
        item->updateForAverageReduction();
        item->logFloat(value);
    }
}

BVHCollider::NeighborSearchCounts BVHCollider::findAndStoreNeighbors(
    unsigned long numChunks, const ChunkFunction& getChunk)
{
    NeighborSearchCounts result;
    bool failed = false;
    const SceneContext* owner = sceneContext();
    const int numThreads = owner ? owner->threadInformation().simThreads() : OMP::get_max_threads();
    const auto create = [](int) { return ThreadLocalData {}; };
    {
        ParallelUtils::OpList<unsigned char, decltype(create)> list(numThreads, create);
        if (numChunks > 0) {
            const ParallelUtils::ScheduleHints hints = numChunks > static_cast<unsigned long>(numThreads)
                ? ParallelUtils::ScheduleHints::dynamic(1)
                : ParallelUtils::ScheduleHints {};
            list.mapWithLocalData(
                numChunks,
                [this, &getChunk](std::size_t i, ThreadLocalData& local) {
                    findAndStoreNeighborsInChunk(getChunk(static_cast<unsigned long>(i)), local);
                },
                hints);
        }
        list.addFold(
            [&result, &failed](ThreadLocalData& local) {
                result.m_ownNeighbors += local.m_ownNeighbors;
                result.m_externalRigidNeighbors += local.m_externalRigidNeighbors;
                result.m_externalFluidNeighbors += local.m_externalFluidNeighbors;
                result.m_testedPairs += local.m_testedPairs;
                failed = failed || local.m_failed;
            },
            ParallelUtils::FoldUnordered);
        list.execute();
    }
    if (failed)
        throwCritical<std::runtime_error>(
            "Neighbor search failed! This usually happens when the ratio between particles sizes is too high.");
    return result;
}

void BVHCollider::findAndStoreNeighborsInChunk(const ParticleChunk& chunk, ThreadLocalData& local) const
{
    ColliderObject* const object = chunk.m_colliderObject;
    if (!object->m_needsNeighbors)
        return;
    try {
        ParticleColliderInterface* const particles = object->m_object;
        const bool storeSelf = particles->storeSelfNeighbors();
        const bool storeExternal = particles->storeExternalNeighbors();
        const Math::vec3f* const positions = positionsOf(particles);
        const float r = particles->neighborQueryRadius();
        const FilterMask filter = particles->getStoredNeighborsFilterMask();
        const BVHNode* const node = chunk.m_node;
        NeighborIndices* const own = particles->m_ownNeighbors.data();
        ExternalNeighborInfo* const external = particles->m_externalNeighbors.data();

        // The low 16 bits of the allocation size, at most what one pool block holds.
        const auto allocSize
            = std::min(static_cast<std::uint16_t>(particles->m_neighborAllocSize & 0xFFFF), kMaxOwnNeighborReserve);
        for (std::uint32_t i = node->m_begin; i < node->m_end; ++i) {
            own[i].clear();
            if (allocSize != 0)
                own[i].reserve(allocSize);
            const std::uint16_t oldSize = external[i].m_size;
            const std::uint16_t oldCapacity = external[i].m_capacity;
            external[i].clear();
            if (oldSize != 0)
                external[i].reserve(oldCapacity);
        }

        if (storeSelf) {
            std::uint64_t pairs = 0;
            const auto symmetric = Queries::makeSimdPairReporter(
                [own, &pairs](std::uint32_t i, std::uint32_t j, float) {
                    own[i].push_back(j);
                    own[j].push_back(i);
                    pairs += 2;
                },
                r * r);
            local.m_testedPairs += Queries::findSelfCollidingParticles_Simd(node, positions, r, symmetric);
            const auto oneSided = Queries::makeSimdPairReporter(
                [own, &pairs](std::uint32_t i, std::uint32_t j, float) {
                    own[i].push_back(j);
                    ++pairs;
                },
                r * r);
            local.m_testedPairs += Queries::findCollidingParticles_Simd(
                node, positions, object->m_bvh.root(), positions, r, oneSided, Queries::DefaultNodePairReporter {});
            local.m_ownNeighbors += pairs;
        }

        if (storeExternal || object->m_type == ColliderObject::RigidSubsamplingObject) {
            std::vector<const ColliderObject*>& candidates = local.m_candidates;
            candidates.clear();
            traverseCollidingObjectLeaves(node->m_aabb, std::max(r, particles->externalNeighborReach()), filter, false,
                [&candidates, object](const ColliderObject* c) {
                    if (c != object)
                        candidates.push_back(c);
                });

            // One group per candidate in candidate order, all fluids before all solids.
            const auto query = [&](const ColliderObject* candidate, bool rigid, bool store) {
                ParticleColliderInterface* const other = candidate->m_object;
                const float radius = particles->neighborQueryRadiusPairwise(other);
                std::uint64_t pairs = 0;
                const auto reporter = Queries::makeSimdPairReporter(
                    [external, &pairs, store](std::uint32_t i, std::uint32_t j, float) {
                        if (store)
                            external[i].append(j);
                        ++pairs;
                    },
                    radius * radius);
                const auto openGroup = [external, other, rigid, store](const BVHNode* leaf, const BVHNode*) {
                    if (!store)
                        return;
                    for (std::uint32_t i = leaf->m_begin; i < leaf->m_end; ++i)
                        external[i].openGroup(other, rigid);
                };
                local.m_testedPairs += Queries::findCollidingParticles_Simd(
                    node, positions, candidate->m_bvh.root(), positionsOf(other), radius, reporter, openGroup);
                (rigid ? local.m_externalRigidNeighbors : local.m_externalFluidNeighbors) += pairs;
            };
            if (storeExternal)
                for (const ColliderObject* candidate : candidates)
                    if (candidate->m_type == ColliderObject::FluidObject)
                        query(candidate, false, true);
            for (const ColliderObject* candidate : candidates) {
                if (candidate->m_type != ColliderObject::RigidSubsamplingObject)
                    continue;
                const bool sameSolid = candidate->m_uniqueId == object->m_uniqueId;
                if ((!storeSelf && sameSolid) || (!storeExternal && !sameSolid))
                    continue;
                query(candidate, true, storeExternal);
            }
        }

        if (storeSelf || storeExternal)
            for (std::uint32_t i = node->m_begin; i < node->m_end; ++i)
                own[i].finalizeNeighbors(&external[i]);
    } catch (const std::exception&) {
        local.m_failed = true;
    }
}

template <class Accept>
void BVHCollider::collectObjectsInAABB(
    const AABB& box, std::vector<const ColliderObject*>* out, const FilterMask& mask, const Accept& accept) const
{
    const BVHNode* root = m_objectBVH.root();
    if (root->numElements() == 0)
        return;
    const std::vector<ColliderObject*>& objects = m_objectBVH.m_container.m_objects;
    const auto visit = [&](const auto& self, const BVHNode* node) -> void {
        for (;;) {
            if (!node->m_aabb.intersects(box) || !mask.passes(node->m_mask))
                return;
            if (node->isInner()) {
                self(self, node->m_left);
                node = node->m_right;
                continue;
            }
            for (std::uint32_t k = node->m_begin; k < node->m_end; ++k) {
                const ColliderObject* object = objects[k];
                if (mask.passes(object->m_object->objectMask()) && object->m_bvh.root()->m_aabb.intersects(box)
                    && accept(object))
                    out->push_back(object);
            }
            return;
        }
    };
    visit(visit, root);
}

void BVHCollider::findAllObjectsInAABB(const AABB& box, std::vector<const ColliderObject*>* out, const FilterMask& mask,
    bool includeInactive, const ColliderObject* excluded) const
{
    collectObjectsInAABB(box, out, mask, [includeInactive, excluded](const ColliderObject* object) {
        return object != excluded && (includeInactive || !object->m_isInactive);
    });
}

void BVHCollider::findObjectsInAABB(const AABB& box, std::vector<const ColliderObject*>* out, const FilterMask& mask,
    const ColliderObject* excluded) const
{
    findAllObjectsInAABB(box, out, mask, false, excluded);
}

void BVHCollider::findOtherSceneObjectsInAABB(
    const AABB& box, std::vector<const ColliderObject*>* out, const FilterMask& mask, unsigned int uniqueId) const
{
    collectObjectsInAABB(box, out, mask,
        [uniqueId](const ColliderObject* object) { return !object->m_isInactive && object->m_uniqueId != uniqueId; });
}

void BVHCollider::getParticlesInAABB(const AABB& box, const FilterMask& mask, std::vector<ParticleSubSet>* result) const
{
    std::vector<const ColliderObject*> objects;
    findObjectsInAABB(box, &objects, mask, nullptr);
    for (const ColliderObject* object : objects) {
        ParticleColliderInterface* const particles = object->m_object;
        if (!mask.passes(particles->objectMask()))
            continue;
        // Every object that passes keeps its subset, also an empty one.
        result->emplace_back();
        ParticleSubSet& subset = result->back();
        subset.m_provider = particles;
        const Math::vec3f* const positions = positionsOf(particles);
        forEachParticleNearBox(object->m_bvh.root(), box, [&](std::uint32_t i) {
            const Math::vec3f& p = positions[i];
            for (int axis = 0; axis < 3; ++axis)
                if (!(box.min()[axis] <= p[axis] && p[axis] <= box.max()[axis]))
                    return;
            subset.m_indices.push_back(i);
        });
    }
}

void BVHCollider::processNeighborsForPosition(const Math::vec3f& position, float radius,
    const FluidPointCallback& fluidCallback, const RigidPointCallback& rigidCallback, bool includeInactive) const
{
    const Math::vec3f extent(radius, radius, radius);
    const AABB box(position - extent, position + extent);
    std::vector<const ColliderObject*> objects;
    findAllObjectsInAABB(box, &objects, FilterMask { 0xFFFFFFFFu, 0u }, includeInactive, nullptr);
    const float radius2 = radius * radius;
    for (const ColliderObject* object : objects) {
        const bool rigid = object->m_type == ColliderObject::RigidSubsamplingObject;
        if (rigid && !rigidCallback)
            continue;
        const Math::vec3f* const positions = positionsOf(object->m_object);
        forEachParticleNearBox(object->m_bvh.root(), box, [&](const std::uint32_t i) {
            const Math::vec3f d = positions[i] - position;
            const float d2 = d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
            if (!(radius2 > d2))
                return;
            const unsigned int index = i;
            if (rigid)
                rigidCallback(index, static_cast<const RigidParticleSubsampling&>(*object->m_object));
            else
                fluidCallback(index, static_cast<const ParticleSolver&>(*object->m_object));
        });
    }
}

} // namespace Merix::Core
