#include "core/persistence/storage_helpers.h"

#include "core/persistence/scene_serializer.h"
#include "core/persistence/storage_user.h"
#include "core/scene/manager_root.h"
#include "core/scene/scene.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>

#include <algorithm>
#include <array>

namespace Merix::Core::Storage::Helpers {

QString humanBytes(unsigned long bytes)
{
    static const std::array<const char*, 5> kUnits { "bytes", "KB", "MB", "GB", "TB" };
    float value = static_cast<float>(bytes);
    std::size_t unit = 0;
    while (value >= 1024.0f && unit + 1 < kUnits.size()) {
        value *= 1.0f / 1024.0f;
        ++unit;
    }
    return QString::number(static_cast<double>(value), 'f', 2) + QLatin1Char(' ') + QLatin1String(kUnits[unit]);
}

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

void removeEmptyDir(const QString& path)
{
    const QDir directory(path);
    const QFileInfoList children
        = directory.entryInfoList(QDir::NoDotAndDotDot | QDir::System | QDir::Hidden | QDir::Dirs);
    for (const QFileInfo& child : children)
        if (!child.isSymLink())
            removeEmptyDir(child.absoluteFilePath());
    if (directory.exists()
        && directory.entryList(QDir::NoDotAndDotDot | QDir::System | QDir::Hidden | QDir::AllEntries).isEmpty())
        QDir().rmdir(directory.absolutePath());
}

bool liesInside(const QString& path, const QString& directory)
{
    QString root = QDir::cleanPath(QDir(directory).absolutePath());
    if (!root.endsWith(QLatin1Char('/')))
        root += QLatin1Char('/');
    const QString cleaned = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    return cleaned.size() > root.size() && cleaned.startsWith(root);
}

} // namespace Merix::Core::Storage::Helpers
