#include "core/objects/physical_entity_manager.h"

#include "core/objects/physical.h"

namespace Merix::Core {

PhysicalEntityManager::~PhysicalEntityManager() = default;

void PhysicalEntityManager::setRequireSimulation(bool required)
{
    m_activeObjects += required ? 1 : -1;
    Q_EMIT requireSimulationChanged(required);
}

void PhysicalEntityManager::followPhysicalObject(Physical* object, Constants::ObjectType type)
{
    connect(object, &Physical::requireSimulationUpdate, this, &PhysicalEntityManager::setRequireSimulation);
    if (object->behavior() == Node::NodeState::active)
        setRequireSimulation(true);
    if (type != Constants::ObjectType::ObjectNone)
        Q_EMIT physicalObjectCreated(type, object);
}

void PhysicalEntityManager::unfollowPhysicalObject(Physical* object, Constants::ObjectType type)
{
    disconnect(object, &Physical::requireSimulationUpdate, this, &PhysicalEntityManager::setRequireSimulation);
    if (object->behavior() == Node::NodeState::active)
        setRequireSimulation(false);
    if (type != Constants::ObjectType::ObjectNone)
        Q_EMIT physicalObjectDeleted(type, object);
}

} // namespace Merix::Core
