#pragma once

#include "core/solids/rigid_body_world.h"

namespace Merix::Core {

/// The rigid-body world that resolves collisions between solids with their particles. Until its solver
/// arrives it sets no step limit and moves nothing; its implicit-force update gathers the liquids' forces on
/// the solids, which its coupling will sum.
class ParticleRigidBodyWorld : public RigidBodyWorld
{
    Q_OBJECT

public:
    explicit ParticleRigidBodyWorld(RigidManager* manager);
    ~ParticleRigidBodyWorld() override;

    void setDefaultValues() override { }
    void reset() override { }
    double requiredTimestep() const override;
    void updateExplicitForces(double) override { }
    void updateImplicitForces(double dt) override;
    void integrate(double) override { }
};

} // namespace Merix::Core
