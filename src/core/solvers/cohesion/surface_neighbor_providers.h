#pragma once

// What the surface passes read of the providers named in a particle object's external neighbour groups, looked up
// before the parallel loops: a look-up that fails inside an OpenMP region would end the process.

#include "core/buffers/buffer_set.h"
#include "core/spatial/particle_collider_interface.h"
#include "core/spatial/particle_neighbors.h"
#include "core/utility/math/vec.h"

#include <cstdint>
#include <vector>

namespace Merix::Core::SurfaceNeighbors {

struct Provider
{
    const ParticleColliderInterface* object = nullptr;
    std::uint32_t mask = 0;
    const Math::vec3f* positions = nullptr;
    /// The boundary particles' volume scales; null for a fluid.
    const float* volumeScales = nullptr;
};

class Providers
{
public:
    /// Every provider of the external groups of `object`'s particles [0, count) that has a "Position" column.
    Providers(const ParticleColliderInterface& object, int count);
    /// Null for a provider without positions.
    const Provider* find(const ParticleColliderInterface* object) const
    {
        for (const Provider& provider : m_providers)
            if (provider.object == object)
                return &provider;
        return nullptr;
    }

private:
    std::vector<Provider> m_providers;
};

/// The particle's external list when its own record has the flag `bit` and exists, else null.
inline const ExternalNeighborInfo* externalList(const ParticleColliderInterface& object, int i, std::uint16_t bit)
{
    const auto index = static_cast<std::size_t>(i);
    if (index >= object.m_ownNeighbors.size() || index >= object.m_externalNeighbors.size()
        || (object.m_ownNeighbors[index].m_flags & bit) == 0)
        return nullptr;
    return &object.m_externalNeighbors[index];
}

} // namespace Merix::Core::SurfaceNeighbors
