#include "core/solids/rigid_body_world.h"

#include "core/solids/particle_rigid_body_world.h"
#include "core/solids/rigid_manager.h"
#include "core/solids/rigid_resampling_listener.h"

#include <limits>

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

ParticleRigidBodyWorld::ParticleRigidBodyWorld(RigidManager* manager)
    : RigidBodyWorld(manager)
{ }

ParticleRigidBodyWorld::~ParticleRigidBodyWorld() = default;

double ParticleRigidBodyWorld::requiredTimestep() const
{
    return std::numeric_limits<double>::max();
}

void ParticleRigidBodyWorld::updateImplicitForces(double)
{
    if (RigidManager* manager = rigidManager())
        manager->computeFluidForcesActingOnRigids();
}

} // namespace Merix::Core
