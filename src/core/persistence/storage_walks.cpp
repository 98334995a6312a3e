#include "core/persistence/storage_walks.h"

#include "core/objects/node.h"
#include "core/persistence/scene_serializer.h"
#include "core/scene/manager_root.h"
#include "core/scene/scene.h"
#include "core/scene/simulation_manager.h"
#include "core/storage/storage_helpers.h"
#include "core/storage/storage_user.h"
#include "core/utility/error_reporting.h"

#include <QtCore/QStringList>

#include <algorithm>
#include <stdexcept>

namespace Merix::Core::Storage {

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

namespace Helpers {

void removeEmptyDirs(Scene* scene)
{
    if (!scene)
        return;
    const QString cacheDirectory = scene->serializer().absoluteCacheDirectory();
    if (cacheDirectory.isEmpty())
        return;
    ManagerRoot* root = scene->managerRoot();
    QStringList basePaths;
    forAllStorageUsers(scene, root, root->simulationManager(), [&basePaths](StorageUser* user) {
        for (const auto& item : user->storageMetaInfo()) {
            const QString base = item->basePath();
            if (!base.isEmpty() && !basePaths.contains(base))
                basePaths.append(base);
        }
    });
    // A directory before the directories below it.
    std::sort(basePaths.begin(), basePaths.end());
    for (const QString& base : basePaths)
        if (liesInside(base, cacheDirectory))
            removeEmptyDir(base);
}

} // namespace Helpers

} // namespace Merix::Core::Storage

namespace Merix::Core::Utility {

// Declared with the foundation's interface; every manageable object of a scene is a storage user.
void ManageableData::forAllManageableData(Scene* scene, ManagerRoot* root, SimulationManager* simulationManager,
    const std::function<void(ManageableData*)>& fn)
{
    Storage::forAllStorageUsers(scene, root, simulationManager, [&fn](Storage::StorageUser* user) { fn(user); });
}

} // namespace Merix::Core::Utility
