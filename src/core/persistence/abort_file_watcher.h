#pragma once

#include "core/utility/host_build_check.h"

#include <filesystem>
#include <string>

namespace Merix::Core {

class SceneSerializer;

/// The file through which a user stops a running simulation or post-processing pass from outside the
/// process: an entry of the given name in the scene's working directory ("<save directory>/<scene name>",
/// not the cache directory). Paths are recomputed at every call, so the watcher follows a save-as.
class AbortFileWatcher
{
public:
    /// Checks the working directory (critical messages when it is missing or its owner has no rights) and
    /// warns about an abort file left over; the file stays.
    AbortFileWatcher(SceneSerializer* serializer, std::string fileName);
    AbortFileWatcher(const AbortFileWatcher&) = delete;
    AbortFileWatcher& operator=(const AbortFileWatcher&) = delete;

    /// True when anything exists at the abort file's path; with `deleteIfPresent` it is then removed.
    /// A path whose status cannot be read counts as absent.
    bool checkAndDeleteIfFileIsPresent(bool deleteIfPresent) const;
    /// Removes the entry (a file or an empty folder) and reports the outcome in the log.
    void deleteFile() const;
    /// Set by the driver of a run that the abort file stopped.
    bool aborted() const { return m_aborted; }
    void setAborted(bool aborted) { m_aborted = aborted; }

    std::filesystem::path workingDirectory() const;
    std::filesystem::path abortFilePath() const;

private:
    SceneSerializer* m_serializer;
    std::string m_fileName;
    bool m_aborted = false;
};

} // namespace Merix::Core
