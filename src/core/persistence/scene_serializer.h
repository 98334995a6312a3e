#pragma once

#include <QtCore/QString>

#include <functional>
#include <memory>

namespace Merix::Core {

namespace Storage {
struct SaveAsRequestData;
}
class FilePath;
class SavingManager;
class Node;
class ProgressInterface;
class Scene;
class Version;

/// Where a scene lives on disk: the scene file, the save directory and the cache directory setting.
class SceneSerializer
{
public:
    using Job = std::function<void(ProgressInterface*)>;
    /// Runs the job it is given, with a progress interface or a null one, before it returns.
    using Runner = std::function<void(const Job&)>;

    /// The scene (not owned) is what save() writes and what a save-as walks; may be null outside a scene.
    explicit SceneSerializer(Scene* scene = nullptr);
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
    /// Takes the text; points the scene settings at the resolved directory when it exists. Callers may set a
    /// cache directory before they create it.
    void setCacheDir(const FilePath& directory);

    /// The plug-in key save() uses.
    void setDefaultSavingPlugin(const QString& key);
    /// Saves the scene to the scene file path; a `SavingManager::Result` (1: saved).
    int save();
    /// Saves the scene as "<directory>/<name>.mxscene" and carries its data along as `request` says: the
    /// runner runs the data transfer, then the scene takes its new paths and is saved; a failed save rolls the
    /// paths back. Refuses, with a critical message and 0 before anything is touched, a name that is empty,
    /// "." or "..", or holds a separator, and a new data directory that is, contains or lies inside the old
    /// one, holds a scene file, or holds anything but scene data. A failed rename in Move mode keeps the old
    /// paths and gives 0.
    int saveAs(
        const QString& name, const QString& directory, Storage::SaveAsRequestData& request, const Runner& runner);
    /// The file-dialog filter of the scene formats that can be saved.
    QString getSavingDialogFilterString() const;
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

    /// Reads a scene file into `scene` through a loading manager made for this call and fills `version`; a
    /// `LoadingManager::Result` (1: read). `sceneOnly` reads the object list and the scene's own settings only.
    static int readSceneFile(
        const QString& path, Scene* scene, Version* version, ProgressInterface* progress, bool sceneOnly);
    /// Whether the cache directory holds data of the old layout: "jxrigidstate" files in "SimData/RigidData",
    /// a folder "SimData/SphData", or "jxparticles" files in "SimData/FluidData" or its direct subfolders.
    bool conversionOfSimDataRequired() const;
    /// Renames data of the old layout to the current one in place; failed renames leave the old names.
    void convertSimData() const;

    /// Records that the scene handler made `directory` as the data folder of a new untitled scene.
    void setCreatedUntitledDirectory(const QString& directory) { m_createdUntitledDirectory = directory; }
    /// Removes the data folder of a never-saved scene: only the folder recorded by
    /// setCreatedUntitledDirectory, only while it is still this scene's data folder, and only when no other
    /// live scene of the process uses it.
    void removeSceneDataIfUntitled();

    /// Sets a deleted node's folders and files aside as "<path>.trash" (back again with `restore`); true when
    /// every rename succeeded. Missing data counts as set aside; nothing outside the cache directory is removed.
    bool moveSimDataToTrash(const Node& node, bool restore) const;
    bool restoreSimDataFromTrash(const Node& node) const { return moveSimDataToTrash(node, true); }

private:
    /// Whether the data directory of a save-as may be emptied; logs why not.
    bool mayReplaceDataDirectory(const Storage::SaveAsRequestData& request, const QString& sceneFile) const;
    void transferData(Storage::SaveAsRequestData& request, ProgressInterface* progress, bool& proceed);

    Scene* m_scene = nullptr;
    std::unique_ptr<SavingManager> m_savingManager;
    QString m_sceneFilePath;
    QString m_saveDirectory;
    QString m_cacheDirectory = QStringLiteral(".");
    QString m_createdUntitledDirectory;
};

} // namespace Merix::Core
