// The boundary-particle steps of the BVH collider's tree update and collision query. The cells of the solids
// take part in the neighbour search through these members; while no cell is active each of them does nothing.

#include "core/parallel/omp_wrappers.h"
#include "core/parallel/op_list.h"
#include "core/solids/rigid_particle_subsampling.h"
#include "core/spatial/bvh_collider.h"
#include "core/spatial/collider_object.h"

#include <algorithm>
#include <cstddef>

namespace Merix::Core {

void BVHCollider::updateLazyRigidSampling(double, bool) { }

void BVHCollider::markAllRigidsForDensityUpdate() { }

void BVHCollider::updateRigidBVH(unsigned int) { }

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

void BVHCollider::updateLazyRigidBVHs() { }

void BVHCollider::updateRigidChunks() { }

void BVHCollider::refitRigidBVs() { }

void BVHCollider::updateAllRigidDensities() { }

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
