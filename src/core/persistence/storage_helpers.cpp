#include "core/persistence/storage_helpers.h"

#include "core/persistence/scene_serializer.h"
#include "core/scene/scene.h"

#include <QtCore/QDir>
#include <QtCore/QDirIterator>
#include <QtCore/QFileInfo>

namespace Merix::Core::Storage::Helpers {

namespace {

/// Removes the empty folders below `directory`; true when `directory` itself is empty afterwards.
bool removeEmptyBelow(const QString& directory)
{
    bool empty = true;
    const QFileInfoList entries
        = QDir(directory).entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    for (const QFileInfo& entry : entries) {
        if (entry.isDir() && !entry.isSymLink() && removeEmptyBelow(entry.absoluteFilePath()))
            empty = !QDir().rmdir(entry.absoluteFilePath()) ? false : empty;
        else
            empty = false;
    }
    return empty;
}

} // namespace

void removeEmptyDirs(Scene* scene)
{
    if (!scene)
        return;
    const QString root = scene->serializer().absoluteCacheDirectory();
    if (root.isEmpty() || !QFileInfo(root).isDir())
        return;
    removeEmptyBelow(root);
}

} // namespace Merix::Core::Storage::Helpers
