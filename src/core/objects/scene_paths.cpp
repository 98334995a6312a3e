#include "core/objects/scene_paths.h"

#include "core/objects/node.h"
#include "core/storage/storage_helpers.h"
#include "core/utility/error_reporting.h"
#include "core/utility/file_path.h"
#include "core/utility/scene_folders.h"
#include "core/utility/settings.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QSettings>

#include <mutex>
#include <unordered_set>

#include <unistd.h>

namespace Merix::Core {

namespace {

/// The paths of every scene of the process; a data folder is only removed when no other live scene uses it.
struct LiveScenePaths
{
    std::mutex mutex;
    std::unordered_set<const ScenePaths*> paths;
};

LiveScenePaths& liveScenePaths()
{
    static LiveScenePaths live;
    return live;
}

QString cleanDirectory(const QString& directory)
{
    return directory.isEmpty() ? directory : QDir::cleanPath(QFileInfo(directory).absoluteFilePath());
}

// Both renames expect absolute paths. A missing source has nothing to set aside; an existing target is only
// removed for a source of the scene's own data, so a stray path never costs live data.
bool forceRename(const QString& source, const QString& target, bool mayRemoveTarget)
{
    if (!QFileInfo::exists(source))
        return true;
    if (mayRemoveTarget)
        QFile::remove(target);
    return QFile::rename(source, target);
}

bool forceRenameDir(const QString& source, const QString& target, bool mayRemoveTarget)
{
    if (!QFileInfo::exists(source))
        return true;
    if (mayRemoveTarget)
        QDir(target).removeRecursively();
    return QDir().rename(source, target);
}

} // namespace

ScenePaths::ScenePaths()
    : m_owningProcess(::getpid())
{
    LiveScenePaths& live = liveScenePaths();
    const std::lock_guard lock(live.mutex);
    live.paths.insert(this);
}

ScenePaths::~ScenePaths()
{
    SceneFolders::remove(this);
    LiveScenePaths& live = liveScenePaths();
    const std::lock_guard lock(live.mutex);
    live.paths.erase(this);
}

void ScenePaths::setSceneFilePath(const FilePath& file)
{
    // A file already at a new path is none the scene was read from or saved to: a link there is not followed.
    if (file.m_path != m_sceneFilePath)
        m_sceneFileTarget.clear();
    m_sceneFilePath = file.m_path;
    publishFolders();
}

void ScenePaths::noteSceneFileTarget()
{
    m_sceneFileTarget = QFileInfo(m_sceneFilePath).canonicalFilePath();
}

void ScenePaths::publishFolders()
{
    SceneFolders::setFolders(
        this, m_saveDirectory.isEmpty() ? QStringList() : QStringList { dataDirectory(), absoluteCacheDirectory() });
}

void ScenePaths::setSaveDir(const FilePath& directory)
{
    const QString& path = directory.m_path;
    if (path.isEmpty() || QFileInfo(path).isDir()) {
        m_saveDirectory = path;
        publishFolders();
        return;
    }
    logCritical(QStringLiteral("Could not create save directory at %1").arg(path).toStdString());
}

void ScenePaths::setCacheDir(const FilePath& directory)
{
    m_cacheDirectory = directory.m_path;
    publishFolders();
    const QString resolved = absoluteCacheDirectory();
    // Without a save directory there is nothing to resolve against yet: the text is kept as given.
    if (resolved.isEmpty() && m_saveDirectory.isEmpty())
        return;
    if (!resolved.isEmpty() && QFileInfo(resolved).isDir()) {
        // Several scenes of the process are open at once: each keeps its own file beside the process-wide scope.
        const QString file = resolved + QStringLiteral("/preferences.dat");
        if (!m_sceneSettings || m_sceneSettings->fileName() != file)
            m_sceneSettings = openSettingsFile(file);
        Settings::Instance()->setSceneSettingsPath(resolved);
        return;
    }
    // Frames must not go to a folder that is not there: the data directory itself takes them.
    logCritical(QStringLiteral("Could not create cache directory at %1").arg(resolved).toStdString());
    m_cacheDirectory.clear();
    publishFolders();
}

QString ScenePaths::absolutePath(const FilePath& path) const
{
    return path.absolutePath(dataDirectory());
}

QString ScenePaths::sceneName() const
{
    return QFileInfo(m_sceneFilePath).completeBaseName();
}

QString ScenePaths::dataDirectory() const
{
    return m_saveDirectory + QLatin1Char('/') + sceneName();
}

QString ScenePaths::absoluteCacheDirectory() const
{
    QString directory = m_cacheDirectory;
    if (QFileInfo(directory).isRelative()) {
        if (m_saveDirectory.isEmpty())
            return {};
        directory = dataDirectory() + QLatin1Char('/') + directory;
    }
    // "/." loses the dot in one pass and the slash in the next.
    while (directory.endsWith(QLatin1Char('/')) || directory.endsWith(QLatin1Char('\\'))
        || directory.endsWith(QLatin1String("/.")))
        directory.chop(1);
    return directory;
}

bool ScenePaths::dataRemovedOnClose() const
{
    const QString created = cleanDirectory(m_createdUntitledDirectory);
    return !created.isEmpty() && !m_saveDirectory.isEmpty() && cleanDirectory(dataDirectory()) == created;
}

void ScenePaths::removeSceneDataIfUntitled()
{
    if (m_owningProcess != ::getpid()) {
        m_createdUntitledDirectory.clear();
        m_createdUntitledSaveDirectory.clear();
        return;
    }
    if (dataRemovedOnClose())
        removeCreatedUntitledDirectory();
    m_createdUntitledDirectory.clear();
    const QString around = cleanDirectory(m_createdUntitledSaveDirectory);
    m_createdUntitledSaveDirectory.clear();
    // Only an empty folder goes: whatever another scene or process keeps in it stays.
    if (!around.isEmpty())
        QDir().rmdir(around);
}

void ScenePaths::removeCreatedUntitledDirectory()
{
    const QString created = cleanDirectory(m_createdUntitledDirectory);
    m_createdUntitledDirectory.clear();
    if (created.isEmpty() || m_owningProcess != ::getpid())
        return;
    LiveScenePaths& live = liveScenePaths();
    const std::lock_guard lock(live.mutex);
    for (const ScenePaths* other : live.paths)
        if (other != this && !other->m_saveDirectory.isEmpty() && cleanDirectory(other->dataDirectory()) == created)
            return;
    removeCreatedDataFolder(created);
}

void ScenePaths::removeCreatedDataFolder(const QString& folder)
{
    QDir(folder).removeRecursively();
}

bool ScenePaths::isDataDirectoryOfAnotherScene(const QString& directory) const
{
    const auto canonical = [](const QString& path) {
        const QString clean = cleanDirectory(path);
        const QString resolved = QFileInfo(clean).canonicalFilePath();
        return resolved.isEmpty() ? clean : resolved;
    };
    const QString wanted = canonical(directory);
    LiveScenePaths& live = liveScenePaths();
    const std::lock_guard lock(live.mutex);
    for (const ScenePaths* other : live.paths)
        if (other != this && !other->m_saveDirectory.isEmpty() && canonical(other->dataDirectory()) == wanted)
            return true;
    return false;
}

bool ScenePaths::moveSimDataToTrash(const Node& node, bool restore) const
{
    QStringList directories;
    QStringList files;
    node.directoriesAndFilesFootprint(directories, files);
    const QString cache = absoluteCacheDirectory();
    const QString suffix = QStringLiteral(".trash");
    bool all = true;
    const auto move = [&](const QString& path, bool directory) {
        const QString source = restore ? path + suffix : path;
        const QString target = restore ? path : path + suffix;
        const bool mayRemove
            = !cache.isEmpty() && Storage::Helpers::liesInside(source, cache) && (restore || target.endsWith(suffix));
        all = (directory ? forceRenameDir(source, target, mayRemove) : forceRename(source, target, mayRemove)) && all;
    };
    for (const QString& directory : directories)
        move(directory, true);
    for (const QString& file : files)
        move(file, false);
    return all;
}

} // namespace Merix::Core
