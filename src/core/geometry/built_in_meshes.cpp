#include "core/geometry/built_in_meshes.h"

#include "core/parallel/executable_settings.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QStringList>

#include <dlfcn.h>

namespace Merix::Core {

namespace {

const QString kMeshFolder = QStringLiteral("Meshes");

/// The folder that holds the loaded core library, empty when the loader cannot tell.
QString libraryDirectory()
{
    Dl_info info {};
    if (dladdr(reinterpret_cast<const void*>(&builtInMeshDirectory), &info) == 0 || !info.dli_fname)
        return {};
    return QFileInfo(QString::fromLocal8Bit(info.dli_fname)).absolutePath();
}

} // namespace

QString builtInMeshDirectory()
{
    QStringList candidates;
    const QString resourcePath = ExecutableSettings::Instance()->resourcePath;
    if (!resourcePath.isEmpty())
        candidates << QDir(resourcePath).filePath(kMeshFolder);
    if (QCoreApplication::instance())
        candidates << QDir(QCoreApplication::applicationDirPath()).filePath(kMeshFolder);
    const QString library = libraryDirectory();
    if (!library.isEmpty()) {
        candidates << QDir(library).filePath(kMeshFolder);
        candidates << QDir::cleanPath(library + "/" MERIX_DATA_FROM_LIBRARY "/" + kMeshFolder);
        candidates << QDir::cleanPath(library + "/../bin/" + kMeshFolder);
    }
    if (candidates.isEmpty())
        return kMeshFolder;
    for (const QString& candidate : candidates)
        if (QFileInfo(candidate).isDir())
            return QDir::cleanPath(candidate);
    return QDir::cleanPath(candidates.front());
}

QString builtInMeshFile(const QString& fileName)
{
    return builtInMeshDirectory() + "/" + fileName;
}

} // namespace Merix::Core
