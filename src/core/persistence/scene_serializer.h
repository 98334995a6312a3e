#pragma once

#include "core/objects/scene_paths.h"

#include <QtCore/QString>

#include <exception>
#include <functional>
#include <memory>

namespace Merix::Core {

namespace Storage {
struct SaveAsRequestData;
}
class ProgressInterface;
class SavingManager;
class SceneFolderLock;
class Scene;
class Version;

/// Saves and reads a scene's files: the scene's paths (ScenePaths) with the scene-file formats, save-as and the
/// conversion of data of the old layout.
class SceneSerializer : public ScenePaths
{
public:
    /// The mark of a copy under way in a save-as's new data folder, removed once the scene is saved there: a folder
    /// that holds it is the copy of a save-as that was cut short (a killed process), which a new save-as replaces.
    static constexpr const char* kUnfinishedCopyFile = "save_as.incomplete";

    using Job = std::function<void(ProgressInterface*)>;
    /// Runs the job it is given, with a progress interface or a null one, before it returns.
    using Runner = std::function<void(const Job&)>;

    /// The scene (not owned) is what save() writes and what a save-as walks; may be null outside a scene.
    explicit SceneSerializer(Scene* scene = nullptr);
    ~SceneSerializer() override;
    SceneSerializer(const SceneSerializer&) = delete;
    SceneSerializer& operator=(const SceneSerializer&) = delete;

    /// The plug-in key save() uses.
    void setDefaultSavingPlugin(const QString& key);
    /// Saves the scene to the scene file path; a `SavingManager::Result` (1: saved). A scene never saved under a
    /// name of its own is refused with a critical message and 0: its data folder goes when the scene closes.
    int save();
    /// Saves the scene as "<directory>/<name>.mxscene" and carries its data along as `request` says: the
    /// runner runs the data transfer, then the scene takes its new paths and is saved; a failed save rolls the
    /// paths back. A move or an in-place save-as stages its changed frames, its frame record and its scene file and
    /// puts them into effect at one commit point (Storage::StagedChange): 0 before it leaves every file and the
    /// scene's frame rates and ranges as they were, and a step after it that fails raises std::runtime_error
    /// (failUnfinishedChange) with the scene at its new state. Refuses, with a critical message and 0 before anything
    /// is touched, a name that is empty,
    /// "." or "..", or holds a separator, and a new data directory that is, contains or lies inside the old
    /// one, holds a scene file, holds anything but scene data, is held by another process or is the data folder of
    /// another scene of this process ("The scene folder <folder> is in use by ...", the latter "by another scene of
    /// this process"). A failed rename in Move mode
    /// keeps the old paths and gives 0. In Copy mode a file that cannot be written into the new data folder (a full
    /// disk), a frame record or a scene file that cannot be saved there fail the save-as with 0: the partial copy
    /// is removed and the scene keeps its paths and its data (an untitled scene's folder goes only once the copy is
    /// saved). An exception from the runner or from its progress interface (a host's sink that throws to stop the
    /// save-as) is passed on after the same clean-up: no copy stays, and the scene keeps its paths, data and folder.
    /// A move or an in-place save-as changes the data where they are from its first item on: a sink that throws
    /// later is told in a warning, and the save-as goes on to its end.
    /// A copy whose progress interface asks to abort (a host's Ctrl-C) stops before its next file and is given up the
    /// same way, passing on SaveAsStopped; a move or an in-place save-as is not stopped half way. An empty `directory`
    /// is refused with a critical message and 0 before anything is written.
    int saveAs(
        const QString& name, const QString& directory, Storage::SaveAsRequestData& request, const Runner& runner);
    /// The file-dialog filter of the scene formats that can be saved.
    QString getSavingDialogFilterString() const;

    /// Reads a scene file into `scene` through a loading manager made for this call and fills `version`; a
    /// `LoadingManager::Result` (1: read). `sceneOnly` reads the object list and the scene's own settings only.
    static int readSceneFile(
        const QString& path, Scene* scene, Version* version, ProgressInterface* progress, bool sceneOnly);
    /// Whether the cache directory holds data of the old layout: "jxrigidstate" files in "SimData/RigidData",
    /// a folder "SimData/SphData", or "jxparticles" files in "SimData/FluidData" or its direct subfolders.
    bool conversionOfSimDataRequired() const;
    /// Renames data of the old layout to the current one in place; failed renames leave the old names.
    void convertSimData() const;

    /// Holds the data folder for this process's writes (a run, a save, a post-processing pass, a crop): takes its
    /// lock file (SceneFolderLock) unless this scene holds it already, and keeps it until the scene goes or moves.
    /// A folder another live process holds is refused: "The scene folder <folder> is in use by <holder>: ..."
    /// with the lock file's path and how it is taken over (critical message and std::runtime_error), and nothing
    /// changes; one that another scene of this process holds names that scene as the holder, freed when it closes; so
    /// is a folder whose lock cannot be taken for another reason ("The scene folder <folder> cannot be locked for
    /// writing: ...": no lock file can be made there, or something else is in its place). Nothing on MPI workers but
    /// the first and nothing without a save directory.
    void holdDataFolder();
    /// As holdDataFolder; false with its critical message instead of the exception.
    bool tryHoldDataFolder();
    /// What holdDataFolder and tryHoldDataFolder share: takes the lock when needed; the refusal (its critical message
    /// logged), empty when the folder is held (or needs no lock).
    QString takeDataFolderLock();
    /// Takes the lock made for this scene's data folder (a new untitled scene's, SceneFolderLock::tryTake).
    void adoptDataFolderLock(std::unique_ptr<SceneFolderLock> lock);
    /// Whether this scene holds the lock of its data folder.
    bool holdsDataFolder() const;
    /// The journal (or mark) of a change of the stored data that another process makes in this scene's data folder,
    /// or cut short there, which renames and removes frame files: its path while it is there and this scene does not
    /// hold the folder (a change of its own is finished before a frame load), otherwise empty. On worker 0 alone.
    QString otherProcessChange() const;
    /// A never-saved scene's data folder is emptied under its lock, which is released before the folder itself goes
    /// (only when empty): a new scene another process makes there once it is released keeps it.
    void removeSceneDataIfUntitled() override;

    /// Finishes or undoes a change of the stored data that was cut short in the data folder `folder` (a kill, a power
    /// cut: Storage::StagedChange::recover), before anything of the folder is read, and logs what it did; its lock is
    /// taken for `holder` for the time. A change that another live process makes or finishes there is waited for
    /// (Storage::StagedChange::liveChangeWait), then refused naming that process (std::runtime_error).
    /// Throws as recover does: InvalidFileError for a journal that cannot be trusted, std::runtime_error for a step
    /// that fails; InvalidFileError too for a committed journal in a folder that takes no lock (read-only). In a
    /// distributed run it is collective: worker 0 alone recovers, and every worker returns once it is done, or throws
    /// its refusal (the same type and text), so that no worker reads the folder half recovered.
    static void recoverStoredData(const QString& folder, const void* holder);
    /// Says once, by name, which files of the data folder `folder` bear the staged names of a change (a save-as, a
    /// crop) that no journal there names: a change of an earlier version cut short left them, and one may be the
    /// only copy of a frame, so they are kept. A warning on worker 0; nothing where a journal or a mark is there
    /// (the files are its change's) or no such file is. In the same walk the temporary files of writes a kill cut
    /// short there (Storage::StagedChange::unjournaledStagedFiles) are removed, naming them, unless a live process or
    /// another scene of this one holds the folder, or it takes no lock.
    static void tellUnjournaledStagedFiles(const QString& folder);
    /// recoverStoredData of the data folder that the scene file `sceneFile` names ("<its folder>/<its base name>"),
    /// whether the file exists or not: it may be a staged file of the change.
    static void recoverStoredDataOfSceneFile(const QString& sceneFile, const void* holder);
    /// A change of this scene's stored data (a save-as, a crop, a reset) passed its commit point in `folder` and could
    /// not be finished (`failure`): noted for finishUnfinishedChange, and raised as a critical message and
    /// std::runtime_error.
    [[noreturn]] void failUnfinishedChange(const QString& folder, const QString& failure);
    /// Finishes the change failUnfinishedChange noted, before a frame is loaded, a run starts or the stored data
    /// change again; throws as Storage::StagedChange::recover does while it cannot be finished.
    void finishUnfinishedChange();

private:
    /// One save-as in its steps: check, stage, commit and finish (or save directly).
    struct SaveAsRun;

    /// Whether the data directory of a save-as may be emptied; logs why not.
    bool mayReplaceDataDirectory(const Storage::SaveAsRequestData& request, const QString& sceneFile) const;
    /// The data part of saveAs; `stopped` takes the exception of a progress sink that stopped it before the scene
    /// changed in memory.
    void transferData(Storage::SaveAsRequestData& request, ProgressInterface* progress, std::exception_ptr& stopped);
    /// Removes what a failed copy put into the new data folder, the folder and its lock with it.
    static void abandonCopy(const Storage::SaveAsRequestData& request, std::unique_ptr<SceneFolderLock>& lock);

    /// Takes the lock of `folder` (made when missing); the held lock, or null after the critical message of a
    /// refusal (its text in `refusal`).
    std::unique_ptr<SceneFolderLock> lockFolder(const QString& folder, QString* refusal) const;
    /// Renames the data folder `from` to `to` (false with errno set when it fails); the folder's lock, when this
    /// scene holds it, travels with it and is released once it is there (SceneFolderLock::moveLockedFolder).
    bool moveDataFolder(const QString& from, const QString& to);
    void removeCreatedDataFolder(const QString& folder) override;
    Scene* m_scene = nullptr;
    std::unique_ptr<SavingManager> m_savingManager;
    std::unique_ptr<SceneFolderLock> m_folderLock;
    /// The data folder of a change of this scene's stored data that passed its commit point and could not be finished
    /// (finishUnfinishedChange); empty while there is none.
    QString m_unfinishedChange;
};

} // namespace Merix::Core
