#include "core/scene/simulation_manager.h"

namespace Merix::Core {

SimulationManager::SimulationManager(QObject* parent)
    : Manager(parent)
{
    setObjectName("SimulationManager");
}

SimulationManager::~SimulationManager() = default;

} // namespace Merix::Core
