#include "core/particles/particle_receiver.h"

namespace Merix::Core {

ParticleReceiver::~ParticleReceiver() = default;

void ParticleReceiver::updateOnSurfaceBuffer(bool) { }

std::vector<Air*> ParticleReceiver::getActiveAndUpdatedAirObjects()
{
    return {};
}

void ParticleReceiver::notifyOneTimeSourceEmission() { }

} // namespace Merix::Core
