#include "core/particles/particle_provider.h"

namespace Merix::Core {

ParticleProvider::~ParticleProvider() = default;

unsigned int ParticleProvider::objectMask() const
{
    return 0;
}

std::size_t ParticleProvider::getStartChunkIndex(std::size_t particleIndex) const
{
    const std::size_t chunks = getNumParticleChunks();
    for (std::size_t chunk = 0; chunk < chunks; ++chunk)
        if (getParticleChunk(chunk).end > particleIndex)
            return chunk;
    return 0;
}

} // namespace Merix::Core
