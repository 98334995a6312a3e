#pragma once

#include "core/spatial/particle_collider_interface.h"

#include <cstdint>

namespace Merix::Core {

/// The query side of the collider contract for solvers: the masks are stored, not computed.
class ParticleProviderQueryImpl : public ParticleColliderInterface
{
public:
    unsigned int objectMask() const override { return m_objectMask; }
    std::uint32_t getBuildColliderMask() const override { return m_buildColliderMask; }
    FilterMask getStoredNeighborsFilterMask() const override { return m_storedNeighborsFilter; }

protected:
    std::uint32_t m_objectMask = 0;
    std::uint32_t m_buildColliderMask = 0;
    FilterMask m_storedNeighborsFilter;
};

} // namespace Merix::Core
