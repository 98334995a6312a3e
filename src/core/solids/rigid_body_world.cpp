#include "core/solids/rigid_body_world.h"

#include "core/solids/rigid_resampling_listener.h"

namespace Merix::Core {

void RigidResamplingListener::notifyResampling(SphRigid*) { }

double RigidResamplingListener::getSamplingRelevanceMetric(const RigidParticleSubsampling&) const
{
    return 1.0;
}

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
