#include "core/solids/bullet_physics_object.h"

#include "core/solids/rigid.h"

namespace Merix::Core {

BulletPhysicsObject::BulletPhysicsObject(Rigid* rigid, Bullet* world)
    : m_rigid(rigid)
    , m_world(world)
    , m_shapeObserver(std::make_shared<DirtyFlag::Observer>())
{
    rigid->collisionShapeDirtyFlag().addObserver(m_shapeObserver);
}

BulletPhysicsObject::~BulletPhysicsObject() = default;

Math::SymmetricMatrix33d BulletPhysicsObject::initialInertiaTensor() const
{
    return {};
}

} // namespace Merix::Core
