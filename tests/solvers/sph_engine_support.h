#pragma once

// Collider state for neighbour-query tests and benchmarks: fluids registered with a BVH collider, their trees
// built by the collider's own tree update, and the object tree over them with the masks and largest radii that
// the collider keeps in its nodes.

#include "core/parallel/per_thread_pool.h"
#include "core/solvers/sph_engine.h"
#include "core/spatial/bvh_collider.h"
#include "core/utility/inline_singleton.h"
#include "core/utility/memory_allocators.h"
#include "solvers/test_particle_solver.h"

#include <bit>
#include <cstdint>
#include <vector>

namespace Merix::Test {

/// Pooled storage for neighbour lists filled on the calling thread (thread 0), for the lifetime of the scope.
class NeighborPoolScope
{
public:
    NeighborPoolScope()
    {
        m_pools.resize(1);
        m_pools[0].reset(Core::PerThreadMemoryPool::kBlockSize);
        Core::InlineSingleton<Core::GlobalPooledAllocator>::Instance().setPool(&m_pools);
    }
    ~NeighborPoolScope() { Core::InlineSingleton<Core::GlobalPooledAllocator>::Instance().setPool(nullptr); }
    NeighborPoolScope(const NeighborPoolScope&) = delete;
    NeighborPoolScope& operator=(const NeighborPoolScope&) = delete;

private:
    Core::GlobalPooledAllocator::MemoryPools m_pools;
};

/// A test solver whose object mask is chosen by the test.
class MaskedTestSolver : public TestParticleSolver
{
public:
    void setObjectMask(std::uint32_t mask) { m_objectMask = mask; }
};

/// The collider with its fluid records open to the tests.
class QueryCollider : public Core::BVHCollider
{
public:
    QueryCollider()
        : Core::BVHCollider(QStringLiteral("Collider"))
    { }
    using Core::BVHCollider::m_fluidObjects;

    /// Brings every fluid tree up to date (Morton order, so particles may move), then builds the object tree and
    /// fills its nodes' mask words and radii bottom-up.
    void buildTrees()
    {
        for (unsigned int i = 0; i < m_fluidObjects.size(); ++i)
            updateFluidBVH(i, 0.0, false);
        ObjectBVH& tree = objectBVH();
        tree.m_container.m_objects.clear();
        for (const auto& object : m_fluidObjects)
            tree.m_container.m_objects.push_back(object.get());
        tree.buildBVH(ObjectBVH::SingleThreadedBuildInterface(4096, 1));
        refresh(tree.root());
    }

private:
    std::pair<std::uint16_t, float> refresh(Core::BVHNode* node)
    {
        std::uint16_t mask = 0;
        float radius = 0.0f;
        if (node->isInner()) {
            for (Core::BVHNode* child : { node->m_left, node->m_right }) {
                const auto [m, r] = refresh(child);
                mask |= m;
                radius = std::max(radius, r);
            }
        } else {
            for (std::uint32_t e = node->m_begin; e < node->m_end; ++e) {
                const Core::ColliderObject* object = objectBVH().m_container.m_objects[e];
                mask |= static_cast<std::uint16_t>(object->m_object->objectMask());
                radius = std::max(radius, object->m_object->neighborQueryRadius());
            }
        }
        node->m_mask = mask;
        node->m_userData = std::bit_cast<std::uint32_t>(radius);
        return { mask, radius };
    }
};

} // namespace Merix::Test
