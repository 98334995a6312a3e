#include "core/scene/physical_entity_manager.h"

namespace Merix::Core {

PhysicalEntityManager::~PhysicalEntityManager() = default;

void PhysicalEntityManager::setRequireSimulation(bool required)
{
    m_activeObjects += required ? 1 : -1;
    Q_EMIT requireSimulationChanged(required);
}

} // namespace Merix::Core
