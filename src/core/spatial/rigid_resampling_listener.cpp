#include "core/spatial/rigid_resampling_listener.h"

namespace Merix::Core {

void RigidResamplingListener::notifyResampling(SphRigid*) { }

double RigidResamplingListener::getSamplingRelevanceMetric(const RigidParticleSubsampling&) const
{
    return 1.0;
}

} // namespace Merix::Core
