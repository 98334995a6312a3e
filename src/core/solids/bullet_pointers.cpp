#include "core/solids/bullet_pointers.h"

#include <BulletCollision/CollisionShapes/btCollisionShape.h>
#include <BulletCollision/CollisionShapes/btCompoundShape.h>
#include <BulletCollision/CollisionShapes/btStridingMeshInterface.h>
#include <LinearMath/btTransform.h>

#include <utility>

namespace Merix::Core {

BulletPointers::BulletPointers() = default;
BulletPointers::~BulletPointers() = default;
BulletPointers::BulletPointers(BulletPointers&& other) noexcept = default;
BulletPointers& BulletPointers::operator=(BulletPointers&& other) noexcept = default;

void BulletPointers::wrapInCompound(const Math::vec3f& offset)
{
    btCollisionShape* const child = m_shape.get();
    if (m_shape)
        m_childShapes.push_back(std::move(m_shape));
    auto compound = std::make_unique<btCompoundShape>(true, 0);
    if (child) {
        btTransform placement;
        placement.setIdentity();
        placement.setOrigin(btVector3(offset[0], offset[1], offset[2]));
        compound->addChildShape(placement, child);
    }
    m_shape = std::move(compound);
}

} // namespace Merix::Core
