#include "core/solids/rigid_body_world.h"

namespace Merix::Core {

RigidBodyWorld::RigidBodyWorld(RigidManager* manager)
    : m_rigidManager(manager)
{
    setUniqueID(kUniqueId);
}

RigidBodyWorld::~RigidBodyWorld() = default;

void RigidBodyWorld::addProperties()
{
    Node::addProperties();
    setShowInPropertyAndKeyframeEditor("behavior", false);
}

bool RigidBodyWorld::exposedToPython() const
{
    return false;
}

} // namespace Merix::Core
