#pragma once

#include "core/utility/host_build_check.h"

#include <functional>

namespace Merix::Core {
class ManagerRoot;
class Scene;
class SimulationManager;
} // namespace Merix::Core

// The walks over a scene's storage users: they visit the scene's nodes and managers, which lie above the storage
// users.

namespace Merix::Core::Storage {

class StorageUser;

/// Calls `fn` once for each storage user of a scene, in this order: the scene's nodes in its node
/// table's order, the managers of `root` in its order but the simulation manager, then the simulation manager, the
/// rigid-body world the simulation manager uses (when there is one), and last the scene itself. The scene, the root and
/// the simulation manager must be given (critical message and std::invalid_argument otherwise); an empty `fn` throws
/// std::bad_function_call at the first call.
void forAllStorageUsers(
    Scene* scene, ManagerRoot* root, SimulationManager* simulationManager, const std::function<void(StorageUser*)>& fn);

namespace Helpers {

/// Removes the directories that deleting or cropping left empty below the base paths of the scene's storage
/// items (each base path included, taken in ascending order); directories above a base path stay unless they are
/// themselves the base path of an item. Base paths outside the scene's cache directory are left alone.
void removeEmptyDirs(Scene* scene);

} // namespace Helpers

} // namespace Merix::Core::Storage
