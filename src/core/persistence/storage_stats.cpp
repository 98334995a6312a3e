#include "core/persistence/storage_stats.h"

#include "core/persistence/storage_walks.h"
#include "core/storage/storage_helpers.h"
#include "core/storage/storage_user.h"
#include "core/utility/progress_interface.h"

#include <QtCore/QFileInfo>

namespace Merix::Core::Storage {

void Stats::add(const Stats& other)
{
    files += other.files;
    size += other.size;
}

QString Stats::uiFilesSize() const
{
    return size <= 0xFFFFFu ? QStringLiteral("< 1 MB") : Helpers::humanBytes(size);
}

StorageStatsResult getStorageStats(
    Scene* scene, ManagerRoot* root, SimulationManager* simulationManager, ProgressInterface* progress)
{
    StorageStatsResult result;
    forAllStorageUsers(scene, root, simulationManager, [&result, progress](StorageUser* user) {
        StorageUserData userData;
        for (const auto& item : user->storageMetaInfo()) {
            if (progress) {
                if (progress->getAbortRequested())
                    return;
                progress->setProgressText(QStringLiteral("Processing: ") + item->representativePath());
            }
            Stats stats;
            item->forAllExistingFilePaths(
                [&stats](const QString& path) {
                    ++stats.files;
                    const QFileInfo file(path);
                    if (file.isFile())
                        stats.size += static_cast<uint64_t>(file.size());
                },
                progress);
            if (stats.files > 0) {
                CatLocData& entry = userData.data[{ item->category(), item->location() }];
                entry.stats.add(stats);
                entry.items.insert(item.get());
            }
        }
        for (const auto& [key, entry] : userData.data)
            userData.total.add(entry.stats);
        if (userData.total.files != 0)
            result.emplace_back(user, std::move(userData));
    });
    return result;
}

} // namespace Merix::Core::Storage
