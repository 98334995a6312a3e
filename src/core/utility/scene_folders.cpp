#include "core/utility/scene_folders.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>

#include <map>
#include <mutex>
#include <vector>

namespace Merix::Core::SceneFolders {

namespace {

struct Registry
{
    std::mutex mutex;
    /// Per owner: each folder cleaned as given and, when it exists, its canonical path.
    std::map<const void*, std::vector<QString>> folders;
};

Registry& registry()
{
    static Registry instance;
    return instance;
}

bool below(const QString& path, const QString& folder)
{
    return path == folder || (path.startsWith(folder) && path.at(folder.size()) == QLatin1Char('/'))
        || folder == QLatin1String("/");
}

} // namespace

void setFolders(const void* owner, const QStringList& folders)
{
    std::vector<QString> forms;
    for (const QString& folder : folders) {
        if (folder.isEmpty())
            continue;
        const QString clean = QDir::cleanPath(QFileInfo(folder).absoluteFilePath());
        forms.push_back(clean);
        if (const QString canonical = QFileInfo(clean).canonicalFilePath(); !canonical.isEmpty() && canonical != clean)
            forms.push_back(canonical);
    }
    Registry& live = registry();
    const std::lock_guard lock(live.mutex);
    if (forms.empty())
        live.folders.erase(owner);
    else
        live.folders[owner] = std::move(forms);
}

void remove(const void* owner)
{
    Registry& live = registry();
    const std::lock_guard lock(live.mutex);
    live.folders.erase(owner);
}

bool contains(const QString& path)
{
    if (path.isEmpty())
        return false;
    const QString clean = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    const auto anyBelow = [](const QString& place) {
        Registry& live = registry();
        const std::lock_guard lock(live.mutex);
        for (const auto& [owner, forms] : live.folders)
            for (const QString& form : forms)
                if (below(place, form))
                    return true;
        return false;
    };
    // The writers name their files below the folders as registered, whose canonical forms were taken once when
    // they were registered: the file system is asked nothing then.
    if (anyBelow(clean))
        return true;
    // The folder's canonical path, for a caller that resolved links on the way (a SimData folder on another disk) or
    // took another way there.
    const QString folder = QFileInfo(QFileInfo(clean).absolutePath()).canonicalFilePath();
    return !folder.isEmpty() && folder != QFileInfo(clean).absolutePath() && anyBelow(folder);
}

} // namespace Merix::Core::SceneFolders
