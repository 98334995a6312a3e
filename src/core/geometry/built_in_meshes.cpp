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

/// The folders that hold the loaded core library: the one of its real file first, then the one the loader named
/// when that differs; empty when the loader cannot tell.
QStringList libraryDirectories()
{
    Dl_info info {};
    if (dladdr(reinterpret_cast<const void*>(&builtInMeshDirectory), &info) == 0 || !info.dli_fname)
        return {};
    // The loader names the library by the folder it searched: through a linked folder (/lib -> usr/lib on merged-usr
    // systems) the data folder beside it is not the install's.
    const QFileInfo library(QString::fromLocal8Bit(info.dli_fname));
    QStringList folders;
    const QString real = library.canonicalFilePath();
    if (!real.isEmpty())
        folders << QFileInfo(real).absolutePath();
    if (!folders.contains(library.absolutePath()))
        folders << library.absolutePath();
    return folders;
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
    for (const QString& library : libraryDirectories()) {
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
