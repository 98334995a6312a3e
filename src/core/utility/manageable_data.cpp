#include "core/utility/manageable_data.h"

#include "core/persistence/storage_user.h"

namespace Merix::Core::Utility {

ManageableData::~ManageableData() = default;

void ManageableData::forAllManageableData(Scene* scene, ManagerRoot* root, SimulationManager* simulationManager,
    const std::function<void(ManageableData*)>& fn)
{
    Storage::forAllStorageUsers(scene, root, simulationManager, [&fn](Storage::StorageUser* user) { fn(user); });
}

} // namespace Merix::Core::Utility
