#include "python_scene_manager.h"

#include "async_worker.h"
#include "progress_line.h"
#include "progress_worker.h"

#include "core/fields/tensor_field.h"
#include "core/objects/frame_info.h"
#include "core/objects/post_processing_whitelist.h"
#include "core/objects/units_manager.h"
#include "core/persistence/abort_file_watcher.h"
#include "core/persistence/save_as_request_data.h"
#include "core/persistence/scene_folder_lock.h"
#include "core/persistence/scene_handler.h"
#include "core/persistence/scene_serializer.h"
#include "core/persistence/storage_stats.h"
#include "core/persistence/storage_walks.h"
#include "core/scene/manager_root.h"
#include "core/scene/scene.h"
#include "core/storage/storage_user.h"
#include "core/timing/frame_mapper.h"
#include "core/timing/scene_state.h"
#include "core/units/unit.h"
#include "core/utility/exceptions.h"
#include "core/utility/file_path.h"
#include "core/utility/version.h"
#include "core/workers/mpi_world.h"

#include <QtCore/QDebug>
#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QSet>
#include <QtCore/QStringList>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <ios>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <unordered_set>

namespace py = pybind11;

namespace Merix::merixpy {

namespace {

/// Directories holding the untitled scene of a live manager, by the manager. Only the Python thread
/// makes and closes scenes, so no lock.
QHash<const PythonSceneManager*, QString>& untitledSceneDirs()
{
    static QHash<const PythonSceneManager*, QString> dirs;
    return dirs;
}

/// The folder of a new untitled scene, with the lock of its data folder "<folder>/untitled" when one was taken.
struct UntitledSceneDir
{
    QString directory;
    std::unique_ptr<Core::SceneFolderLock> lock;
    bool madeDataFolder = false;
    /// The folder is an "untitled-N" that was not there before this scene.
    bool newFolder = false;
};

/// The first of "<dir>", "<dir>/untitled-2", "<dir>/untitled-3", … that no live scene of this process uses and
/// whose data folder no other process holds or left data in, so that scripts run at once never share one. On a
/// distributed run every worker takes "<dir>" (or the first free one of this process), as before. The lock is taken
/// for `holder` until the scene's serializer adopts it.
UntitledSceneDir claimUntitledSceneDir(const QString& dir, const void* holder)
{
    const QString base = QDir::cleanPath(QDir(dir).absolutePath());
    const QList<QString> taken = untitledSceneDirs().values();
    const bool distributed = Core::MPI::World::Instance()->implementation().supportsDistributedComputation();
    // Far more candidates than scripts run at once; past them the scene takes the last one, unlocked.
    constexpr int kCandidates = 1000;
    QString candidate = base;
    for (int suffix = 1; suffix <= kCandidates; ++suffix) {
        candidate = suffix == 1 ? base : base + QStringLiteral("/untitled-%1").arg(suffix);
        if (taken.contains(candidate))
            continue;
        const bool newFolder = suffix > 1 && !QFileInfo::exists(candidate);
        if (distributed)
            return { candidate, nullptr, false, newFolder };
        const QString data = candidate + QStringLiteral("/untitled");
        QStringList entries
            = QDir(data).entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::Hidden | QDir::System);
        entries.removeAll(QLatin1String(Core::SceneFolderLock::kFileName));
        // What another scene left there (a killed script's samplings, say) must not become this scene's.
        if (!entries.isEmpty())
            continue;
        Core::SceneFolderLock::Attempt attempt = Core::SceneFolderLock::tryTake(data, holder);
        if (attempt.lock || attempt.holder.isEmpty())
            return { candidate, std::move(attempt.lock), attempt.madeFolder, newFolder && attempt.madeFolder };
    }
    return { candidate, nullptr, false, !QFileInfo::exists(candidate) };
}

[[noreturn]] void throwMissing(const char* message)
{
    qCritical("%s", message);
    throw std::runtime_error(message);
}

/// The statistics crop time of a new run: just after the current time, as the float the handler takes.
float cropTimeAfter(double time)
{
    return static_cast<float>(time + 1e-10);
}

unsigned framesBetween(unsigned first, unsigned last)
{
    return last > first ? last - first : 0;
}

std::string toUtf8(const QString& text)
{
    return text.toStdString();
}

/// Runs `finish` after a run; an error of it is kept when the run raised nothing, else logged, so that the
/// run's own error reaches Python.
template <class F>
void finishAfterRun(std::exception_ptr& raised, F finish)
{
    try {
        finish();
    } catch (const std::exception& error) {
        if (!raised)
            raised = std::current_exception();
        else
            qCritical() << "Error when finishing a run that failed:" << error.what();
    }
}

/// The error that stopped a run, raised again with how far the run came, of the type that Python sees for it (a
/// file error stays the module's file error, a domain error a ValueError). An error of the script's own callbacks
/// is raised as it is.
[[noreturn]] void rethrowWithFramesDone(const std::exception_ptr& raised, const char* run, unsigned done, unsigned all)
{
    const std::string note
        = " " + std::string(run) + " stopped after " + std::to_string(done) + " of " + std::to_string(all) + " frames.";
    try {
        std::rethrow_exception(raised);
    } catch (const py::error_already_set&) {
        throw;
    } catch (const Core::FileNotFoundError& error) {
        throw Core::FileNotFoundError(error.what() + note);
    } catch (const Core::InvalidFileError& error) {
        throw Core::InvalidFileError(error.what() + note);
    } catch (const Core::FileIOException& error) {
        throw Core::FileIOException(error.what() + note);
    } catch (const std::ios_base::failure& error) {
        throw Core::IoFailure(error.what() + note);
    } catch (const Core::GroupError& error) {
        throw Core::GroupError(error.what() + note);
    } catch (const std::invalid_argument& error) {
        throw std::invalid_argument(error.what() + note);
    } catch (const std::domain_error& error) {
        throw std::domain_error(error.what() + note);
    } catch (const std::length_error& error) {
        throw std::length_error(error.what() + note);
    } catch (const std::out_of_range& error) {
        throw std::out_of_range(error.what() + note);
    } catch (const std::range_error& error) {
        throw std::range_error(error.what() + note);
    } catch (const std::overflow_error& error) {
        throw std::overflow_error(error.what() + note);
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception& error) {
        throw std::runtime_error(error.what() + note);
    }
}

unsigned framesDone(const PythonSceneManager::RunStatus& status, unsigned first)
{
    const int frame = std::get<1>(status);
    return frame > static_cast<int>(first) ? static_cast<unsigned>(frame) - first : 0;
}

} // namespace

class PythonSceneManager::HeldTurn
{
public:
    HeldTurn(PythonSceneManager& manager, const py::object& cancel)
        // Without a scene nothing is held, and the call that follows names the fault.
        : m_busy(manager.checkedHandler().currentScene())
        , m_turn(awaitEngineTurn(manager.checkedHandler(), cancel))
    { }
    HeldTurn(const HeldTurn&) = delete;
    HeldTurn& operator=(const HeldTurn&) = delete;

    bool held() const { return m_turn.held(); }

private:
    // Declared first: the manager stays busy until the turn is let go.
    BusySceneMark m_busy;
    ParallelUtils::EngineTurn m_turn;
};

PythonSceneManager::PythonSceneManager(Core::SceneHandler* handler)
    : m_pSceneHandler(handler)
{
    // Every frame load, step, run and pass of the scene asks it, whichever call started them: NumPy arrays over the
    // columns keep raw addresses.
    if (handler)
        handler->setColumnViewsCheck([use = m_bufferUse] {
            if (use->count.load() != 0)
                throw std::runtime_error(kBufferViewsInUseMessage);
        });
}

PythonSceneManager::~PythonSceneManager()
{
    untitledSceneDirs().remove(this);
    // At process exit the interpreter may be gone: the callable must not be touched then.
    if (m_onObjectDelete && Py_IsInitialized() && PyGILState_Check())
        Py_DECREF(m_onObjectDelete);
}

Core::SceneHandler& PythonSceneManager::checkedHandler() const
{
    refuseInForkedChild();
    if (!m_pSceneHandler)
        throwMissing(kClosedManagerMessage);
    return *m_pSceneHandler;
}

Core::Scene& PythonSceneManager::checkedScene() const
{
    Core::Scene* scene = checkedHandler().currentScene();
    if (!scene)
        throwMissing("Trying to access currentScene of scene handler which is a nullptr!");
    return *scene;
}

Core::SceneState& PythonSceneManager::sceneState() const
{
    return checkedScene().sceneState();
}

void PythonSceneManager::ensureNotBusy() const
{
    refuseInForkedChild();
    if (m_pSceneHandler && sceneBusy(m_pSceneHandler->currentScene()))
        throw std::runtime_error(kSceneBusyMessage);
}

void PythonSceneManager::ensureMayReleaseData() const
{
    ensureNotBusy();
    if (m_bufferUse->count != 0)
        throw std::runtime_error(kBufferViewsInUseMessage);
}

Core::Scene* PythonSceneManager::openScene(const std::string& path, bool flag, Core::ProgressInterface* progress)
{
    Core::SceneHandler& handler = checkedHandler();
    Core::Version version;
    const QString scenePath = pathFromUtf8(path);
    if (!handler.openScene(Core::SceneBuilder(), scenePath, &version, progress, flag))
        return nullptr;
    if (handler.sceneChangedOnLoading(version))
        handler.finalizeSceneUpgrade(version, scenePath);
    connectDeletionSlot();
    return handler.currentScene();
}

Core::Scene* PythonSceneManager::newScene(const std::string& dir)
{
    Core::SceneHandler& handler = checkedHandler();
    UntitledSceneDir claimed = claimUntitledSceneDir(pathFromUtf8(dir), this);
    const QString& sceneDir = claimed.directory;
    Core::Scene* scene = handler.newDefaultInitializedScene(Core::SceneBuilder(), Core::FilePath(sceneDir));
    Core::SceneSerializer& serializer = scene->serializer();
    if (claimed.lock) {
        // The folder made for the lock is the scene's own, removed with it when it is never saved.
        if (claimed.madeDataFolder)
            serializer.setCreatedUntitledDirectory(serializer.dataDirectory());
        serializer.adoptDataFolderLock(std::move(claimed.lock));
    }
    // An "untitled-N" made for this scene goes with the data folder this process made in it, when nothing else is
    // left in it then.
    if (claimed.newFolder && serializer.dataRemovedOnClose())
        serializer.setCreatedUntitledSaveDirectory(sceneDir);
    untitledSceneDirs().insert(this, sceneDir);
    connectDeletionSlot();
    return scene;
}

void PythonSceneManager::closeScene()
{
    untitledSceneDirs().remove(this);
    QObject::disconnect(m_sceneConnection);
    if (m_pSceneHandler)
        m_pSceneHandler->deleteCurrentScene();
}

void PythonSceneManager::closeInTurn()
{
    const LongCall call;
    // Refused also while a job of the scene (an export waiting for its turn, say) holds it and its objects.
    ensureMayReleaseData();
    // Deleting the scene frees data of the process that another scene's work may be using. The held turn keeps the
    // manager busy from the wait to the end: a second close and the manager's calls are refused meanwhile.
    const HeldTurn turn = awaitTurn(py::none());
    closeScene();
}

Core::Scene* PythonSceneManager::currentScene() const
{
    ensureNotBusy();
    return checkedHandler().currentScene();
}

void PythonSceneManager::connectDeletionSlot()
{
    Core::Scene* scene = checkedHandler().currentScene();
    if (!scene)
        return;
    m_sceneConnection = QObject::connect(
        scene, &Core::Scene::aboutToDeleteObjects, scene,
        [this](const QList<Core::Node*>& nodes) { onAboutToDeleteObjects(nodes); }, Qt::DirectConnection);
}

void PythonSceneManager::onAboutToDeleteObjects(const QList<Core::Node*>& nodes)
{
    // Runs inside the scene's deletion, on whichever thread deletes: nothing may leave it.
    try {
        if (!m_onObjectDelete || !Py_IsInitialized() || _Py_IsFinalizing())
            return;
        std::unique_ptr<py::gil_scoped_acquire> lock;
        if (!PyGILState_Check()) {
            // Another thread holds the interpreter lock and may be waiting for this one.
            lock = acquireGilIfReleased();
            if (!lock) {
                qCritical() << "Object deletion callback not called: the deleting thread may not call Python.";
                return;
            }
        }
        const py::handle callable(m_onObjectDelete);
        for (Core::Node* node : nodes) {
            try {
                callable(toPython(node));
            } catch (const std::exception& error) {
                qCritical() << "Error when calling object deletion callback: " << error.what();
            }
        }
    } catch (...) { }
}

std::string PythonSceneManager::path() const
{
    ensureNotBusy();
    return toUtf8(checkedScene().serializer().sceneFilePath());
}

std::string PythonSceneManager::workingDir() const
{
    ensureNotBusy();
    const Core::SceneSerializer& serializer = checkedScene().serializer();
    return toUtf8(serializer.saveDirectory() + QLatin1Char('/') + serializer.sceneName());
}

void PythonSceneManager::setOnObjectDelete(py::function callable)
{
    ensureNotBusy();
    checkedHandler();
    PyObject* previous = m_onObjectDelete;
    m_onObjectDelete = callable.release().ptr();
    Py_XDECREF(previous);
}

void PythonSceneManager::loadFrame(std::int64_t frame)
{
    const LongCall call;
    ensureMayReleaseData();
    const HeldTurn turn = awaitTurn(py::none());
    checkedHandler().loadStoredModelFrame(frame);
}

PythonSceneManager::HeldTurn PythonSceneManager::awaitTurn(const py::object& cancel)
{
    return HeldTurn(*this, cancel);
}

bool PythonSceneManager::abortFileSeen() const
{
    Core::AbortFileWatcher* abortFile = m_pSceneHandler ? m_pSceneHandler->abortFile() : nullptr;
    if (!abortFile || !abortFile->checkAndDeleteIfFileIsPresent(true))
        return false;
    abortFile->setAborted(true);
    return true;
}

bool PythonSceneManager::takeAbortedMark() const
{
    if (!abortedMarkSet())
        return false;
    m_pSceneHandler->abortFile()->setAborted(false);
    return true;
}

bool PythonSceneManager::abortedMarkSet() const
{
    Core::AbortFileWatcher* abortFile = m_pSceneHandler ? m_pSceneHandler->abortFile() : nullptr;
    return abortFile && abortFile->aborted();
}

void PythonSceneManager::simulate(
    std::int64_t firstFrame, std::int64_t lastFrame, py::function cancel, py::object statusCallback)
{
    const LongCall call;
    ensureMayReleaseData();
    Core::Scene& scene = checkedScene();
    Core::SceneHandler& handler = checkedHandler();
    // A range the scene cannot run is refused before the run announces itself or writes anything; one with nothing
    // to simulate changes nothing.
    if (!handler.checkRunRange(firstFrame, lastFrame)) {
        qInfo().noquote() << QStringLiteral("Nothing to simulate from frame %1 to frame %2: the stored frames stay as "
                                            "they are.")
                                 .arg(firstFrame)
                                 .arg(lastFrame);
        callStatusCallback(statusCallback, RunStatus { 0.0, 0 }, true);
        return;
    }
    const auto first = static_cast<unsigned>(firstFrame);
    const auto last = static_cast<unsigned>(lastFrame);
    // A folder another process writes refuses the run before it announces itself.
    handler.holdSceneFolder();
    const HeldTurn turn = awaitTurn(cancel);
    if (!turn.held()) {
        // Cancelled while another scene ran: nothing was done.
        callStatusCallback(statusCallback, RunStatus { 0.0, 0 }, true);
        qInfo() << "Canceled simulation.";
        return;
    }
    try {
        handler.synchronizeWithModelFrame(first, true);
    } catch (const Core::InvalidFileError&) {
        // Refused before anything is prepared or written: the frames after it stay as they are.
        handler.requireReadableFrame();
        throw;
    }
    // The start frame's particles are in place only now, and the run's own checks (settings, positions beyond
    // single precision, the frame read) come with its preparation: the run has started once that is done.
    prepareRun();
    qInfo() << "Started simulation from frame" << first << "to frame" << last << "with"
            << scene.threadInformation().simThreads() << "thread(s).";

    RunOutcome run = runOnWorker(
        scene, std::move(cancel), statusCallback, "Simulation", first, last,
        [&](const std::atomic<bool>& stop, RunStatus& status, std::mutex& statusMutex) {
            simulateRange(first, last, stop, status, statusMutex);
        },
        [&](RunOutcome& outcome) {
            // Also after an error: the scene leaves the simulating state and its statistics are saved, up to the
            // last frame the run saved when it failed.
            finishAfterRun(outcome.raised, [&] {
                if (outcome.raised)
                    handler.cropHistoryAfterLastSavedFrame();
                handler.finishSimulation();
            });
        });
    const std::exception_ptr& raised = run.raised;
    if (raised) {
        takeAbortedMark();
        // A step that saved and listed its frame and then failed (a statistics file that cannot be written) has not
        // reported the frame as reached: the frames on disk count.
        const Core::FrameMapper& frames = scene.sceneState().m_simulationFrameMapper;
        const RunStatus saved { handler.lastSavedFrameTime(), frames.computeFrameNumber(handler.lastSavedFrameTime()) };
        rethrowWithFramesDone(raised, "Simulation", std::max(framesDone(run.last, first), framesDone(saved, first)),
            framesBetween(first, last));
    }
    if (run.cancelled || takeAbortedMark())
        qInfo() << "Canceled simulation.";
    else
        qInfo() << "Done simulating " << framesBetween(first, last) << " frames.";
    takeAbortedMark();
}

PythonSceneManager::RunOutcome PythonSceneManager::runOnWorker(Core::Scene& scene, py::function cancel,
    const py::object& statusCallback, const char* label, unsigned first, unsigned last, const RangeWork& range,
    const std::function<void(RunOutcome&)>& finish)
{
    RunStatus status { 0.0, 0 };
    std::function<void(const RunStatus&, bool)> report;
    std::optional<ProgressLine> line;
    if (!statusCallback.is_none())
        report
            = [&statusCallback](const RunStatus& value, bool done) { callStatusCallback(statusCallback, value, done); };
    else if (progressLineEnabled()) {
        // The run's own frames and time, from the frame it starts at.
        line.emplace(label, static_cast<int>(first), static_cast<int>(last), scene.sceneState().m_time);
        report = [&line](
                     const RunStatus& value, bool done) { line->report(std::get<0>(value), std::get<1>(value), done); };
    }
    RunOutcome outcome;
    {
        // The span of a run: its scene is held, so the status callback, the cancellation check and other Python
        // threads cannot reach it, its objects or the views of its data while the worker uses the scene.
        const BusySceneMark busy(&scene);
        try {
            async_worker(
                std::move(cancel), report, status, [&](std::mutex& statusMutex, const std::atomic<bool>& stop) {
                    range(stop, status, statusMutex);
                    outcome.cancelled = stop.load();
                });
        } catch (...) {
            outcome.raised = std::current_exception();
        }
    }
    // A child that a callback of the run forked: the run, its scene and its folder are the parent's, which finishes
    // them.
    if (inForkedChild())
        std::rethrow_exception(outcome.raised);
    outcome.last = status;
    finish(outcome);
    // The line ends only now: closing the run can fail too.
    if (line && outcome.raised)
        line->endAfter(outcome.raised);
    else if (line)
        line->end(outcome.cancelled || abortedMarkSet() ? JobEnd::Canceled : JobEnd::Done);
    return outcome;
}

void PythonSceneManager::simulateRange(
    unsigned first, unsigned last, const std::atomic<bool>& cancel, RunStatus& status, std::mutex& statusMutex)
{
    if (static_cast<int>(first) >= static_cast<int>(last))
        return;
    int frame = 0;
    do {
        if (abortFileSeen())
            return;
        step();
        const Core::SceneState& state = sceneState();
        frame = state.m_simulationFrameMapper.computeFrameNumber(state.m_time);
        if (cancel.load())
            break;
        std::lock_guard lock(statusMutex);
        status = { state.m_time, frame };
    } while (frame < static_cast<int>(last));
}

void PythonSceneManager::simulatePrepare()
{
    const LongCall call;
    ensureMayReleaseData();
    const HeldTurn turn = awaitTurn(py::none());
    goToStepStart();
    prepareRun();
}

void PythonSceneManager::goToStepStart()
{
    Core::SceneHandler& handler = checkedHandler();
    const Core::Scene& scene = checkedScene();
    // A record another scene wrote since this one read it counts: the stored frames are the ones on disk.
    handler.requireCurrentFrameRecord();
    const Core::SceneState& state = scene.sceneState();
    const Core::FrameMapper& frames = state.m_simulationFrameMapper;
    const int current = frames.computeFrameNumber(state.m_time);
    const Core::FrameInfo stored = scene.frameInfo();
    int from = current;
    QString why;
    if (!stored.holdsFrames() && current != frames.computeFrameNumber(scene.simulationStart().toSeconds())) {
        // After a reset: nothing is stored to go on from.
        from = frames.computeFrameNumber(scene.simulationStart().toSeconds());
        why = QStringLiteral("the scene's start: no frame is stored");
    } else if (stored.holdsFrames() && current > stored.last) {
        // After crop_right deleted the current frame. One that crop_left deleted is refused below: going on from the
        // first kept frame would drop every frame after it.
        from = stored.last;
        why = QStringLiteral("the last stored frame: frame %1 is not stored").arg(current);
    }
    // Refused as a run from there is (a frame not stored, its liquid's file missing), before anything changes.
    handler.checkRunRange(from, from);
    // Steps go on from the scene as it is, unless it stores frames and none was loaded since it was opened: then the
    // objects hold their settings (a dynamic solid the pose its scene file keeps), not the stored frame's state.
    if (from == current && (state.m_timeValid || !stored.holdsFrames()))
        return;
    if (from != current)
        qInfo().noquote() << QStringLiteral("Single steps start from frame %1, %2.").arg(from).arg(why);
    if (stored.holdsFrames())
        handler.loadStoredModelFrame(from);
    else
        handler.synchronizeWithModelFrame(static_cast<unsigned>(from), true);
}

void PythonSceneManager::prepareRun()
{
    Core::SceneHandler& handler = checkedHandler();
    try {
        // A run refused for its settings changes nothing, the history of later times included.
        handler.startSimulationRun();
    } catch (...) {
        // A preparation that failed half way must not leave the scene simulating; a run refused before it started
        // (its settings, an unreadable frame) writes nothing.
        std::exception_ptr raised = std::current_exception();
        if (sceneState().m_isSimulating)
            finishAfterRun(raised, [&] { handler.finishSimulation(); });
        std::rethrow_exception(raised);
    }
}

void PythonSceneManager::step()
{
    try {
        if (m_stepFault)
            m_stepFault();
        checkedHandler().updateSimAndSynchronizeSceneState(true, Core::PostProcessingWhitelist());
    } catch (const std::ios_base::failure&) {
        // A frame that could not be read or written names itself.
        throw;
    } catch (const std::exception& error) {
        qCritical() << "Simulation step failed:" << error.what();
        throw;
    }
}

void PythonSceneManager::stepOnThread()
{
    const LongCall call;
    ensureMayReleaseData();
    // A step saves the frames it completes: refused while another scene or process writes into the folder.
    if (checkedHandler().currentScene())
        checkedHandler().holdSceneFolder();
    const HeldTurn turn = awaitTurn(py::none());
    Core::Scene* scene = checkedHandler().currentScene();
    // A crop or reset since simulate_prepare may have deleted the frame the steps go on from.
    if (scene)
        checkedHandler().requireStoredStepFrame();
    std::exception_ptr raised;
    {
        const BusySceneMark run(scene);
        GilRelease release;
        // One step after the other on the job thread, whose thread team lives from step to step.
        ParallelUtils::Job job([this, &raised] {
            try {
                step();
            } catch (...) {
                raised = std::current_exception();
            }
        });
        job.wait();
    }
    if (raised)
        std::rethrow_exception(raised);
}

void PythonSceneManager::simulateCleanup()
{
    const LongCall call;
    ensureMayReleaseData();
    // It saves the statistics histories into the folder.
    checkedHandler().holdSceneFolder();
    const HeldTurn turn = awaitTurn(py::none());
    checkedHandler().finishSimulation();
}

void PythonSceneManager::postProcess(std::int64_t firstFrame, std::int64_t lastFrame,
    const std::vector<Core::Node*>& nodes, py::function cancel, py::object statusCallback)
{
    const LongCall call;
    ensureMayReleaseData();
    Core::Scene& scene = checkedScene();
    // Refused before the pass announces itself or crops anything when another process writes into the folder, when
    // the scene's frame record could not be read, or when the frames are not the scene's (the exports' rule).
    checkedHandler().requireFrameRecord();
    const auto [firstView, lastView] = checkedHandler().walkableViewFrames(firstFrame, lastFrame);
    const auto first = static_cast<unsigned>(firstView);
    const auto last = static_cast<unsigned>(lastView);
    checkedHandler().holdSceneFolder();
    const HeldTurn turn = awaitTurn(cancel);
    if (!turn.held()) {
        callStatusCallback(statusCallback, RunStatus { 0.0, 0 }, true);
        qInfo() << "Canceled post-processing.";
        return;
    }
    qInfo() << "Started post-processing from frame " << first << " to frame " << last << ".";
    Core::PostProcessingWhitelist whitelist;
    for (Core::Node* node : nodes)
        whitelist.addNode(node);
    Core::SceneHandler& handler = checkedHandler();
    try {
        handler.synchronizeWithViewFrame(first, true);
    } catch (const std::ios_base::failure&) {
        rethrowWithFramesDone(std::current_exception(), "Post-processing", 0, framesBetween(first, last));
    }
    Core::SceneState& state = scene.sceneState();
    state.m_isSimulating = false;
    state.m_isRunning = true;
    // The results of the frames the pass does not reach (after a failure, a cancel or its last frame) stay.
    const Core::SceneHandler::PostprocessingRecords kept = handler.keepPostprocessingRecords(whitelist);
    double reached = state.m_time;
    try {
        handler.cropStatisticsHistory(cropTimeAfter(state.m_time), true, whitelist);
        handler.postprocessingPrepare(static_cast<int>(first) + 1, static_cast<int>(last), whitelist);
    } catch (...) {
        state.m_isRunning = false;
        handler.restoreUnreachedPostprocessingRecords(kept, reached);
        throw;
    }

    RunOutcome run = runOnWorker(
        scene, std::move(cancel), statusCallback, "Post-processing", first, last,
        [&](const std::atomic<bool>& stop, RunStatus& status, std::mutex& statusMutex) {
            postProcessRange(first, last, whitelist, stop, status, statusMutex, reached);
        },
        [&](RunOutcome& outcome) {
            // Also after an error: the pass is closed and the statistics are saved.
            finishAfterRun(outcome.raised, [&] {
                if (outcome.cancelled)
                    handler.postprocessingCanceled(whitelist);
                else
                    handler.postprocessingFinished(whitelist);
            });
            finishAfterRun(outcome.raised, [&] {
                state.m_isRunning = false;
                handler.restoreUnreachedPostprocessingRecords(kept, reached);
                handler.saveStatisticsHistory();
            });
        });
    const std::exception_ptr& raised = run.raised;
    if (raised) {
        takeAbortedMark();
        rethrowWithFramesDone(raised, "Post-processing", framesDone(run.last, first), framesBetween(first, last));
    }
    if (run.cancelled || takeAbortedMark())
        qInfo() << "Canceled post-processing.";
    else
        qInfo() << "Done post-processing " << framesBetween(first, last) << " frames.";
    takeAbortedMark();
}

void PythonSceneManager::postProcessRange(unsigned first, unsigned last, const Core::PostProcessingWhitelist& whitelist,
    const std::atomic<bool>& cancel, RunStatus& status, std::mutex& statusMutex, double& reached)
{
    if (static_cast<int>(first) >= static_cast<int>(last))
        return;
    int frame = 0;
    do {
        if (abortFileSeen())
            return;
        try {
            if (m_stepFault)
                m_stepFault();
            checkedHandler().updateSimAndSynchronizeSceneState(false, whitelist);
            reached = sceneState().m_time;
        } catch (const std::ios_base::failure&) {
            throw;
        } catch (const std::exception& error) {
            qCritical() << "Post-processing update failed:" << error.what();
            throw;
        }
        const Core::SceneState& state = sceneState();
        frame = state.m_viewFrameMapper.computeFrameNumber(state.m_time);
        if (cancel.load())
            break;
        std::lock_guard lock(statusMutex);
        status = { state.m_time, frame };
    } while (frame < static_cast<int>(last));
}

std::string PythonSceneManager::getDefaultUnit(const std::string& name) const
{
    ensureNotBusy();
    Core::Scene& scene = checkedScene();
    const Core::Units::Unit unit = Core::Units::Registry::Instance().query(name);
    return scene.unitsManager()->defaultUnit(unit).abbreviation();
}

double PythonSceneManager::elapsedTime() const
{
    ensureNotBusy();
    return sceneState().m_time;
}

void PythonSceneManager::cropLeft(double time)
{
    ensureMayReleaseData();
    checkedHandler().cropLeft(time);
}

void PythonSceneManager::cropRight(double time)
{
    ensureMayReleaseData();
    checkedHandler().cropRight(time);
}

bool PythonSceneManager::saveScene()
{
    ensureNotBusy();
    return checkedScene().serializer().save() == 1;
}

bool PythonSceneManager::saveSceneAs(const std::string& name, const std::string& directory, bool makePortable,
    bool compress, float compressionError, int subsample, bool overwrite)
{
    const LongCall call;
    ensureNotBusy();
    const QString newName = pathFromUtf8(name);
    const QString newDirectory = pathFromUtf8(directory);
    // Refused before anything is written: "" would put the scene file, its data and lock file at the root.
    if (newDirectory.isEmpty())
        throw py::value_error("save_scene_as: the directory is empty; name the folder to save the scene \"" + name
            + "\" into (\".\" for the working directory).");
    // The copy's frames are written again with these: a compression error that is no bound or a subsample that keeps
    // no frame is refused before anything is written.
    if (!(compressionError >= 0.0f) || std::isinf(compressionError))
        throw py::value_error("save_scene_as: the compression error " + toUtf8(QString::number(compressionError))
            + " is no error bound; give a finite number of 0 or more.");
    if (subsample < 1)
        throw py::value_error("save_scene_as: the subsample " + std::to_string(subsample)
            + " keeps no frame; give 1 (every frame) or more.");
    Core::Scene& scene = checkedScene();
    Core::SceneSerializer& serializer = scene.serializer();
    // The copy would get a record that does not list the frames it holds: refused naming the record, as every call
    // that writes the scene's data is.
    checkedHandler().requireCurrentFrameRecord();
    std::unordered_set<Core::Storage::StorageItemInterface*> portable;
    if (makePortable) {
        Core::ManagerRoot* root = scene.managerRoot();
        for (const auto& [user, data] :
            Core::Storage::getStorageStats(&scene, root, root->simulationManager(), nullptr)) {
            for (const auto& [kind, group] : data.data)
                portable.insert(group.items.begin(), group.items.end());
        }
    }
    const QString base = serializer.saveDirectory() + QLatin1Char('/') + serializer.sceneName();
    QString cacheDir = serializer.cacheDirectorySetting();
    if (QDir::isRelativePath(cacheDir))
        cacheDir = base + QLatin1Char('/') + cacheDir;
    while (cacheDir.endsWith(QLatin1Char('/')) || cacheDir.endsWith(QLatin1Char('\\'))
        || cacheDir.endsWith(QStringLiteral("/.")))
        cacheDir.chop(1);

    Core::Storage::SaveAsRequestData request(cacheDir, serializer.isUntitled(), newName, newDirectory);
    request.setSubsample(subsample);
    request.setCompressData(compress);
    request.setCompressionError(compressionError);
    request.setMakePortable(std::move(portable));
    if (!overwrite && request.m_mode != Core::Storage::SaveAsMode::InPlace
        && QFileInfo::exists(request.m_newDirectory)) {
        qCritical() << "Cache directory already exists:" << request.m_newDirectory;
        return false;
    }
    // The data are carried as a job in the scene's turn, with the interpreter lock released: other threads run
    // meanwhile, and a Ctrl-C asks the copy to stop before its next file (the serializer then removes it). A move or
    // an in-place save-as, which change the data where they are, go on to their end; the Ctrl-C is raised once the
    // save-as knows its outcome: after the removed copy, or with the scene at its new place.
    // The turn is taken here, before the serializer's set-up lock, under which no turn is waited for; from here to
    // the end the scene is the save-as's, and other threads find it busy.
    const HeldTurn turn = awaitTurn(py::none());
    std::optional<py::error_already_set> interrupted;
    const int threads = scene.threadInformation().threads();
    const auto runner = [&](const Core::SceneSerializer::Job& job) {
        try {
            progressInterfaceAsyncWorker(py::cpp_function([] { return false; }), py::none(), job, threads, nullptr);
        } catch (py::error_already_set& error) {
            interrupted.emplace(std::move(error));
        }
    };
    int result = 0;
    try {
        result = serializer.saveAs(newName, newDirectory, request, runner);
    } catch (const Core::SaveAsStopped&) {
        if (interrupted)
            throw py::error_already_set(std::move(*interrupted));
        throw;
    }
    if (interrupted)
        throw py::error_already_set(std::move(*interrupted));
    return result == 1;
}

void PythonSceneManager::resetSimulationData()
{
    ensureMayReleaseData();
    checkedHandler().resetSimulationData();
}

void PythonSceneManager::reloadStatistics()
{
    ensureMayReleaseData();
    checkedHandler().loadStatisticsHistory();
}

void PythonSceneManager::reloadFrameData()
{
    ensureMayReleaseData();
    checkedScene();
    checkedHandler().loadFrameRecord();
}

std::vector<std::string> PythonSceneManager::getResourceFiles() const
{
    ensureNotBusy();
    Core::Scene& scene = checkedScene();
    Core::ManagerRoot* root = scene.managerRoot();
    std::vector<std::string> files;
    Core::Storage::forAllStorageUsers(
        &scene, root, root->simulationManager(), [&files](Core::Storage::StorageUser* user) {
            const auto* field = dynamic_cast<const Core::TensorField*>(user);
            const bool transient = field && field->tensorFieldPath().m_path.endsWith(QStringLiteral(".case"));
            for (const auto& item : user->storageMetaInfo()) {
                if (transient)
                    qCritical() << "Transient tensor field data is referenced in this scene. Please note, that the "
                                   "corresponding .mxtensor files are not included in the list returned by "
                                   "get_resource_files.";
                if (item->category() != Core::Storage::Category::Resources)
                    continue;
                item->forAllExistingFilePaths([&files](const QString& path) { files.push_back(toUtf8(path)); });
            }
        });
    return files;
}

bool PythonSceneManager::isPortable() const
{
    ensureNotBusy();
    Core::Scene& scene = checkedScene();
    Core::ManagerRoot* root = scene.managerRoot();
    bool portable = true;
    Core::Storage::forAllStorageUsers(
        &scene, root, root->simulationManager(), [&portable](Core::Storage::StorageUser* user) {
            for (const auto& item : user->storageMetaInfo()) {
                if (item->category() == Core::Storage::Category::Resources
                    && item->location() == Core::Storage::Location::External) {
                    portable = false;
                    return;
                }
            }
        });
    return portable;
}

bool PythonSceneManager::allBuffersReleased() const
{
    ensureNotBusy();
    checkedHandler();
    return m_bufferUse->count == 0;
}

} // namespace Merix::merixpy
