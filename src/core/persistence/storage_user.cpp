#include "core/persistence/storage_user.h"

#include "core/objects/node.h"
#include "core/scene/manager_root.h"
#include "core/scene/scene.h"
#include "core/scene/simulation_manager.h"
#include "core/utility/error_reporting.h"

#include <stdexcept>

namespace Merix::Core::Storage {

void StorageUser::deleteData(const Utility::DeleteRequest& request)
{
    for (const std::unique_ptr<StorageItemInterface>& item : m_storageItems)
        item->deleteRequest(request);
}

StorageUser::~StorageUser()
{
    // A vector destroys its elements in no promised order; the items go in the order they came.
    for (std::unique_ptr<StorageItemInterface>& item : m_storageItems)
        item.reset();
}

StorageItemInterface* StorageUser::store(std::unique_ptr<StorageItemInterface> item)
{
    m_storageItems.push_back(std::move(item));
    return m_storageItems.back().get();
}

void forAllStorageUsers(
    Scene* scene, ManagerRoot* root, SimulationManager* simulationManager, const std::function<void(StorageUser*)>& fn)
{
    // The walk reaches the nodes and the rigid-body world through these; a missing one would be
    // dereferenced.
    if (scene == nullptr || root == nullptr || simulationManager == nullptr)
        throwCritical<std::invalid_argument>(
            "Storage users need a scene, a manager root and a simulation manager to be visited");

    for (const auto& [uniqueId, node] : scene->nodes())
        fn(node);
    // The root's managers include the simulation manager, which comes after them.
    for (Manager* manager : root->managers())
        if (manager != simulationManager)
            fn(manager);
    fn(simulationManager);
    if (Node* world = simulationManager->rigidBodyWorld())
        fn(world);
    fn(scene);
}

} // namespace Merix::Core::Storage

namespace Merix::Core::Utility {

// Declared with the foundation's interface; every manageable object of a scene is a storage user.
void ManageableData::forAllManageableData(Scene* scene, ManagerRoot* root, SimulationManager* simulationManager,
    const std::function<void(ManageableData*)>& fn)
{
    Storage::forAllStorageUsers(scene, root, simulationManager, [&fn](Storage::StorageUser* user) { fn(user); });
}

} // namespace Merix::Core::Utility
