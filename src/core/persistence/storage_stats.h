#pragma once

#include "core/storage/storage_item_interface.h"

#include <QtCore/QString>

#include <cstdint>
#include <map>
#include <tuple>
#include <unordered_set>
#include <utility>
#include <vector>

namespace Merix::Core {
class ManagerRoot;
class ProgressInterface;
class Scene;
class SimulationManager;
} // namespace Merix::Core

namespace Merix::Core::Storage {

class StorageUser;

/// How many paths an item or user reported and the bytes of those that are regular files.
struct Stats
{
    int32_t files = 0;
    uint64_t size = 0;

    void add(const Stats& other);
    /// "< 1 MB" up to 1048575 bytes, else the size as `Helpers::humanBytes` writes it.
    QString uiFilesSize() const;
};

/// What one user keeps under one category and location, and the items that hold it (not owned).
struct CatLocData
{
    Stats stats;
    std::unordered_set<StorageItemInterface*> items;
};

/// What one user keeps, by category and location, and in total.
struct StorageUserData
{
    std::map<std::pair<Category, Location>, CatLocData> data;
    Stats total;
};

using StorageStatsResult = std::vector<std::tuple<StorageUser*, StorageUserData>>;

/// The stored files of every storage user of the scene that has any, in the order the users are visited.
/// Sets the progress text (may be null) to "Processing: " and each item's representative path; on an abort the
/// user in progress and all later ones are left out.
StorageStatsResult getStorageStats(
    Scene* scene, ManagerRoot* root, SimulationManager* simulationManager, ProgressInterface* progress);

} // namespace Merix::Core::Storage
