#pragma once

#include "core/objects/component.h"
#include "core/utility/dirty_flag.h"
#include "core/utility/math/symmetric_matrix33.h"

#include <memory>

namespace Merix::Core {

class Bullet;
class Rigid;

/// A solid's body in the Bullet rigid-body world, attached to the solid as a component. It observes the
/// solid's collision-shape flag so that the world rebuilds the body from a fresh shape when the flag is
/// raised; the body itself comes with the Bullet coupling.
class BulletPhysicsObject : public Component
{
public:
    /// Registers the observer with `rigid`'s collision-shape flag (which raises it at once).
    BulletPhysicsObject(Rigid* rigid, Bullet* world);
    ~BulletPhysicsObject() override;

    Rigid* rigid() const { return m_rigid; }
    Bullet* world() const { return m_world; }
    /// The solid's collision shape changed since the body was last built.
    bool collisionShapeDirty() const { return m_shapeObserver->m_Dirty; }
    void clearCollisionShapeDirty() { m_shapeObserver->m_Dirty = false; }
    /// The inertia tensor of the body's collision shape; zero while there is no body.
    Math::SymmetricMatrix33d initialInertiaTensor() const;

private:
    Rigid* m_rigid;
    Bullet* m_world;
    std::shared_ptr<DirtyFlag::Observer> m_shapeObserver;
};

} // namespace Merix::Core
