#include "core/spatial/particle_neighbors.h"

#include "core/spatial/particle_collider_interface.h"
#include "core/utility/error_reporting.h"

#include <stdexcept>

namespace Merix::Core {

std::uint16_t NeighborIndices::finalizeNeighbors(ExternalNeighborInfo* external)
{
    std::uint16_t size = external->m_size;
    if (size != 0) {
        const auto lastHeader = static_cast<std::uint16_t>(size - ExternalNeighborInfo::kHeaderBytes);
        const std::uint16_t current = external->m_currentGroup;
        if (lastHeader != current) {
            const auto count = static_cast<std::uint16_t>((lastHeader - current) / 4);
            std::memcpy(external->m_bytes + current + sizeof(void*), &count, sizeof(count));
        } else {
            // The group opened last received no entry: its header goes.
            size = lastHeader;
            external->m_size = size;
        }
    }
    if (size == 0 && external->m_capacity != 0) {
        external->m_bytes = nullptr;
        external->m_capacity = 0;
    }
    if (m_size > kMaxEntries)
        throwCritical<std::runtime_error>("Neighbors bytes exceed short range!");
    if (external->m_firstRigidGroup == ExternalNeighborInfo::kNoRigidGroup)
        external->m_firstRigidGroup = size;

    const std::uint16_t firstRigid = external->m_firstRigidGroup;
    std::uint16_t flags = 0;
    if (firstRigid != 0) {
        flags |= ExternalFluid;
        external->forEachGroup(0, firstRigid, [&flags](const ParticleColliderInterface* object, std::uint16_t, auto) {
            if (object->m_isMpiRemoteObject && object->objectMask() != 0)
                flags |= Remote;
        });
    }
    if (firstRigid < size)
        flags |= ExternalRigid;
    m_flags = flags;
    return size;
}

} // namespace Merix::Core
