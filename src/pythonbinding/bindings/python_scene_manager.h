#pragma once

#include "buffer_views.h"

#include "core/parallel/engine_turn.h"

#include <pybind11/pybind11.h>

#include <QtCore/QList>
#include <QtCore/QMetaObject>

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

namespace Merix::Core {
class Node;
class ProgressInterface;
class Scene;
class SceneHandler;
class SceneState;
class PostProcessingWhitelist;
} // namespace Merix::Core

namespace Merix::merixpy {

inline constexpr const char* kClosedManagerMessage
    = "The scene of this manager was closed (close_scene); open a scene with load_scene or new_scene.";

/// What a script holds to work with one scene ("SceneManager"): it wraps one scene handler that the
/// module state owns beside it, runs simulations and post-processing on a worker thread, offers the single
/// steps, crops, saves and lists the scene's data.
///
/// A run's scene belongs to the worker: while it lasts every method raises "The scene is busy with a running
/// job.". While buffer views of the scene live, every method that can free or move its particle data raises
/// "Buffer views of this scene are still in use; release them first.".
///
/// Runs, post-processing passes, single steps and frame loads run in the engine's turn of the scene
/// (ParallelUtils::EngineTurn): while another scene of the process holds the turn they wait for it, the manager
/// counting as busy; a run or pass asks its cancellation check meanwhile.
class PythonSceneManager
{
public:
    /// (elapsed time, frame number).
    using RunStatus = std::tuple<double, int>;

    explicit PythonSceneManager(Core::SceneHandler* handler);
    // Not virtual: the class has no derived classes, and its type information must be inline so that the
    // test companion module, which cannot see this module's symbols, names the same type.
    ~PythonSceneManager();
    PythonSceneManager(const PythonSceneManager&) = delete;
    PythonSceneManager& operator=(const PythonSceneManager&) = delete;

    /// Opens the scene file at the UTF-8 `path`; null when nothing could be opened or `progress` asked to stop. A scene
    /// written by an older version is brought up to date.
    Core::Scene* openScene(const std::string& path, bool flag, Core::ProgressInterface* progress = nullptr);
    /// A new untitled scene in the UTF-8 directory `dir`. When `dir` already holds the untitled scene of
    /// another live manager, the scene starts in the first free subfolder "untitled-2", "untitled-3", …
    Core::Scene* newScene(const std::string& dir);
    /// Deletes the current scene; unchecked (module teardown). Scripts go through ensureMayReleaseData first.
    void closeScene();
    /// close_scene's part of the manager: refused as ensureMayReleaseData refuses; waits for the engine's turn of
    /// the scene (awaitTurn), then deletes the scene. The manager is busy from the wait to the end, so that no other
    /// call, a second close among them, reaches the scene meanwhile.
    void closeInTurn();
    /// Null without a scene; a manager whose scene was closed: kClosedManagerMessage (critical message and
    /// std::runtime_error).
    Core::Scene* currentScene() const;

    Core::SceneHandler* sceneHandler() const { return m_pSceneHandler; }
    /// The handler goes away before the manager when the manager's scene is closed from Python.
    void detachSceneHandler() { m_pSceneHandler = nullptr; }

    std::string path() const;
    std::string workingDir() const;
    /// Calls `callable` with every node the scene is about to delete.
    void setOnObjectDelete(pybind11::function callable);
    /// Makes the stored simulation frame the current one (SceneHandler::loadStoredModelFrame: a frame not stored, a
    /// negative one among them, raises IndexError naming it).
    void loadFrame(std::int64_t frame);
    /// Runs the frames `first` to `last`; a range the scene cannot run (SceneHandler::checkRunRange) is refused
    /// before anything is announced or written, and one with nothing to simulate (`first` equals `last`) changes
    /// nothing: it logs "Nothing to simulate from frame <a> to frame <a>: the stored frames stay as they are." and
    /// reports (0.0, 0, done) to the status callback.
    void simulate(std::int64_t first, std::int64_t last, pybind11::function cancel, pybind11::object statusCallback);
    /// Prepares single steps from the current frame, or from the frame goToStepStart chooses when the current one is
    /// no longer stored.
    void simulatePrepare();
    /// One step of the main loop. A step that fails logs "Simulation step failed: <cause>" at critical level and
    /// raises its error.
    void step();
    /// step() on a thread of its own while the interpreter lock is released ("simulate_step").
    void stepOnThread();
    void simulateCleanup();
    /// Post-processes the view frames `first` to `last` as the scene has them (SceneHandler::walkableViewFrames:
    /// clamped to its frames, refused beside them, reversed or beyond 2147483647, before anything is announced or
    /// written).
    void postProcess(std::int64_t first, std::int64_t last, const std::vector<Core::Node*>& nodes,
        pybind11::function cancel, pybind11::object statusCallback);
    std::string getDefaultUnit(const std::string& name) const;
    double elapsedTime() const;
    void cropLeft(double time);
    void cropRight(double time);
    bool saveScene();
    bool saveSceneAs(const std::string& name, const std::string& directory, bool makePortable, bool compress,
        float compressionError, int subsample, bool overwrite);
    void resetSimulationData();
    void reloadStatistics();
    void reloadFrameData();
    std::vector<std::string> getResourceFiles() const;
    bool isPortable() const;
    bool allBuffersReleased() const;

    /// Runs at the start of every simulation step and post-processing update, on the thread that runs it; a
    /// fault-injection seam of the tests, which make steps fail with it.
    void setStepFault(std::function<void()> fault) { m_stepFault = std::move(fault); }

    /// The count every view of this manager's scene data holds.
    const std::shared_ptr<BufferUse>& bufferUse() const { return m_bufferUse; }
    /// Raises while a job holds the manager's scene (BusySceneMark: a run, a pass, a close, an export, ...) and in a
    /// process forked from the one that started the engine.
    void ensureNotBusy() const;
    /// ensureNotBusy, and raises while buffer views of the scene live: for operations that free or move the
    /// scene's particle data.
    void ensureMayReleaseData() const;

private:
    class HeldTurn;
    /// The engine's turn for the scene (awaitEngineTurn, asking `cancel` unless None); the manager and its scene are
    /// busy from the wait until the turn is let go, so that no call of another thread reaches the scene between the
    /// wait and the end of the work done in the turn. Not held when `cancel` answered true.
    HeldTurn awaitTurn(const pybind11::object& cancel);
    /// How a run on the worker ended; an exception of it (a failed step among them) is kept, not thrown.
    struct RunOutcome
    {
        bool cancelled = false;
        std::exception_ptr raised;
        /// The status of the last frame the run completed.
        RunStatus last { 0.0, 0 };
    };
    /// A worker loop; a failed step or update ends it with its error.
    using RangeWork = std::function<void(const std::atomic<bool>& cancel, RunStatus& status, std::mutex& statusMutex)>;

    /// Runs `range` on a worker thread while the scene is busy, reporting (time, frame) to the callback; without a
    /// callback to the progress line of the job `label` over the frames first..last. Then `finish` closes the run
    /// (it may keep an error in the outcome), and the progress line ends with the outcome.
    RunOutcome runOnWorker(Core::Scene& scene, pybind11::function cancel, const pybind11::object& statusCallback,
        const char* label, unsigned first, unsigned last, const RangeWork& range,
        const std::function<void(RunOutcome&)>& finish);

    /// simulatePrepare's work, in the turn the caller holds.
    void prepareRun();
    /// Makes the frame single steps start from the current one: the current frame when a run may start from it, the
    /// last stored frame when the current one lies after it (crop_right deleted it), the scene's start when no frame
    /// is stored (a reset); any other current frame is refused as a run from it is (SceneHandler::checkRunRange).
    void goToStepStart();

    Core::SceneHandler& checkedHandler() const;
    Core::Scene& checkedScene() const;
    Core::SceneState& sceneState() const;
    void connectDeletionSlot();
    void onAboutToDeleteObjects(const QList<Core::Node*>& nodes);
    /// The worker loops.
    void simulateRange(
        unsigned first, unsigned last, const std::atomic<bool>& cancel, RunStatus& status, std::mutex& statusMutex);
    /// `reached` is the time of the last frame whose update completed.
    void postProcessRange(unsigned first, unsigned last, const Core::PostProcessingWhitelist& whitelist,
        const std::atomic<bool>& cancel, RunStatus& status, std::mutex& statusMutex, double& reached);
    /// True when the abort file was present (it is deleted and the watcher marked aborted).
    bool abortFileSeen() const;
    /// Whether the watcher was marked aborted; the mark is reset.
    bool takeAbortedMark() const;
    /// Whether the watcher is marked aborted; the mark stays.
    bool abortedMarkSet() const;

    Core::SceneHandler* m_pSceneHandler;
    QMetaObject::Connection m_sceneConnection;
    /// The deletion callable (a strong reference), kept as a plain pointer: pybind11's handle types are
    /// hidden, and this class is not.
    PyObject* m_onObjectDelete = nullptr;
    std::shared_ptr<BufferUse> m_bufferUse = std::make_shared<BufferUse>();
    std::function<void()> m_stepFault;
};

} // namespace Merix::merixpy
