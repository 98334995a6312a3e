#include "core/solids/sampling_mesh_bvh.h"

namespace Merix::Core {

SphRigid::SamplingMeshBVH::SamplingMeshBVH() = default;

bool SphRigid::SamplingMeshBVH::needsSubdivision(const AABB& box) const
{
    return m_bvh.intersectsAABB(m_bvh.root(), box);
}

AABB SphRigid::SamplingMeshBVH::getRootAABB() const
{
    return m_rootAABB;
}

} // namespace Merix::Core
