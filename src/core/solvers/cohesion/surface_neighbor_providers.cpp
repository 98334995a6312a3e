#include "core/solvers/cohesion/surface_neighbor_providers.h"

#include "core/solids/rigid_particle_subsampling.h"

#include <algorithm>

namespace Merix::Core::SurfaceNeighbors {

Providers::Providers(const ParticleColliderInterface& object, int count)
{
    const auto n = std::min<std::size_t>({ static_cast<std::size_t>(std::max(count, 0)), object.m_ownNeighbors.size(),
        object.m_externalNeighbors.size() });
    std::vector<const ParticleColliderInterface*> seen;
    for (std::size_t i = 0; i < n; ++i) {
        const ExternalNeighborInfo& external = object.m_externalNeighbors[i];
        external.forEachGroup(
            0, external.m_size, [&](const ParticleColliderInterface* provider, std::uint16_t, std::uint16_t) {
                if (!provider || std::find(seen.begin(), seen.end(), provider) != seen.end())
                    return;
                seen.push_back(provider);
                const BufferSet* set = provider->particlesConst();
                const BufferSet::TypedBuffer<Math::vec3f>* positions
                    = set ? set->getTypedBuffer<Math::vec3f>("Position", true) : nullptr;
                if (!positions || !positions->isEnabled())
                    return;
                const auto* cell = dynamic_cast<const RigidParticleSubsampling*>(provider);
                m_providers.push_back({ provider, provider->objectMask(), positions->typedData(),
                    cell ? cell->volumeScales() : nullptr });
            });
    }
}

} // namespace Merix::Core::SurfaceNeighbors
