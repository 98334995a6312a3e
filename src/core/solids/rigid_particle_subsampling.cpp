#include "core/solids/rigid_particle_subsampling.h"

#include "core/objects/spatial.h"
#include "core/spatial/collider_object.h"

namespace Merix::Core {

RigidParticleSubsampling::RigidParticleSubsampling(Spatial* baseRigid)
    : m_baseRigid(baseRigid)
{ }

RigidParticleSubsampling::~RigidParticleSubsampling() = default;

void RigidParticleSubsampling::setSamplingRegion(unsigned long cellIndex, const AABB& region, float scale)
{
    m_cellIndex = cellIndex;
    m_region = region;
    m_regionCenter = (region.min() + region.max()) * 0.5f * scale;
    m_regionRadius = ((region.max() - region.min()) * scale * 0.5f).length();
}

Math::vec3f RigidParticleSubsampling::getSceneObjectCenter(const Math::vec3f& center) const
{
    return center;
}

void RigidParticleSubsampling::ensureHasColliderObject()
{
    if (!m_colliderObject)
        m_colliderObject = std::make_unique<ColliderObject>(ColliderObject::kSubsamplingPrelinkDepth);
    m_colliderObject->m_uniqueId = m_baseRigid->uniqueID();
}

Math::vec3f RigidParticleSubsampling::leafCenter() const
{
    return m_baseRigid->localToWorldSpaceParticlePos(m_regionCenter);
}

AABB RigidParticleSubsampling::leafBoundingVolume() const
{
    const Math::vec3f c = leafCenter();
    const Math::vec3f r(m_regionRadius, m_regionRadius, m_regionRadius);
    return AABB(c - r, c + r);
}

template class BVH<BVHDefaultLeafContainer<RigidParticleSubsampling>, BVHNode>;

} // namespace Merix::Core
