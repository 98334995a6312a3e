#pragma once

// A rigid scene with the Bullet world built on its rigid manager, and a force field whose wrench on a solid the
// test chooses.

#include "core/field_interfaces/force_field.h"
#include "core/objects/connection_slot_interface.h"
#include "core/solids/bullet_physics_object.h"
#include "core/solids/bullet_world.h"
#include "solids/solid_test_support.h"

#include <memory>

namespace Merix::Test {

/// Gives each solid `perKilogram` × its mass as force and `torque` as torque; no acceleration of liquids.
class WrenchField : public Core::ForceField
{
public:
    Math::vec3d acceleration() const override { return Math::vec3d(0.0, 0.0, 0.0); }
    Math::vec3d acceleration(const Math::vec3d&, const Math::vec3d&) const override { return acceleration(); }
    Core::ExternalForces computeRigidForce(const Core::Rigid* rigid) const override
    {
        return { perKilogram * rigid->mass(), torque };
    }
    void pushOn(Core::Rigid& rigid)
    {
        Core::ConnectionSlotInterface::connect(&forceFieldOutputSlot(), &rigid.forceFieldInputSlot());
    }

    Math::vec3d perKilogram { 0.0, 0.0, -9.81 };
    Math::vec3d torque { 0.0, 0.0, 0.0 };
};

/// A rigid scene whose world is a Bullet world (not entered in the manager: the tests drive it directly).
struct BulletScene
{
    BulletScene() { world = std::make_unique<Core::Bullet>(&s.rigids); }
    ~BulletScene() { world.reset(); }

    ProbeSolid* add(Core::Rigid::RigidType type = Core::Rigid::dynamic,
        Core::Node::NodeState behavior = Core::Node::NodeState::active)
    {
        return s.add(QStringLiteral("Probe"), type, behavior);
    }
    /// One explicit phase, then one integration over `dt`.
    void step(double dt)
    {
        world->updateExplicitForces(dt);
        world->updateImplicitForces(dt);
        world->integrate(dt);
    }

    RigidScene s;
    std::unique_ptr<Core::Bullet> world;
};

} // namespace Merix::Test
