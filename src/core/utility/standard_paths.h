#pragma once

#include "core/utility/host_build_check.h"

#include <QtCore/QString>

namespace Merix::Core {

/// The engine's fixed places on disk. Every directory is looked up anew on each call (only the custom
/// log directory is kept), so a change of the XDG environment applies at once. No result ends with "/".
class StandardPaths
{
public:
    /// Made on first use; its construction creates "Calvento" in the first generic configuration location
    /// (makeConfigFolder) and "MerixScenes" in the first documents location (one level each, failures left to those
    /// who need the folders: the session log reports its own).
    static StandardPaths* Instance();

    StandardPaths(const StandardPaths&) = delete;
    StandardPaths& operator=(const StandardPaths&) = delete;

    /// First generic configuration location + "/Calvento".
    QString configPath() const;
    /// Makes configPath() when it is not there, one level (in the existing configuration location): 0 when it is a
    /// folder afterwards, else the errno of the failure (ENOENT: the configuration location is missing too; EEXIST:
    /// something else than a folder is in its place).
    int makeConfigFolder() const;
    /// The custom log directory when one is set, otherwise configPath() + "/Logs".
    QString logPath() const;
    /// configPath() + "/plugins/" + the core version as "major.minor.patch".
    QString pluginPath() const;
    /// First documents location + "/MerixScenes".
    QString scenePath() const;

    bool isCustomLogPath() const { return !m_customLogDir.isEmpty(); }
    /// Stored as given (no check, no creation); an empty text restores the default. It applies from the
    /// next Log::updateLogfileName() on.
    void setCustomLogDir(const QString& dir) { m_customLogDir = dir; }

private:
    StandardPaths();

    QString m_customLogDir;
};

} // namespace Merix::Core
