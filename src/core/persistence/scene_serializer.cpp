#include "core/persistence/scene_serializer.h"

#include "core/persistence/loading_manager.h"
#include "core/utility/error_reporting.h"
#include "core/utility/file_path.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>

#include <mutex>
#include <unordered_set>

namespace Merix::Core {

namespace {

/// Every serializer of the process; a data folder is only removed when no other live scene uses it.
struct LiveSerializers
{
    std::mutex mutex;
    std::unordered_set<const SceneSerializer*> serializers;
};

LiveSerializers& liveSerializers()
{
    static LiveSerializers live;
    return live;
}

QString cleanDirectory(const QString& directory)
{
    return directory.isEmpty() ? directory : QDir::cleanPath(QFileInfo(directory).absoluteFilePath());
}

} // namespace

SceneSerializer::SceneSerializer()
{
    LiveSerializers& live = liveSerializers();
    const std::lock_guard lock(live.mutex);
    live.serializers.insert(this);
}

SceneSerializer::~SceneSerializer()
{
    LiveSerializers& live = liveSerializers();
    const std::lock_guard lock(live.mutex);
    live.serializers.erase(this);
}

void SceneSerializer::setSceneFilePath(const FilePath& file)
{
    m_sceneFilePath = file.m_path;
}

void SceneSerializer::setSaveDir(const FilePath& directory)
{
    const QString& path = directory.m_path;
    if (path.isEmpty() || QFileInfo(path).isDir()) {
        m_saveDirectory = path;
        return;
    }
    logCritical(QStringLiteral("Could not create save directory at %1").arg(path).toStdString());
}

void SceneSerializer::setCacheDir(const FilePath& directory)
{
    m_cacheDirectory = directory.m_path;
}

QString SceneSerializer::sceneName() const
{
    return QFileInfo(m_sceneFilePath).completeBaseName();
}

QString SceneSerializer::dataDirectory() const
{
    return m_saveDirectory + QLatin1Char('/') + sceneName();
}

QString SceneSerializer::absoluteCacheDirectory() const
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

int SceneSerializer::readSceneFile(
    const QString& path, Scene* scene, Version* version, ProgressInterface* progress, bool sceneOnly)
{
    LoadingManager manager;
    return manager.loadSceneFile(path, scene, version, progress, sceneOnly);
}

void SceneSerializer::removeSceneDataIfUntitled()
{
    const QString created = cleanDirectory(m_createdUntitledDirectory);
    m_createdUntitledDirectory.clear();
    if (created.isEmpty() || m_saveDirectory.isEmpty() || cleanDirectory(dataDirectory()) != created)
        return;
    LiveSerializers& live = liveSerializers();
    const std::lock_guard lock(live.mutex);
    for (const SceneSerializer* other : live.serializers)
        if (other != this && !other->m_saveDirectory.isEmpty() && cleanDirectory(other->dataDirectory()) == created)
            return;
    QDir(created).removeRecursively();
}

void SceneSerializer::moveSimDataToTrash(const Node&, bool) const { }

} // namespace Merix::Core
