#pragma once

#include "core/solids/rigid_body_world.h"

namespace Merix::Core {

class RigidManager;

/// The rigid-body world that resolves collisions between solids with their particles.
class ParticleRigidBodyWorld : public RigidBodyWorld
{
    Q_OBJECT

public:
    explicit ParticleRigidBodyWorld(RigidManager* manager)
        : m_rigidManager(manager)
    { }

    RigidManager* rigidManager() const { return m_rigidManager; }

private:
    RigidManager* m_rigidManager;
};

} // namespace Merix::Core
