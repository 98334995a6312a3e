#pragma once

#include "core/objects/component.h"
#include "core/solids/bullet_pointers.h"
#include "core/utility/dirty_flag.h"
#include "core/utility/math/symmetric_matrix33.h"
#include "core/utility/math/vec.h"

#include <memory>
#include <vector>

class btCollisionShape;
class btDefaultMotionState;
class btRigidBody;

namespace Merix::Core {

class Bullet;
class Rigid;

/// A solid's body in the Bullet rigid-body world, attached to the solid as a component. It holds the solid's
/// collision shapes, a motion state and the body, and translates between the solid's double-precision state and
/// Bullet's floats without scaling. The body frame is the solid's world frame (position as centre of mass,
/// identity centre-of-mass offset). Dynamic solids get mass and inertia and take Bullet's results back; active
/// scripted ones are kinematic; all others are static bodies. The observer on the solid's collision-shape flag
/// makes the next preparation rebuild shape and body.
class BulletPhysicsObject : public Component
{
public:
    /// Registers the observer with `rigid`'s collision-shape flag (which raises it at once); builds nothing yet.
    BulletPhysicsObject(Rigid* rigid, Bullet* world);
    /// Takes the body out of the dynamics world first.
    ~BulletPhysicsObject() override;
    BulletPhysicsObject(const BulletPhysicsObject&) = delete;
    BulletPhysicsObject& operator=(const BulletPhysicsObject&) = delete;

    Rigid* rigid() const { return m_rigid; }
    Bullet* world() const { return m_world; }
    /// The solid's collision shape changed since the body was last built.
    bool collisionShapeDirty() const { return m_collisionShapeObserver->m_Dirty; }
    void clearCollisionShapeDirty() { m_collisionShapeObserver->m_Dirty = false; }

    /// Rebuilds shape and body while the shape flag is raised, then lowers it.
    void preparePhysicsStep();
    /// (Re)builds the body at the solid's current pose, with a new shape while the flag is raised, and adds it to
    /// the dynamics world when the solid should be there.
    void createBulletRigid();
    /// After the world rebuilt its Bullet objects (no body is in a world then): a new body and motion state.
    void reset();
    /// Before a Bullet step: pose, properties, velocities and loads into the body.
    void syncFromMerix();
    /// After a Bullet step: pose and velocities of a dynamic solid back to the solid.
    void syncToMerix();
    void applyForceFields();
    /// The liquids' forces on the boundary particles, summed over the solid's chunks in parallel, as force and
    /// torque about the solid's world position.
    void applyTwoWayCouplingForces();
    void updateMotionState();
    void updateProperties();

    bool isDynamic() const;
    bool shouldBeInPhysicsWorld() const;
    /// A body exists and belongs to a dynamics world (it has a broadphase handle).
    bool isInPhysicsWorld() const;
    /// The solid's "mass" when it is dynamic, else 0.
    double getRigidMass() const;
    /// The local inertia `shape` gives for getRigidMass() when the solid is dynamic, else zero.
    Math::vec3f getRigidInertia(const btCollisionShape* shape) const;
    /// Diagonal from getRigidInertia of the body's shape; zero without a shape.
    Math::SymmetricMatrix33d initialInertiaTensor() const;

    btRigidBody* body() const { return m_body.get(); }
    btDefaultMotionState* motionState() const { return m_motionState.get(); }
    const BulletPointers& pointers() const { return m_pointers; }

    /// The summed fluid force and its torque about `centre` over the solid's boundary-particle chunks, on the
    /// threads of one operation list; zero for a solid that is not a boundary-particle solid or has no particles.
    void sumCouplingForces(const Math::vec3f& centre, Math::vec3f& force, Math::vec3f& torque);

private:
    struct CouplingChunk;

    BulletPointers m_pointers;
    std::unique_ptr<btDefaultMotionState> m_motionState;
    std::unique_ptr<btRigidBody> m_body;
    Rigid* m_rigid;
    Bullet* m_world;
    std::shared_ptr<DirtyFlag::Observer> m_collisionShapeObserver;
    /// The chunks of the last coupling sum, kept so that the per-step sum allocates nothing.
    std::vector<CouplingChunk> m_couplingChunks;
};

} // namespace Merix::Core
