#pragma once

#include "core/objects/plugin_factory.h"
#include "core/solids/rigid_body_world.h"

#include <memory>

class btCollisionDispatcher;
class btDbvtBroadphase;
class btDefaultCollisionConfiguration;
class btDiscreteDynamicsWorld;
class btSequentialImpulseConstraintSolver;

namespace Merix::Core {

class BulletPhysicsObject;
class Spatial;

/// The rigid-body world that moves the solids with the Bullet library. The solids own their motion: before each
/// Bullet step every body is put at its solid's pose and velocities and loaded with the solid's force fields and,
/// with two-way coupling, the liquids' forces; afterwards the dynamic solids take Bullet's pose and velocities
/// back. Gravity reaches the bodies through the force fields only, so the Bullet world's own gravity is zero.
/// The bodies belong to the solids' physics objects (bullet_physics_object.h); the world owns the Bullet objects
/// around them. Runs on the thread that drives the step.
class Bullet : public RigidBodyWorld
{
    Q_OBJECT
    // This order fixes the property indices.
    Q_PROPERTY(double subStepSize READ subStepSize WRITE setSubStepSize)
    Q_PROPERTY(int maxNrSubSteps READ maxNrSubSteps WRITE setMaxNrSubSteps)
    Q_PROPERTY(bool splitImpulse READ splitImpulse WRITE setSplitImpulse)
    Q_PROPERTY(double splitImpulsePenetrationThreshold READ splitImpulsePenetrationThreshold WRITE
            setSplitImpulsePenetrationThreshold)
    Q_PROPERTY(bool enableSPU READ enableSPU WRITE setEnableSPU)
    Q_PROPERTY(int solverIterations READ solverIterations WRITE setSolverIterations)
    Q_PROPERTY(bool adaptiveTimeStepping READ adaptiveTimeStepping WRITE setAdaptiveTimeStepping)

public:
    /// Builds the Bullet objects, gives every solid of the manager a physics object and follows the solids the
    /// manager creates from now on.
    explicit Bullet(RigidManager* manager);
    /// Takes every solid's physics object away (each removes its body), then the Bullet objects.
    ~Bullet() override;

    // Settings; the setters only store. The sub-step settings and the adaptive switch act at once, the other
    // four when the Bullet world is next built (construction or reset()).
    double subStepSize() const { return m_subStepSize; }
    void setSubStepSize(double seconds) { m_subStepSize = seconds; }
    int maxNrSubSteps() const { return m_maxNrSubSteps; }
    void setMaxNrSubSteps(int count) { m_maxNrSubSteps = count; }
    bool splitImpulse() const { return m_splitImpulse; }
    void setSplitImpulse(bool on) { m_splitImpulse = on; }
    double splitImpulsePenetrationThreshold() const { return m_splitImpulsePenetrationThreshold; }
    void setSplitImpulsePenetrationThreshold(double depth) { m_splitImpulsePenetrationThreshold = depth; }
    bool enableSPU() const { return m_enableSPU; }
    void setEnableSPU(bool on) { m_enableSPU = on; }
    int solverIterations() const { return m_solverIterations; }
    void setSolverIterations(int count) { m_solverIterations = count; }
    bool adaptiveTimeStepping() const { return m_adaptiveTimeStepping; }
    void setAdaptiveTimeStepping(bool on) { m_adaptiveTimeStepping = on; }

    void addProperties() override;
    void setDefaultValues() override;
    /// Rebuilds the Bullet objects from the settings and every participating solid's body at its current pose.
    void reset() override;
    /// maxNrSubSteps × subStepSize while the last explicit update met a dynamic solid, else the largest double.
    double requiredTimestep() const override;
    /// Physics objects for new solids, bodies rebuilt where shapes changed, membership; refuses a distributed run
    /// with dynamic solids.
    void updateExplicitForces(double dt) override;
    /// Gathers the liquids' forces on the boundary particles for the coupling of the next integrate().
    void updateImplicitForces(double dt) override;
    /// Loads the bodies, steps Bullet over `dt` (one step, or fixed sub-steps) and writes the dynamic solids back.
    void integrate(double dt) override;

    void initBulletSolver();
    void deletePhysicsWorld();
    // The body of `object` into and out of the dynamics world (bullet_physics_object.cpp); nothing without a body.
    void addPhysicsObjectToWorld(BulletPhysicsObject* object);
    void removePhysicsObjectFromWorld(BulletPhysicsObject* object);
    void updatePhysicsBelonging();
    void createMissingPhysicsObjects();

    /// The Bullet world; null only while it is rebuilt.
    btDiscreteDynamicsWorld* dynamicsWorld() const { return m_dynamicsWorld.get(); }
    /// Whether the last explicit update met a dynamic solid.
    bool hasDynamicRigids() const { return m_hasDynamicRigids; }

private:
    void onPhysicalObjectCreated(Spatial* object);
    /// Calls `visit` with the physics object of every solid that takes part (not excluded, with an object).
    template <class F>
    void forEachParticipant(const F& visit);

    double m_subStepSize = 0.001;
    int m_maxNrSubSteps = 40;
    bool m_splitImpulse = true;
    double m_splitImpulsePenetrationThreshold = -0.02;
    bool m_enableSPU = true;
    int m_solverIterations = 10;
    bool m_adaptiveTimeStepping = false;
    std::unique_ptr<btDbvtBroadphase> m_broadphase;
    std::unique_ptr<btDefaultCollisionConfiguration> m_collisionConfiguration;
    std::unique_ptr<btCollisionDispatcher> m_dispatcher;
    // Both classes allocate themselves 16-byte aligned through Bullet's aligned allocator.
    std::unique_ptr<btSequentialImpulseConstraintSolver> m_constraintSolver;
    std::unique_ptr<btDiscreteDynamicsWorld> m_dynamicsWorld;
    bool m_timestepWarningIssued = false;
    bool m_substepWarningIssued = false;
    bool m_hasDynamicRigids = false;
};

/// The factory of the Bullet world for the rigid manager's table: plug-in name "Bullet", save-data name
/// "merix_bullet".
class BulletWorldFactory final : public RigidBodyWorldFactory
{
public:
    QString pluginName() const override;
    Version pluginVersion() const override;
    QString pluginVendor() const override;
    QString pluginHelp() const override;
    RigidBodyWorld* createInstance(RigidManager* manager) const override;
    QString saveDataName() const override;
};

/// Enters the Bullet world's factory in the manager's table; a name already there keeps its factory. The
/// manager does not do this itself: hosts that offer the Bullet world call it.
void registerBulletWorldPlugin(RigidManager& manager);

} // namespace Merix::Core
