#pragma once

// The neighbour query engine: runs a computation over the particles of a chosen set of collider objects in
// fixed-size chunks on an operation list, and lets it visit each particle's neighbours, either found at query
// time through the collider's trees (NeighborlessQuery) or read from the lists the collider stored
// (CachedNeighborQuery). Visitors are header-inline: the per-neighbour path makes no virtual call and allocates
// nothing.

#include "core/parallel/op_list.h"
#include "core/particles/particle_provider.h"
#include "core/spatial/bvh_collider.h"
#include "core/spatial/collider_object.h"
#include "core/spatial/particle_collider_interface.h"
#include "core/spatial/particle_neighbors.h"
#include "core/utility/aabb.h"
#include "core/utility/bvh/bvh_node.h"
#include "core/utility/math/vec.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <type_traits>
#include <vector>

namespace Merix::Core {

namespace SPHEngineDetail {
class ObjectMaskCache;
}

class SPHEngine
{
public:
    /// Bounds of the default region: nothing of a scene lies beyond them.
    static constexpr float kRegionBound = 9999999.0f;
    /// Coordinates of missing lanes; added to a particle's own lane to move it out of range.
    static constexpr float kFarAway = 9999999.0f;

    /// Restrictions of a query; default-constructed it restricts nothing.
    struct OptionalParams
    {
        AABB m_region { Math::vec3f(-kRegionBound, -kRegionBound, -kRegionBound),
            Math::vec3f(kRegionBound, kRegionBound, kRegionBound) };
        /// Only tree nodes whose mark word is non-zero are visited.
        bool m_onlyMarkedNodes = false;
        /// The cached query walks the trees with the region test instead of visiting every particle.
        bool m_useRegionFilter = false;
    };

    /// The selected objects of one computation, their particles numbered globally in selection order.
    class QueryObject
    {
    public:
        struct ParticleObject
        {
            ColliderObject* m_object = nullptr;
            /// The number of selected particles before this object.
            std::uint64_t m_offset = 0;
        };

        virtual ~QueryObject() = default;

        /// Selects the objects of the object tree below `objectTreeRoot` whose mask shares a bit with `mask`,
        /// whose tree box overlaps the region and (with m_onlyMarkedNodes) whose root is marked.
        void initialize(
            BVHCollider* collider, const BVHNode* objectTreeRoot, std::uint32_t mask, const OptionalParams& params);
        /// With the default parameters: nothing restricted.
        void initialize(BVHCollider* collider, const BVHNode* objectTreeRoot, std::uint32_t mask);
        /// The index of the first object whose range ends after global particle `start`.
        std::size_t firstObjectOfChunk(std::uint64_t start) const;

        BVHCollider* m_collider = nullptr;
        std::vector<ParticleObject> m_particleObjects;
        std::uint64_t m_total = 0;
        std::uint64_t m_chunkCount = 0;
        std::uint64_t m_chunkSize = 512;
        AABB m_region { Math::vec3f(-kRegionBound, -kRegionBound, -kRegionBound),
            Math::vec3f(kRegionBound, kRegionBound, kRegionBound) };
        bool m_onlyMarkedNodes = false;
        bool m_useRegionFilter = false;
    };

    /// A queue's per-thread record: the thread index, then the caller's value for that thread.
    template <class T>
    struct ThreadData
    {
        std::int32_t m_threadIndex;
        T m_value;
    };

    /// Makes the per-thread records of a queue from the caller's factory (thread index -> value).
    template <class T, class Factory>
    struct ThreadDataCreator
    {
        Factory m_factory;
        ThreadData<T> operator()(int thread) const { return { thread, m_factory(thread) }; }
    };

    /// An operation list of `numThreads` threads whose per-thread data is ThreadData of the factory's value
    /// (the thread index itself for ParallelUtils::NoThreadLocalData).
    template <class Factory>
    static auto createQueue(const Factory& factory, int numThreads)
    {
        using T = std::decay_t<std::invoke_result_t<const Factory&, int>>;
        using Creator = ThreadDataCreator<T, Factory>;
        return std::make_unique<ParallelUtils::OpList<unsigned char, Creator>>(numThreads, Creator { factory });
    }

    /// Base of the neighbour visitors; polymorphic only for its destructor.
    template <class U>
    class AbstractNeighborVisitor
    {
    public:
        virtual ~AbstractNeighborVisitor() = default;
    };

    /// The larger of two query radii.
    struct NeighorRadiusMax
    {
        float operator()(float own, float other) const { return std::max(own, other); }
    };

    /// Four neighbours of one particle: offsets x_j - x_i, squared distances and indices. Lanes without a
    /// neighbour lie far away; pair functions must give zero beyond the radius.
    struct NeighborLanes
    {
        float m_dx[4];
        float m_dy[4];
        float m_dz[4];
        float m_distanceSquared[4];
        std::uint32_t m_index[4];
    };

    class NeighborlessQuery
    {
    public:
        template <class T, class U>
        class NeighborVisitor : public AbstractNeighborVisitor<U>
        {
        public:
            NeighborVisitor(const BVHNode* node, T* scratch, ThreadData<U>* threadData, const ColliderObject* own,
                const ColliderObject* neighbor, float radius)
                : m_node(node)
                , m_scratch(scratch)
                , m_threadData(threadData)
                , m_own(own)
                , m_neighbor(neighbor)
                , m_radius(radius)
            { }

            /// pairFn(scratch of i, i, j) for every pair within the pair radius.
            template <class PairFn>
            void processSphNeighborsSingle(const PairFn& pairFn) const;
            /// pairFn(scratch of i, lanes) for every particle i with a neighbour within the radius among a block
            /// of four particles j; the particle itself never appears as its own neighbour.
            template <class PairFn>
            void processSphNeighbors(const PairFn& pairFn) const
            {
                processLanes<false>(pairFn);
            }
            /// As processSphNeighbors, but within the particle's own leaf every lane at distance zero is dropped:
            /// the particle itself and any other particle at exactly its position in that leaf. Coincident
            /// particles of different leaves stay neighbours.
            template <class PairFn>
            void processSphNeighborsExcludingCoincidentInLeaf(const PairFn& pairFn) const
            {
                processLanes<true>(pairFn);
            }
            template <bool kExcludeCoincidentInLeaf, class PairFn>
            void processLanes(const PairFn& pairFn) const;

            const BVHNode* m_node;
            T* m_scratch;
            ThreadData<U>* m_threadData;
            const ColliderObject* m_own;
            const ColliderObject* m_neighbor;
            float m_radius;
        };

        template <class T, class U>
        class ParticleVisitor
        {
        public:
            /// neighborFn(NeighborVisitor&) for every neighbour object of the node group, in object-tree order.
            template <class NeighborFn, class RadiusRule = NeighorRadiusMax>
            void forNeighbors(const ParticleProvider::FilterMask& filter, const NeighborFn& neighborFn,
                const RadiusRule& radiusRule = {}) const;

            const QueryObject* m_query;
            const ColliderObject* m_object;
            const BVHNode* m_node;
            T* m_scratch;
            ThreadData<U>* m_threadData;
            float m_radius;
        };

        /// Appends one dynamically scheduled map over the query's chunks (one chunk per grab) and a barrier;
        /// particleFn(ParticleVisitor&) runs once per node group. `query` must outlive the queue's execution.
        template <class T, class Queue, class ParticleFn>
        static void queueProcessParticles(Queue& queue, const QueryObject& query, const ParticleFn& particleFn);
    };

    class CachedNeighborQuery
    {
    public:
        template <class T, class U>
        class NeighborVisitor : public AbstractNeighborVisitor<U>
        {
        public:
            NeighborVisitor(const ParticleColliderInterface* neighbor, std::uint16_t count, const void* indices)
                : m_neighbor(neighbor)
                , m_count(count)
                , m_indices(static_cast<const unsigned char*>(indices))
            { }

            /// Entry k of the group (external groups are stored unaligned).
            std::uint32_t index(std::size_t k) const
            {
                std::uint32_t j;
                std::memcpy(&j, m_indices + 4 * k, sizeof(j));
                return j;
            }
            template <class F>
            void forEach(const F& f) const
            {
                for (std::size_t k = 0; k < m_count; ++k)
                    f(index(k));
            }

            const ParticleColliderInterface* m_neighbor;
            std::uint16_t m_count;
            const unsigned char* m_indices;
        };

        template <class T, class U>
        class ParticleVisitor
        {
        public:
            /// The own list when the object passes the filter, then the fluid groups (filter bits 0x38), then the
            /// rigid groups (bits 0x1c0), each group whose object passes the filter.
            template <class NeighborFn>
            void forNeighbors(const ParticleProvider::FilterMask& filter, const NeighborFn& neighborFn) const;

            const ColliderObject* m_object;
            const ParticleColliderInterface* m_particles;
            std::uint32_t m_index;
            Math::vec3f m_position;
            T* m_value;
            ThreadData<U>* m_threadData;
            /// The object's objectMask(), read once per chunk.
            std::uint32_t m_objectMask;
            /// The chunk task's masks of neighbour objects.
            SPHEngineDetail::ObjectMaskCache* m_masks;
            /// The particle's own record; null past the stored records.
            const NeighborIndices* m_ownList;
        };

        /// As the neighbourless form, particleFn(ParticleVisitor&) once per particle in index order per object.
        /// `inOrder` is passed through by callers; chunk tasks always visit particles in index order.
        template <class T, class Queue, class ParticleFn>
        static void queueProcessParticles(
            Queue& queue, const QueryObject& query, const ParticleFn& particleFn, bool inOrder = true);
    };
};

} // namespace Merix::Core

#define MERIX_SPH_ENGINE_PARTS
#include "core/solvers/sph_engine_impl.h"
