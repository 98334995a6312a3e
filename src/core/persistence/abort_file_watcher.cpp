#include "core/persistence/abort_file_watcher.h"

#include "core/persistence/scene_serializer.h"
#include "core/utility/error_reporting.h"

#include <QtCore/QDebug>

#include <system_error>
#include <utility>

namespace Merix::Core {

namespace fs = std::filesystem;

AbortFileWatcher::AbortFileWatcher(SceneSerializer* serializer, std::string fileName)
    : m_serializer(serializer)
    , m_fileName(std::move(fileName))
{
    std::error_code error;
    const fs::file_status status = fs::status(workingDirectory(), error);
    if (error || status.type() == fs::file_type::not_found)
        logCritical("We are not able to find existing simulation working directory.");
    else if ((status.permissions() & fs::perms::owner_all) == fs::perms::none)
        logCritical("We are not allowed to delete an abort file.");
    if (checkAndDeleteIfFileIsPresent(false))
        qWarning().noquote() << "We have detected an abort file in your simulation working directory. It will "
                                "prevent your next simulation/post-processing run.";
}

fs::path AbortFileWatcher::workingDirectory() const
{
    const QString directory = m_serializer->saveDirectory() + QLatin1Char('/') + m_serializer->sceneName();
    return fs::path(directory.toUtf8().toStdString());
}

fs::path AbortFileWatcher::abortFilePath() const
{
    return workingDirectory() / fs::path(m_fileName);
}

bool AbortFileWatcher::checkAndDeleteIfFileIsPresent(bool deleteIfPresent) const
{
    std::error_code error;
    const fs::file_status status = fs::symlink_status(abortFilePath(), error);
    if (error || !fs::exists(status))
        return false;
    if (deleteIfPresent)
        deleteFile();
    return true;
}

void AbortFileWatcher::deleteFile() const
{
    std::error_code error;
    if (fs::remove(abortFilePath(), error) && !error)
        qInfo().noquote() << "The simulation/post-processing is aborting because of a detected abort file. The "
                             "corresponding abort file has been successfully removed from your simulation's "
                             "working directory.";
    else
        qWarning().noquote() << "The simulation/post-processing is aborting because of a detected abort file. "
                                "However, we were not able to remove the corresponding abort file from your "
                                "simulation's working directory.";
}

} // namespace Merix::Core
