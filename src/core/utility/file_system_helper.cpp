#include "core/utility/file_system_helper.h"

#include "core/utility/file_kind.h"

#include <QtCore/QDebug>
#include <QtCore/QFile>

namespace Merix::Core {

namespace {

// The folder as the file system sees it: symbolic links resolved where the path exists.
QString resolvedDirectory(const QString& path)
{
    const QFileInfo info(path);
    const QString canonical = info.canonicalFilePath();
    return canonical.isEmpty() ? QDir::cleanPath(info.absoluteFilePath()) : canonical;
}

} // namespace

bool FileSystemHelper::isProtectedFromRemoval(const QString& directory)
{
    if (directory.trimmed().isEmpty())
        return true;
    const QString target = resolvedDirectory(directory);
    if (QDir(target).isRoot())
        return true;
    const QString home = resolvedDirectory(QDir::homePath());
    return home == target || home.startsWith(target + QLatin1Char('/'));
}

bool FileSystemHelper::removeSceneData(const QString& directory)
{
    if (isProtectedFromRemoval(directory)) {
        qCritical() << "Refusing to remove " << directory
                    << ": an empty path, a file-system root or the home directory is never scene data.";
        return false;
    }
    const bool removed = QDir(directory).removeRecursively() && !QFileInfo::exists(directory);
    if (!removed)
        qCritical() << "Could not remove " << directory << " completely.";
    return removed;
}

bool FileSystemHelper::ensureDirForFile(const QString& filePath)
{
    const QString directory = QFileInfo(filePath).absolutePath();
    if (QDir().mkpath(directory) && QFileInfo(directory).isDir())
        return true;
    qCritical() << "Could not create directory " << directory;
    return false;
}

QString FileSystemHelper::tryMakeRelativeTo(const QString& path, const QDir& base)
{
    const QString cleaned = QDir::cleanPath(path);
    if (base.isRelative()) {
        qWarning() << "'newBasePath' should be an absolute path, but is " << base;
        return cleaned;
    }
    QString cleanedBase = QDir::cleanPath(base.path());
    if (cleaned == cleanedBase)
        return QStringLiteral(".");
    if (cleaned.isEmpty())
        return QString();
    if (!cleanedBase.endsWith(QLatin1Char('/')))
        cleanedBase += QLatin1Char('/');
    if (cleaned.startsWith(cleanedBase))
        return QDir::cleanPath(base.relativeFilePath(path));
    return cleaned;
}

QFileInfoList FileSystemHelper::getLegacyFilesToBeConverted(
    const QString& directory, const QString& extension, bool subdirectories)
{
    const QStringList pattern { QStringLiteral("*.") + extension };
    const QDir::SortFlags order = QDir::Name | QDir::IgnoreCase;
    QFileInfoList result = QDir(directory).entryInfoList(pattern, QDir::Files | QDir::Hidden, order);
    if (subdirectories) {
        // "." and ".." are left out by the filter, not by position: with case-insensitive sorting
        // they need not come first, and searching ".." would rename files of the parent folder.
        const QStringList folders = QDir(directory).entryList(QDir::Dirs | QDir::NoDotAndDotDot, order);
        for (const QString& folder : folders)
            result += QDir(directory + QLatin1Char('/') + folder)
                          .entryInfoList(pattern, QDir::Files | QDir::Hidden, order);
    }
    return result;
}

bool FileSystemHelper::conversionOfLegacyDataRequired(
    const QString& directory, const QString& extension, bool subdirectories)
{
    return !getLegacyFilesToBeConverted(directory, extension, subdirectories).isEmpty();
}

bool FileSystemHelper::copyFile(
    const QDir& sourceDir, const QString& sourceName, const QDir& targetDir, const QString& targetName)
{
    const QString source = sourceDir.absoluteFilePath(sourceName);
    const QString target = targetDir.absoluteFilePath(targetName);
    // An existing target is refused, as is a source that is no regular file (a FIFO would keep the copy waiting).
    if (copyDataFile(source, target).isEmpty())
        return true;
    if (const std::optional<FileReadRefusal> refusal = fileReadRefusal(source); refusal && refusal->notRegular)
        qWarning().noquote() << QStringLiteral("The data file \"%1\" is not copied: %2").arg(source, refusal->cause);
    qCritical() << source << " could not be copied to: " << target;
    return false;
}

bool FileSystemHelper::copyFile(const QDir& sourceDir, const QString& fileName, const QDir& targetDir)
{
    return copyFile(sourceDir, fileName, targetDir, fileName);
}

bool FileSystemHelper::moveFile(
    const QDir& sourceDir, const QString& sourceName, const QDir& targetDir, const QString& targetName)
{
    const QString source = sourceDir.absoluteFilePath(sourceName);
    const QString target = targetDir.absoluteFilePath(targetName);
    // QFile::rename refuses an existing target.
    if (QFile::rename(source, target))
        return true;
    qCritical() << source << " could not be moved to: " << target;
    return false;
}

QString FileSystemHelper::renameDeprecatedFileExtension(
    const QString& path, const QString& oldEnding, const QString& newEnding)
{
    if (!path.endsWith(oldEnding, Qt::CaseSensitive))
        return path;
    const QString newPath = path.left(path.size() - oldEnding.size()) + newEnding;
    if (newPath != path && QFile::exists(path) && !QFile::rename(path, newPath))
        qCritical() << "Could not rename " << path << " to " << newPath;
    return newPath;
}

void FileSystemHelper::convertLegacyFiles(
    const QFileInfoList& files, const QString& oldEnding, const QString& newEnding)
{
    for (const QFileInfo& info : files)
        renameDeprecatedFileExtension(info.absoluteFilePath(), oldEnding, newEnding);
}

} // namespace Merix::Core
