#pragma once

#include <QtCore/QString>

namespace Merix::Core {

class FilePath;
class Node;
class ProgressInterface;
class Scene;
class Version;

/// Where a scene lives on disk: the scene file, the save directory and the cache directory setting.
class SceneSerializer
{
public:
    SceneSerializer();
    ~SceneSerializer();
    SceneSerializer(const SceneSerializer&) = delete;
    SceneSerializer& operator=(const SceneSerializer&) = delete;

    const QString& sceneFilePath() const { return m_sceneFilePath; }
    void setSceneFilePath(const FilePath& file);
    const QString& saveDirectory() const { return m_saveDirectory; }
    /// Keeps the directory when it exists; otherwise logs the critical message "Could not create save
    /// directory at " and the path and keeps the previous one. An empty path means no save directory (a
    /// scene not saved anywhere yet).
    void setSaveDir(const FilePath& directory);
    /// An absolute path, or one relative to "<save directory>/<scene name>" (default ".").
    const QString& cacheDirectorySetting() const { return m_cacheDirectory; }
    void setCacheDir(const FilePath& directory);

    /// The scene file's name without its last extension.
    QString sceneName() const;
    /// "<save directory>/<scene name>": the folder beside the scene file that holds its data.
    QString dataDirectory() const;
    /// The cache directory setting resolved against "<save directory>/<scene name>" when relative, without
    /// a trailing "/", backslash or "/.". Empty when the setting is relative and there is no save
    /// directory yet: it would otherwise resolve to a folder at the file-system root.
    QString absoluteCacheDirectory() const;

    /// Reads a scene file into `scene` through a loading manager made for this call and fills `version`; a
    /// `LoadingManager::Result` (1: read). `sceneOnly` reads the object list and the scene's own settings only.
    static int readSceneFile(
        const QString& path, Scene* scene, Version* version, ProgressInterface* progress, bool sceneOnly);
    /// Whether the saved simulation data use an older layout; there is no older layout yet.
    bool conversionOfSimDataRequired() const { return false; }
    /// Moves saved simulation data of an older layout to the current one; nothing to convert yet.
    void convertSimData() const { }

    /// Records that the scene handler made `directory` as the data folder of a new untitled scene.
    void setCreatedUntitledDirectory(const QString& directory) { m_createdUntitledDirectory = directory; }
    /// Removes the data folder of a never-saved scene: only the folder recorded by
    /// setCreatedUntitledDirectory, only while it is still this scene's data folder, and only when no other
    /// live scene of the process uses it.
    void removeSceneDataIfUntitled();

    /// Moves a deleted node's simulation data into the scene's trash; nothing is moved yet, the data stay
    /// where they are.
    void moveSimDataToTrash(const Node& node, bool flag) const;

private:
    QString m_sceneFilePath;
    QString m_saveDirectory;
    QString m_cacheDirectory = QStringLiteral(".");
    QString m_createdUntitledDirectory;
};

} // namespace Merix::Core
