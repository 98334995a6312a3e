#pragma once

#include "core/utility/host_build_check.h"

#include <QtCore/QString>

#include <memory>

class QSettings;

namespace Merix::Core {

class FilePath;
class Node;

/// Where a scene lives on disk: the scene file, the save directory and the cache directory setting, with the
/// directory rules that nodes and managers follow for their data. The scene's serializer derives from it and
/// adds saving and loading (persistence/scene_serializer.h); a node reaches it through
/// SceneContext::serializer().
class ScenePaths
{
public:
    virtual ~ScenePaths();
    ScenePaths(const ScenePaths&) = delete;
    ScenePaths& operator=(const ScenePaths&) = delete;

    const QString& sceneFilePath() const { return m_sceneFilePath; }
    /// Takes the path; at a new path no file counts as the scene's own until it is read or written there
    /// (noteSceneFileTarget).
    void setSceneFilePath(const FilePath& file);
    /// Where the scene file path led (its canonical path) when the scene was read from it or last saved there; empty
    /// before. A symbolic link as the scene file is the user's choice of where the scene file lives: saving writes
    /// through it as long as it leads there, and replaces a link that leads elsewhere (one put there since, or one
    /// that was at the path of a save-as).
    const QString& sceneFileTarget() const { return m_sceneFileTarget; }
    /// Notes where the scene file path leads now: after the scene was read from it or written to it.
    void noteSceneFileTarget();
    const QString& saveDirectory() const { return m_saveDirectory; }
    /// Keeps the directory when it exists; otherwise logs the critical message "Could not create save
    /// directory at " and the path and keeps the previous one. An empty path means no save directory (a
    /// scene not saved anywhere yet).
    void setSaveDir(const FilePath& directory);
    /// An absolute path, or one relative to "<save directory>/<scene name>" (default ".").
    const QString& cacheDirectorySetting() const { return m_cacheDirectory; }
    /// Takes the text; points the scene settings at the resolved directory when it exists (this scene's own and the
    /// scene scope of Settings). Callers may set a cache directory before they create it.
    void setCacheDir(const FilePath& directory);
    /// This scene's preferences, "preferences.dat" in its cache directory (Qt's INI format), whichever scene set the
    /// scene scope of Settings last; null until a cache directory that exists is set, and while what is there is no
    /// regular file (openSettingsFile).
    QSettings* sceneSettings() const { return m_sceneSettings.get(); }
    /// A scene-relative file path resolved against the data directory (not the cache directory).
    QString absolutePath(const FilePath& path) const;

    /// The scene file's name without its last extension.
    QString sceneName() const;
    /// The scene has no name of its own yet: its name is "untitled" exactly.
    bool isUntitled() const { return sceneName() == QStringLiteral("untitled"); }
    /// "<save directory>/<scene name>": the folder beside the scene file that holds its data.
    QString dataDirectory() const;
    /// The cache directory setting resolved against "<save directory>/<scene name>" when relative, without
    /// a trailing "/", backslash or "/.". Empty when the setting is relative and there is no save
    /// directory yet: it would otherwise resolve to a folder at the file-system root.
    QString absoluteCacheDirectory() const;

    /// Records that the scene handler made `directory` as the data folder of a new untitled scene.
    void setCreatedUntitledDirectory(const QString& directory) { m_createdUntitledDirectory = directory; }
    /// Records that `folder`, the save directory around that data folder ("untitled-2" of the scripting module, say),
    /// was made for the new untitled scene too.
    void setCreatedUntitledSaveDirectory(const QString& folder) { m_createdUntitledSaveDirectory = folder; }
    /// Removes the data folder of a never-saved scene: only the folder recorded by
    /// setCreatedUntitledDirectory, only while it is still this scene's data folder, and only when no other
    /// live scene of the process uses it. Then the folder recorded by setCreatedUntitledSaveDirectory goes when
    /// nothing is left in it (also after a save-as took the data elsewhere). In a process forked from the one that
    /// made the scene nothing is removed: the folders are the parent's.
    virtual void removeSceneDataIfUntitled();
    /// Whether `directory` is the data folder of another live scene of the process (compared by canonical path).
    bool isDataDirectoryOfAnotherScene(const QString& directory) const;
    /// Whether the data folder is the one removeSceneDataIfUntitled removes: a scene file saved now would lose
    /// its data when the scene closes.
    bool dataRemovedOnClose() const;

    /// Sets a deleted node's folders and files aside as "<path>.trash" (back again with `restore`); true when
    /// every rename succeeded. Missing data counts as set aside; nothing outside the cache directory is removed.
    bool moveSimDataToTrash(const Node& node, bool restore) const;
    bool restoreSimDataFromTrash(const Node& node) const { return moveSimDataToTrash(node, true); }

protected:
    /// Registers the paths among the live scenes of the process (see removeSceneDataIfUntitled).
    ScenePaths();
    /// Removes the folder recorded by setCreatedUntitledDirectory (unless another live scene of the process uses
    /// it), whatever the scene's data folder is now, and forgets it: a scene that left its untitled folder.
    void removeCreatedUntitledDirectory();
    /// Removes that folder with what it holds (removeCreatedUntitledDirectory); a scene that holds the folder's lock
    /// empties it under the lock first.
    virtual void removeCreatedDataFolder(const QString& folder);
    /// Tells the writers the scene's data and cache folders (SceneFolders), where they never write through a link.
    void publishFolders();

    QString m_sceneFilePath;
    QString m_sceneFileTarget;
    QString m_saveDirectory;
    QString m_cacheDirectory = QStringLiteral(".");
    QString m_createdUntitledDirectory;
    QString m_createdUntitledSaveDirectory;
    std::unique_ptr<QSettings> m_sceneSettings;
    /// The process that made the scene, and so the folders recorded above: a child forked from it removes none of
    /// them.
    long long m_owningProcess;
};

} // namespace Merix::Core
