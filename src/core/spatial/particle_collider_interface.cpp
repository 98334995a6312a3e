#include "core/spatial/particle_collider_interface.h"

#include "core/spatial/collider.h"

namespace Merix::Core {

ParticleColliderInterface::ParticleColliderInterface() = default;

ParticleColliderInterface::~ParticleColliderInterface() = default;

void ParticleColliderInterface::onPrepareBuildOwnBVH() { }

void ParticleColliderInterface::onRebuildSceneBVHCallback() { }

bool ParticleColliderInterface::deferBVHConstruction() const
{
    return false;
}

bool ParticleColliderInterface::requiresCollider() const
{
    return false;
}

bool ParticleColliderInterface::storeSelfNeighbors() const
{
    return false;
}

bool ParticleColliderInterface::storeExternalNeighbors() const
{
    return false;
}

float ParticleColliderInterface::neighborQueryRadius() const
{
    return 0.0f;
}

float ParticleColliderInterface::neighborQueryRadiusPairwise(ParticleColliderInterface* other) const
{
    // The other object is asked first.
    const float otherRadius = other->neighborQueryRadius();
    const float ownRadius = neighborQueryRadius();
    return otherRadius > ownRadius ? otherRadius : ownRadius;
}

float ParticleColliderInterface::externalNeighborReach() const
{
    return neighborQueryRadius();
}

void ParticleColliderInterface::updateQueryFlags() { }

Math::vec3f ParticleColliderInterface::getSceneObjectCenter(const Math::vec3f& point) const
{
    return point;
}

void ParticleColliderInterface::requestColliderUpdate()
{
    if (m_collider)
        m_collider->requestUpdate();
}

void ParticleColliderInterface::setPositionsConsistentWithCollider(bool consistent, bool requestUpdate)
{
    m_positionsConsistent = consistent;
    if (consistent)
        return;
    m_neighborsOutdated = true;
    if (requestUpdate && m_isActive)
        requestColliderUpdate();
}

void ParticleColliderInterface::setSortingConsistentWithCollider(bool consistent, bool requestUpdate)
{
    m_sortingConsistent = consistent;
    setPositionsConsistentWithCollider(consistent, requestUpdate);
}

std::size_t ParticleColliderInterface::computeByteSizeOfOwnNeighbors() const
{
    return m_ownNeighbors.capacity() * sizeof(NeighborIndices);
}

std::size_t ParticleColliderInterface::computeByteSizeOfExternalNeighbors() const
{
    return m_externalNeighbors.capacity() * sizeof(ExternalNeighborInfo);
}

void ParticleColliderInterface::resizeNeighborLists(std::size_t n)
{
    m_ownNeighbors.resize(n, kEmptyNeighborIndices);
    m_externalNeighbors.resize(n, kEmptyExternalNeighborInfo);
}

} // namespace Merix::Core
