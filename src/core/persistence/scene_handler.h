#pragma once

#include "core/context/frame_synchronizer.h"
#include "core/objects/frame_info.h"
#include "core/objects/post_processing_whitelist.h"
#include "core/storage/delete_request.h"
#include "core/timing/post_processing_pass.h"

#include <QtCore/QString>
#include <QtCore/QStringList>

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace Merix::Core {

namespace Storage {
class StagedChange;
class StorageUser;
} // namespace Storage

namespace SceneHandling {
class KeptFrameRanges;
struct HeldReplacement;
} // namespace SceneHandling

class AbortFileWatcher;
class FilePath;
class FloatRecorder;
class FrameMapper;
class ManagerRoot;
class Node;
class ProgressInterface;
class Scene;
class SceneHandler;
class SceneSerializer;
class SceneState;
class StatisticRegisterItemBase;
class Version;

/// Makes the scene object of a handler; a host derives from it to put a scene class of its own in place.
class SceneBuilder
{
public:
    /// A new Scene constructed with the handler.
    virtual std::unique_ptr<Scene> create(SceneHandler* handler) const;
    virtual ~SceneBuilder();
};

/// What a time synchronisation found: whether the simulation (model) frame and the view frame changed,
/// counting nodes with frame rates of their own.
struct SynchronizationResult
{
    bool modelFrameChanged = false;
    bool viewFrameChanged = false;
};

/// The host's door to one scene: it makes a new untitled scene or opens one, owns it and its abort-file
/// watcher, runs the main loop one step at a time, replays stored frames for post-processing, crops and
/// resets stored data and keeps the statistics history. Everything runs on the thread that drives the scene.
class SceneHandler final : public FrameSynchronizer
{
public:
    enum class UpdateMode {
        LoadFrame = 0, ///< jump to a frame
        Playback = 1, ///< advance to the next view frame without simulating
        Simulation = 2, ///< a simulation step
    };
    /// Bits of a synchronisation call.
    enum UpdateFlag : unsigned {
        NoUpdateFlags = 0,
        UpdateSensors = 1, ///< sensors run when the view frame changes (or at every step with substep updates)
        UpdateSensorsAlways = 2, ///< sensors run at every call
        ContinuousTime = 4, ///< the time advanced continuously: its difference is a meaningful step
    };
    using UpdateFlags = unsigned;
    using NodePredicate = std::function<bool(Node*)>;

    /// A walk over a range of view frames that puts the scene back where it was (PostProcessingPass).
    using PostProcessor = PostProcessingPass;

    SceneHandler();
    /// Deletes the abort-file watcher, then the scene.
    ~SceneHandler();
    SceneHandler(const SceneHandler&) = delete;
    SceneHandler& operator=(const SceneHandler&) = delete;

    // Lifecycle.
    Scene* currentScene() const { return m_scene.get(); }
    ManagerRoot* managerRoot() const { return m_managerRoot; }
    /// A bare scene with its static objects and the handler's statistics, not yet initialised. A scene
    /// already set: "Old scene must be destroyed before calling createAndInitScene!" (critical message and
    /// std::runtime_error).
    Scene* createAndInitScene(const SceneBuilder& builder);
    /// A new initialised scene "<saveDir>/untitled.mxscene" whose data folder "<saveDir>/untitled" is made
    /// when missing; the abort file is armed. A scene already set: std::invalid_argument, the scene stays.
    Scene* newDefaultInitializedScene(const SceneBuilder& builder, const FilePath& saveDir);
    /// Reads a scene file; null (no scene) when the path is empty or missing, its base name is empty, "."
    /// or "..", or the file cannot be read. Anything but a missing file is refused with a critical message (a
    /// folder, a FIFO or an unreadable file with sceneFileRefusal's text, before anything reads it). A scene already
    /// set: std::invalid_argument, the scene stays. A `progress` that asks to abort (a host's Ctrl-C) stops the opening
    /// at the reader's next report or between its parts (reading, initialisation, statistics): null, no scene left.
    Scene* openScene(
        const SceneBuilder& builder, const QString& path, Version* version, ProgressInterface* progress, bool flag);
    /// Takes `scene` (null allowed) and deletes the previous one, in the engine's turn; the manager root and the
    /// abort file follow the new scene.
    void setScene(std::unique_ptr<Scene> scene);
    /// Unsets the scene, then deletes it with its abort-file watcher, in the engine's turn; nothing without a scene.
    void deleteCurrentScene();
    /// The current scene's serializer; requires a scene.
    SceneSerializer* currentSceneSerializer() const;
    /// The current scene's abort-file watcher; null without one.
    AbortFileWatcher* abortFile() const { return m_abortFile.get(); }
    /// True when a valid file version's (major, minor) is older than the core's.
    bool sceneChangedOnLoading(const Version& fileVersion) const;
    /// Brings an older scene and its data up to date: version-two conversion for major versions 0 and 1,
    /// the simulation data layout, and the scene file ending.
    void finalizeSceneUpgrade(const Version& fileVersion, const QString& path);
    bool conversionOfSimDataRequired() const;
    void notifyManagersOfInitializedScene(Scene* scene) const;
    /// Registers "Save", "Postprocess" and "Load" on the scene; without a scene: "Trying to register a
    /// statistic, when scene is not set." (critical message and std::runtime_error).
    void registerStatisticsForScene();

    // Stepping and time synchronisation.
    /// One step of the main loop: a simulation step or a playback step to the next view frame, then the
    /// synchronisation and the saving of the step. A simulation step of a run (the scene is simulating) from a frame
    /// before the last stored one first replaces the frames after it (replaceFramesAfterCurrent).
    SynchronizationResult updateSimAndSynchronizeSceneState(bool simulate, const PostProcessingWhitelist& whitelist);
    /// Advances the physics by one step and returns the new elapsed time; the scene time is not changed.
    double stepSimulation();
    SynchronizationResult synchronizeWithElapsedTime(
        double time, UpdateMode mode, UpdateFlags flags, const PostProcessingWhitelist& whitelist);
    /// Jumps to `frame` of `mapper`; true when it differs from the frame before the jump.
    bool loadFrame(int frame, const FrameMapper& mapper, bool withSensors);
    /// loadFrame with the simulation or view mapper; false without a scene.
    bool synchronizeWithModelFrame(unsigned frame, bool withSensors) override;
    bool synchronizeWithViewFrame(unsigned frame, bool withSensors);
    /// Makes a stored simulation frame the current one, with the sensors. A frame outside the stored ones, and any
    /// frame of a scene that stores none, is refused before anything changes ("Frame <n> is not stored: ...",
    /// critical message and std::out_of_range). A frame that cannot be read raises its InvalidFileError after the scene
    /// was put back on the time it had, so that the refused frame leaves nothing of itself behind.
    void loadStoredModelFrame(std::int64_t frame);
    /// Reloads the current simulation frame; without a scene "Scene not set!" (critical and runtime error).
    void forceFrameSynchronization() override;
    /// The current scene's state; without a scene "Scene not set!" (critical and runtime error).
    SceneState& synchronizedSceneState() const override;
    /// The engine's turn for this handler's scene, named "Scene "<scene file>"". The handler's calls that run the
    /// thread team (steps, frame loads, the preparation and end of a run, of a post-processing pass) take it
    /// themselves, so a host that drives the handlers of several scenes from several threads runs one call at a time;
    /// a host that holds it over a whole run makes the others wait for the run instead.
    ParallelUtils::EngineTurn engineTurn(const ParallelUtils::EngineTurn::Poll& poll = {},
        ParallelUtils::EngineTurn::Join join = ParallelUtils::EngineTurn::Join::FromAnyThread) const override;
    /// What a host that hands out views into the columns of the scene's data installs (the scripting module, whose
    /// NumPy arrays keep raw addresses): it throws, with the host's own refusal, while such views live. Empty: nothing
    /// is refused.
    using ColumnViewsCheck = std::function<void()>;
    void setColumnViewsCheck(ColumnViewsCheck check) { m_columnViewsCheck = std::move(check); }
    /// The host's check (setColumnViewsCheck), asked before anything changes by every frame load and step
    /// (synchronizeWithElapsedTime, updateSimAndSynchronizeSceneState, stepSimulation, loadStoredModelFrame), by the
    /// start and preparation of a run, by crops and resets, by every post-processing pass (PostProcessingPass) and
    /// by a solid that samples its particles anew: a call added later passes one of them.
    void refuseWhileColumnsViewed() const override;
    /// The exports', renderings' and post-processing passes' rule: the frames the scene has are those its record lists
    /// (as view frames), or from 0 to its simulation end when it stores none. A range reaching into them is clamped
    /// to them ("The frames <a> to <b> are clamped to <c> to <d>: the scene has the frames <e> to <f>.", info);
    /// refused are a frame above 2147483647 (std::out_of_range "Frame <n> is beyond the last frame a scene can hold,
    /// 2147483647."), a reversed range ("The frames <a> to <b> are reversed: the first frame must not lie after the
    /// last.") and one wholly beside the scene's frames ("The frames <a> to <b> do not exist: the scene has the frames
    /// <c> to <d>."), both std::invalid_argument. Critical messages.
    std::pair<int, int> walkableViewFrames(std::int64_t first, std::int64_t last) const override;
    /// walkableViewFrames of a scene that stores frames; one that stores none refuses a range that is not refused
    /// otherwise with "The frames <a> to <b> do not exist: the scene holds no frame." (std::invalid_argument).
    std::pair<int, int> storedViewFrames(std::int64_t first, std::int64_t last) const override;
    /// Refuses a run that cannot mean anything (critical and runtime error): frames shorter than a microsecond,
    /// or a solver spacing larger than every object of the scene. Nothing changes.
    void checkSettingsForRun();
    /// A stored frame file of an object could not be read while a frame was loaded; the synchronisation refuses
    /// the frame with the notes of its load.
    void noteUnreadableFrame(const QString& message) { m_unreadableFrameNotes.append(message); }
    /// No run may start from the frame being loaded (requireReadableFrame refuses it with `message`); the frame
    /// itself is not refused.
    void noteRunBlocker(const QString& message) { m_runBlockerNotes.append(message); }
    /// Refuses a run from the current frame when its loading found stored frame files it could not read:
    /// "Cannot start a run from frame <n>: <what was read wrong>" (critical message and InvalidFileError).
    /// The frame is refused at its loading already: the synchronisation throws InvalidFileError with the
    /// read errors after the rest of the scene was loaded.
    void requireReadableFrame() const;
    /// Refuses a run from `frame` unless it is the frame of the scene's simulation start or a frame the scene has
    /// stored: "Cannot start a run from frame <n>: it is not stored (the stored frames are <a> to <b>)." (or "no
    /// frame is stored"; critical message and std::out_of_range). A run from there would start without its
    /// particles and write empty frames as if they were results.
    void requireStoredStartFrame(unsigned frame) const;
    /// Refuses a step of a run under way (the scene is simulating) whose current frame is no longer one a run may
    /// start from (requireStoredStartFrame): a crop or a reset since the run started deleted it, and the step would
    /// write frames after a gap that the record then lists as stored. "Cannot step on from frame <n>: it is not stored
    /// (the stored frames are <a> to <b>); start the run again from a stored frame." (critical message and
    /// std::out_of_range). Nothing changes.
    void requireStoredStepFrame() const;
    /// What a run over the simulation frames `first` to `last` may start from and reach; every host asks it before it
    /// announces, loads or writes anything, and every worker of a distributed run decides alike. Refused (critical
    /// message), each naming the frame and the stored frames: a scene whose frame record cannot be trusted
    /// (requireFrameRecord); a frame number the record cannot hold, below 0 or above 2147483647 (std::out_of_range);
    /// a last frame before the first (std::invalid_argument); a start frame the scene does not store
    /// (requireStoredStartFrame); a stored start frame whose liquid frame file cannot be opened, with the file as
    /// loading that frame names it and the stored frames (InvalidFileError). A range to simulate then takes the
    /// scene's data folder (holdSceneFolder): a folder that another process or another scene of this process holds,
    /// or where no lock file can be made (a read-only folder), is refused with std::runtime_error naming the holder
    /// or the system's reason. Returns false when the range holds nothing to simulate (`first` equals `last`): the
    /// host then runs, loads and writes nothing. A scene that does not hold its data folder yet reads the record
    /// again first (readRecordsWrittenByOthers).
    bool checkRunRange(std::int64_t first, std::int64_t last);
    /// Refuses, while the scene's frame record could not be read (loadFrameRecord), every call that writes the
    /// scene's data and the loading of a stored frame: InvalidFileError (critical message) naming the record and what
    /// is wrong with it. The frames on disk are not known then, and a run or crop would write a record that drops
    /// them. Reading a sound record again or resetting the simulation data lifts it.
    void requireFrameRecord() const;
    /// What the writing calls (runs, post-processing, crops, a host's save-as) ask before they judge the stored
    /// frames: the frame record and statistics histories read again when the scene has a data folder that it does
    /// not hold and another scene wrote the record since (readRecordsWrittenByOthers), then requireFrameRecord.
    void requireCurrentFrameRecord();
    /// Reads the scene's frame record "frameInfo.xml" (at opening, and when a host reads it again). A record that is
    /// missing, empty or damaged while the scene's data holds frames changes nothing in memory and is named in a
    /// critical message; the writing calls are refused from then on (requireFrameRecord). Without frames on disk such
    /// a record lists nothing anyway: an empty or damaged one is a warning, a missing one is the record of a scene
    /// that never stored a frame.
    void loadFrameRecord();
    /// A full preparation checks the settings first.
    void prepareCurrentSceneForSimulation(bool full);
    /// Starts a run from the current frame as every host starts one: refused before anything is written when the
    /// settings cannot run or the frame could not be read; then the scene is simulating, the statistics history
    /// after the current time is dropped and the scene is fully prepared.
    void startSimulationRun();
    /// The scene's data folder is this scene's to write (SceneSerializer::holdDataFolder): taken by runs,
    /// post-processing passes, crops and resets before they write; refused with std::runtime_error naming the
    /// process that holds it. Taken now for the first time over a frame record that another scene, of this
    /// process or another, wrote since this one read it, the scene reads its record and statistics histories again:
    /// a write from the older view would drop that scene's frames and rows.
    void holdSceneFolder();
    /// For a run that failed: drops the statistics rows after the last frame the run saved, so that the history
    /// saved with it ends where the stored frames do (a full disk, a failed step).
    void cropHistoryAfterLastSavedFrame();
    void finishSimulation();
    void saveSceneStateAndStatistics(bool saveFrame, bool force, bool updateStatistics, bool saveHistory,
        const NodePredicate& predicate = acceptEveryNode);
    void saveFrameData(bool force);
    /// Loads the current frame of every manager's objects and the scene's statistics. On a distributed run every
    /// worker then holds the read errors that worker 0, the only one that reads frames, noted (collective).
    void loadFrameData(bool force, bool continuous);
    void updateStatisticsForCurrentState(const NodePredicate& predicate);
    void updateKeyFramedProperties() const;
    void updateKeyFramedDerivatives(double timeStep) const;

    // Post-processing.
    /// The statistics histories a post-processing pass crops and the objects' records of cached frames, as they
    /// were before the pass.
    struct PostprocessingRecords
    {
        struct Entry
        {
            Node* node = nullptr;
            std::shared_ptr<const FloatRecorder> history;
            std::optional<FrameInfo> frames;
        };
        std::vector<Entry> entries;
    };
    /// Keeps what a pass over the whitelisted objects may replace; taken before the pass crops the histories.
    PostprocessingRecords keepPostprocessingRecords(const PostProcessingWhitelist& whitelist) const;
    /// After a pass whose frames up to `reachedTime` are done (also one that failed or was cancelled): every
    /// history takes back its kept rows after that time and every record of cached frames covers at least the
    /// frames it covered before, so that the results of frames the pass did not reach stay; "frameInfo.xml" is
    /// written again.
    void restoreUnreachedPostprocessingRecords(const PostprocessingRecords& kept, double reachedTime);
    void postprocessingPrepare(int firstFrame, int lastFrame, const PostProcessingWhitelist& whitelist);
    void postprocessingCanceled(const PostProcessingWhitelist& whitelist) const;
    void postprocessingFinished(const PostProcessingWhitelist& whitelist) const;

    // Simulation data and statistics history.
    void saveStatisticsHistory();
    /// The history files alone, extended in place where they can be: what every saved frame of a run writes.
    void saveStatisticsHistoryFiles();
    void loadStatisticsHistory();
    void clearStatisticsHistory();
    void cropStatisticsHistory(float time, bool postprocessing, const PostProcessingWhitelist& whitelist);
    /// The objects whose histories cropStatisticsHistory crops with these arguments.
    void forEachCroppedHistory(
        bool postprocessing, const PostProcessingWhitelist& whitelist, const std::function<void(Node*)>& visit) const;
    /// Deletes stored data before or after `time`; nothing without a scene. A time that is not finite is refused
    /// (critical message and std::invalid_argument) and nothing changes. The files and the frame record change at one
    /// commit point (Storage::StagedChange): a file that a folder would keep (a read-only file system), a kept frame
    /// whose reference cannot be rewritten or a record that cannot be staged refuse the whole crop with every file as
    /// it was (std::runtime_error naming the file and the system's reason); a kill or a power cut leaves the frames as
    /// they were or as cropped, and the next opening finishes or undoes the crop.
    void crop(double time, Utility::DeleteRequest::Operation operation);
    void cropLeft(double time);
    void cropRight(double time);
    /// Deletes all simulation data and statistics; the scene time stays. The files go at one commit point with the
    /// record, as for crop; a reset refused before it reads the record and the histories back from the files.
    void resetSimulationData();

    /// When the statistics history was last written.
    std::chrono::system_clock::time_point lastStatisticsSave() const { return m_lastStatisticsSave; }
    /// The scene time of the last frame the current or last run saved and listed (its start frame at first): how far
    /// a run that failed came on disk.
    double lastSavedFrameTime() const { return m_lastSavedFrameTime; }

private:
    /// The frame record and the statistics histories read again when another scene wrote the record since this one
    /// read it: asked while the scene does not hold its folder yet.
    void readRecordsWrittenByOthers();
    /// Calls `serve` for every owner of stored data of the scene, also after one that failed; the first failure, or
    /// null.
    std::exception_ptr serveEveryOwner(Scene& scene, const std::function<void(Storage::StorageUser&)>& serve);
    /// Hands the request to every owner of stored data; the first failure (files that stayed), or null. With the
    /// request's change the owners change only their memory (their files are staged by stageFileDeletion).
    std::exception_ptr deleteStoredData(Scene& scene, const Utility::DeleteRequest& request);
    /// Stages the files the request deletes into its change, every storage item of the scene served; the first
    /// failure (a file that cannot be staged, a folder that would keep one), or null.
    std::exception_ptr stageFileDeletion(Scene& scene, const Utility::DeleteRequest& request);
    /// A crop of the stored frames (`what` names it: "crop") with one commit point: the files staged, the record of
    /// the frames that stay staged with them, the change committed, then the objects forget the frames. A crop that
    /// does not reach its commit point puts back the frame ranges `listed` (those the record on disk lists), or by
    /// default the ranges it found.
    void cropStoredData(Scene& scene, Utility::DeleteRequest request, const QString& what,
        const SceneHandling::KeptFrameRanges* listed = nullptr);
    /// Stages the frame record with `change` and puts the change into effect at its commit point, then runs
    /// `afterCommit`. A change refused before the commit point runs `undo` (what the caller changed in memory for the
    /// record) and raises IoFailure "The <what> changed no stored data: <file and reason>."; one that passed it and
    /// could not be finished raises through SceneSerializer::failUnfinishedChange.
    void commitStoredDataChange(
        Storage::StagedChange& change, const std::function<void()>& undo, const std::function<void()>& afterCommit);
    /// A run that starts from a stored frame replaces what was stored after it: once its files are held
    /// (holdFramesAfterCurrent) and the start frame was saved, the objects forget the frames the record `before`
    /// listed after it (on worker 0, which alone writes), so that no frame of the earlier run stays beside the new
    /// run's; worker 0 says so once ("The run goes on from frame F: the frames F+1 to L stored after it are
    /// replaced."). Their files go with the run's first new frame (commitHeldReplacement), with the record that ends
    /// there: until that commit point the record on disk lists what it listed before.
    void dropFramesAfterRunStart(const FrameInfo& before);
    /// Whether a run from the current frame replaces stored frames after it (worker 0, which keeps the record).
    bool replacesFramesAfterCurrent(const FrameInfo& stored) const;
    /// A run that replaces the frames stored after its start frame (`stored` lists them) removes them only with its
    /// first new frame: before its start frame is saved again, every file that the start frame and the first new
    /// frame write (their frame files, the single files of the data) is held by a journal that gives them back
    /// (Storage::StagedChange::hold), the frame record is not written, and the histories' files wait; the objects
    /// forget the later frames in memory. Raises, changing nothing, when the files cannot be held.
    void holdFramesAfterCurrent(const FrameInfo& stored);
    /// The frame ranges, histories and records of deleted particles in memory as the held files keep them.
    void restoreHeldMemory(const SceneHandling::HeldReplacement& held);
    /// The first new frame `frame` of a run that holds the frames after its start is saved: the frames after it
    /// go, with the record that ends at it, at one commit point that also drops the holds (worker 0).
    void commitHeldReplacement(int frame);
    /// A run that holds the frames after its start ends (fails, is stopped or killed) before its first new frame,
    /// or another change of the stored data comes first: every held file gets its content back, and the frame
    /// ranges, histories and records of deleted particles in memory are those of the files again. Nothing without
    /// held frames; never throws (a put-back that fails leaves the journal to the next opening, which finishes it).
    void putBackHeldFrames() noexcept;
    /// The part of a full run preparation that writes: the physicals prepared, the results gathered, the run's start
    /// statistics and its start frame saved (`firstFrame`: a run from the first frame).
    void prepareRunStart(bool firstFrame);
    /// After a failed save of `frame`, a frame the run was adding (worker 0): the files of it that were written go
    /// again, as a crop after the frame before takes them, so that the folder and the record (and the scene's record
    /// in memory) list the same frames. Never throws; files that stay are named in a warning.
    void removeUnlistedFrame(int frame) noexcept;
    /// A step of a run goes on from the current frame: frames stored after it (a frame loaded between single steps)
    /// are an earlier run's, and go with their statistics rows as a run started from that frame drops them, so that
    /// the record and the files agree. Asked by every step of a run on the worker that keeps the record (worker 0);
    /// nothing when the current frame is the last stored.
    void replaceFramesAfterCurrent();
    /// Whether a run may start from `frame`: the frame of the scene's simulation start or one the record lists.
    bool runsFrom(std::int64_t frame) const;
    /// The start frame's part of checkRunRange: the frame file of every liquid stored at or before it must open.
    void requireStartFrameFiles(int frame) const;
    /// The folder's part of checkRunRange: holdSceneFolder, with worker 0's refusal on every worker (collective).
    void holdSceneFolderForRun();
    /// What holdSceneFolder does without throwing: the refusal (its critical message logged), empty once held.
    QString takeSceneFolder();
    static bool acceptEveryNode(Node*) { return true; }
    /// The scene, or "Scene not set!" (critical message and std::runtime_error).
    Scene& requireScene() const;
    /// The rigid-body world of the current scene; null when there is none.
    Node* rigidBodyWorld() const;
    /// Calls `save` for every object with a history file (nodes, the rigid-body world, the scene), on worker 0.
    void forEachStatisticsHistory(const std::function<void(Node*)>& save);
    /// Arms a new abort-file watcher for the current scene (the old one is deleted).
    void armAbortFile();
    /// Broadcasts worker 0's read errors of the loaded frame to every worker (collective; nothing on one worker).
    void shareUnreadableFrame();
    /// The name of a handler's engine turn.
    static QString engineTurnName(const void* handler);

    std::unique_ptr<Scene> m_scene;
    ManagerRoot* m_managerRoot = nullptr;
    std::chrono::system_clock::time_point m_lastStatisticsSave = std::chrono::system_clock::now();
    StatisticRegisterItemBase* m_saveTiming = nullptr;
    StatisticRegisterItemBase* m_postprocessTiming = nullptr;
    StatisticRegisterItemBase* m_loadTiming = nullptr;
    std::unique_ptr<AbortFileWatcher> m_abortFile;
    /// The read errors of the last frame loaded; empty when every stored file of it was read.
    QString m_unreadableFrame;
    QStringList m_unreadableFrameNotes;
    /// Why no run may start from the last frame loaded; empty when one may.
    QString m_runBlockers;
    QStringList m_runBlockerNotes;
    /// The scene time of the last frame a run saved (its start frame at first).
    double m_lastSavedFrameTime = 0.0;
    /// While a run's start frame is saved whose run replaces the frames stored after it: the frame is saved without
    /// the frame record, which goes in place with the replacement at its commit point.
    bool m_recordWithReplacement = false;
    /// The frames after a run's start, held until the run's first new frame (holdFramesAfterCurrent).
    std::unique_ptr<SceneHandling::HeldReplacement> m_heldReplacement;
    /// Why the scene's frame record cannot be trusted; empty while it can.
    QString m_frameRecordFault;
    ColumnViewsCheck m_columnViewsCheck;
};

} // namespace Merix::Core
