#pragma once

#include "core/utility/host_build_check.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QString>

namespace Merix::Core {

/// The small file operations shared by scene storage, exporters and sensors. Failures are reported
/// as critical (or warning) messages and by the result; nothing throws and nothing is overwritten.
class FileSystemHelper
{
public:
    /// Removes the directory with everything below it; true when it is gone (also when it never
    /// existed). Refuses, with a critical message and false, an empty path, a file-system root, the
    /// home directory and any folder that contains the home directory: the path can come from a
    /// scene file.
    static bool removeSceneData(const QString& directory);
    /// The folders removeSceneData refuses: an empty path, a file-system root, the home directory or
    /// one of its ancestors (symbolic links resolved).
    static bool isProtectedFromRemoval(const QString& directory);

    /// Creates every missing level of the directory that is to hold `filePath` (relative paths count
    /// from the working directory); true when that directory exists afterwards.
    static bool ensureDirForFile(const QString& filePath);

    /// `path` relative to `base` when it lies inside it ("." for the base itself); otherwise the
    /// cleaned path. A relative `base` is a caller error: warning, cleaned path returned.
    static QString tryMakeRelativeTo(const QString& path, const QDir& base);

    /// Files named "*.<extension>" in `directory` and, with `subdirectories`, in each direct
    /// subdirectory (one level), each folder's files sorted by name ignoring case.
    static QFileInfoList getLegacyFilesToBeConverted(
        const QString& directory, const QString& extension, bool subdirectories);
    static bool conversionOfLegacyDataRequired(const QString& directory, const QString& extension, bool subdirectories);

    /// Copies a file between directories; an existing target is never overwritten (false).
    static bool copyFile(
        const QDir& sourceDir, const QString& sourceName, const QDir& targetDir, const QString& targetName);
    static bool copyFile(const QDir& sourceDir, const QString& fileName, const QDir& targetDir);
    /// Moves (renames) a file between directories; an existing target is never overwritten (false).
    static bool moveFile(
        const QDir& sourceDir, const QString& sourceName, const QDir& targetDir, const QString& targetName);

    /// The path with `oldEnding` replaced by `newEnding` (taken literally), renaming the file when it
    /// exists. The new path is returned even when the rename fails; the failure is then reported as
    /// a critical message naming both paths. A path without `oldEnding` comes back unchanged.
    static QString renameDeprecatedFileExtension(
        const QString& path, const QString& oldEnding, const QString& newEnding);
    static void convertLegacyFiles(const QFileInfoList& files, const QString& oldEnding, const QString& newEnding);
};

} // namespace Merix::Core
