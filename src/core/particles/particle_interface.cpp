#include "core/particles/particle_interface.h"

namespace Merix::Core {

ParticleInterface::~ParticleInterface() = default;

double ParticleInterface::particleVolume() const
{
    const double diameter = 2.0 * particleRadius();
    return diameter * diameter * diameter;
}

} // namespace Merix::Core
