#pragma once

#include <QtCore/QString>

namespace Merix::Core {

class Node;

/// Where a scene lives on disk: the scene file, the save directory and the cache directory setting.
class SceneSerializer
{
public:
    SceneSerializer();
    ~SceneSerializer();
    SceneSerializer(const SceneSerializer&) = delete;
    SceneSerializer& operator=(const SceneSerializer&) = delete;

    const QString& sceneFilePath() const { return m_sceneFilePath; }
    void setSceneFilePath(const QString& path) { m_sceneFilePath = path; }
    const QString& saveDirectory() const { return m_saveDirectory; }
    void setSaveDirectory(const QString& directory) { m_saveDirectory = directory; }
    /// An absolute path, or one relative to "<save directory>/<scene name>".
    const QString& cacheDirectorySetting() const { return m_cacheDirectory; }
    void setCacheDirectorySetting(const QString& directory) { m_cacheDirectory = directory; }
    /// Removes the data of a scene that was never saved; scenes keep all their data for now.
    void removeSceneDataIfUntitled() { }

    /// The scene file's name without its last extension.
    QString sceneName() const;
    /// The cache directory setting resolved against "<save directory>/<scene name>" when relative, without
    /// a trailing "/", backslash or "/.". Empty when the setting is relative and there is no save
    /// directory yet: it would otherwise resolve to a folder at the file-system root.
    QString absoluteCacheDirectory() const;

    /// Moves a deleted node's simulation data into the scene's trash; nothing is moved yet, the data stay
    /// where they are.
    void moveSimDataToTrash(const Node& node, bool flag) const;

private:
    QString m_sceneFilePath;
    QString m_saveDirectory;
    QString m_cacheDirectory;
};

} // namespace Merix::Core
